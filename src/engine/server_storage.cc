/*
 * Carries out a station's file operations as prepared statements on one server connection. A
 * storage call usually begins with startCall or startFileCall, which set the deadline and notice a
 * lost session, then stores the held-back inserts with flushPending, then sends its own statement
 * through run, which sorts out failures. Multi-statement writes stand between beginWrite and
 * finishWrite, inside a savepoint when the station has a transaction and inside a transaction of
 * their own otherwise. Files, locks and the transaction belong to one session, told apart by the
 * connection's generation, so after a reconnect a file has to be attached again.
 */
#include "engine/server_storage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/engine_protocol.h"
#include "engine/server_names.h"

namespace korb {

namespace {

// The two int4 keys of a record lock: the file's id and the position, as their 32 bits.
int32_t lockWord(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Puts the tag in the high 32 bits and the file's id in the low 32: id 5 gives 0x4B4F524200000005.
// The mask keeps a larger id from changing the tag, so only the low half of an id tells two files
// apart.
int64_t openKey(int64_t fileId) {
  return static_cast<int64_t>((static_cast<uint64_t>(kOpenLockTag) << 32) |
                              (static_cast<uint64_t>(fileId) & 0xFFFFFFFFu));
}

// The highest position a uint32_t can hold. assignPosition and readRow compare against it while
// the number is still 64 bits wide, before they narrow it.
constexpr int64_t kLastPosition = 0xFFFFFFFFLL;

bool nameFits(const std::string& name) {
  return !name.empty() && name.size() <= kMaxServerFileName;
}

// The entries' values and sequences as the two array parameters of a write.
void addEntries(ServerParameters& parameters, std::span<const KeyEntry> entries) {
  // The two arrays run in parallel: element i of each belongs to entry i. The statement gets no
  // key numbers here, so the entries must come in key order, one for each key.
  ServerArray values(ServerArray::Type::Bytea);
  ServerArray sequences(ServerArray::Type::Bigint);
  for (const KeyEntry& entry : entries) {
    values.addBytes(std::span<const uint8_t>(entry.value.data(), entry.length));
    sequences.addBigint(entry.sequence);
  }
  parameters.addArray(values.finish());
  parameters.addArray(sequences.finish());
}

// Reads a key value into `entry`: 0, or 2 when it is no encoding (empty or too long).
uint16_t takeEntry(std::span<const uint8_t> value, int64_t sequence, KeyEntry& entry) {
  // The length is checked before the copy, which keeps the copy within the limit and lets the
  // length fit its 16 bits. A refused value leaves `entry` as it was.
  if (value.empty() || value.size() > kMaxEncodedKeyLength) return kStatusIoError;
  std::memcpy(entry.value.data(), value.data(), value.size());
  entry.length = static_cast<uint16_t>(value.size());
  entry.sequence = sequence;
  return kStatusSuccess;
}

}  // namespace

// ---- ServerLocks ----

ServerLocks::ServerLocks(ServerConnection& connection, int64_t fileId, uint64_t generation)
    : connection_(&connection), fileId_(fileId), generation_(generation) {}

// The locks end with the session that took them. Being connected is not enough, since the
// connection may have been lost and made again; the generation tells that case.
bool ServerLocks::stale() const {
  return !connection_->connected() || connection_->generation() != generation_;
}

// Sends one lock statement and reads its single number. A record lock is keyed by two 32-bit
// words, file and position, and an open lock by the one 64-bit openKey. Each request takes a fresh
// deadline and goes straight to the connection, past ServerStorage::run and its transaction
// handling.
uint16_t ServerLocks::ask(ServerStatement statement, bool recordKey, uint32_t position,
                          int64_t& answer) const {
  ServerParameters parameters;
  if (recordKey) {
    parameters.addInteger(lockWord(static_cast<uint64_t>(fileId_)));
    parameters.addInteger(lockWord(position));
  } else {
    parameters.addBigint(openKey(fileId_));
  }
  ServerResult result;
  if (uint16_t status = connection_->run(statement, parameters, result, connection_->deadline())) {
    return status;
  }
  if (result.rows() != 1 || result.isNull(0, 0)) return kStatusIoError;
  answer = result.integer(0, 0);
  return kStatusSuccess;
}

// Opens are counted for each mode, and only the first one asks the server. Three normal opens send
// one kLockOpen, and the matching kUnlockOpen goes out at the third removeOpen. A refusal returns
// before the count is raised, so a failed open needs no removeOpen.
uint16_t ServerLocks::addOpen(bool exclusive) {
  if (stale()) return kStatusConnectionLost;
  unsigned& count = exclusive ? exclusiveOpens_ : normalOpens_;
  if (count == 0) {
    int64_t answer = 0;
    if (exclusive) {
      if (uint16_t status = ask(ServerStatement::kLockOpenExclusive, false, 0, answer)) {
        return status;
      }
      // The exclusive statement answers with a status, where 0 means taken. The shared one below
      // answers whether the lock was taken, so there 0 is the refusal.
      if (answer != 0) return static_cast<uint16_t>(answer);
    } else {
      if (uint16_t status = ask(ServerStatement::kLockOpen, false, 0, answer)) return status;
      if (answer == 0) return kStatusFileLocked;
    }
  }
  ++count;
  return kStatusSuccess;
}

// The count goes down even when the session is gone, so the callers' pairs of add and remove still
// match. Without a matching open it does nothing, which keeps the unsigned count from wrapping
// below 0.
void ServerLocks::removeOpen(bool exclusive) {
  unsigned& count = exclusive ? exclusiveOpens_ : normalOpens_;
  if (count == 0) return;
  if (--count > 0 || stale()) return;
  int64_t answer = 0;
  // An unlock that cannot be sent leaves the lock to the session's end, which the failure of the
  // exchange brings (it abandons the connection).
  static_cast<void>(ask(exclusive ? ServerStatement::kUnlockOpenExclusive
                                  : ServerStatement::kUnlockOpen,
                        false, 0, answer));
}

// Repeated locks of one position are counted here and reach the server once. The session is
// checked before the map, because holds noted under a lost session no longer stand for a lock. A
// refused lock leaves no entry behind.
uint16_t ServerLocks::lockRecord(uint32_t position) {
  if (stale()) return kStatusConnectionLost;
  auto found = recordHolds_.find(position);
  if (found != recordHolds_.end()) {
    ++found->second;
    return kStatusSuccess;
  }
  int64_t taken = 0;
  if (uint16_t status = ask(ServerStatement::kLockRecord, true, position, taken)) return status;
  if (taken == 0) return kStatusRecordLocked;
  recordHolds_[position] = 1;
  return kStatusSuccess;
}

// Only the release that brings the count to 0 unlocks on the server: after two lockRecord calls
// the first unlock sends nothing. The entry is erased before the session is checked, so it goes
// even when there is no lock left to release.
void ServerLocks::unlockRecord(uint32_t position) {
  auto found = recordHolds_.find(position);
  if (found == recordHolds_.end()) return;
  if (--found->second > 0) return;
  recordHolds_.erase(found);
  if (stale()) return;
  int64_t answer = 0;
  static_cast<void>(ask(ServerStatement::kUnlockRecord, true, position, answer));
}

// A position this station holds is answered from the map without asking the server, as its own
// lock does not count as another's.
bool ServerLocks::lockedByOther(uint32_t position) const {
  if (recordHolds_.count(position) != 0 || stale()) return false;
  int64_t locked = 0;
  if (ask(ServerStatement::kRecordLockedByOther, true, position, locked) != kStatusSuccess) {
    return false;  // the write that follows finds the connection gone
  }
  return locked != 0;
}

// ---- ServerRow ----

void ServerRow::finish() {
  // The data and key pointers may lead into the bytes of result_, so they are cleared together
  // with it. The read methods call this first, which leaves a row empty when a read fails or finds
  // nothing.
  result_.reset();
  position = 0;
  data = nullptr;
  dataLength = 0;
  keyValue = nullptr;
  keyLength = 0;
  keySequence = 0;
}

// ---- ServerStorage ----

ServerStorage::ServerStorage(ServerSettings settings) : connection_(std::move(settings)) {}

ServerStorage::~ServerStorage() {
  // Closing the session rolls back its transaction and releases its locks.
  clearPending();
  // pendingFile_ points into files_, and the files were made with a reference to the connection.
  // Hence the order: the pending rows, then the files, then the connection.
  files_.clear();
  connection_.abandon();
}

std::string ServerStorage::fileName(const std::string& dosName) { return serverFileName(dosName); }

bool ServerStorage::stale(const ServerFile& file) const {
  return !connection_.connected() || connection_.generation() != file.generation;
}

// Does nothing while the connection is the one the transaction state was taken from. Otherwise an
// open transaction turns into a lost one, which startEnding reports once. The held inserts are
// dropped too, since the transaction they were to be stored in is gone.
void ServerStorage::noteLoss() {
  if (connection_.connected() && connection_.generation() == transactionGeneration_) return;
  if (transaction_) {
    transaction_ = false;
    transactionLost_ = true;
    transactionFailure_ = 0;
  }
  clearPending();
  writeTransaction_ = false;
}

// For calls that may make a new session. noteLoss comes before connect, so an old transaction is
// already marked lost and transaction_ is false when the new generation is taken over below.
// Otherwise the station would seem to have a transaction on a session that never began one.
uint16_t ServerStorage::startCall() {
  deadline_ = connection_.deadline();
  noteLoss();
  const uint16_t status = connection_.connect(deadline_);
  // A new connection has no transaction: nothing of the station's is in one.
  if (status == kStatusSuccess && !transaction_) transactionGeneration_ = connection_.generation();
  return status;
}

// Unlike startCall this never connects. A file of an earlier session is refused, because its locks
// ended with that session; the caller has to attach it again.
uint16_t ServerStorage::startFileCall(const ServerFile& file) {
  deadline_ = connection_.deadline();
  noteLoss();
  return stale(file) ? kStatusConnectionLost : kStatusSuccess;
}

// The server's side of the transaction is already rolled back when this is called, but
// transaction_ stays true: the station still has to end it and learns of the failure there. A
// duplicate key is kept as an I/O error, since it would read as the answer to the call that ends
// the transaction; other statuses stay as they are.
void ServerStorage::failTransaction(uint16_t status) {
  clearPending();
  transactionFailure_ = status == kStatusDuplicateKey ? kStatusIoError : status;
}

uint16_t ServerStorage::run(ServerStatement statement, const ServerParameters& parameters,
                            ServerResult& result) {
  const uint16_t status = connection_.run(statement, parameters, result, deadline_);
  if (status == kStatusSuccess) return status;
  // The loss is looked at first: without a connection there is nothing to roll back, and noteLoss
  // settles the transaction's state.
  if (!connection_.connected()) {
    noteLoss();
    return status;
  }
  // Inside a write's own savepoint or transaction finishWrite rolls back; anywhere else the
  // failed transaction is the station's, rolled back now so the connection goes on.
  if (connection_.inFailedTransaction() && !writeTransaction_) {
    // This ROLLBACK goes straight to the connection, so that its own failure cannot lead back into
    // this method. Its status is dropped and the caller gets the first failure.
    ServerResult ignored;
    static_cast<void>(connection_.run(ServerStatement::kRollback, ServerParameters{}, ignored,
                                      deadline_));
    if (transaction_) failTransaction(status);
  }
  return status;
}

// For statements that call a server function answering with a status. A status can come from the
// exchange or from the function itself. In the second case the statement succeeded, so run has
// rolled nothing back, and undoing the work is left to the caller.
uint16_t ServerStorage::runFunction(ServerStatement statement,
                                    const ServerParameters& parameters) {
  ServerResult result;
  if (uint16_t status = run(statement, parameters, result)) return status;
  if (result.rows() != 1 || result.isNull(0, 0)) return kStatusIoError;
  return static_cast<uint16_t>(result.integer(0, 0));
}

// Stores a new file's definition and the places of its autoincrement segments, but does not attach
// the file; that takes a call of attach. The name is checked before anything is sent.
uint16_t ServerStorage::create(const std::string& name, const FileDefinition& definition) {
  if (!nameFits(name)) return kStatusInvalidFileName;
  if (uint16_t status = startCall()) return status;
  if (uint16_t status = flushPending()) return status;
  std::vector<uint8_t> block(definitionBlockSize(definition));
  writeDefinitionBlock(definition, 0, block);
  // Parallel arrays with one pair for each autoincrement segment. If only segment 0 of key 2 is
  // one, they are {2} and {0}; with none, both go out empty.
  ServerArray keys(ServerArray::Type::Smallint);
  ServerArray segments(ServerArray::Type::Smallint);
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const std::vector<KeySegment>& keySegments = definition.keys[k].segments;
    for (size_t s = 0; s < keySegments.size(); ++s) {
      if (keySegments[s].type != SegmentType::Autoincrement) continue;
      keys.addSmallint(static_cast<int16_t>(k));
      segments.addSmallint(static_cast<int16_t>(s));
    }
  }
  ServerParameters parameters;
  parameters.addText(name);
  parameters.addBytes(block);
  parameters.addArray(keys.finish());
  parameters.addArray(segments.finish());
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kCreateFile, parameters, result)) return status;
  if (result.rows() != 1 || result.isNull(0, 0)) return kStatusCreateIoError;
  const int64_t id = result.integer(0, 0);
  // A positive answer is the new file's id, a negative one a status with its sign turned. Only the
  // three statuses below are passed on; 0 and other negative numbers become kStatusCreateIoError.
  if (id > 0) return kStatusSuccess;
  if (id == -kStatusFileExists || id == -kStatusFileLocked || id == -kStatusPermissionError) {
    return static_cast<uint16_t>(-id);
  }
  return kStatusCreateIoError;
}

// Finds the file among those attached in this session, or reads it from the server. Callers that
// name the same file share one ServerFile, and with it the open counts and locks. `file` stays
// null on failure.
uint16_t ServerStorage::attach(const std::string& name, bool writing, ServerFile*& file) {
  file = nullptr;
  if (!nameFits(name)) return kStatusInvalidFileName;
  if (uint16_t status = startCall()) return status;
  for (const std::unique_ptr<ServerFile>& attached : files_) {
    // An entry of a lost session is passed over, so a new one can stand beside it under the same
    // name until the old one is detached.
    if (attached->name == name && !stale(*attached)) {
      file = attached.get();
      return kStatusSuccess;
    }
  }
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addText(name);
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kAttachFile, parameters, result)) return status;
  if (result.rows() == 0) return kStatusFileNotFound;
  const std::optional<FileDefinition> definition = readDefinitionBlock(result.bytes(0, 1));
  // The stored definition is checked before a ServerFile is made from it, since later calls take
  // the number and kinds of keys from there.
  if (!definition || validateDefinition(*definition) != kStatusSuccess) {
    return kStatusNotADataFile;
  }
  auto attached = std::make_unique<ServerFile>(connection_, result.integer(0, 0),
                                               connection_.generation());
  attached->name = name;
  attached->definition = *definition;
  // These two are the lowest numbers reserve may hand out for this file.
  attached->freePosition = result.integer(0, 2);
  attached->freeSequence = result.integer(0, 3);
  // The pointer is taken before the unique_ptr moves. It stays good when files_ grows, because
  // only the unique_ptrs move and not the file.
  file = attached.get();
  files_.push_back(std::move(attached));
  return kStatusSuccess;
}

void ServerStorage::detachIfUnused(ServerFile* file) {
  if (file == nullptr || file->opens > 0) return;
  // With a transaction open, a file of the present session stays even without opens, and
  // endTransaction or abortTransaction removes it through detachUnused. A stale one has no part in
  // the present transaction and goes at once.
  if (!stale(*file) && (transaction_ || file == pendingFile_)) return;  // at the transaction's end
  if (file == writing_) writing_ = nullptr;
  auto found = std::find_if(files_.begin(), files_.end(),
                            [file](const std::unique_ptr<ServerFile>& f) { return f.get() == file; });
  if (found != files_.end()) files_.erase(found);
}

void ServerStorage::detachUnused() {
  // Runs from the back, because erasing an entry moves the later ones down. After entry 2 goes,
  // entries 1 and 0 are still at their places.
  for (size_t i = files_.size(); i-- > 0;) detachIfUnused(files_[i].get());
}

void ServerStorage::detachAll() {
  // Reset: a transaction lost with the connection is over too, with nothing left to tell.
  transactionLost_ = false;
  // pendingFile_ and writing_ point into files_, so both are cleared before the files are
  // destroyed.
  clearPending();
  writing_ = nullptr;
  files_.clear();
}

// A single open that is not accelerated turns fast writing off for the whole file: 2 accelerated
// of 2 opens is fast, 1 of 2 is not, and neither is a file with no opens.
void ServerStorage::applySynchronous(ServerFile& file) {
  file.fast = file.opens > 0 && file.acceleratedOpens == file.opens;
}

uint16_t ServerStorage::beginTransaction() {
  // Run before the test, so that a transaction lost with its connection does not count as still
  // active.
  noteLoss();
  if (transaction_) return kStatusTransactionActive;
  transactionLost_ = false;
  if (uint16_t status = startCall()) return status;
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kBegin, ServerParameters{}, result)) return status;
  // Set only after BEGIN has succeeded; a failed begin leaves the station without a transaction.
  transaction_ = true;
  transactionGeneration_ = connection_.generation();
  transactionFailure_ = 0;
  return kStatusSuccess;
}

// The loss is tested before transaction_, because noteLoss has already set that to false and the
// answer would be kStatusNoTransaction. It is told once: the first call that ends the lost
// transaction gets kStatusConnectionLost, a second one kStatusNoTransaction.
uint16_t ServerStorage::startEnding() {
  deadline_ = connection_.deadline();
  noteLoss();
  if (transactionLost_) {
    transactionLost_ = false;
    return kStatusConnectionLost;
  }
  return transaction_ ? kStatusSuccess : kStatusNoTransaction;
}

// Stores the held inserts and commits. A transaction that failed earlier is already rolled back on
// the server, so nothing is sent and its stored failure is the answer. Either way the station has
// no transaction afterwards.
uint16_t ServerStorage::endTransaction() {
  if (uint16_t status = startEnding()) return status;
  uint16_t status = transactionFailure_;
  if (status == kStatusSuccess) status = flushPending();
  if (status == kStatusSuccess && transactionFailure_ == 0) {
    ServerResult result;
    status = run(ServerStatement::kCommit, ServerParameters{}, result);
    if (status != kStatusSuccess && connection_.connected()) {
      // A COMMIT that fails ends the transaction; whatever is left of it goes.
      ServerResult ignored;
      static_cast<void>(connection_.run(ServerStatement::kRollback, ServerParameters{}, ignored,
                                        deadline_));
    }
  } else if (status == kStatusSuccess) {
    status = transactionFailure_;
  }
  if (!connection_.connected()) {
    transactionLost_ = false;  // answered now
    status = status == kStatusSuccess ? kStatusConnectionLost : status;
  }
  transaction_ = false;
  transactionFailure_ = 0;
  clearPending();
  // Has to follow the resets above: detachIfUnused keeps files while transaction_ is set or while
  // they have pending rows.
  detachUnused();
  return status;
}

uint16_t ServerStorage::abortTransaction() {
  if (uint16_t status = startEnding()) return status;
  clearPending();  // never stored: nothing of them to undo
  uint16_t status = kStatusSuccess;
  // A failed transaction was rolled back when its failure was noted, so there is nothing left to
  // send and the abort succeeds.
  if (transactionFailure_ == 0) {
    ServerResult result;
    status = run(ServerStatement::kRollback, ServerParameters{}, result);
  }
  if (!connection_.connected()) transactionLost_ = false;  // answered now
  transaction_ = false;
  transactionFailure_ = 0;
  detachUnused();
  return status;
}

uint16_t ServerStorage::beginWrite(ServerFile& file, const CountsChange& change,
                                   FileCounts& counts, bool oneStatement) {
  writing_ = nullptr;
  writeTransaction_ = false;
  // The file is checked first, because startCall may connect anew. A file of a lost session is
  // thus refused before a new session is made for it.
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = startCall()) return status;
  // The server has already rolled this transaction back. A write let through now would run outside
  // it and be kept on its own.
  if (transaction_ && transactionFailure_ != 0) return kStatusIoError;
  counts = FileCounts{};
  // Positions and sequences are not counted up from these counts. The markers say that the storage
  // assigns them, and insertRecord replaces kPositionAssigned with a reserved position.
  counts.nextPosition = kPositionAssigned;
  counts.nextSequence = kSequenceAssigned;
  writing_ = &file;
  writeOneStatement_ = oneStatement;
  writeGeneration_ = connection_.generation();
  // One statement succeeds or fails as a whole, so it needs no savepoint. The held inserts are not
  // flushed here either, which lets the coming insert join them.
  if (oneStatement) return kStatusSuccess;
  // The earlier inserts are stored before the savepoint is set. Stored after it, they would be
  // undone together with this write if it is rolled back.
  if (uint16_t status = flushPending()) {
    writing_ = nullptr;
    return status;
  }
  ServerResult result;
  const uint16_t status =
      run(transaction_ ? ServerStatement::kSavepoint : ServerStatement::kBegin, ServerParameters{},
          result);
  if (status != kStatusSuccess) {
    writing_ = nullptr;
    return status;
  }
  // From here on run leaves a failed statement alone, and finishWrite does the rollback.
  writeTransaction_ = true;
  return kStatusSuccess;
}

// Ends what beginWrite started, keeping or undoing it. A one-statement write opened no savepoint
// or transaction, so for it only writing_ is reset.
uint16_t ServerStorage::finishWrite(bool keep, const FileCounts& counts) {
  ServerFile* file = writing_;
  writing_ = nullptr;
  if (file == nullptr || !writeTransaction_) return kStatusSuccess;
  deadline_ = connection_.deadline();
  // The session that held the write is gone and the server undoes the write with it. That is a
  // failure for a caller that wanted to keep it, and success for one that wanted it undone.
  if (!connection_.connected() || connection_.generation() != writeGeneration_) {
    writeTransaction_ = false;
    noteLoss();
    return keep ? kStatusConnectionLost : kStatusSuccess;
  }
  // A statement of the write that failed leaves nothing to keep: the server would answer COMMIT
  // with a rollback.
  uint16_t status = kStatusSuccess;
  if (keep && connection_.inFailedTransaction()) {
    keep = false;
    status = kStatusIoError;
  }
  ServerResult result;
  if (keep) {
    status = run(transaction_ ? ServerStatement::kReleaseSavepoint : ServerStatement::kCommit,
                 ServerParameters{}, result);
    // Success and a lost connection both end the write here. A failure on a live connection goes
    // on to the rollback below and keeps its status.
    if (status == kStatusSuccess || !connection_.connected()) {
      writeTransaction_ = false;
      return status;
    }
  }
  // Undoing the write: the status is the failure's, whatever the rollback says.
  if (transaction_) {
    // ROLLBACK TO SAVEPOINT undoes the work but leaves the savepoint itself in place, so it is
    // released as well. Otherwise one more would stay behind for each write undone in the
    // transaction.
    static_cast<void>(run(ServerStatement::kRollbackToSavepoint, ServerParameters{}, result));
    static_cast<void>(run(ServerStatement::kReleaseSavepoint, ServerParameters{}, result));
  } else {
    static_cast<void>(run(ServerStatement::kRollback, ServerParameters{}, result));
  }
  writeTransaction_ = false;
  // Still failed here means that going back to the savepoint did not work. The whole transaction
  // is then given up, and the station learns of it when it ends it.
  if (connection_.inFailedTransaction()) {
    ServerResult ignored;
    static_cast<void>(run(ServerStatement::kRollback, ServerParameters{}, ignored));
    if (transaction_) failTransaction(kStatusIoError);
  }
  return status;
}

// Hands out numbers from a block of 64 and asks the server only when the block is used up or lies
// below `floor`. An answer of 129 serves 129 to 192, with `left` going from 64 to 0. The caller
// takes `next` and raises it itself.
uint16_t ServerStorage::reserve(ServerStatement statement, int64_t floor, int64_t& next,
                               int64_t& left) {
  // A block reserved before a copy into the file may lie below the copy's values (`floor`): such
  // a block is dropped for a new one, which lies above them (finishCopy moved the sequence there).
  for (int attempt = 0; left == 0 || next < floor; ++attempt) {
    // Two new blocks are tried at most. If the second still lies below `floor`, the call fails
    // instead of asking on without end.
    if (attempt == 2) return kStatusIoError;
    ServerResult result;
    if (uint16_t status = run(statement, ServerParameters{}, result)) return status;
    next = result.integer(0, 0);
    left = kReservedBlock;
    if (next <= 0) return kStatusIoError;
  }
  --left;
  return kStatusSuccess;
}

uint16_t ServerStorage::assignPosition(const ServerFile& file, uint32_t& position) {
  if (uint16_t status = reserve(ServerStatement::kNextPositions, file.freePosition, nextPosition_,
                                positionsLeft_)) {
    return status;
  }
  // Tested before the cast, which would turn 0x100000000 into position 0. A position drawn for an
  // insert that then fails is not given back, so gaps are normal.
  if (nextPosition_ > kLastPosition) return kStatusDiskFull;  // the positions are used up
  position = static_cast<uint32_t>(nextPosition_++);
  return kStatusSuccess;
}

uint16_t ServerStorage::assignSequences(const ServerFile& file, std::span<KeyEntry> entries) {
  for (KeyEntry& entry : entries) {
    // An entry that already has a sequence keeps it, so an update can leave the entries it does
    // not change in their place among duplicates. The reserved block is shared by the storage's
    // files; only the floor is the file's own.
    if (entry.sequence >= 0) continue;
    if (uint16_t status = reserve(ServerStatement::kNextSequences, file.freeSequence,
                                  nextSequence_, sequencesLeft_)) {
      return status;
    }
    entry.sequence = nextSequence_++;
  }
  return kStatusSuccess;
}

uint16_t ServerStorage::readRow(ServerStatement statement, const ServerParameters& parameters,
                                bool keyed, ServerRow& row) {
  ServerResult result;
  if (uint16_t status = run(statement, parameters, result)) return status;
  if (result.rows() == 0) return kStatusEndOfFile;
  // Reads by key answer value, sequence, position, data; the others answer position, data only.
  const int positionColumn = keyed ? 2 : 0;
  const int dataColumn = keyed ? 3 : 1;
  const int64_t position = result.integer(0, positionColumn);
  // Position 0 and anything above 32 bits are refused before the cast below could cut them to
  // another record's number.
  if (position <= 0 || position > kLastPosition || result.isNull(0, dataColumn)) {
    return kStatusIoError;
  }
  const std::span<const uint8_t> data = result.bytes(0, dataColumn);
  if (keyed) {
    const std::span<const uint8_t> value = result.bytes(0, 0);
    if (value.empty() || value.size() > kMaxEncodedKeyLength) return kStatusIoError;
    row.keyValue = value.data();
    row.keyLength = static_cast<uint16_t>(value.size());
    row.keySequence = result.integer(0, 1);
  }
  row.position = static_cast<uint32_t>(position);
  row.data = data.data();
  row.dataLength = static_cast<uint32_t>(data.size());
  row.result_ = std::move(result);  // the bytes stay where they are
  return kStatusSuccess;
}

uint16_t ServerStorage::readRecord(ServerFile& file, uint32_t position, ServerRow& row) {
  row.finish();
  if (uint16_t status = startFileCall(file)) return status;
  // A record that this station's transaction inserted and has not stored yet is the station's
  // own: nothing else can see or change it before End, so it is read where it waits (the reread
  // after an Insert goes to the last one). Its bytes stay until the station's next request.
  if (pendingFile_ == &file) {
    if (const ptrdiff_t deferred = pending_.find(position); deferred >= 0) {
      const std::span<const uint8_t> data = pending_.data(static_cast<size_t>(deferred));
      row.position = position;
      row.data = data.data();
      row.dataLength = static_cast<uint32_t>(data.size());
      return kStatusSuccess;
    }
  }
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(position);
  return readRow(ServerStatement::kSelectRecord, parameters, false, row);
}

uint16_t ServerStorage::step(ServerFile& file, Direction direction, uint32_t from,
                             ServerRow& row) {
  row.finish();
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = flushPending()) return status;
  // Indexed by the number of the Direction, so the order here must follow that enum. Only Next and
  // Previous have a record to go on from and bind `from`.
  static constexpr ServerStatement kByDirection[] = {
      ServerStatement::kStepFirst, ServerStatement::kStepLast, ServerStatement::kStepNext,
      ServerStatement::kStepPrevious};
  ServerParameters parameters;
  parameters.addBigint(file.id);
  if (direction == Direction::Next || direction == Direction::Previous) parameters.addBigint(from);
  return readRow(kByDirection[static_cast<int>(direction)], parameters, false, row);
}

uint16_t ServerStorage::readKeyed(ServerFile& file, int key, Direction direction,
                                  const KeyEntry* from, ServerRow& row) {
  row.finish();
  if (uint16_t status = startFileCall(file)) return status;
  // Checked before flushPending, so a wrong key number sends nothing.
  if (key < 0 || static_cast<size_t>(key) >= file.definition.keys.size()) {
    return kStatusInvalidKeyNumber;
  }
  if (uint16_t status = flushPending()) return status;
  // Next and Previous go on from an entry; without one they start at the end they go from.
  if (from == nullptr && direction == Direction::Next) direction = Direction::First;
  if (from == nullptr && direction == Direction::Previous) direction = Direction::Last;
  static constexpr ServerStatement kByDirection[] = {
      ServerStatement::kKeyFirst, ServerStatement::kKeyLast, ServerStatement::kKeyNext,
      ServerStatement::kKeyPrevious};
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addSmallint(static_cast<int16_t>(key));
  if (direction == Direction::Next || direction == Direction::Previous) {
    // The value alone does not name an entry in a key with duplicates; the sequence tells which of
    // the equal values to go on from.
    parameters.addBytes(std::span<const uint8_t>(from->value.data(), from->length));
    parameters.addBigint(from->sequence);
  }
  return readRow(kByDirection[static_cast<int>(direction)], parameters, true, row);
}

// Gives the place of a record in one key, in the form that readKeyed takes as `from`.
// kStatusEndOfFile means that the server found no such entry.
uint16_t ServerStorage::entryOf(ServerFile& file, int key, uint32_t position, KeyEntry& entry) {
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(position);
  parameters.addSmallint(static_cast<int16_t>(key));
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kEntryOf, parameters, result)) return status;
  if (result.rows() == 0) return kStatusEndOfFile;
  return takeEntry(result.bytes(0, 0), result.integer(0, 1), entry);
}

uint16_t ServerStorage::readEntries(ServerFile& file, uint32_t position,
                                    std::span<KeyEntry> entries) {
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(position);
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kEntries, parameters, result)) return status;
  // No row at all means there is no such record. A record of a file without keys still answers one
  // row of nulls, which is skipped below and leaves `found` at 0, equal to the empty `entries`.
  if (result.rows() == 0) return kStatusEndOfFile;
  size_t found = 0;
  for (int r = 0; r < result.rows(); ++r) {
    if (result.isNull(r, 0)) continue;  // the record of a file without keys
    const int64_t key = result.integer(r, 0);
    // The rows must come as keys 0, 1, 2 and so on without a gap. With 3 keys, rows 0 and 2 fail
    // at the second, as `found` is 1 there; rows 0 and 1 pass the loop and fail at the end with 2
    // of 3. Entries read before a failure are already overwritten.
    if (key < 0 || static_cast<size_t>(key) >= entries.size() || static_cast<size_t>(key) != found) {
      return kStatusIoError;  // an entry too many, or one missing
    }
    if (uint16_t status = takeEntry(result.bytes(r, 1), result.integer(r, 2),
                                    entries[static_cast<size_t>(key)])) {
      return status;
    }
    ++found;
  }
  return found == entries.size() ? kStatusSuccess : kStatusIoError;
}

uint16_t ServerStorage::readCounts(ServerFile& file, FileCounts& counts) {
  if (uint16_t status = startFileCall(file)) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kCountRecords, parameters, result)) return status;
  if (result.rows() != 1) return kStatusIoError;
  counts = FileCounts{};
  counts.recordCount = result.integer(0, 0);
  // The held inserts are added instead of flushed: 100 records on the server and 5 waiting give
  // 105, and the batch goes on filling.
  if (pendingFile_ == &file) counts.recordCount += static_cast<int64_t>(pending_.rows());
  counts.nextPosition = kPositionAssigned;
  counts.nextSequence = kSequenceAssigned;
  return kStatusSuccess;
}

// Tells whether an insert may be answered before the server has seen it. That needs a sound
// transaction, which can still be failed as a whole later, and a write of one statement. Each key
// must allow duplicates, because a repeated value in a unique key has to be answered at the insert
// itself. A file without keys passes too.
bool ServerStorage::deferrable(const ServerFile& file) const {
  if (!transaction_ || transactionFailure_ != 0 || writing_ != &file || !writeOneStatement_) {
    return false;
  }
  return std::all_of(file.definition.keys.begin(), file.definition.keys.end(),
                     [](const KeyDefinition& key) { return key.duplicates; });
}

void ServerStorage::clearPending() {
  pendingFile_ = nullptr;
  pending_.clear();
}

// Sends `rows` held records from `first` on as one statement. Positions and data have one element
// for each record, the other four arrays one for each key of each record. Two records with three
// keys give 2 positions and 6 entries, numbered 0, 1, 2, 0, 1, 2, with each position repeated
// three times so that an entry finds its record.
uint16_t ServerStorage::storePending(size_t first, size_t rows) {
  const ServerFile& file = *pendingFile_;
  const size_t keys = file.definition.keys.size();
  ServerArray positions(ServerArray::Type::Bigint);
  ServerArray data(ServerArray::Type::Bytea);
  ServerArray keyNumbers(ServerArray::Type::Smallint);
  ServerArray values(ServerArray::Type::Bytea);
  ServerArray sequences(ServerArray::Type::Bigint);
  ServerArray entryPositions(ServerArray::Type::Bigint);
  for (size_t r = first; r < first + rows; ++r) {
    positions.addBigint(pending_.position(r));
    data.addBytes(pending_.data(r));
    for (size_t k = 0; k < keys; ++k) {
      keyNumbers.addSmallint(static_cast<int16_t>(k));
      values.addBytes(pending_.keyValue(r, k));
      sequences.addBigint(pending_.keySequence(r, k));
      entryPositions.addBigint(pending_.position(r));
    }
  }
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(connection_.station());
  parameters.addArray(positions.finish());
  parameters.addArray(data.finish());
  parameters.addArray(keyNumbers.finish());
  parameters.addArray(values.finish());
  parameters.addArray(sequences.finish());
  parameters.addArray(entryPositions.finish());
  return runFunction(ServerStatement::kInsertRecords, parameters);
}

// Stores the held inserts in batches and stops at the first that fails. Other statements call it
// first, so that they see these records and the server gets the writes in the order the station
// made them.
uint16_t ServerStorage::flushPending() {
  if (pending_.empty()) return kStatusSuccess;
  uint16_t status = kStatusSuccess;
  for (size_t done = 0; status == kStatusSuccess && done < pending_.rows();
       done += kServerBatchRows) {
    status = storePending(done, std::min(kServerBatchRows, pending_.rows() - done));
  }
  // The rows are dropped whether or not they were stored; after a failure the whole transaction is
  // given up, so there is no second try.
  clearPending();
  if (status == kStatusSuccess) return kStatusSuccess;
  // Inserts already answered as done are lost: the transaction cannot be committed any more.
  if (connection_.connected() && transaction_ && transactionFailure_ == 0) {
    ServerResult ignored;
    static_cast<void>(connection_.run(ServerStatement::kRollback, ServerParameters{}, ignored,
                                      deadline_));
  }
  if (transaction_ && transactionFailure_ == 0) failTransaction(status);
  // The caller may be a read or an insert of another record, for which a duplicate key would be a
  // misleading answer.
  return status == kStatusDuplicateKey ? kStatusIoError : status;
}

uint16_t ServerStorage::insertRecord(ServerFile& file, uint32_t& position,
                                     std::span<const uint8_t> data,
                                     std::span<KeyEntry> entries) {
  if (uint16_t status = startFileCall(file)) return status;
  if (entries.size() != file.definition.keys.size()) return kStatusIoError;
  // Position and sequences are assigned even when the insert is held back, because the caller gets
  // them at once through `position` and `entries`.
  if (position == kPositionAssigned) {
    if (uint16_t status = assignPosition(file, position)) return status;
  }
  if (uint16_t status = assignSequences(file, entries)) return status;
  if (deferrable(file)) {
    // The held rows belong to one file, since storePending takes the id and the keys from
    // pendingFile_. An insert into another file therefore stores the earlier rows first.
    if (pendingFile_ != nullptr && pendingFile_ != &file) {
      if (uint16_t status = flushPending()) return status;
    }
    pendingFile_ = &file;
    pending_.add(position, data, entries);
    // The insert that fills the batch sends it, and so may report a failure of the earlier ones.
    return pending_.full() ? flushPending() : kStatusSuccess;
  }
  if (uint16_t status = flushPending()) return status;
  return storeRecord(file, position, data, entries);
}

// The part shared by insertRecord and storeCopiedRecord. It expects the deadline set, the held
// inserts flushed, and the position and sequences final. The station goes along because records
// are counted for each station.
uint16_t ServerStorage::storeRecord(ServerFile& file, uint32_t position,
                                    std::span<const uint8_t> data,
                                    std::span<const KeyEntry> entries) {
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(connection_.station());
  parameters.addBigint(position);
  parameters.addBytes(data);
  addEntries(parameters, entries);
  parameters.addBoolean(writeIsFast(file));
  return runFunction(ServerStatement::kInsertRecord, parameters);
}

uint16_t ServerStorage::updateRecord(ServerFile& file, uint32_t position,
                                     std::span<const uint8_t> data, std::span<KeyEntry> entries,
                                     bool keysChanged) {
  if (uint16_t status = startFileCall(file)) return status;
  if (entries.size() != file.definition.keys.size()) return kStatusIoError;
  // The record to change may itself still be held back, and the server has to have it first.
  if (uint16_t status = flushPending()) return status;
  if (uint16_t status = assignSequences(file, entries)) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(position);
  parameters.addBytes(data);
  if (keysChanged) {
    addEntries(parameters, entries);
  } else {
    // Two nulls stand for values and sequences, so that the fast flag stays the sixth parameter.
    parameters.addNull();
    parameters.addNull();
  }
  parameters.addBoolean(writeIsFast(file));
  return runFunction(ServerStatement::kUpdateRecord, parameters);
}

uint16_t ServerStorage::deleteRecord(ServerFile& file, uint32_t position) {
  if (uint16_t status = startFileCall(file)) return status;
  // As with an update, the record to delete may still be among the held inserts.
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addBigint(connection_.station());
  parameters.addBigint(position);
  parameters.addBoolean(writeIsFast(file));
  return runFunction(ServerStatement::kDeleteRecord, parameters);
}

// The server keeps the row locked until the write ends, so that two stations cannot draw the same
// number. Reading, inserting and writeAutoincrement therefore belong in one write, begun with
// `oneStatement` false.
uint16_t ServerStorage::readAutoincrement(ServerFile& file, int key, int segment,
                                          int64_t& lastValue) {
  lastValue = 0;
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addSmallint(static_cast<int16_t>(key));
  parameters.addSmallint(static_cast<int16_t>(segment));
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kReadAutoincrement, parameters, result)) {
    return status;
  }
  if (result.rows() != 1) return kStatusIoError;  // the segment's row is missing: damaged
  lastValue = result.integer(0, 0);
  return kStatusSuccess;
}

// Runs inside the write's savepoint or transaction, so undoing the write also takes back the new
// last value.
uint16_t ServerStorage::writeAutoincrement(ServerFile& file, int key, int segment,
                                           int64_t lastValue) {
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  parameters.addSmallint(static_cast<int16_t>(key));
  parameters.addSmallint(static_cast<int16_t>(segment));
  parameters.addBigint(lastValue);
  ServerResult result;
  return run(ServerStatement::kWriteAutoincrement, parameters, result);
}

// Stores a record with the position and sequences it comes with and reserves none. The server's
// sequences do not move along, so finishCopy has to follow the last record. Position 0 is refused,
// as readRow would not accept it back.
uint16_t ServerStorage::storeCopiedRecord(ServerFile& file, uint32_t position,
                                          std::span<const uint8_t> data,
                                          std::span<const KeyEntry> entries) {
  if (uint16_t status = startFileCall(file)) return status;
  if (entries.size() != file.definition.keys.size() || position == 0) return kStatusIoError;
  if (uint16_t status = flushPending()) return status;
  return storeRecord(file, position, data, entries);
}

// Ends a copy: the sequences are moved past the copied values, then the file's first free position
// and sequence are recorded. A station that attaches the file later gets these as its floor, and
// reserve then drops a block it had drawn from below them.
uint16_t ServerStorage::finishCopy(ServerFile& file) {
  if (uint16_t status = startFileCall(file)) return status;
  if (uint16_t status = flushPending()) return status;
  ServerParameters parameters;
  parameters.addBigint(file.id);
  ServerResult result;
  if (uint16_t status = run(ServerStatement::kFinishCopy, parameters, result)) return status;
  if (uint16_t status = run(ServerStatement::kMarkCopied, parameters, result)) return status;
  // What this station had reserved may lie below the copied values.
  positionsLeft_ = 0;
  // With both counts at 0 the next insert draws new blocks. This station needs that because its
  // attached ServerFile keeps the floor it read before the copy.
  sequencesLeft_ = 0;
  return kStatusSuccess;
}

}  // namespace korb
