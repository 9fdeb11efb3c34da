#include "engine/sqlite_storage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine_protocol.h"

namespace korb {

namespace {

constexpr int kDefaultBusyTimeoutMs = 2000;

int busyTimeoutMs() {
  const char* value = std::getenv("KORB_BUSY_TIMEOUT_MS");
  if (value == nullptr || *value == '\0') return kDefaultBusyTimeoutMs;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  if (*end != '\0' || parsed < 0 || parsed > 600000) return kDefaultBusyTimeoutMs;
  return static_cast<int>(parsed);
}

// The URI of a data file for SQLite, built so that no name is read as anything but the file it
// names: the path made absolute (a relative one from the current directory), every byte but
// letters, digits and "/._-~" percent-encoded, after an empty authority ("file://"), so neither
// SQLite's special names (":memory:", "") nor a query or fragment can come out of it.
std::string uriForPath(const std::string& path, const char* mode) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    // Without the current directory the URI names an authority, which SQLite refuses.
    char current[PATH_MAX];
    if (::getcwd(current, sizeof current) != nullptr) absolute = std::string(current) + "/" + path;
  }
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  uri += "?mode=";
  uri += mode;
  return uri;
}

// Every connection of the storage: nothing a file's schema holds runs as trusted, SQL cannot
// change the schema or the file's structure behind SQLite, and no trigger or view is ever used
// (a data file has none: an open refuses a file whose schema holds anything but ours).
void configureConnection(sqlite3* db) {
  static_cast<void>(sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr));
  static_cast<void>(sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr));
  static_cast<void>(sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr));
  static_cast<void>(sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr));
}

bool endsWith(const std::string& text, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// 11 for a name that SQLite reads as something other than a file of that name (the empty name, a
// temporary database; ":memory:" and every name starting with ":", which SQLite keeps for such
// names; a URI, starting with "file:"), or that names a file SQLite or the engine keeps beside a
// data file (its rollback journal, write-ahead log, shared memory, super-journal, lock file), so
// that a data file there would be taken for that file; 0 otherwise.
[[nodiscard]] uint16_t dataFileNameStatus(const std::string& path) {
  if (path.empty() || path[0] == ':') return kStatusInvalidFileName;
  if (path.size() >= 5 && ::strncasecmp(path.c_str(), "file:", 5) == 0) {
    return kStatusInvalidFileName;
  }
  for (const char* companion : {"-journal", "-wal", "-shm", ".lck"}) {
    if (endsWith(path, companion)) return kStatusInvalidFileName;
  }
  const size_t superJournal = path.rfind("-mj");
  if (superJournal != std::string::npos && superJournal + 3 < path.size() &&
      path.find_first_not_of("0123456789abcdefABCDEF", superJournal + 3) == std::string::npos) {
    return kStatusInvalidFileName;
  }
  return kStatusSuccess;
}

// Whether this process (its effective ids) may access `path` so.
bool mayAccess(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// The folder holding `path`.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char* fileStatementSql(FileStatement which) {
  switch (which) {
    case kSelectRecord: return "SELECT position, data FROM %s.korb_record WHERE position = ?1";
    case kStepFirst: return "SELECT position, data FROM %s.korb_record ORDER BY position LIMIT 1";
    case kStepLast:
      return "SELECT position, data FROM %s.korb_record ORDER BY position DESC LIMIT 1";
    case kStepNext:
      return "SELECT position, data FROM %s.korb_record WHERE position > ?1 "
             "ORDER BY position LIMIT 1";
    case kStepPrevious:
      return "SELECT position, data FROM %s.korb_record WHERE position < ?1 "
             "ORDER BY position DESC LIMIT 1";
    case kInsertRecord: return "INSERT INTO %s.korb_record(position, data) VALUES (?1, ?2)";
    case kUpdateRecord: return "UPDATE %s.korb_record SET data = ?2 WHERE position = ?1";
    case kDeleteRecord: return "DELETE FROM %s.korb_record WHERE position = ?1";
    case kSelectCounts:
      return "SELECT record_count, next_position, next_sequence FROM %s.korb_file WHERE id = 1";
    case kUpdateCounts:
      return "UPDATE %s.korb_file SET record_count = ?1, next_position = ?2, next_sequence = ?3, "
             "change_counter = ?4 WHERE id = 1";
    case kTouchFile:
      return "UPDATE %s.korb_file SET change_counter = change_counter + 1, "
             "record_count = record_count + ?1, next_position = next_position + ?2, "
             "next_sequence = next_sequence + ?3 WHERE id = 1 "
             "RETURNING record_count, next_position, next_sequence, change_counter";
    case kSelectAutoincrement:
      return "SELECT last_value FROM %s.korb_segment WHERE key_number = ?1 AND segment_number = ?2";
    case kUpdateAutoincrement:
      return "UPDATE %s.korb_segment SET last_value = ?3 WHERE key_number = ?1 "
             "AND segment_number = ?2";
    case kFileStatementCount: break;
  }
  return "";
}

// %1$s is the schema, %2$d the key number.
const char* keyStatementSql(KeyStatement which) {
  switch (which) {
    case kKeyFirst:
      return "SELECT k.value, k.seq, k.position, r.data FROM %1$s.korb_key_%2$d AS k "
             "CROSS JOIN %1$s.korb_record AS r ON r.position = k.position "
             "ORDER BY k.value, k.seq LIMIT 1";
    case kKeyLast:
      return "SELECT k.value, k.seq, k.position, r.data FROM %1$s.korb_key_%2$d AS k "
             "CROSS JOIN %1$s.korb_record AS r ON r.position = k.position "
             "ORDER BY k.value DESC, k.seq DESC LIMIT 1";
    case kKeyNext:
      return "SELECT k.value, k.seq, k.position, r.data FROM %1$s.korb_key_%2$d AS k "
             "CROSS JOIN %1$s.korb_record AS r ON r.position = k.position "
             "WHERE (k.value, k.seq) > (?1, ?2) ORDER BY k.value, k.seq LIMIT 1";
    case kKeyPrevious:
      return "SELECT k.value, k.seq, k.position, r.data FROM %1$s.korb_key_%2$d AS k "
             "CROSS JOIN %1$s.korb_record AS r ON r.position = k.position "
             "WHERE (k.value, k.seq) < (?1, ?2) ORDER BY k.value DESC, k.seq DESC LIMIT 1";
    case kKeyEntryOf: return "SELECT value, seq FROM %1$s.korb_key_%2$d WHERE position = ?1";
    case kKeyInsert:
      return "INSERT INTO %1$s.korb_key_%2$d(value, seq, position) VALUES (?1, ?2, ?3)";
    case kKeyDelete: return "DELETE FROM %1$s.korb_key_%2$d WHERE position = ?1";
    case kKeyStatementCount: break;
  }
  return "";
}

// The statement for `sql`, null when it cannot be prepared (sqlite3_errcode(db) tells why).
SqliteStatement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
  SqliteStatement statement(prepared);
  if (rc != SQLITE_OK) statement.reset();
  return statement;
}

// Whether a result code says another connection holds the lock that was needed.
bool isBusy(int resultCode) {
  return (resultCode & 0xFF) == SQLITE_BUSY || (resultCode & 0xFF) == SQLITE_LOCKED;
}

// The status of a call on `db` that failed: its result code's status, 2 when it names none.
[[nodiscard]] uint16_t failureStatus(sqlite3* db) {
  const uint16_t status = statusForSqlite(sqlite3_errcode(db));
  return status == kStatusSuccess ? kStatusIoError : status;
}

[[nodiscard]] uint16_t executeOn(sqlite3* db, const char* sql) {
  return statusForSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// Runs one of a connection's kept statements (savepoint, release, rollback to).
[[nodiscard]] uint16_t runKept(sqlite3* db, SqliteStatement& statement, const char* sql) {
  if (statement == nullptr) statement = prepare(db, sql);
  if (statement == nullptr) return failureStatus(db);
  const int rc = sqlite3_step(statement.get());
  sqlite3_reset(statement.get());
  return rc == SQLITE_DONE ? kStatusSuccess : statusForSqlite(rc);
}

// Runs a PRAGMA that answers one value and gives its first row's first column as text (empty
// when the PRAGMA answers no row): 0, or the status of SQLite's failure.
[[nodiscard]] uint16_t pragmaAnswer(sqlite3* db, const std::string& sql, std::string& answer) {
  answer.clear();
  SqliteStatement pragma = prepare(db, sql);
  if (pragma == nullptr) return failureStatus(db);
  const int rc = sqlite3_step(pragma.get());
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(pragma.get(), 0);
    if (text != nullptr) answer = reinterpret_cast<const char*>(text);
    return kStatusSuccess;
  }
  return rc == SQLITE_DONE ? kStatusSuccess : failureStatus(db);
}

// The values of PRAGMA synchronous as SQLite reads them back.
constexpr const char* kSynchronousOff = "0";
constexpr const char* kSynchronousFull = "2";

// Sets the synchronous setting of `schema` and reads it back into `now` (SQLite ignores a value
// it does not take, without an error): 0, or the status of SQLite's failure.
[[nodiscard]] uint16_t setSynchronous(sqlite3* db, const std::string& schema, bool off,
                                      std::string& now) {
  const std::string sql = "PRAGMA " + schema + ".synchronous = " + (off ? "OFF" : "FULL");
  if (uint16_t status = pragmaAnswer(db, sql, now)) return status;
  return pragmaAnswer(db, "PRAGMA " + schema + ".synchronous", now);
}

// Puts `schema` in the rollback-journal mode (DELETE) and the synchronous FULL that the commit
// across files needs: a super-journal is written only when every database of the transaction
// keeps a rollback journal (not WAL, MEMORY or OFF). SQLite answers the journal mode it ended up
// with and gives no error when it keeps another one (an in-memory database stays in MEMORY), so
// both are read back. 0; the status of SQLite's failure (85 when another connection holds the
// lock that leaving WAL mode needs); 2 when a setting did not take.
[[nodiscard]] uint16_t useRollbackJournal(sqlite3* db, const std::string& schema) {
  std::string mode;
  if (uint16_t status = pragmaAnswer(db, "PRAGMA " + schema + ".journal_mode = DELETE", mode)) {
    return status;
  }
  if (mode != "delete") return kStatusIoError;
  std::string synchronous;
  if (uint16_t status = setSynchronous(db, schema, false, synchronous)) return status;
  return synchronous == kSynchronousFull ? kStatusSuccess : kStatusIoError;
}

std::string formatSql(const char* pattern, const std::string& schema, int key) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, schema.c_str(), key);
  return buffer;
}

// The schema of a data file, each statement as SQLite keeps it in sqlite_schema (the text of its
// CREATE statement); written in docs/file-format.md. An open compares a file's schema with it.
constexpr const char* kFileTableSql =
    "CREATE TABLE korb_file("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " format_version INTEGER NOT NULL,"
    " record_length INTEGER NOT NULL,"
    " page_size INTEGER NOT NULL,"
    " variable INTEGER NOT NULL,"
    " key_count INTEGER NOT NULL,"
    " record_count INTEGER NOT NULL,"
    " next_position INTEGER NOT NULL,"
    " next_sequence INTEGER NOT NULL,"
    " change_counter INTEGER NOT NULL)";
constexpr const char* kSegmentTableSql =
    "CREATE TABLE korb_segment("
    " key_number INTEGER NOT NULL,"
    " segment_number INTEGER NOT NULL,"
    " position INTEGER NOT NULL,"
    " length INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " duplicates INTEGER NOT NULL,"
    " modifiable INTEGER NOT NULL,"
    " descending INTEGER NOT NULL,"
    " case_insensitive INTEGER NOT NULL,"
    " last_value INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (key_number, segment_number)) WITHOUT ROWID";
constexpr const char* kRecordTableSql =
    "CREATE TABLE korb_record(position INTEGER PRIMARY KEY, data BLOB NOT NULL)";

std::string keyTableName(size_t key) { return "korb_key_" + std::to_string(key); }

std::string keyTableSql(size_t key) {
  return "CREATE TABLE " + keyTableName(key) +
         "(value BLOB NOT NULL, seq INTEGER NOT NULL, position INTEGER NOT NULL,"
         " PRIMARY KEY (value, seq)) WITHOUT ROWID";
}

std::string keyIndexSql(size_t key) {
  const std::string table = keyTableName(key);
  return "CREATE UNIQUE INDEX " + table + "_position ON " + table + "(position)";
}

// The key number of a key table or index name ("korb_key_N" or "korb_key_N_position", N written
// as the engine writes it), or -1.
int keyNumberOf(const std::string& name, bool index) {
  const std::string prefix = "korb_key_";
  if (name.compare(0, prefix.size(), prefix) != 0) return -1;
  std::string digits = name.substr(prefix.size());
  if (index) {
    if (!endsWith(digits, "_position")) return -1;
    digits.resize(digits.size() - 9);
  }
  if (digits.empty() || digits.size() > 2 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  const int key = std::stoi(digits);
  return static_cast<size_t>(key) < kMaxKeys && std::to_string(key) == digits ? key : -1;
}

// The objects of a file's schema, checked against ours: every object that is not one of our
// tables or indexes, exactly as the engine makes them, goes into `foreign`, one line each
// ("foreign object: trigger audit on korb_record"); the key numbers whose table and index are
// there go into `keyTables` and `keyIndexes`. 0, or the status of SQLite's failure to read the
// schema.
[[nodiscard]] uint16_t readSchemaObjects(sqlite3* db, const std::string& schema,
                                         std::string& foreign, std::vector<int>& keyTables,
                                         std::vector<int>& keyIndexes) {
  SqliteStatement objects =
      prepare(db, "SELECT type, name, tbl_name, sql FROM " + schema + ".sqlite_schema");
  if (objects == nullptr) return failureStatus(db);
  auto text = [&](int column) {
    const unsigned char* value = sqlite3_column_text(objects.get(), column);
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
  };
  int rc;
  while ((rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
    const std::string type = text(0), name = text(1), table = text(2), sql = text(3);
    bool ours = false;
    if (type == "table" && table == name) {
      const int key = keyNumberOf(name, false);
      ours = (name == "korb_file" && sql == kFileTableSql) ||
             (name == "korb_segment" && sql == kSegmentTableSql) ||
             (name == "korb_record" && sql == kRecordTableSql) ||
             (key >= 0 && sql == keyTableSql(static_cast<size_t>(key)));
      if (key >= 0 && ours) keyTables.push_back(key);
    } else if (type == "index") {
      const int key = keyNumberOf(name, true);
      ours = key >= 0 && table == keyTableName(static_cast<size_t>(key)) &&
             sql == keyIndexSql(static_cast<size_t>(key));
      if (ours) keyIndexes.push_back(key);
    }
    if (!ours) {
      foreign += "foreign object: " + type + " " + name;
      if (!table.empty() && table != name) foreign += " on " + table;
      foreign += "\n";
    }
  }
  return rc == SQLITE_DONE ? kStatusSuccess : failureStatus(db);
}

// Whether the key tables and indexes present are exactly those of keys 0 to keyCount - 1; what
// is missing or too much goes into `foreign`, a line each.
void checkKeyObjects(std::vector<int> tables, std::vector<int> indexes, int64_t keyCount,
                     std::string& foreign) {
  std::sort(tables.begin(), tables.end());
  std::sort(indexes.begin(), indexes.end());
  for (int64_t key = 0; key < keyCount; ++key) {
    if (!std::binary_search(tables.begin(), tables.end(), static_cast<int>(key))) {
      foreign += "missing object: table " + keyTableName(static_cast<size_t>(key)) + "\n";
    }
    if (!std::binary_search(indexes.begin(), indexes.end(), static_cast<int>(key))) {
      foreign += "missing object: index " + keyTableName(static_cast<size_t>(key)) +
                 "_position\n";
    }
  }
  for (int key : tables) {
    if (key >= keyCount) {
      foreign += "foreign object: table " + keyTableName(static_cast<size_t>(key)) + "\n";
    }
  }
  for (int key : indexes) {
    if (key >= keyCount) {
      foreign += "foreign object: index " + keyTableName(static_cast<size_t>(key)) +
                 "_position on " + keyTableName(static_cast<size_t>(key)) + "\n";
    }
  }
}

// Reads the definition of an attached (or the main) schema; 30 when it is not ours: another
// application id, a header or segments out of their ranges, or a schema that holds anything but
// our tables and indexes, or not all of them (each such object is named in `foreign`, a line
// each). The schema is checked before any table of it is read.
[[nodiscard]] uint16_t loadDefinition(sqlite3* db, const std::string& schema,
                                      FileDefinition& definition, std::string& foreign) {
  {
    SqliteStatement applicationId = prepare(db, "PRAGMA " + schema + ".application_id");
    if (applicationId == nullptr) return statusForSqlite(sqlite3_errcode(db));
    const int rc = sqlite3_step(applicationId.get());
    if (rc != SQLITE_ROW) return statusForSqlite(rc);
    if (sqlite3_column_int(applicationId.get(), 0) != kApplicationId) return kStatusNotADataFile;
  }
  std::vector<int> keyTables, keyIndexes;
  if (uint16_t status = readSchemaObjects(db, schema, foreign, keyTables, keyIndexes)) {
    return status;
  }
  if (!foreign.empty()) return kStatusNotADataFile;

  SqliteStatement header =
      prepare(db, "SELECT format_version, record_length, page_size, variable, key_count "
                  "FROM " + schema + ".korb_file WHERE id = 1");
  if (header == nullptr) {
    return isBusy(sqlite3_errcode(db)) ? kStatusFileLocked : kStatusNotADataFile;
  }
  int rc = sqlite3_step(header.get());
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? kStatusNotADataFile : statusForSqlite(rc);
  const int version = sqlite3_column_int(header.get(), 0);
  const int64_t recordLength = sqlite3_column_int64(header.get(), 1);
  const int64_t pageSize = sqlite3_column_int64(header.get(), 2);
  definition.variable = sqlite3_column_int(header.get(), 3) != 0;
  const int64_t keyCount = sqlite3_column_int64(header.get(), 4);
  header.reset();
  if (version != kFormatVersion || recordLength <= 0 || recordLength > kMaxFixedRecordLength ||
      pageSize <= 0 || pageSize > 0xFFFF || keyCount < 0 || keyCount > int64_t{kMaxKeys}) {
    return kStatusNotADataFile;
  }
  checkKeyObjects(keyTables, keyIndexes, keyCount, foreign);
  if (!foreign.empty()) return kStatusNotADataFile;
  definition.recordLength = static_cast<uint16_t>(recordLength);
  definition.pageSize = static_cast<uint16_t>(pageSize);
  definition.keys.assign(static_cast<size_t>(keyCount), KeyDefinition{});

  SqliteStatement segments =
      prepare(db, "SELECT key_number, segment_number, position, length, type, duplicates,"
                  " modifiable, descending, case_insensitive FROM " + schema +
                  ".korb_segment ORDER BY key_number, segment_number");
  if (segments == nullptr) {
    return isBusy(sqlite3_errcode(db)) ? kStatusFileLocked : kStatusNotADataFile;
  }
  sqlite3_stmt* row = segments.get();
  while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
    const int64_t key = sqlite3_column_int64(row, 0);
    const int64_t number = sqlite3_column_int64(row, 1);
    const int64_t position = sqlite3_column_int64(row, 2);
    const int64_t length = sqlite3_column_int64(row, 3);
    std::optional<SegmentType> type = segmentTypeFromCode(sqlite3_column_int(row, 4));
    if (key < 0 || key >= keyCount || !type || position < 1 || position > 0xFFFF || length < 1 ||
        length > 0xFFFF ||
        number != static_cast<int64_t>(definition.keys[static_cast<size_t>(key)].segments.size())) {
      return kStatusNotADataFile;
    }
    KeyDefinition& keyDefinition = definition.keys[static_cast<size_t>(key)];
    if (number == 0) {
      keyDefinition.duplicates = sqlite3_column_int(row, 5) != 0;
      keyDefinition.modifiable = sqlite3_column_int(row, 6) != 0;
    }
    KeySegment segment;
    segment.position = static_cast<uint16_t>(position);
    segment.length = static_cast<uint16_t>(length);
    segment.type = *type;
    segment.descending = sqlite3_column_int(row, 7) != 0;
    segment.caseInsensitive = sqlite3_column_int(row, 8) != 0;
    keyDefinition.segments.push_back(segment);
  }
  if (rc != SQLITE_DONE) return statusForSqlite(rc);
  return validateDefinition(definition) == kStatusSuccess ? kStatusSuccess : kStatusNotADataFile;
}

// A file shorter than its header says has lost pages: damaged, not foreign. Runs inside a read
// transaction on the file (see readHeader), so no commit of another station grows the file
// between the header's page count and the file's size.
[[nodiscard]] uint16_t checkLength(sqlite3* db, const std::string& schema,
                                   const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return kStatusIoError;
  int64_t values[2] = {0, 0};
  const char* pragmas[2] = {"page_count", "page_size"};
  for (int i = 0; i < 2; ++i) {
    SqliteStatement pragma = prepare(db, "PRAGMA " + schema + "." + pragmas[i]);
    if (pragma == nullptr) return statusForSqlite(sqlite3_errcode(db));
    const int rc = sqlite3_step(pragma.get());
    if (rc != SQLITE_ROW) return statusForSqlite(rc);
    values[i] = sqlite3_column_int64(pragma.get(), 0);
  }
  return values[0] * values[1] > info.st_size ? kStatusIoError : kStatusSuccess;
}

// Reads the definition of `schema` and checks its length in one read transaction: the shared
// lock it holds keeps every other station from writing the file until both are done. A lock
// that stays taken for the busy timeout gives 85, like any other wait.
[[nodiscard]] uint16_t readHeader(sqlite3* db, const std::string& schema,
                                  const std::string& path, FileDefinition& definition) {
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return failureStatus(db);
  std::string foreign;
  uint16_t status = loadDefinition(db, schema, definition, foreign);
  if (status == kStatusSuccess) status = checkLength(db, schema, path);
  if (status == kStatusSuccess &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = failureStatus(db);
  }
  if (sqlite3_get_autocommit(db) == 0) {
    // A read transaction: its ROLLBACK only lets the shared lock go, and a failure of it
    // changes nothing for the status of the read.
    static_cast<void>(executeOn(db, "ROLLBACK"));
  }
  return status;
}

}  // namespace

uint16_t statusForSqlite(int resultCode) {
  switch (resultCode & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return kStatusSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kStatusFileLocked;
    case SQLITE_CONSTRAINT: return kStatusDuplicateKey;
    case SQLITE_NOTADB: return kStatusNotADataFile;
    case SQLITE_FULL: return kStatusDiskFull;
    // A file, a journal or a folder this process may not open or write (a missing data file is
    // found so before SQLite is asked; a journal's place that holds a link is not followed; a
    // file that was moved away while open is lost, not forbidden).
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      return resultCode == SQLITE_READONLY_DBMOVED ? kStatusIoError : kStatusPermissionError;
    case SQLITE_PERM:
    case SQLITE_AUTH: return kStatusPermissionError;
    default: return kStatusIoError;
  }
}

void StoredRow::finish() {
  if (statement_ != nullptr) {
    sqlite3_reset(statement_);
    statement_ = nullptr;
  }
  data = nullptr;
  keyValue = nullptr;
}

SqliteStorage::SqliteStorage() = default;

SqliteStorage::~SqliteStorage() {
  if (db_ == nullptr) return;
  // Going away: whatever ROLLBACK answers, nothing of the transaction is kept.
  if (transaction_) static_cast<void>(execute("ROLLBACK"));
  transaction_ = false;
  detachAll();
  stationWrites_ = WriteStatements{};
  db_.reset();  // closed before its files are removed
  station_.remove();
}

uint16_t SqliteStorage::ensureConnection() {
  if (db_ != nullptr) return kStatusSuccess;
  if (station_.create() != kStatusSuccess) return kStatusIoError;
  // The database is a new file of the station's, at an absolute path free of links (so no URI:
  // it starts with "/"). URIs are on for the files the station attaches (uriForPath).
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  SqliteConnection db;
  uint16_t status = openConnection(station_.databasePath().c_str(), flags, db) == SQLITE_OK
                        ? kStatusSuccess
                        : kStatusIoError;
  if (status == kStatusSuccess) {
    configureConnection(db.get());
    sqlite3_busy_timeout(db.get(), busyTimeoutMs());
    sqlite3_extended_result_codes(db.get(), 1);
    // The super-journal lives beside the main database, which must be the station's own file.
    if (!station_.holdsDatabase()) status = kStatusIoError;
  }
  // Without this mode a commit across files would not be atomic: the station refuses to run.
  if (status == kStatusSuccess && useRollbackJournal(db.get(), "main") != kStatusSuccess) {
    status = kStatusIoError;
  }
  if (status != kStatusSuccess) {
    db.reset();
    station_.remove();
    return status;
  }
  db_ = std::move(db);
  return kStatusSuccess;
}

uint16_t SqliteStorage::execute(const char* sql) { return executeOn(db_.get(), sql); }

namespace {

// Whether `path` names a file the engine could open as a data file: 12 when it does not exist,
// 30 when it is no regular file (a directory), 94 when this process may not read it, 2 when it
// cannot be asked; 0 with `info` filled otherwise.
uint16_t usableFileStatus(const std::string& path, struct stat& info) {
  if (::stat(path.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? kStatusFileNotFound : kStatusIoError;
  }
  if (!S_ISREG(info.st_mode)) return kStatusNotADataFile;
  if (!mayAccess(path, R_OK)) return kStatusPermissionError;
  return kStatusSuccess;
}

// Whether `journal` is there (a file whose recovery SQLite may run at the next read).
bool present(const std::string& journal) {
  struct stat info {};
  return ::lstat(journal.c_str(), &info) == 0;
}

}  // namespace

uint16_t SqliteStorage::attach(const std::string& path, bool writing, AttachedFile*& file) {
  file = nullptr;
  if (uint16_t status = dataFileNameStatus(path)) return status;
  struct stat info {};
  if (uint16_t status = usableFileStatus(path, info)) return status;
  // Writing needs the file and its folder (the journal goes there) writable.
  const bool fileWritable = mayAccess(path, W_OK) && mayAccess(folderOf(path), W_OK | X_OK);
  if (writing && !fileWritable) return kStatusPermissionError;
  for (const std::unique_ptr<AttachedFile>& attached : files_) {
    if (attached->device == info.st_dev && attached->inode == info.st_ino) {
      if (writing && !attached->writable) return kStatusPermissionError;
      file = attached.get();
      return kStatusSuccess;
    }
  }
  if (uint16_t status = ensureConnection()) return status;
  // Files on side connections count too, so that each of them fits when it moves.
  if (static_cast<int>(files_.size()) >= sqlite3_limit(db_.get(), SQLITE_LIMIT_ATTACHED, -1)) {
    return kStatusTooManyFiles;
  }
  auto attached = std::make_unique<AttachedFile>();
  attached->path = path;
  attached->device = info.st_dev;
  attached->inode = info.st_ino;
  attached->readOnly = !mayAccess(path, W_OK);
  // A hot journal that another user's station left is rolled back as SQLite first reads the
  // file. When that station's super-journal lies in a folder where only its owner may remove it,
  // the rollback is done but SQLite reports the failure to remove it: read again, the file is
  // sound, so an open that has just rolled back a journal is tried once more.
  const std::string journal = path + "-journal";
  const bool hot = present(journal);
  uint16_t status = connect(*attached);
  if (status != kStatusSuccess && hot && !present(journal)) status = connect(*attached);
  if (status != kStatusSuccess) return status;
  status = attached->locks.open(path, info);
  attached->writable = fileWritable && attached->locks.writable();
  if (status == kStatusSuccess && writing && !attached->writable) {
    status = kStatusPermissionError;
  }
  if (status != kStatusSuccess) {
    detach(attached.get());
    return status;
  }
  attached->keyStatements.resize(attached->definition.keys.size());
  file = attached.get();
  files_.push_back(std::move(attached));
  return kStatusSuccess;
}

uint16_t SqliteStorage::connect(AttachedFile& file) {
  uint16_t status = transaction_ ? openSide(file) : attachDatabase(file);
  if (status != kStatusSuccess) return status;
  status = readHeader(file.db, file.schema, file.path, file.definition);
  if (status != kStatusSuccess) detach(&file);
  return status;
}

uint16_t SqliteStorage::attachDatabase(AttachedFile& file) {
  const std::string schema = "korb_f" + std::to_string(nextSchema_++);
  {
    SqliteStatement attachStatement = prepare(db_.get(), "ATTACH DATABASE ?1 AS " + schema);
    if (attachStatement == nullptr) return failureStatus(db_.get());
    const std::string uri = uriForPath(file.path, file.readOnly ? "ro" : "rw");
    sqlite3_bind_text(attachStatement.get(), 1, uri.c_str(), static_cast<int>(uri.size()),
                      SQLITE_TRANSIENT);
    const int rc = sqlite3_step(attachStatement.get());
    if (rc != SQLITE_DONE) return statusForSqlite(rc);
  }
  if (uint16_t status = useRollbackJournal(db_.get(), schema)) {
    // Clean-up: outside a transaction, with no statement prepared on the schema, DETACH does not
    // fail; were it to, the attachment would stay unused until the connection closes.
    static_cast<void>(execute(("DETACH DATABASE " + schema).c_str()));
    return status;
  }
  file.schema = schema;
  file.db = db_.get();
  file.side = false;
  file.synchronousOff = false;
  return kStatusSuccess;
}

uint16_t SqliteStorage::openSide(AttachedFile& file) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  SqliteConnection side;
  const std::string uri = uriForPath(file.path, file.readOnly ? "ro" : "rw");
  if (openConnection(uri.c_str(), flags, side) != SQLITE_OK) {
    return side == nullptr ? kStatusIoError : failureStatus(side.get());
  }
  configureConnection(side.get());
  sqlite3_busy_timeout(side.get(), busyTimeoutMs());
  sqlite3_extended_result_codes(side.get(), 1);
  if (uint16_t status = useRollbackJournal(side.get(), "main")) return status;
  file.schema = "main";
  file.db = side.get();
  file.sideConnection = std::move(side);
  file.side = true;
  file.synchronousOff = false;
  return kStatusSuccess;
}

void SqliteStorage::moveSideFiles() {
  for (const std::unique_ptr<AttachedFile>& file : files_) {
    if (!file->side) continue;
    const std::string schema = file->schema;
    const bool synchronousOff = file->synchronousOff;
    dropStatements(*file);
    if (attachDatabase(*file) != kStatusSuccess) continue;  // stays on its side connection
    // The path must still name the file that was opened.
    struct stat info {};
    if (::stat(file->path.c_str(), &info) != 0 || info.st_dev != file->device ||
        info.st_ino != file->inode) {
      // Clean-up, as in attachDatabase: the file goes on through its side connection.
      static_cast<void>(execute(("DETACH DATABASE " + file->schema).c_str()));
      file->schema = schema;
      file->db = file->sideConnection.get();
      file->side = true;
      file->synchronousOff = synchronousOff;
      continue;
    }
    file->sideWrites = WriteStatements{};
    file->sideConnection.reset();
    applySynchronous(*file);
  }
}

void SqliteStorage::dropStatements(AttachedFile& file) {
  for (SqliteStatement& statement : file.statements) statement.reset();
  for (auto& statements : file.keyStatements) {
    for (SqliteStatement& statement : statements) statement.reset();
  }
}

void SqliteStorage::detach(AttachedFile* file) {
  dropStatements(*file);
  if (file->db == nullptr) return;
  if (!file->side) {
    // Clean-up: outside a transaction, with the file's statements gone, DETACH does not fail;
    // were it to, the file would be forgotten all the same and its attachment stay unused until
    // the connection closes.
    static_cast<void>(execute(("DETACH DATABASE " + file->schema).c_str()));
    return;
  }
  file->sideWrites = WriteStatements{};
  file->sideConnection.reset();
  file->db = nullptr;
}

void SqliteStorage::detachIfUnused(AttachedFile* file) {
  // Nothing is detached inside a transaction; a side connection holds nothing of it.
  if (file == nullptr || file->opens > 0 || (transaction_ && !file->side)) return;
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->get() == file) {
      detach(file);
      files_.erase(it);
      return;
    }
  }
}

void SqliteStorage::detachAll() {
  for (const std::unique_ptr<AttachedFile>& file : files_) detach(file.get());
  files_.clear();
}

void SqliteStorage::applySynchronous(AttachedFile& file) {
  const bool off = file.opens > 0 && file.acceleratedOpens == file.opens;
  if (off == file.synchronousOff) return;
  std::string now;
  if (setSynchronous(file.db, file.schema, off, now) != kStatusSuccess) return;
  // What SQLite reads back, so that a setting that did not take is tried again.
  if (now == kSynchronousOff) file.synchronousOff = true;
  if (now == kSynchronousFull) file.synchronousOff = false;
}

uint16_t SqliteStorage::beginTransaction() {
  if (transaction_) return kStatusTransactionActive;
  if (uint16_t status = ensureConnection()) return status;
  moveSideFiles();  // those that could not move when the last transaction ended
  if (uint16_t status = execute("BEGIN")) return status;
  transaction_ = true;
  return kStatusSuccess;
}

bool SqliteStorage::transactionLive() {
  if (transaction_ && sqlite3_get_autocommit(db_.get()) == 0) return true;
  dropHeldCounts();
  return false;
}

void SqliteStorage::dropHeldCounts() {
  for (const std::unique_ptr<AttachedFile>& file : files_) file->countsHeld = false;
}

uint16_t SqliteStorage::writeHeldCounts() {
  for (const std::unique_ptr<AttachedFile>& file : files_) {
    if (!file->countsHeld) continue;
    if (uint16_t status = writeCounts(*file, file->heldCounts)) return status;
  }
  return kStatusSuccess;
}

uint16_t SqliteStorage::endTransaction() {
  if (!transaction_) return kStatusNoTransaction;
  // The counts go in with the rows, in the same commit; a transaction SQLite has rolled back by
  // itself has none to write, and its COMMIT fails.
  uint16_t status = transactionLive() ? writeHeldCounts() : kStatusSuccess;
  dropHeldCounts();
  if (status == kStatusSuccess) {
    // A commit across files writes its super-journal beside the station's database, with the
    // process's umask. Another user's station that meets a hot journal of this commit reads that
    // super-journal, so it is made readable by all (the storage runs on one thread).
    const mode_t umaskBefore = ::umask(022);
    status = execute("COMMIT");
    ::umask(umaskBefore);
  }
  // The status is the failure's; a ROLLBACK that finds nothing left to undo fails as well.
  if (status != kStatusSuccess) static_cast<void>(execute("ROLLBACK"));
  transaction_ = false;
  for (size_t i = files_.size(); i-- > 0;) detachIfUnused(files_[i].get());
  moveSideFiles();
  return status;
}

uint16_t SqliteStorage::abortTransaction() {
  if (!transaction_) return kStatusNoTransaction;
  // One that SQLite has already rolled back after a failure has nothing left to undo.
  const uint16_t status = transactionLive() ? execute("ROLLBACK") : kStatusSuccess;
  dropHeldCounts();
  transaction_ = false;
  for (size_t i = files_.size(); i-- > 0;) detachIfUnused(files_[i].get());
  moveSideFiles();
  return status;
}

WriteStatements& SqliteStorage::writeStatements(AttachedFile& file) {
  return file.side ? file.sideWrites : stationWrites_;
}

uint16_t SqliteStorage::beginWrite(AttachedFile& file, const CountsChange& change,
                                  FileCounts& counts, bool oneStatement) {
  // A side connection's commit is its own: it cannot join the transaction's.
  if (file.side && transaction_) return kStatusNotAllowedInTransaction;
  // A transaction SQLite has rolled back after a failure takes no more writes: on their own they
  // would commit at once, outside the transaction that the station still counts as open.
  if (transaction_ && !transactionLive()) return kStatusIoError;
  const bool holds = !file.side && transactionLive();
  // Outside a transaction every write is a counts update and at least one more statement.
  const bool savepoint = !holds || !oneStatement;
  if (savepoint) {
    WriteStatements& kept = writeStatements(file);
    if (uint16_t status = runKept(file.db, kept.savepoint, "SAVEPOINT korb_write")) return status;
  }
  writing_ = &file;
  writeSavepoint_ = savepoint;
  writeHolds_ = holds;
  if (holds && file.countsHeld) {
    counts = file.heldCounts;  // the file's write lock is held since its first write
    return kStatusSuccess;
  }
  // The first statement writes, so the file's write lock is taken with the busy handler's wait.
  // Inside a transaction it only takes the lock and reads the counts (they are written at End).
  uint16_t status = touch(file, holds ? CountsChange{} : change, writeCounts_);
  if (status == kStatusSuccess && holds) {
    --writeCounts_.changeCounter;  // raised by each write when the held counts are written
    file.heldCounts = writeCounts_;
    file.countsHeld = true;
  }
  if (status != kStatusSuccess) {
    // Rolling back the savepoint reports nothing: the status is the failed statement's.
    static_cast<void>(finishWrite(false, writeCounts_));
    return status;
  }
  counts = writeCounts_;
  if (!holds) {
    // As they stood before the write.
    counts.recordCount -= change.records;
    counts.nextPosition -= change.positions;
    counts.nextSequence -= change.sequences;
  }
  return kStatusSuccess;
}

uint16_t SqliteStorage::touch(AttachedFile& file, const CountsChange& change, FileCounts& counts) {
  sqlite3_stmt* update = statement(file, kTouchFile);
  if (update == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(update, 1, change.records);
  sqlite3_bind_int64(update, 2, change.positions);
  sqlite3_bind_int64(update, 3, change.sequences);
  int rc = sqlite3_step(update);
  bool found = false;
  if (rc == SQLITE_ROW) {
    found = true;
    counts.recordCount = sqlite3_column_int64(update, 0);
    counts.nextPosition = sqlite3_column_int64(update, 1);
    counts.nextSequence = sqlite3_column_int64(update, 2);
    counts.changeCounter = sqlite3_column_int64(update, 3);
    rc = sqlite3_step(update);
  }
  sqlite3_reset(update);
  if (rc != SQLITE_DONE) return statusForSqlite(rc) == kStatusSuccess ? kStatusIoError
                                                                       : statusForSqlite(rc);
  return found ? kStatusSuccess : kStatusIoError;  // no header row: damaged
}

uint16_t SqliteStorage::finishWrite(bool keep, const FileCounts& counts) {
  AttachedFile* file = writing_;
  writing_ = nullptr;
  if (file == nullptr) return kStatusSuccess;  // no write begun
  uint16_t status = kStatusSuccess;
  if (keep && writeHolds_) {
    file->heldCounts = counts;
    ++file->heldCounts.changeCounter;
  } else if (keep) {
    // The first statement applied the expected change; anything more is written now.
    FileCounts after = counts;
    after.changeCounter = writeCounts_.changeCounter;
    if (!(after == writeCounts_)) status = writeCounts(*file, after);
  }
  if (!writeSavepoint_) return status;
  const uint16_t finished = finish(*file, keep && status == kStatusSuccess);
  return status != kStatusSuccess ? status : finished;
}

uint16_t SqliteStorage::finish(AttachedFile& file, bool keep) {
  WriteStatements& kept = writeStatements(file);
  if (keep) {
    const uint16_t status = runKept(file.db, kept.release, "RELEASE korb_write");
    if (status == kStatusSuccess) return status;
    static_cast<void>(finish(file, false));  // the status is the RELEASE's
    return status;
  }
  // Undoing what a write did: a failure of either leaves SQLite to roll back (it has already,
  // when a statement failed that way), and the write's status says what went wrong.
  static_cast<void>(runKept(file.db, kept.rollbackTo, "ROLLBACK TO korb_write"));
  static_cast<void>(runKept(file.db, kept.release, "RELEASE korb_write"));
  return kStatusSuccess;
}

sqlite3_stmt* SqliteStorage::statement(AttachedFile& file, FileStatement which) {
  SqliteStatement& kept = file.statements[which];
  if (kept == nullptr) kept = prepare(file.db, formatSql(fileStatementSql(which), file.schema, 0));
  return kept.get();
}

sqlite3_stmt* SqliteStorage::keyStatement(AttachedFile& file, int key, KeyStatement which) {
  SqliteStatement& kept = file.keyStatements[static_cast<size_t>(key)][which];
  if (kept == nullptr) {
    kept = prepare(file.db, formatSql(keyStatementSql(which), file.schema, key));
  }
  return kept.get();
}

uint16_t SqliteStorage::runWrite(AttachedFile& file, sqlite3_stmt* statement) {
  if (statement == nullptr) return failureStatus(file.db);
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rc == SQLITE_DONE ? kStatusSuccess : statusForSqlite(rc);
}

namespace {

// Steps a read statement into `row`: 0 with the row held, 9 when there is none, else a status.
uint16_t takeRow(sqlite3_stmt* statement, bool keyed, StoredRow& row) {
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? kStatusEndOfFile : statusForSqlite(rc);
  }
  row.statement_ = statement;
  const int dataColumn = keyed ? 3 : 1;
  const int positionColumn = keyed ? 2 : 0;
  const int64_t position = sqlite3_column_int64(statement, positionColumn);
  row.position = static_cast<uint32_t>(position);
  row.data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, dataColumn));
  row.dataLength = static_cast<uint32_t>(sqlite3_column_bytes(statement, dataColumn));
  if (keyed) {
    row.keyValue = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 0));
    const int length = sqlite3_column_bytes(statement, 0);
    row.keyLength = static_cast<uint16_t>(length);
    row.keySequence = sqlite3_column_int64(statement, 1);
    // Every segment encodes to at least one byte: an empty value is damage.
    if (length <= 0 || row.keyValue == nullptr || length > static_cast<int>(kMaxEncodedKeyLength)) {
      row.finish();
      return kStatusIoError;
    }
  }
  if (row.data == nullptr && row.dataLength > 0) {
    row.finish();
    return kStatusIoError;
  }
  return kStatusSuccess;
}

}  // namespace

uint16_t SqliteStorage::readRecord(AttachedFile& file, uint32_t position, StoredRow& row) {
  row.finish();
  sqlite3_stmt* select = statement(file, kSelectRecord);
  if (select == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(select, 1, position);
  return takeRow(select, false, row);
}

uint16_t SqliteStorage::step(AttachedFile& file, Direction direction, uint32_t from,
                             StoredRow& row) {
  row.finish();
  static constexpr FileStatement kByDirection[] = {kStepFirst, kStepLast, kStepNext,
                                                   kStepPrevious};
  sqlite3_stmt* select = statement(file, kByDirection[static_cast<int>(direction)]);
  if (select == nullptr) return failureStatus(file.db);
  if (direction == Direction::Next || direction == Direction::Previous) {
    sqlite3_bind_int64(select, 1, from);
  }
  return takeRow(select, false, row);
}

uint16_t SqliteStorage::readKeyed(AttachedFile& file, int key, Direction direction,
                                  const KeyEntry* from, StoredRow& row) {
  row.finish();
  static constexpr KeyStatement kByDirection[] = {kKeyFirst, kKeyLast, kKeyNext, kKeyPrevious};
  sqlite3_stmt* select = keyStatement(file, key, kByDirection[static_cast<int>(direction)]);
  if (select == nullptr) return failureStatus(file.db);
  if (from != nullptr) {
    sqlite3_bind_blob(select, 1, from->value.data(), from->length, SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, from->sequence);
  }
  return takeRow(select, true, row);
}

uint16_t SqliteStorage::entryOf(AttachedFile& file, int key, uint32_t position, KeyEntry& entry) {
  sqlite3_stmt* select = keyStatement(file, key, kKeyEntryOf);
  if (select == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(select, 1, position);
  const int rc = sqlite3_step(select);
  uint16_t status = kStatusSuccess;
  if (rc == SQLITE_ROW) {
    const int length = sqlite3_column_bytes(select, 0);
    const void* value = sqlite3_column_blob(select, 0);
    if (length > static_cast<int>(kMaxEncodedKeyLength) || (value == nullptr && length > 0)) {
      status = kStatusIoError;
    } else {
      if (length > 0) std::memcpy(entry.value.data(), value, static_cast<size_t>(length));
      entry.length = static_cast<uint16_t>(length);
      entry.sequence = sqlite3_column_int64(select, 1);
    }
  } else {
    status = rc == SQLITE_DONE ? kStatusEndOfFile : statusForSqlite(rc);
  }
  sqlite3_reset(select);
  return status;
}

uint16_t SqliteStorage::readCounts(AttachedFile& file, FileCounts& counts) {
  if (file.countsHeld && transactionLive()) {
    counts = file.heldCounts;
    return kStatusSuccess;
  }
  sqlite3_stmt* select = statement(file, kSelectCounts);
  if (select == nullptr) return failureStatus(file.db);
  const int rc = sqlite3_step(select);
  uint16_t status = kStatusSuccess;
  if (rc == SQLITE_ROW) {
    counts.recordCount = sqlite3_column_int64(select, 0);
    counts.nextPosition = sqlite3_column_int64(select, 1);
    counts.nextSequence = sqlite3_column_int64(select, 2);
  } else {
    status = rc == SQLITE_DONE ? kStatusIoError : statusForSqlite(rc);
  }
  sqlite3_reset(select);
  return status;
}

uint16_t SqliteStorage::insertRecord(AttachedFile& file, uint32_t position,
                                     std::span<const uint8_t> data) {
  sqlite3_stmt* insert = statement(file, kInsertRecord);
  if (insert == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(insert, 1, position);
  sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  return runWrite(file, insert);
}

uint16_t SqliteStorage::updateRecord(AttachedFile& file, uint32_t position,
                                     std::span<const uint8_t> data) {
  sqlite3_stmt* update = statement(file, kUpdateRecord);
  if (update == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(update, 1, position);
  sqlite3_bind_blob(update, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  const uint16_t status = runWrite(file, update);
  if (status == kStatusSuccess && sqlite3_changes(file.db) == 0) return kStatusInvalidPositioning;
  return status;
}

uint16_t SqliteStorage::deleteRecord(AttachedFile& file, uint32_t position) {
  sqlite3_stmt* remove = statement(file, kDeleteRecord);
  if (remove == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(remove, 1, position);
  const uint16_t status = runWrite(file, remove);
  if (status == kStatusSuccess && sqlite3_changes(file.db) == 0) return kStatusInvalidPositioning;
  return status;
}

uint16_t SqliteStorage::insertEntry(AttachedFile& file, int key, const KeyEntry& entry,
                                    uint32_t position) {
  sqlite3_stmt* insert = keyStatement(file, key, kKeyInsert);
  if (insert == nullptr) return failureStatus(file.db);
  sqlite3_bind_blob(insert, 1, entry.value.data(), entry.length, SQLITE_STATIC);
  sqlite3_bind_int64(insert, 2, entry.sequence);
  sqlite3_bind_int64(insert, 3, position);
  return runWrite(file, insert);
}

uint16_t SqliteStorage::deleteEntry(AttachedFile& file, int key, uint32_t position) {
  sqlite3_stmt* remove = keyStatement(file, key, kKeyDelete);
  if (remove == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(remove, 1, position);
  return runWrite(file, remove);
}

uint16_t SqliteStorage::writeCounts(AttachedFile& file, const FileCounts& counts) {
  sqlite3_stmt* update = statement(file, kUpdateCounts);
  if (update == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(update, 1, counts.recordCount);
  sqlite3_bind_int64(update, 2, counts.nextPosition);
  sqlite3_bind_int64(update, 3, counts.nextSequence);
  sqlite3_bind_int64(update, 4, counts.changeCounter);
  return runWrite(file, update);
}

uint16_t SqliteStorage::readAutoincrement(AttachedFile& file, int key, int segment,
                                          int64_t& lastValue) {
  sqlite3_stmt* select = statement(file, kSelectAutoincrement);
  if (select == nullptr) return failureStatus(file.db);
  sqlite3_bind_int(select, 1, key);
  sqlite3_bind_int(select, 2, segment);
  const int rc = sqlite3_step(select);
  lastValue = rc == SQLITE_ROW ? sqlite3_column_int64(select, 0) : 0;
  sqlite3_reset(select);
  return rc == SQLITE_ROW ? kStatusSuccess : kStatusIoError;
}

uint16_t SqliteStorage::writeAutoincrement(AttachedFile& file, int key, int segment,
                                           int64_t lastValue) {
  sqlite3_stmt* update = statement(file, kUpdateAutoincrement);
  if (update == nullptr) return failureStatus(file.db);
  sqlite3_bind_int(update, 1, key);
  sqlite3_bind_int(update, 2, segment);
  sqlite3_bind_int64(update, 3, lastValue);
  return runWrite(file, update);
}

uint16_t createDataFile(const std::string& path, const FileDefinition& definition) {
  if (uint16_t status = dataFileNameStatus(path)) return status;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return kStatusFileExists;
  // A new file, never made through a link (O_EXCL refuses one, dangling or not).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return kStatusFileExists;
    if (errno == EACCES || errno == EROFS) return kStatusPermissionError;
    return errno == ENOENT || errno == ENOTDIR ? kStatusFileNotFound : kStatusCreateIoError;
  }
  ::close(fd);
  SqliteConnection db;
  const bool opened =
      openConnection(uriForPath(path, "rw").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                     db) == SQLITE_OK;
  if (opened) configureConnection(db.get());
  std::string mode;
  // A data file keeps a rollback journal, so that it can join a station's commit across files.
  if (!opened || pragmaAnswer(db.get(), "PRAGMA journal_mode = DELETE", mode) != kStatusSuccess ||
      mode != "delete") {
    db.reset();
    ::unlink(path.c_str());
    return kStatusCreateIoError;
  }
  std::string sql = "PRAGMA application_id = " + std::to_string(kApplicationId) + "; BEGIN; ";
  for (const char* table : {kFileTableSql, kSegmentTableSql, kRecordTableSql}) {
    sql += table;
    sql += ";";
  }
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    sql += keyTableSql(k) + ";" + keyIndexSql(k) + ";";
    const KeyDefinition& key = definition.keys[k];
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const KeySegment& segment = key.segments[s];
      char row[256];
      std::snprintf(row, sizeof row,
                    "INSERT INTO korb_segment VALUES (%zu, %zu, %u, %u, %d, %d, %d, %d, %d, 0);",
                    k, s, segment.position, segment.length, static_cast<int>(segment.type),
                    key.duplicates ? 1 : 0, key.modifiable ? 1 : 0, segment.descending ? 1 : 0,
                    segment.caseInsensitive ? 1 : 0);
      sql += row;
    }
  }
  char header[256];
  std::snprintf(header, sizeof header,
                "INSERT INTO korb_file VALUES (1, %d, %u, %u, %d, %zu, 0, 1, 1, 0); COMMIT;",
                kFormatVersion, definition.recordLength, definition.pageSize, definition.variable ? 1 : 0,
                definition.keys.size());
  sql += header;
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr);
  db.reset();  // closed (a failed transaction rolled back) before the files go
  if (rc != SQLITE_OK) {
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
    return kStatusCreateIoError;
  }
  return kStatusSuccess;
}

namespace {

int64_t scalar(sqlite3* db, const std::string& sql, bool& ok) {
  SqliteStatement query = prepare(db, sql);
  if (query == nullptr) {
    ok = false;
    return 0;
  }
  if (sqlite3_step(query.get()) != SQLITE_ROW) {
    ok = false;
    return 0;
  }
  return sqlite3_column_int64(query.get(), 0);
}

void checkKeys(sqlite3* db, const FileDefinition& definition, int64_t records, std::string& report) {
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const KeyDefinition& key = definition.keys[k];
    const std::string table = "korb_key_" + std::to_string(k);
    bool ok = true;
    const int64_t entries = scalar(db, "SELECT count(*) FROM " + table, ok);
    if (!ok) {
      report += "key " + std::to_string(k) + ": index cannot be read\n";
      continue;
    }
    if (entries != records) {
      report += "key " + std::to_string(k) + ": " + std::to_string(entries) +
                " index entries for " + std::to_string(records) + " records\n";
    }
    SqliteStatement joined = prepare(
        db, "SELECT r.position, r.data, k.value, k.seq FROM korb_record AS r LEFT JOIN " + table +
                " AS k ON k.position = r.position");
    if (joined == nullptr) {
      report += "key " + std::to_string(k) + ": index cannot be read\n";
      continue;
    }
    sqlite3_stmt* rows = joined.get();
    std::array<uint8_t, kMaxEncodedKeyLength> expected{};
    int64_t wrong = 0, firstWrong = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(rows, 1));
      const int length = sqlite3_column_bytes(rows, 1);
      bool good = length >= definition.recordLength && sqlite3_column_type(rows, 2) == SQLITE_BLOB;
      if (good) {
        const size_t encoded =
            encodeKey(key, std::span<const uint8_t>(data, static_cast<size_t>(length)), expected);
        good = static_cast<size_t>(sqlite3_column_bytes(rows, 2)) == encoded &&
               std::memcmp(sqlite3_column_blob(rows, 2), expected.data(), encoded) == 0 &&
               (key.duplicates || sqlite3_column_int64(rows, 3) == 0);
      }
      if (!good && wrong++ == 0) firstWrong = sqlite3_column_int64(rows, 0);
    }
    if (wrong > 0) {
      report += "key " + std::to_string(k) + ": " + std::to_string(wrong) +
                " records without their index entry (first at position " +
                std::to_string(firstWrong) + ")\n";
    }
  }
}

}  // namespace

namespace {

int checkOnce(const std::string& path, std::string& report) {
  report.clear();
  // Read-only for a file this user may only read (a hot journal then answers 94, as an open).
  const char* mode = mayAccess(path, W_OK) ? "rw" : "ro";
  SqliteConnection connection;
  if (openConnection(uriForPath(path, mode).c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                     connection) != SQLITE_OK) {
    return kStatusIoError;
  }
  sqlite3* db = connection.get();
  configureConnection(db);
  sqlite3_busy_timeout(db, busyTimeoutMs());
  // One consistent view of the file, its header and length included.
  FileDefinition definition;
  uint16_t status = kStatusSuccess;
  std::string foreign;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) status = failureStatus(db);
  if (status == kStatusSuccess) status = loadDefinition(db, "main", definition, foreign);
  if (status == kStatusSuccess) status = checkLength(db, "main", path);
  if (status != kStatusSuccess) {
    report = foreign;  // the objects that make the file not ours, named
    return status;     // closing rolls the read transaction back
  }
  if (SqliteStatement quick = prepare(db, "PRAGMA quick_check")) {
    while (sqlite3_step(quick.get()) == SQLITE_ROW) {
      const char* line = reinterpret_cast<const char*>(sqlite3_column_text(quick.get(), 0));
      if (line != nullptr && std::strcmp(line, "ok") != 0) {
        report += "structure: ";
        report += line;
        report += "\n";
      }
    }
  }
  bool ok = true;
  const int64_t kept = scalar(db, "SELECT record_count FROM korb_file WHERE id = 1", ok);
  const int64_t records = scalar(db, "SELECT count(*) FROM korb_record", ok);
  const int64_t nextPosition = scalar(db, "SELECT next_position FROM korb_file WHERE id = 1", ok);
  const int64_t lastPosition = scalar(db, "SELECT coalesce(max(position), 0) FROM korb_record", ok);
  const int64_t shortRecords = scalar(
      db, "SELECT count(*) FROM korb_record WHERE length(data) < " +
              std::to_string(definition.recordLength) +
              (definition.variable ? std::string() : " OR length(data) > " +
                                                   std::to_string(definition.recordLength)),
      ok);
  if (!ok) {
    report += "records cannot be read\n";
  } else {
    if (kept != records) {
      report += "kept record count " + std::to_string(kept) + " differs from the " +
                std::to_string(records) + " records stored\n";
    }
    if (lastPosition >= nextPosition) {
      report += "next position " + std::to_string(nextPosition) +
                " is not above the last position " + std::to_string(lastPosition) + "\n";
    }
    if (shortRecords > 0) {
      report += std::to_string(shortRecords) + " records of the wrong length\n";
    }
    checkKeys(db, definition, records, report);
  }
  // Ends a read transaction: nothing was written, so its outcome changes no finding.
  static_cast<void>(executeOn(db, "COMMIT"));
  return report.empty() ? 0 : 1;
}

}  // namespace

int checkDataFile(const std::string& path, std::string& report) {
  report.clear();
  if (uint16_t status = dataFileNameStatus(path)) return status;
  struct stat info {};
  if (uint16_t status = usableFileStatus(path, info)) return status;
  // As an open: a check that has just rolled back another station's hot journal is made again.
  const std::string journal = path + "-journal";
  const bool hot = present(journal);
  const int result = checkOnce(path, report);
  if (result > 1 && hot && !present(journal)) return checkOnce(path, report);
  return result;
}

}  // namespace korb
