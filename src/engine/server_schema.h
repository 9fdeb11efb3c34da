// Every SQL text the server storage runs, in one place: the schema `korb` that holds the data
// files of every station on the server (docs/file-format.md, "On the server"), the statements
// that make it, and the prepared statements of the storage, its locks and its check. Every value
// is bound as a parameter (binary), every parameter is cast to its type in the text, and no
// identifier is ever made from a name a user gives. Used by ServerConnection (which prepares each
// statement once per connection under its constant name) and its callers.
#pragma once

#include <cstdint>
#include <span>

namespace korb {

// The prepared statements, each under the name statementName gives it.
enum class ServerStatement : int {
  kSessionSetup,       // $1 application name: lock timeout, name, whether the schema is there
  kLockSchema,         // $1 kSchemaLock, until the transaction ends
  kNextStation,        // a new station number
  kSetApplicationName, // $1 application name
  kBegin,
  kCommit,
  kRollback,
  kSavepoint,
  kReleaseSavepoint,
  kRollbackToSavepoint,
  kCreateFile,         // name, definition, autoincrement keys, their segments: id, or -status
  kAttachFile,         // name: id, definition, free position, free sequence
  kNextPositions,      // the first of 64 new positions
  kNextSequences,      // the first of 64 new duplicate sequences
  kInsertRecord,       // file, station, position, data, values, sequences, fast: status
  kInsertRecords,      // file, station, positions, data, keys, values, sequences, positions
  kUpdateRecord,       // file, position, data, values (null: data only), sequences, fast
  kDeleteRecord,       // file, station, position, fast: status
  kSelectRecord,       // file, position: position, data
  kStepFirst,          // file: position, data
  kStepLast,
  kStepNext,           // file, from
  kStepPrevious,
  kKeyFirst,           // file, key: value, sequence, position, data
  kKeyLast,
  kKeyNext,            // file, key, value, sequence
  kKeyPrevious,
  kEntryOf,            // file, position, key: value, sequence
  kEntries,            // file, position: key, value, sequence (one row of nulls: no keys)
  kCountRecords,       // file: the sum of the stations' counts
  kReadAutoincrement,  // file, key, segment: last (locked until the write ends)
  kWriteAutoincrement, // file, key, segment, last
  kLockOpen,           // open key: whether the shared lock was taken
  kLockOpenExclusive,  // open key: 0, 85 or 88
  kUnlockOpen,
  kUnlockOpenExclusive,
  kLockRecord,         // file, position (int4 each): whether taken
  kUnlockRecord,
  kRecordLockedByOther,
  kFinishCopy,         // file: moves both sequences past the file's positions and sequences
  kMarkCopied,         // file: its first free position and sequence, past what it holds
  kCheckBegin,
  kCheckCounts,        // file: kept count, records
  kCheckRecords,       // file, after: position, data (a page)
  kCheckEntries,       // file, after, up to: position, key, value, sequence
  kCheckOrphans,       // file: entries without a record, the first one's position
  kCheckUniqueRepeats, // file, unique keys: key, values held more than once
  kCheckAutoincrement, // file: key, segment, last
  kCount
};

constexpr int kServerStatementCount = static_cast<int>(ServerStatement::kCount);

// The statement's name on the connection ("korb_s<N>") and its text.
const char* statementName(ServerStatement statement);
const char* statementSql(ServerStatement statement);

// The statements that make the schema where it is missing (each IF NOT EXISTS, or CREATE OR
// REPLACE for the functions), run in order inside one transaction after kLockSchema, whose
// transaction-level advisory lock makes stations that connect at once make it one after the
// other.
std::span<const char* const> schemaStatements();

constexpr int kSchemaVersion = 1;
constexpr int64_t kSchemaLock = 0x4B4F524253434845;  // "KORBSCHE"
// The high half of a file's open lock key (the low half is the file's id): "KORB".
constexpr int64_t kOpenLockTag = 0x4B4F5242;
// Records read by one statement of the check.
constexpr int kCheckPageRows = 1000;
// Positions and duplicate sequences a station reserves with one nextval.
constexpr int64_t kReservedBlock = 64;

}  // namespace korb
