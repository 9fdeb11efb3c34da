// The storage of the record manager on SQLite: one connection per station, whose main database
// is a durable file of the station's own, with every data file the station uses ATTACHed to it
// (so a transaction over several files commits atomically through SQLite's super-journal). A file
// first opened while the station's transaction is active cannot be attached (SQLite attaches
// nothing inside a transaction): it gets a side connection of its own until the transaction ends.
// Owns the schema of a data file (docs/file-format.md), the prepared statements of each attached
// file, and every SQL statement the engine runs. Called by the request handler and nxutil.
// Statements are prepared once per attached file and reused. Where no other station can change a
// file (the station holds it exclusively, or has it inside its own transaction: see
// SqliteStorage::stable) a read may leave its cursor and read transaction open for the next
// request; everywhere else no statement stays active between two requests, so no read lock
// outlives the request that took it.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/deferred_inserts.h"
#include "engine/file_definition.h"
#include "engine/key_encoding.h"
#include "engine/lock_file.h"
#include "engine/record_storage.h"
#include "engine/sqlite_handles.h"
#include "engine/station_files.h"

namespace korb {

enum FileStatement : int {
  kSelectRecord,
  kSelectEntries,
  kStepFirst,
  kStepLast,
  kStepNext,
  kStepPrevious,
  kInsertRecord,
  kInsertBatch,  // kInsertBatchRows records in one statement (see SqliteStorage::flushPending)
  kInsertBatchNext,  // the same, each record at the position after the last one stored
  kLastPosition,
  kUpdateData,
  kUpdateRecord,
  kDeleteRecord,
  kHoldRead,
  kSelectCounts,
  kUpdateCounts,
  kTouchFile,
  kSelectAutoincrement,
  kUpdateAutoincrement,
  kFileStatementCount
};

enum KeyStatement : int {
  kKeyFirst,
  kKeyLast,
  kKeyNext,
  kKeyPrevious,
  kKeyEntryOf,
  kKeyStatementCount
};

// Records of a deferred batch stored by one statement (deferred_inserts.h).
constexpr size_t kInsertBatchRows = kDeferredBatchRows;

// The statements of a write that a connection keeps: savepoint, release, rollback to.
struct WriteStatements {
  SqliteStatement savepoint;
  SqliteStatement release;
  SqliteStatement rollbackTo;
};

// A data file the station uses. Lives from the first Open of the file by the station until its
// last Close (or the end of the transaction that closed it).
//
// `db` is the connection its statements are prepared on. Normally it is the station's, where
// `schema` names the file's attachment. A file first opened while the station's transaction is
// active has a side connection of its own instead (`side`; the file is its "main" database): it
// reads at once, each read by itself, but its writes could not be part of the transaction's
// atomic commit, so they are refused (41) until the transaction ends. At End or Abort (or at the
// next Begin, if the move failed then) it is attached to the station's connection and its side
// connection closed; until then, outside a transaction, it writes through the side connection.
// The side connection is declared before the statements, so that they go first.
struct AttachedFile {
  std::string schema;  // the file's name in SQL on `db`
  sqlite3* db = nullptr;  // the station's connection, or `sideConnection`
  bool side = false;
  SqliteConnection sideConnection;  // while `side`
  WriteStatements sideWrites;  // the side connection's own
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  // The data file is attached read-only when this process may not write it; `writable` holds
  // when it may write the file, its folder (for the journal) and its lock file, as writing opens
  // need.
  bool readOnly = false;
  bool writable = false;
  FileDefinition definition;
  LockFile locks;
  unsigned opens = 0;
  unsigned acceleratedOpens = 0;
  unsigned exclusiveOpens = 0;  // while above 0 the station holds the lock file's exclusive lock
  bool synchronousOff = false;
  std::array<SqliteStatement, kFileStatementCount> statements;
  std::vector<std::array<SqliteStatement, kKeyStatementCount>> keyStatements;
  // Inside the station's transaction, from the file's first write on: the counts as the
  // station's own writes left them, written to the header row once, before the commit. The
  // file's write lock is held from that first write until the transaction ends.
  bool countsHeld = false;
  FileCounts heldCounts;
};

// A row read from a file: the record, with its entry in the key that was read along (if any).
// The pointers stay valid until the row is finished (or destroyed), which resets the statement,
// and at least until the station's next request: a row the storage keeps (its kept cursor's, or
// the known record) holds no statement here and is let go by the storage itself.
class StoredRow {
 public:
  StoredRow() = default;
  ~StoredRow() { finish(); }
  StoredRow(const StoredRow&) = delete;
  StoredRow& operator=(const StoredRow&) = delete;
  void finish();

  uint32_t position = 0;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  const uint8_t* keyValue = nullptr;
  uint16_t keyLength = 0;
  int64_t keySequence = 0;
  // The statement that holds the row (one of the file's, not owned here); reset by finish.
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteStorage {
 public:
  using File = AttachedFile;
  using Row = StoredRow;

  SqliteStorage();
  ~SqliteStorage();
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  // The file a DOS name stands for: the path it maps to (platform/dos_paths.h).
  static std::string fileName(const std::string& dosName);
  // Creates the data file at `path`: createDataFile.
  [[nodiscard]] uint16_t create(const std::string& path, const FileDefinition& definition);

  // Attaches the data file at `path` (or finds it attached already; inside a transaction, a file
  // not attached yet gets its side connection), for an open that writes (`writing`) or only
  // reads: 0, or 11 a name that SQLite or the engine takes for something else, 12 missing, 30
  // not a data file of ours, 2 damaged (or the station's own database cannot be used, see
  // ensureConnection), 94 when this process may not read it or, `writing`, may not write it,
  // its folder or its lock file (or the lock file is a link or no regular file), 86 too many
  // files, 85 when another station held the file locked for the busy timeout.
  [[nodiscard]] uint16_t attach(const std::string& path, bool writing, AttachedFile*& file);
  // Detaches a file without opens (deferred while a transaction is active, unless the file is on
  // its side connection).
  void detachIfUnused(AttachedFile* file);
  void detachAll();
  // Sets synchronous OFF on a file whose opens are all accelerated, EXTRA otherwise. Best effort:
  // the file keeps the setting SQLite reads back. Called whenever the file's opens change (their
  // count or modes), it also lets go of what the storage kept of the file between requests.
  void applySynchronous(AttachedFile& file);

  bool inTransaction() const { return transaction_; }
  [[nodiscard]] uint16_t beginTransaction();
  [[nodiscard]] uint16_t endTransaction();
  [[nodiscard]] uint16_t abortTransaction();

  // A write to one file: begin takes the file's write lock (waiting up to the busy timeout) inside
  // a savepoint and answers the file's counts as they stood before the write; finish is given
  // the counts as the write leaves them and releases the savepoint (committing outside a
  // transaction) or rolls back. Outside a transaction the first statement raises the change
  // counter, applies `change` to the counts and reads them; finish writes them again only when
  // the write did more than `change`. Inside a transaction the counts stay with the file until
  // End Transaction writes them. `oneStatement` says the write runs one statement at most
  // (reads aside), which is atomic by itself: inside a transaction it takes no savepoint. A file
  // on its side connection refuses to begin a write inside a transaction (41).
  [[nodiscard]] uint16_t beginWrite(AttachedFile& file, const CountsChange& change,
                                    FileCounts& counts, bool oneStatement = false);
  [[nodiscard]] uint16_t finishWrite(bool keep, const FileCounts& counts);

  // Reads. 0, 9 when no such row, or the status of an SQLite failure. Where the file is stable
  // (see stable) a read may be answered from the record the station has just read or written,
  // and Next / Previous may step the cursor the last read left open.
  [[nodiscard]] uint16_t readRecord(AttachedFile& file, uint32_t position, StoredRow& row);
  [[nodiscard]] uint16_t step(AttachedFile& file, Direction direction, uint32_t from,
                              StoredRow& row);
  [[nodiscard]] uint16_t readKeyed(AttachedFile& file, int key, Direction direction,
                                   const KeyEntry* from, StoredRow& row);
  [[nodiscard]] uint16_t entryOf(AttachedFile& file, int key, uint32_t position,
                                 KeyEntry& entry);
  // The entries of every key of the record at `position` (one per key of the file, in order): 0,
  // 9 when there is no such record.
  [[nodiscard]] uint16_t readEntries(AttachedFile& file, uint32_t position,
                                     std::span<KeyEntry> entries);
  // The counts the station sees: its own pending ones inside its transaction.
  [[nodiscard]] uint16_t readCounts(AttachedFile& file, FileCounts& counts);

  // Writes (inside beginWrite / finishWrite), each one statement: the record with its entry in
  // every key (`entries` holds one per key of the file). Duplicate entries in a unique key give 5.
  // An Insert may be deferred (see deferrable): answered at once, stored before the station's
  // next statement of any other kind.
  // `position` and the entries' sequences are the ones given (this storage assigns none).
  [[nodiscard]] uint16_t insertRecord(AttachedFile& file, uint32_t& position,
                                      std::span<const uint8_t> data,
                                      std::span<KeyEntry> entries);
  // `keysChanged`: some entry differs from the stored one (otherwise only the data is written).
  [[nodiscard]] uint16_t updateRecord(AttachedFile& file, uint32_t position,
                                      std::span<const uint8_t> data,
                                      std::span<KeyEntry> entries, bool keysChanged);
  [[nodiscard]] uint16_t deleteRecord(AttachedFile& file, uint32_t position);
  [[nodiscard]] uint16_t readAutoincrement(AttachedFile& file, int key, int segment,
                                           int64_t& lastValue);
  [[nodiscard]] uint16_t writeAutoincrement(AttachedFile& file, int key, int segment,
                                            int64_t lastValue);

 private:
  // Opens the station's own database on first use, in the rollback-journal mode (DELETE) with
  // synchronous EXTRA that the commit across files needs, both read back: 0, or 2 when the
  // database cannot be created or put in that mode (a file that another connection holds in WAL
  // mode, say). A station that gets 2 has no connection and tries afresh on its next request.
  [[nodiscard]] uint16_t ensureConnection();
  sqlite3_stmt* statement(AttachedFile& file, FileStatement which);
  sqlite3_stmt* keyStatement(AttachedFile& file, int key, KeyStatement which);
  [[nodiscard]] uint16_t execute(const char* sql);
  [[nodiscard]] uint16_t runWrite(AttachedFile& file, sqlite3_stmt* statement);
  [[nodiscard]] uint16_t finish(AttachedFile& file, bool keep);
  [[nodiscard]] uint16_t touch(AttachedFile& file, const CountsChange& change,
                               FileCounts& counts);
  [[nodiscard]] uint16_t writeCounts(AttachedFile& file, const FileCounts& counts);
  // Whether SQLite still has the station's transaction open; when it has rolled it back by
  // itself (after some I/O failures), the held counts go with it.
  bool transactionLive();
  void dropHeldCounts();
  // Writes the held counts of every file into its header row (before COMMIT).
  [[nodiscard]] uint16_t writeHeldCounts();
  WriteStatements& writeStatements(AttachedFile& file);
  // ATTACHes the file to the station's connection under a new name, in rollback-journal mode
  // with synchronous EXTRA (both read back; a file that does not take them is detached again).
  [[nodiscard]] uint16_t attachDatabase(AttachedFile& file);
  [[nodiscard]] uint16_t openSide(AttachedFile& file);
  // Attaches the file (or opens its side connection) and reads its header; on failure nothing of
  // it stays attached.
  [[nodiscard]] uint16_t connect(AttachedFile& file);
  // Moves every file on its side connection onto the station's (outside a transaction only); a
  // file that cannot be attached now stays on its side connection.
  void moveSideFiles();
  void dropStatements(AttachedFile& file);
  void detach(AttachedFile* file);

  // Whether nothing but this station can change `file` between its requests: the station holds
  // the file exclusively (its lock file's exclusive lock keeps every other station from opening
  // it), or the file is attached and read or written inside the station's live transaction
  // (SQLite's shared lock, taken at the transaction's first read of the file, keeps every other
  // station from committing a change to it until End or Abort). Never during a write, whose own
  // reads go to SQLite.
  bool stable(const AttachedFile& file) const;
  // Before any read of `file`: stores the deferred Inserts, lets go of what was kept of another
  // file, and on a stable file outside a transaction takes (once) the read transaction that is
  // then kept between requests. 0, or the status of storing the deferred Inserts.
  [[nodiscard]] uint16_t beginRead(AttachedFile& file);
  // Lets go of everything kept: the cursor, the known record and the read transaction.
  void dropKept();
  void dropCursor();
  // Whether the kept cursor is the one a read from `from` in `forward` order would open.
  bool cursorContinues(const AttachedFile& file, int key, bool forward,
                       const KeyEntry* from, uint32_t fromPosition) const;
  // After a read into `row` with `statement` on a stable file: keeps the cursor, and the row as
  // the known record.
  void keepCursor(AttachedFile& file, sqlite3_stmt* statement, int key, bool forward,
                  StoredRow& row);
  void knowRecord(AttachedFile& file, uint32_t position, std::span<const uint8_t> data);
  void notePendingRecord(uint32_t position, std::span<const uint8_t> data);
  // Takes the next row of `select` (a read along `key`, -1 for position order) into `row`, keeping
  // the cursor where the file is stable.
  [[nodiscard]] uint16_t readAlong(AttachedFile& file, sqlite3_stmt* select, int key,
                                   bool forward, StoredRow& row);

  // Whether the Insert under way into `file` may be deferred: inside the station's live
  // transaction, a write of one statement, into a file whose every key allows duplicates (so
  // SQLite can refuse none of its rows: positions are never reused, sequences never repeat).
  bool deferrable(const AttachedFile& file) const;
  // Stores the deferred Inserts, kInsertBatchRows to a statement; called before any other
  // statement of the station runs. Their Inserts were answered as done, so a failure here ends
  // the transaction: SQLite rolls it back and End Transaction gives the failure.
  [[nodiscard]] uint16_t flushPending();
  [[nodiscard]] uint16_t storePending(AttachedFile& file, FileStatement which, size_t first,
                                      size_t rows);
  void clearPending();
  // Whether the deferred rows from `first` on take the positions right after the last stored.
  [[nodiscard]] uint16_t followsLastPosition(AttachedFile& file, size_t first, bool& follows);

  // The station's own files outlive its connection; the connection is declared before the
  // statements, so that every statement prepared on it goes before it.
  StationFiles station_;
  SqliteConnection db_;
  WriteStatements stationWrites_;
  AttachedFile* writing_ = nullptr;  // the file between beginWrite and finishWrite
  bool writeSavepoint_ = false;      // whether that write took its savepoint
  bool writeHolds_ = false;          // whether its counts stay with the file (transaction)
  FileCounts writeCounts_;           // the counts as they stood after its first statement

  // What is kept between requests on one stable file (`keptFile`; see stable). It is dropped on
  // every write of the station, on any request to another file, at Begin, End and Abort, when
  // the file's opens change, and on any failure; and it is used only while the file is still
  // stable. The kept cursor is a read statement of the file left on the row the last read
  // answered: continuing from that row in the same order, the next row it steps to is the row
  // a new seek would find, since nothing else has changed the file. The known record is exactly
  // the stored record at `knownPosition`: the row just read (a copy, or the kept cursor's row),
  // or the record just inserted or updated (as bound to its statement, autoincrement values
  // filled in). Outside a transaction the kept read transaction (the file's kHoldRead statement
  // stepped onto its row and left active) keeps SQLite from taking and releasing the file's lock
  // for every read; the station's other files are never part of it.
  AttachedFile* keptFile_ = nullptr;
  bool holding_ = false;
  sqlite3_stmt* cursor_ = nullptr;
  int cursorKey_ = -1;  // -1: physical order
  bool cursorForward_ = true;
  uint32_t cursorPosition_ = 0;
  KeyEntry cursorEntry_;
  KeyEntry boundEntry_;  // the value the kept cursor's statement was bound to
  bool knownValid_ = false;
  bool knownInCursor_ = false;  // the known record is the cursor's row (valid until it moves)
  uint32_t knownPosition_ = 0;
  const uint8_t* knownData_ = nullptr;
  uint32_t knownLength_ = 0;
  std::vector<uint8_t> knownCopy_;
  // Inserts answered but not yet run (see deferrable), all into `pendingFile_`.
  AttachedFile* pendingFile_ = nullptr;
  DeferredInserts pending_;

  // The record the write under way stores, made known when the write is kept.
  bool pendingValid_ = false;
  uint32_t pendingPosition_ = 0;
  std::vector<uint8_t> pendingCopy_;
  bool transaction_ = false;
  unsigned nextSchema_ = 1;
  std::vector<std::unique_ptr<AttachedFile>> files_;
};

// The format a new data file gets, and the ones an open or nxutil knows. A file of the earlier
// format is refused by an open (kStatusEarlierFormat) until `nxutil upgrade` converts it.
constexpr int kFormatVersion = 2;
constexpr int kFormatVersionKeyTables = 1;

// The names of the tables and indexes a data file of `format` with `keyCount` keys holds
// (sqlite_schema's names besides SQLite's own), in the order the schema creates them; empty for
// a format this engine does not know.
std::vector<std::string> schemaObjectNames(int format, size_t keyCount);

// The SQL that creates the tables and indexes of a data file of the current format with
// `definition` (the header and segment rows aside).
std::string schemaSql(const FileDefinition& definition);

// Creates a new data file with `definition` (validated by the caller): 0, 11 for a name an open
// refuses, 59 when the file (or a link) exists, 12 when its directory does not, 94 when this
// process may not create it there, 25 when it cannot be created.
[[nodiscard]] uint16_t createDataFile(const std::string& path, const FileDefinition& definition);

// Checks a data file of either format: the kept counts against the records, every index against
// the records, and SQLite's own structure. Returns 0 when sound (report empty), 1 with a report
// when damaged, or the status that kept the file from being opened, as an Open gives it (11, 12,
// 30, 94, 2, or 85 when another station held the file locked for the busy timeout; a file of the
// earlier format is checked, not refused); with 30 for a schema that holds objects besides ours
// or lacks some, the report names each ("foreign object: trigger t on korb_record", "missing
// object: index korb_record_k0"). `format` is the file's format when it was read.
[[nodiscard]] int checkDataFile(const std::string& path, std::string& report, int* format = nullptr);
// Converts a data file of format 1 to the current format in one SQLite transaction on the file
// itself (no copy: the file keeps its inode, mode and owner), keeping positions, counts,
// sequences and autoincrement values. 0, with `upgraded` false when the file already has the
// current format; 12, 30, 94 or 2 as an Open gives them; 85 or 88 while any station has the file
// open (the upgrade holds the lock file's exclusive lock, as an exclusive open does); 2 when the
// file is damaged (a record without its entry in some key, say): nothing is changed.
[[nodiscard]] uint16_t upgradeDataFile(const std::string& path, bool& upgraded);

// The status for an SQLite result code.
[[nodiscard]] uint16_t statusForSqlite(int resultCode);

// The application id written into every data file's header ("KORB").
constexpr int32_t kApplicationId = 0x4B4F5242;

}  // namespace korb
