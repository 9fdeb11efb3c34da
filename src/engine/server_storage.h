// The storage of the record manager on a PostgreSQL server: every data file of every station is
// rows of the tables in the server's schema `korb` (docs/file-format.md, "On the server"), so that
// stations on many machines share them. One connection per station (ServerConnection), one
// PostgreSQL transaction over all of the station's files, record and open locks as session
// advisory locks. Called by the request handler of the multi-user interface and by nxutil.
//
// The meaning of every call is SqliteStorage's (sqlite_storage.h), and so are its statuses, with
// these differences:
// - Every call may answer 95 (the server cannot be reached, or refuses the login), 97 (it did not
//   answer within the timeout: the connection is abandoned) or 98 (the connection was lost). The
//   call after a 97 or 98 connects again, under the same station number. A file attached before
//   is then stale: every call on it answers 98 without sending anything (removing its opens and
//   locks succeeds, silently), the station's transaction is gone (inTransaction() is false; End
//   and Abort answer 98 once for it), and so are its locks. Attaching the name again makes a
//   fresh file.
// - Positions and duplicate sequences are handed out by the storage (kPositionAssigned,
//   kSequenceAssigned): beginWrite answers counts whose nextPosition is kPositionAssigned and
//   nextSequence kSequenceAssigned; an Insert at position 0 gets a new position and an entry with
//   a negative sequence a new sequence, both written back. A station reserves them kReservedBlock
//   at a time from the server's sequences.
// - The record count is kept by the writes themselves (each station's own row of korb.count);
//   the counts given to finishWrite are not used. Stat sums the rows.
// - A write that meets a row another station's transaction holds answers at once (the session's
//   lock timeout is 50 ms): 84 for Update and Delete, 85 for Insert.
// - No limit on the number of files; no side connections (a file first opened inside the
//   transaction writes as part of it); Create inside a transaction is part of it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/deferred_inserts.h"
#include "engine/file_definition.h"
#include "engine/key_encoding.h"
#include "engine/record_storage.h"
#include "engine/server_connection.h"

namespace korb {

// Deferred Inserts stored by one call (deferred_inserts.h).
constexpr size_t kServerBatchRows = kDeferredBatchRows;

// The locks of one station on one file, with the interface of LockFile (lock_file.h), as session
// advisory locks on the server, tried without waiting. An open holds the shared lock on the
// file's open key (kOpenLockTag << 32 | file id), an exclusive open the exclusive lock on it; a
// record lock is the two-key lock (file id, position). The station counts its own holders, so
// that it takes each lock once and releases it with its last holder. All of them go when the
// session ends. On a stale file (see ServerStorage) nothing is sent: adding answers 98, removing
// succeeds.
class ServerLocks {
 public:
  ServerLocks(ServerConnection& connection, int64_t fileId, uint64_t generation);

  // 0, 85 when another station holds the file exclusively, 88 when an exclusive open meets
  // another station's open, or the status of the exchange (97, 98...).
  [[nodiscard]] uint16_t addOpen(bool exclusive);
  void removeOpen(bool exclusive);
  // 0, 84 when another station holds it, or the status of the exchange.
  [[nodiscard]] uint16_t lockRecord(uint32_t position);
  void unlockRecord(uint32_t position);
  // Whether another station holds the record's lock (false when it cannot be asked).
  [[nodiscard]] bool lockedByOther(uint32_t position) const;

 private:
  bool stale() const;
  // Runs a lock statement on the file's key (the open key, or the record's two keys): 0 with
  // `answer` its one value, or the exchange's status.
  [[nodiscard]] uint16_t ask(ServerStatement statement, bool recordKey, uint32_t position,
                             int64_t& answer) const;

  ServerConnection* connection_;
  int64_t fileId_;
  uint64_t generation_;
  unsigned normalOpens_ = 0;
  unsigned exclusiveOpens_ = 0;
  std::unordered_map<uint32_t, unsigned> recordHolds_;
};

// A data file the station uses: from its first Open by the station until its last Close (or the
// end of the transaction that closed it), or until it is stale.
struct ServerFile {
  ServerFile(ServerConnection& connection, int64_t fileId, uint64_t connectionGeneration)
      : id(fileId), generation(connectionGeneration), locks(connection, fileId, connectionGeneration) {}

  int64_t id;
  uint64_t generation;  // the connection's when attached
  std::string name;
  FileDefinition definition;
  unsigned opens = 0;
  unsigned acceleratedOpens = 0;
  unsigned exclusiveOpens = 0;
  bool fast = false;  // every open accelerated: writes outside a transaction commit without waiting
  // Values below these were stored by a copy (finishCopy): a position or sequence this station
  // reserved before the copy is not used for this file, since the copy may hold it.
  int64_t freePosition = 0;
  int64_t freeSequence = 0;
  ServerLocks locks;
};

// A row read: the record, with its entry along the key read (if any). Its bytes live in the
// statement's result, which the row owns until it is finished or read into again.
class ServerRow {
 public:
  void finish();

  uint32_t position = 0;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  const uint8_t* keyValue = nullptr;
  uint16_t keyLength = 0;
  int64_t keySequence = 0;

 private:
  friend class ServerStorage;
  ServerResult result_;
};

class ServerStorage {
 public:
  using File = ServerFile;
  using Row = ServerRow;

  explicit ServerStorage(ServerSettings settings);
  ~ServerStorage();
  ServerStorage(const ServerStorage&) = delete;
  ServerStorage& operator=(const ServerStorage&) = delete;

  // The connection (its waiter, its station number, its generation).
  ServerConnection& connection() { return connection_; }

  // The server's name for a DOS name (serverFileName).
  static std::string fileName(const std::string& dosName);
  // Makes the file's row with its definition (written with a record count of 0) and a last value
  // of 0 for each autoincrement segment: 0, 11 for an empty or longer than 255-byte name, 59 when
  // the name exists, 85 while another station's transaction is creating it, 94 without the
  // right to.
  [[nodiscard]] uint16_t create(const std::string& name, const FileDefinition& definition);
  // Finds the file by name (the same file object for a name already attached and not stale): 0,
  // 11 for an empty or too long name, 12 when there is none, 94 without the right to read it, 30
  // when its definition does not parse. `writing` asks nothing more: the server refuses a write
  // without the right to it (94) when it is made.
  [[nodiscard]] uint16_t attach(const std::string& name, bool writing, ServerFile*& file);
  // Forgets a file without opens (when the transaction ends, inside one; at once when stale).
  void detachIfUnused(ServerFile* file);
  void detachAll();
  // Notes whether every open of the file is accelerated (see ServerFile::fast).
  void applySynchronous(ServerFile& file);

  bool inTransaction() const { return transaction_; }
  // 37 inside a transaction; 39 End or Abort without one.
  [[nodiscard]] uint16_t beginTransaction();
  [[nodiscard]] uint16_t endTransaction();
  [[nodiscard]] uint16_t abortTransaction();

  // A write of one statement (`oneStatement`) is the one function call that stores it, atomic by
  // itself; any other runs between beginWrite and finishWrite in a savepoint (inside the
  // transaction) or a transaction of its own, which finish releases (commits) or rolls back.
  // Inside a transaction the station's earlier failure answers 2 (see endTransaction).
  [[nodiscard]] uint16_t beginWrite(ServerFile& file, const CountsChange& change,
                                    FileCounts& counts, bool oneStatement = false);
  [[nodiscard]] uint16_t finishWrite(bool keep, const FileCounts& counts);

  // Reads, one statement each: 0, 9 when no such row, or a status.
  [[nodiscard]] uint16_t readRecord(ServerFile& file, uint32_t position, ServerRow& row);
  [[nodiscard]] uint16_t step(ServerFile& file, Direction direction, uint32_t from,
                              ServerRow& row);
  [[nodiscard]] uint16_t readKeyed(ServerFile& file, int key, Direction direction,
                                   const KeyEntry* from, ServerRow& row);
  [[nodiscard]] uint16_t entryOf(ServerFile& file, int key, uint32_t position, KeyEntry& entry);
  [[nodiscard]] uint16_t readEntries(ServerFile& file, uint32_t position,
                                     std::span<KeyEntry> entries);
  // The record count: the sum of every station's count, with this station's deferred Inserts.
  [[nodiscard]] uint16_t readCounts(ServerFile& file, FileCounts& counts);

  // Writes, one function call each. Inside a transaction an Insert into a file whose keys all
  // allow duplicates (or that has none) is deferred: answered at once (with its position), stored
  // with others, kServerBatchRows to a call, before any other statement of the station, at End,
  // or when they are full (deferred_inserts.h). A failure while storing them ends
  // the transaction (rolled back): the request that stored them answers it, later writes 2, End
  // the failure again.
  [[nodiscard]] uint16_t insertRecord(ServerFile& file, uint32_t& position,
                                      std::span<const uint8_t> data,
                                      std::span<KeyEntry> entries);
  [[nodiscard]] uint16_t updateRecord(ServerFile& file, uint32_t position,
                                      std::span<const uint8_t> data,
                                      std::span<KeyEntry> entries, bool keysChanged);
  [[nodiscard]] uint16_t deleteRecord(ServerFile& file, uint32_t position);
  // Inside a write: the last value, locked until the write ends (another station's write of the
  // same segment answers 85 meanwhile).
  [[nodiscard]] uint16_t readAutoincrement(ServerFile& file, int key, int segment,
                                           int64_t& lastValue);
  [[nodiscard]] uint16_t writeAutoincrement(ServerFile& file, int key, int segment,
                                            int64_t lastValue);

  // For nxutil copy: stores a record at the given position with the given entries (sequences
  // kept), outside any write; and, after the last one, moves the server's position and sequence
  // sequences past every value the file holds (by taking blocks, so that a station reserving
  // meanwhile only moves them further) and marks the file's first free values, so that no
  // station uses a value it reserved before for this file.
  [[nodiscard]] uint16_t storeCopiedRecord(ServerFile& file, uint32_t position,
                                           std::span<const uint8_t> data,
                                           std::span<const KeyEntry> entries);
  [[nodiscard]] uint16_t finishCopy(ServerFile& file);

 private:
  // Starts a storage call: its deadline, what a lost connection took with it, and a connection
  // (95 when none can be made).
  [[nodiscard]] uint16_t startCall();
  // starts a call on `file`: 98 when it is stale.
  [[nodiscard]] uint16_t startFileCall(const ServerFile& file);
  bool stale(const ServerFile& file) const;
  // After the connection was lost or abandoned: the transaction, the deferred Inserts and the
  // write under way are gone.
  void noteLoss();
  // Runs a statement within the call's deadline. After an error that failed the station's
  // transaction outside a write's savepoint, rolls it back: the transaction then answers that
  // failure at End.
  [[nodiscard]] uint16_t run(ServerStatement statement, const ServerParameters& parameters,
                             ServerResult& result);
  [[nodiscard]] uint16_t runFunction(ServerStatement statement, const ServerParameters& parameters);
  void failTransaction(uint16_t status);
  // The start of End and Abort: 98 once for a transaction the lost connection took with it, 39
  // without a transaction.
  [[nodiscard]] uint16_t startEnding();
  // Stores one record with its entries, in one call of the insert function.
  [[nodiscard]] uint16_t storeRecord(ServerFile& file, uint32_t position,
                                     std::span<const uint8_t> data,
                                     std::span<const KeyEntry> entries);
  // Takes one value of a reserved block (`next`, `left`), reserving a new block with `statement`
  // when none is left or the block lies below `floor`.
  [[nodiscard]] uint16_t reserve(ServerStatement statement, int64_t floor, int64_t& next,
                                 int64_t& left);
  [[nodiscard]] uint16_t assignPosition(const ServerFile& file, uint32_t& position);
  [[nodiscard]] uint16_t assignSequences(const ServerFile& file, std::span<KeyEntry> entries);
  [[nodiscard]] uint16_t readRow(ServerStatement statement, const ServerParameters& parameters,
                                 bool keyed, ServerRow& row);
  bool writeIsFast(const ServerFile& file) const { return file.fast && !transaction_; }

  bool deferrable(const ServerFile& file) const;
  [[nodiscard]] uint16_t flushPending();
  [[nodiscard]] uint16_t storePending(size_t first, size_t rows);
  void clearPending();
  void detachUnused();

  ServerConnection connection_;
  std::chrono::steady_clock::time_point deadline_{};
  std::vector<std::unique_ptr<ServerFile>> files_;

  bool transaction_ = false;
  uint64_t transactionGeneration_ = 0;
  uint16_t transactionFailure_ = 0;  // nonzero: rolled back after that failure, until End/Abort
  bool transactionLost_ = false;     // the connection went with the transaction

  ServerFile* writing_ = nullptr;
  bool writeOneStatement_ = false;
  bool writeTransaction_ = false;  // the write's savepoint or transaction is open
  uint64_t writeGeneration_ = 0;

  // The reserved positions and sequences: the next one and how many are left.
  int64_t nextPosition_ = 0;
  int64_t positionsLeft_ = 0;
  int64_t nextSequence_ = 0;
  int64_t sequencesLeft_ = 0;

  // Deferred Inserts, all into `pendingFile_`.
  ServerFile* pendingFile_ = nullptr;
  DeferredInserts pending_;
};

static_assert(RecordStorage<ServerStorage>);

}  // namespace korb
