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
#include <map>

#include "engine/engine_protocol.h"
#include "platform/dos_paths.h"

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

// The columns of key N in korb_record: its encoded value and its sequence.
std::string valueColumn(size_t key) { return "k" + std::to_string(key); }
std::string sequenceColumn(size_t key) { return "s" + std::to_string(key); }

// The SQL of a file statement on `schema`, for a file with `keys` keys. The reads in position
// order have no LIMIT: a read takes their first row, and where the file is stable the cursor may
// go on from there (see SqliteStorage::stable).
std::string fileStatementSql(FileStatement which, const std::string& schema, size_t keys) {
  const std::string records = schema + ".korb_record";
  const std::string header = schema + ".korb_file";
  switch (which) {
    case kSelectRecord: return "SELECT position, data FROM " + records + " WHERE position = ?1";
    case kSelectEntries: {
      std::string sql = "SELECT position";
      for (size_t k = 0; k < keys; ++k) sql += ", " + valueColumn(k) + ", " + sequenceColumn(k);
      return sql + " FROM " + records + " WHERE position = ?1";
    }
    case kStepFirst: return "SELECT position, data FROM " + records + " ORDER BY position";
    case kStepLast: return "SELECT position, data FROM " + records + " ORDER BY position DESC";
    case kStepNext:
      return "SELECT position, data FROM " + records + " WHERE position > ?1 ORDER BY position";
    case kStepPrevious:
      return "SELECT position, data FROM " + records +
             " WHERE position < ?1 ORDER BY position DESC";
    case kInsertRecord: {
      std::string columns = "position, data", values = "?1, ?2";
      for (size_t k = 0; k < keys; ++k) {
        columns += ", " + valueColumn(k) + ", " + sequenceColumn(k);
        values += ", ?" + std::to_string(3 + 2 * k) + ", ?" + std::to_string(4 + 2 * k);
      }
      return "INSERT INTO " + records + "(" + columns + ") VALUES (" + values + ")";
    }
    case kLastPosition: return "SELECT max(position) FROM " + records;
    case kInsertBatch:
    case kInsertBatchNext: {
      // The second form leaves the position to SQLite, which gives a row without one the id
      // after the table's last: cheaper than checking a given id, where that is the position.
      const bool next = which == kInsertBatchNext;
      std::string columns = next ? "data" : "position, data", row = next ? "(?" : "(?, ?";
      for (size_t k = 0; k < keys; ++k) {
        columns += ", " + valueColumn(k) + ", " + sequenceColumn(k);
        row += ", ?, ?";
      }
      row += ")";
      // OR ROLLBACK: a failure ends the transaction anyway (see flushPending), so SQLite keeps
      // no statement journal of the pages the batch changes.
      std::string sql = "INSERT OR ROLLBACK INTO " + records + "(" + columns + ") VALUES " + row;
      for (size_t r = 1; r < kInsertBatchRows; ++r) sql += ", " + row;
      return sql;
    }
    case kUpdateData: return "UPDATE " + records + " SET data = ?2 WHERE position = ?1";
    case kUpdateRecord: {
      std::string sql = "UPDATE " + records + " SET data = ?2";
      for (size_t k = 0; k < keys; ++k) {
        sql += ", " + valueColumn(k) + " = ?" + std::to_string(3 + 2 * k) + ", " +
               sequenceColumn(k) + " = ?" + std::to_string(4 + 2 * k);
      }
      return sql + " WHERE position = ?1";
    }
    case kDeleteRecord: return "DELETE FROM " + records + " WHERE position = ?1";
    case kHoldRead: return "SELECT change_counter FROM " + header + " WHERE id = 1";
    case kSelectCounts:
      return "SELECT record_count, next_position, next_sequence FROM " + header + " WHERE id = 1";
    case kUpdateCounts:
      return "UPDATE " + header + " SET record_count = ?1, next_position = ?2, next_sequence = ?3, "
             "change_counter = ?4 WHERE id = 1";
    case kTouchFile:
      return "UPDATE " + header + " SET change_counter = change_counter + 1, "
             "record_count = record_count + ?1, next_position = next_position + ?2, "
             "next_sequence = next_sequence + ?3 WHERE id = 1 "
             "RETURNING record_count, next_position, next_sequence, change_counter";
    case kSelectAutoincrement:
      return "SELECT last_value FROM " + schema +
             ".korb_segment WHERE key_number = ?1 AND segment_number = ?2";
    case kUpdateAutoincrement:
      return "UPDATE " + schema + ".korb_segment SET last_value = ?3 WHERE key_number = ?1 "
             "AND segment_number = ?2";
    case kFileStatementCount: break;
  }
  return "";
}

// The SQL of a statement along key `key`. Each read names the key's index, so that SQLite walks
// it in key order rather than sorting the table; like the reads in position order they have no
// LIMIT.
std::string keyStatementSql(KeyStatement which, const std::string& schema, int key) {
  const size_t k = static_cast<size_t>(key);
  const std::string value = valueColumn(k), sequence = sequenceColumn(k);
  const std::string along = "SELECT " + value + ", " + sequence + ", position, data FROM " +
                            schema + ".korb_record INDEXED BY korb_record_" + value;
  const std::string ascending = " ORDER BY " + value + ", " + sequence;
  const std::string descending = " ORDER BY " + value + " DESC, " + sequence + " DESC";
  const std::string pair = " WHERE (" + value + ", " + sequence + ")";
  switch (which) {
    case kKeyFirst: return along + ascending;
    case kKeyLast: return along + descending;
    case kKeyNext: return along + pair + " > (?1, ?2)" + ascending;
    case kKeyPrevious: return along + pair + " < (?1, ?2)" + descending;
    case kKeyEntryOf:
      return "SELECT " + value + ", " + sequence + " FROM " + schema +
             ".korb_record WHERE position = ?1";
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
constexpr const char* kSynchronousExtra = "3";

// Sets the synchronous setting of `schema` and reads it back into `now` (SQLite ignores a value
// it does not take, without an error): 0, or the status of SQLite's failure.
[[nodiscard]] uint16_t setSynchronous(sqlite3* db, const std::string& schema, bool off,
                                      std::string& now) {
  const std::string sql = "PRAGMA " + schema + ".synchronous = " + (off ? "OFF" : "EXTRA");
  if (uint16_t status = pragmaAnswer(db, sql, now)) return status;
  return pragmaAnswer(db, "PRAGMA " + schema + ".synchronous", now);
}

// Puts `schema` in the rollback-journal mode (DELETE) that the commit across files needs, with
// synchronous EXTRA: a super-journal is written only when every database of the transaction
// keeps a rollback journal (not WAL, MEMORY or OFF). A commit of one file is the deletion of its
// journal, which only a sync of the folder makes durable: EXTRA has SQLite sync the folder then
// (FULL does not, and a power loss after the commit returned brought the journal back, which
// rolled the committed write back). SQLite answers the journal mode it ended up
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
  return synchronous == kSynchronousExtra ? kStatusSuccess : kStatusIoError;
}

// The header and segment tables, the same in every format; written in docs/file-format.md.
const char* kHeaderTablesSql =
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
    " change_counter INTEGER NOT NULL);"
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
    " PRIMARY KEY (key_number, segment_number)) WITHOUT ROWID;";

// The record table of the current format under `name`: every key's value and sequence come
// before the data, so that they sit in the row's first page even when a long record overflows.
std::string recordTableSql(const std::string& name, size_t keys) {
  std::string sql = "CREATE TABLE " + name + "(position INTEGER PRIMARY KEY";
  for (size_t k = 0; k < keys; ++k) {
    sql += ", " + valueColumn(k) + " BLOB NOT NULL, " + sequenceColumn(k) + " INTEGER NOT NULL";
  }
  return sql + ", data BLOB NOT NULL);";
}

// One index per key, in key order. A key without duplicates has sequence 0 in every row, so its
// index is unique: a second equal value is refused (5). In a key with duplicates every row's
// sequence is a value of next_sequence of its own, so no two entries are ever equal and the
// index needs no uniqueness check (which would cost SQLite a seek and a statement journal on
// every Insert).
std::string keyIndexesSql(const FileDefinition& definition) {
  std::string sql;
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    sql += std::string(definition.keys[k].duplicates ? "CREATE INDEX" : "CREATE UNIQUE INDEX") +
           " korb_record_" + valueColumn(k) + " ON korb_record(" + valueColumn(k) + ", " +
           sequenceColumn(k) + ");";
  }
  return sql;
}

// The objects of a format-1 file besides the header tables (it kept each key in a table of its
// own), each as SQLite keeps its CREATE text: what an open of such a file and `nxutil upgrade`
// compare its schema with.
std::string recordTableFormat1Sql() {
  return "CREATE TABLE korb_record(position INTEGER PRIMARY KEY, data BLOB NOT NULL);";
}
std::string keyTableFormat1Sql(size_t key) {
  const std::string table = "korb_key_" + std::to_string(key);
  return "CREATE TABLE " + table +
         "(value BLOB NOT NULL, seq INTEGER NOT NULL, position INTEGER NOT NULL,"
         " PRIMARY KEY (value, seq)) WITHOUT ROWID;"
         "CREATE UNIQUE INDEX " + table + "_position ON " + table + "(position);";
}

// A CREATE text as compared: without double quotes, which SQLite puts around a table's name when
// it is renamed (the upgrade renames the new record table), and which our SQL never has.
std::string unquoted(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// The statements of `sql`, each ended by ";" there, without it: the texts sqlite_schema keeps.
std::vector<std::string> statementsOf(const std::string& sql) {
  std::vector<std::string> statements;
  size_t start = 0;
  for (size_t end = sql.find(';'); end != std::string::npos; end = sql.find(';', start)) {
    if (end > start) statements.push_back(sql.substr(start, end - start));
    start = end + 1;
  }
  return statements;
}

// The name a CREATE TABLE or CREATE [UNIQUE] INDEX statement of ours gives its object, and
// whether it is a table.
std::string objectNameOf(const std::string& statement, bool& table) {
  table = statement.compare(0, 13, "CREATE TABLE ") == 0;
  const size_t start = statement.find(table ? "TABLE " : "INDEX ") + 6;
  const size_t end = statement.find_first_of(table ? "(" : " ", start);
  return statement.substr(start, end - start);
}

// The schema of a file of `format` with `definition` against what the file's sqlite_schema
// holds: every object that is not one of ours, exactly as the engine makes it, is named in
// `foreign` ("foreign object: trigger audit on korb_record"), and each of ours that is missing
// ("missing object: index korb_record_k0"). 0, or the status of SQLite's failure to read it.
[[nodiscard]] uint16_t checkSchema(sqlite3* db, const std::string& schema,
                                   const FileDefinition& definition, int format,
                                   std::string& foreign) {
  std::string expectedSql;
  if (format == kFormatVersion) {
    expectedSql = schemaSql(definition);
  } else {
    expectedSql = std::string(kHeaderTablesSql) + recordTableFormat1Sql();
    for (size_t k = 0; k < definition.keys.size(); ++k) expectedSql += keyTableFormat1Sql(k);
  }
  struct Expected {
    std::string sql;
    bool table;
    bool seen;
  };
  std::map<std::string, Expected> expected;
  for (const std::string& statement : statementsOf(expectedSql)) {
    bool table = false;
    const std::string name = objectNameOf(statement, table);
    expected[name] = {statement, table, false};
  }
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
    const auto ours = expected.find(name);
    if (ours != expected.end() && !ours->second.seen && ours->second.sql == unquoted(sql) &&
        (type == "table") == ours->second.table) {
      ours->second.seen = true;
      continue;
    }
    foreign += "foreign object: " + type + " " + name;
    if (!table.empty() && table != name) foreign += " on " + table;
    foreign += "\n";
  }
  if (rc != SQLITE_DONE) return failureStatus(db);
  for (const auto& [name, object] : expected) {
    if (!object.seen) foreign += std::string("missing object: ") + (object.table ? "table " : "index ") + name + "\n";
  }
  return kStatusSuccess;
}

// The status of a statement on our tables that SQLite would not prepare, in a file whose
// application id is ours: 85 when another connection held the lock it needed, 2 when SQLite finds
// the schema malformed or cannot read it (a file of ours that is damaged: a torn write of its
// first page, say), 30 otherwise (the tables are not there: not a data file of ours).
[[nodiscard]] uint16_t unpreparedStatus(sqlite3* db) {
  const int resultCode = sqlite3_errcode(db);
  if (isBusy(resultCode)) return kStatusFileLocked;
  const int primary = resultCode & 0xFF;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_IOERR) return kStatusIoError;
  return kStatusNotADataFile;
}

// Reads the definition of an attached (or the main) schema of either format, and the format;
// 2 when it is ours but damaged (SQLite finds our tables malformed, or the header row is gone);
// 30 when it is not ours: another application id, a header or segments out of their ranges, or a
// schema that holds anything but our tables and indexes, or not all of them (each such object is
// named in `foreign`, a line each). The header and segment tables are read before the schema is
// checked; no trigger or view of a file ever runs (see configureConnection).
[[nodiscard]] uint16_t loadDefinition(sqlite3* db, const std::string& schema,
                                      FileDefinition& definition, int& format,
                                      std::string& foreign) {
  {
    SqliteStatement applicationId = prepare(db, "PRAGMA " + schema + ".application_id");
    if (applicationId == nullptr) return statusForSqlite(sqlite3_errcode(db));
    const int rc = sqlite3_step(applicationId.get());
    if (rc != SQLITE_ROW) return statusForSqlite(rc);
    if (sqlite3_column_int(applicationId.get(), 0) != kApplicationId) return kStatusNotADataFile;
  }

  SqliteStatement header =
      prepare(db, "SELECT format_version, record_length, page_size, variable, key_count "
                  "FROM " + schema + ".korb_file WHERE id = 1");
  if (header == nullptr) return unpreparedStatus(db);
  int rc = sqlite3_step(header.get());
  // Our tables without the header row that every data file is made with: damaged, not foreign.
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? kStatusIoError : statusForSqlite(rc);
  const int version = sqlite3_column_int(header.get(), 0);
  const int64_t recordLength = sqlite3_column_int64(header.get(), 1);
  const int64_t pageSize = sqlite3_column_int64(header.get(), 2);
  definition.variable = sqlite3_column_int(header.get(), 3) != 0;
  const int64_t keyCount = sqlite3_column_int64(header.get(), 4);
  header.reset();
  format = version;
  if ((version != kFormatVersion && version != kFormatVersionKeyTables) || recordLength <= 0 || recordLength > kMaxFixedRecordLength ||
      pageSize <= 0 || pageSize > 0xFFFF || keyCount < 0 || keyCount > int64_t{kMaxKeys}) {
    return kStatusNotADataFile;
  }
  definition.recordLength = static_cast<uint16_t>(recordLength);
  definition.pageSize = static_cast<uint16_t>(pageSize);
  definition.keys.assign(static_cast<size_t>(keyCount), KeyDefinition{});

  SqliteStatement segments =
      prepare(db, "SELECT key_number, segment_number, position, length, type, duplicates,"
                  " modifiable, descending, case_insensitive FROM " + schema +
                  ".korb_segment ORDER BY key_number, segment_number");
  if (segments == nullptr) return unpreparedStatus(db);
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
  if (validateDefinition(definition) != kStatusSuccess) return kStatusNotADataFile;
  if (uint16_t status = checkSchema(db, schema, definition, format, foreign)) return status;
  return foreign.empty() ? kStatusSuccess : kStatusNotADataFile;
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
// that stays taken for the busy timeout gives 85, like any other wait. A file of the earlier
// format gives kStatusEarlierFormat.
[[nodiscard]] uint16_t readHeader(sqlite3* db, const std::string& schema,
                                  const std::string& path, FileDefinition& definition) {
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return failureStatus(db);
  int format = 0;
  std::string foreign;
  uint16_t status = loadDefinition(db, schema, definition, format, foreign);
  if (status == kStatusSuccess && format != kFormatVersion) status = kStatusEarlierFormat;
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
  dropKept();
  clearPending();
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
  dropKept();  // the header is read in a transaction of its own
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
  if (keptFile_ == &file) dropKept();
  // Statements are dropped outside a transaction only, where nothing is deferred.
  if (pendingFile_ == &file) clearPending();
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
  // The opens changed: whether the file is stable may have changed with them.
  if (keptFile_ == &file) dropKept();
  const bool off = file.opens > 0 && file.acceleratedOpens == file.opens;
  if (off == file.synchronousOff) return;
  std::string now;
  if (setSynchronous(file.db, file.schema, off, now) != kStatusSuccess) return;
  // What SQLite reads back, so that a setting that did not take is tried again.
  if (now == kSynchronousOff) file.synchronousOff = true;
  if (now == kSynchronousExtra) file.synchronousOff = false;
}

uint16_t SqliteStorage::beginTransaction() {
  if (transaction_) return kStatusTransactionActive;
  dropKept();
  if (uint16_t status = ensureConnection()) return status;
  moveSideFiles();  // those that could not move when the last transaction ended
  if (uint16_t status = execute("BEGIN")) return status;
  transaction_ = true;
  return kStatusSuccess;
}

bool SqliteStorage::transactionLive() {
  if (transaction_ && sqlite3_get_autocommit(db_.get()) == 0) return true;
  if (transaction_) {
    // What was kept, and what was deferred, belonged to the transaction SQLite rolled back.
    dropKept();
    clearPending();
  }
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
  dropKept();
  // The counts go in with the rows, in the same commit; a transaction SQLite has rolled back by
  // itself has none to write, and its COMMIT fails.
  uint16_t status = transactionLive() ? flushPending() : kStatusSuccess;
  if (status == kStatusSuccess && transactionLive()) status = writeHeldCounts();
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
  dropKept();
  clearPending();  // never stored: the rollback has nothing of them to undo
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
  // A write lets go of everything kept: outside a transaction it must commit before it answers,
  // and SQLite commits no write while another statement of the connection is active.
  dropKept();
  pendingValid_ = false;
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
  if (uint16_t status = flushPending()) return status;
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
  if (writeSavepoint_) {
    const uint16_t finished = finish(*file, keep && status == kStatusSuccess);
    if (status == kStatusSuccess) status = finished;
  }
  // The record just written, as stored, answers the reread that follows an Insert or Update.
  if (keep && status == kStatusSuccess && pendingValid_ && stable(*file)) {
    knownCopy_.swap(pendingCopy_);
    knowRecord(*file, pendingPosition_, knownCopy_);
  }
  pendingValid_ = false;
  return status;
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
  // Outside the station's transaction the savepoint was the connection's transaction. After a
  // commit that failed for another station's lock, RELEASE tries to commit again and fails the
  // same way, which would leave that transaction open, its locks held and every later write
  // nested in it, never committed: it is rolled back instead.
  const bool insideStation = transaction_ && !file.side;
  if (!insideStation && sqlite3_get_autocommit(file.db) == 0) {
    static_cast<void>(executeOn(file.db, "ROLLBACK"));
  }
  return kStatusSuccess;
}

sqlite3_stmt* SqliteStorage::statement(AttachedFile& file, FileStatement which) {
  SqliteStatement& kept = file.statements[which];
  if (kept == nullptr) {
    kept = prepare(file.db, fileStatementSql(which, file.schema, file.definition.keys.size()));
  }
  return kept.get();
}

sqlite3_stmt* SqliteStorage::keyStatement(AttachedFile& file, int key, KeyStatement which) {
  SqliteStatement& kept = file.keyStatements[static_cast<size_t>(key)][which];
  if (kept == nullptr) {
    kept = prepare(file.db, keyStatementSql(which, file.schema, key));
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

bool SqliteStorage::stable(const AttachedFile& file) const {
  if (writing_ != nullptr || file.side) return false;
  if (transaction_) return sqlite3_get_autocommit(db_.get()) == 0;
  return file.exclusiveOpens > 0;
}

uint16_t SqliteStorage::beginRead(AttachedFile& file) {
  if (uint16_t status = flushPending()) return status;
  if (keptFile_ != nullptr && (keptFile_ != &file || !stable(file))) dropKept();
  if (transaction_ || holding_ || !stable(file)) return kStatusSuccess;
  // Outside a transaction a file held exclusively keeps one read transaction from its first read
  // on: no other station can open the file, so no other station waits for the lock it holds.
  sqlite3_stmt* hold = statement(file, kHoldRead);
  if (hold == nullptr) return kStatusSuccess;  // the read itself says why
  if (sqlite3_step(hold) == SQLITE_ROW) {
    holding_ = true;
    keptFile_ = &file;
  } else {
    sqlite3_reset(hold);
  }
  return kStatusSuccess;
}

void SqliteStorage::dropCursor() {
  if (cursor_ != nullptr) sqlite3_reset(cursor_);
  cursor_ = nullptr;
  if (knownInCursor_) knownValid_ = false;
  knownInCursor_ = false;
}

void SqliteStorage::dropKept() {
  dropCursor();
  if (holding_ && keptFile_ != nullptr) {
    if (sqlite3_stmt* hold = keptFile_->statements[kHoldRead].get()) sqlite3_reset(hold);
  }
  holding_ = false;
  knownValid_ = false;
  keptFile_ = nullptr;
}

bool SqliteStorage::cursorContinues(const AttachedFile& file, int key, bool forward,
                                    const KeyEntry* from, uint32_t fromPosition) const {
  if (cursor_ == nullptr || keptFile_ != &file || cursorKey_ != key || cursorForward_ != forward) {
    return false;
  }
  if (key < 0) return cursorPosition_ == fromPosition;
  return from != nullptr && from->sequence == cursorEntry_.sequence &&
         from->length == cursorEntry_.length &&
         std::memcmp(from->value.data(), cursorEntry_.value.data(), from->length) == 0;
}

void SqliteStorage::keepCursor(AttachedFile& file, sqlite3_stmt* statement, int key,
                               bool forward, StoredRow& row) {
  row.statement_ = nullptr;  // the storage resets it when it lets the cursor go
  keptFile_ = &file;
  cursor_ = statement;
  cursorKey_ = key;
  cursorForward_ = forward;
  cursorPosition_ = row.position;
  if (key >= 0) {
    std::memcpy(cursorEntry_.value.data(), row.keyValue, row.keyLength);
    cursorEntry_.length = row.keyLength;
    cursorEntry_.sequence = row.keySequence;
  }
  // The cursor's row stays valid until the cursor moves or is reset.
  knownValid_ = true;
  knownInCursor_ = true;
  knownPosition_ = row.position;
  knownData_ = row.data;
  knownLength_ = row.dataLength;
}

void SqliteStorage::knowRecord(AttachedFile& file, uint32_t position,
                               std::span<const uint8_t> data) {
  if (data.data() != knownCopy_.data()) knownCopy_.assign(data.begin(), data.end());
  keptFile_ = &file;
  knownValid_ = true;
  knownInCursor_ = false;
  knownPosition_ = position;
  knownData_ = knownCopy_.data();
  knownLength_ = static_cast<uint32_t>(knownCopy_.size());
}

void SqliteStorage::notePendingRecord(uint32_t position, std::span<const uint8_t> data) {
  pendingValid_ = true;
  pendingPosition_ = position;
  pendingCopy_.assign(data.begin(), data.end());
}

bool SqliteStorage::deferrable(const AttachedFile& file) const {
  if (writing_ != &file || writeSavepoint_ || !writeHolds_ || file.side) return false;
  if (pendingFile_ != nullptr && pendingFile_ != &file) return false;
  for (const KeyDefinition& key : file.definition.keys) {
    if (!key.duplicates) return false;
  }
  return true;
}

void SqliteStorage::clearPending() {
  pendingFile_ = nullptr;
  pending_.clear();
}

uint16_t SqliteStorage::storePending(AttachedFile& file, FileStatement which, size_t first,
                                     size_t rows) {
  sqlite3_stmt* insert = statement(file, which);
  if (insert == nullptr) return failureStatus(file.db);
  const size_t keys = file.definition.keys.size();
  const int positionColumns = which == kInsertBatchNext ? 0 : 1;
  const int perRow = static_cast<int>(positionColumns + 1 + 2 * keys);
  for (size_t r = 0; r < rows; ++r) {
    const size_t row = first + r;
    const int base = static_cast<int>(r) * perRow;
    if (positionColumns > 0) sqlite3_bind_int64(insert, base + 1, pending_.position(row));
    const std::span<const uint8_t> data = pending_.data(row);
    sqlite3_bind_blob(insert, base + positionColumns + 1, data.data(),
                      static_cast<int>(data.size()), SQLITE_STATIC);
    for (size_t k = 0; k < keys; ++k) {
      const std::span<const uint8_t> value = pending_.keyValue(row, k);
      const int parameter = base + positionColumns + 2 + 2 * static_cast<int>(k);
      sqlite3_bind_blob(insert, parameter, value.data(), static_cast<int>(value.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, parameter + 1, pending_.keySequence(row, k));
    }
  }
  const int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (rc != SQLITE_DONE) {
    const uint16_t status = statusForSqlite(rc);
    return status == kStatusSuccess ? kStatusIoError : status;
  }
  // Each row must have got the position it was answered with.
  const int64_t last = pending_.position(first + rows - 1);
  return sqlite3_last_insert_rowid(file.db) == last ? kStatusSuccess : kStatusIoError;
}

uint16_t SqliteStorage::followsLastPosition(AttachedFile& file, size_t first, bool& follows) {
  follows = false;
  sqlite3_stmt* select = statement(file, kLastPosition);
  if (select == nullptr) return failureStatus(file.db);
  const int rc = sqlite3_step(select);
  const int64_t last = rc == SQLITE_ROW ? sqlite3_column_int64(select, 0) : -1;
  sqlite3_reset(select);
  if (rc != SQLITE_ROW) return statusForSqlite(rc) == kStatusSuccess ? kStatusIoError
                                                                      : statusForSqlite(rc);
  // The rows' positions are consecutive from next_position, the first above every stored one.
  int64_t expected = last + 1;
  for (size_t r = first; r < pending_.rows(); ++r) {
    if (pending_.position(r) != expected++) return kStatusSuccess;
  }
  follows = true;
  return kStatusSuccess;
}

uint16_t SqliteStorage::flushPending() {
  if (pending_.empty()) return kStatusSuccess;
  AttachedFile& file = *pendingFile_;
  uint16_t status = kStatusSuccess;
  size_t done = 0;
  bool follows = false;
  if (pending_.rows() >= kInsertBatchRows) status = followsLastPosition(file, 0, follows);
  const FileStatement batch = follows ? kInsertBatchNext : kInsertBatch;
  for (; status == kStatusSuccess && pending_.rows() - done >= kInsertBatchRows;
       done += kInsertBatchRows) {
    status = storePending(file, batch, done, kInsertBatchRows);
  }
  for (; status == kStatusSuccess && done < pending_.rows(); ++done) {
    status = storePending(file, kInsertRecord, done, 1);
  }
  clearPending();
  if (status == kStatusSuccess) return kStatusSuccess;
  // Inserts already answered as done are lost: the transaction cannot be committed any more.
  dropKept();
  if (sqlite3_get_autocommit(file.db) == 0) static_cast<void>(executeOn(file.db, "ROLLBACK"));
  dropHeldCounts();
  return status == kStatusDuplicateKey ? kStatusIoError : status;
}

uint16_t SqliteStorage::readRecord(AttachedFile& file, uint32_t position, StoredRow& row) {
  row.finish();
  if (knownValid_ && keptFile_ == &file && knownPosition_ == position && stable(file)) {
    row.position = position;
    row.data = knownData_;
    row.dataLength = knownLength_;
    return kStatusSuccess;
  }
  if (uint16_t status = beginRead(file)) return status;
  sqlite3_stmt* select = statement(file, kSelectRecord);
  if (select == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(select, 1, position);
  const uint16_t status = takeRow(select, false, row);
  if (status == kStatusSuccess && stable(file)) {
    knowRecord(file, position, std::span<const uint8_t>(row.data, row.dataLength));
  } else if (status != kStatusSuccess && status != kStatusEndOfFile) {
    dropKept();
  }
  return status;
}

uint16_t SqliteStorage::readAlong(AttachedFile& file, sqlite3_stmt* select, int key,
                                  bool forward, StoredRow& row) {
  const uint16_t status = takeRow(select, key >= 0, row);
  if (status == kStatusSuccess) {
    if (stable(file)) keepCursor(file, select, key, forward, row);
  } else if (status != kStatusEndOfFile) {
    dropKept();
  }
  return status;
}

uint16_t SqliteStorage::step(AttachedFile& file, Direction direction, uint32_t from,
                             StoredRow& row) {
  row.finish();
  if (uint16_t status = beginRead(file)) return status;
  const bool forward = direction == Direction::First || direction == Direction::Next;
  const bool onward = direction == Direction::Next || direction == Direction::Previous;
  uint16_t status = kStatusSuccess;
  if (onward && cursorContinues(file, -1, forward, nullptr, from)) {
    sqlite3_stmt* cursor = cursor_;
    cursor_ = nullptr;  // moves now: its row is no longer the known record
    knownValid_ = knownInCursor_ = false;
    status = readAlong(file, cursor, -1, forward, row);
  } else {
    dropCursor();
    static constexpr FileStatement kByDirection[] = {kStepFirst, kStepLast, kStepNext,
                                                     kStepPrevious};
    sqlite3_stmt* select = statement(file, kByDirection[static_cast<int>(direction)]);
    if (select == nullptr) return failureStatus(file.db);
    if (onward) sqlite3_bind_int64(select, 1, from);
    status = readAlong(file, select, -1, forward, row);
  }
  // A row that is not past `from` comes from a file whose pages are damaged out of order: a
  // program stepping on from it would read the same records for ever.
  if (status == kStatusSuccess && onward && (forward ? row.position <= from : row.position >= from)) {
    dropKept();
    row.finish();
    return kStatusIoError;
  }
  return status;
}

uint16_t SqliteStorage::readKeyed(AttachedFile& file, int key, Direction direction,
                                  const KeyEntry* from, StoredRow& row) {
  row.finish();
  if (uint16_t status = beginRead(file)) return status;
  const bool forward = direction == Direction::First || direction == Direction::Next;
  if (from != nullptr && cursorContinues(file, key, forward, from, 0)) {
    sqlite3_stmt* cursor = cursor_;
    cursor_ = nullptr;
    knownValid_ = knownInCursor_ = false;
    return readAlong(file, cursor, key, forward, row);
  }
  dropCursor();
  static constexpr KeyStatement kByDirection[] = {kKeyFirst, kKeyLast, kKeyNext, kKeyPrevious};
  sqlite3_stmt* select = keyStatement(file, key, kByDirection[static_cast<int>(direction)]);
  if (select == nullptr) return failureStatus(file.db);
  if (from != nullptr) {
    // The bound value must outlive the request: a kept cursor compares every row it steps to
    // with it, while the caller's entry moves on to the row read.
    boundEntry_ = *from;
    sqlite3_bind_blob(select, 1, boundEntry_.value.data(), boundEntry_.length, SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, boundEntry_.sequence);
  }
  return readAlong(file, select, key, forward, row);
}

namespace {

// Reads the entry in columns `column` (value) and `column` + 1 (sequence): 0, or 2 when the
// value is no encoding.
uint16_t takeEntry(sqlite3_stmt* select, int column, KeyEntry& entry) {
  const int length = sqlite3_column_bytes(select, column);
  const void* value = sqlite3_column_blob(select, column);
  if (length > static_cast<int>(kMaxEncodedKeyLength) || (value == nullptr && length > 0)) {
    return kStatusIoError;
  }
  if (length > 0) std::memcpy(entry.value.data(), value, static_cast<size_t>(length));
  entry.length = static_cast<uint16_t>(length);
  entry.sequence = sqlite3_column_int64(select, column + 1);
  return kStatusSuccess;
}

}  // namespace

uint16_t SqliteStorage::entryOf(AttachedFile& file, int key, uint32_t position, KeyEntry& entry) {
  if (uint16_t status = beginRead(file)) return status;
  sqlite3_stmt* select = keyStatement(file, key, kKeyEntryOf);
  if (select == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(select, 1, position);
  const int rc = sqlite3_step(select);
  uint16_t status = kStatusSuccess;
  if (rc == SQLITE_ROW) {
    status = takeEntry(select, 0, entry);
  } else {
    status = rc == SQLITE_DONE ? kStatusEndOfFile : statusForSqlite(rc);
  }
  sqlite3_reset(select);
  if (status != kStatusSuccess && status != kStatusEndOfFile) dropKept();
  return status;
}

uint16_t SqliteStorage::readEntries(AttachedFile& file, uint32_t position,
                                    std::span<KeyEntry> entries) {
  if (uint16_t status = beginRead(file)) return status;
  sqlite3_stmt* select = statement(file, kSelectEntries);
  if (select == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(select, 1, position);
  const int rc = sqlite3_step(select);
  uint16_t status = kStatusSuccess;
  if (rc == SQLITE_ROW) {
    for (size_t k = 0; k < entries.size() && status == kStatusSuccess; ++k) {
      status = takeEntry(select, static_cast<int>(1 + 2 * k), entries[k]);
    }
  } else {
    status = rc == SQLITE_DONE ? kStatusEndOfFile : statusForSqlite(rc);
  }
  sqlite3_reset(select);
  if (status != kStatusSuccess && status != kStatusEndOfFile) dropKept();
  return status;
}

uint16_t SqliteStorage::readCounts(AttachedFile& file, FileCounts& counts) {
  if (file.countsHeld && transactionLive()) {
    counts = file.heldCounts;
    return kStatusSuccess;
  }
  if (uint16_t status = beginRead(file)) return status;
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
    dropKept();
  }
  sqlite3_reset(select);
  return status;
}

namespace {

// Binds the entries of a record's keys from parameter 3 on (value, sequence, value, ...).
void bindEntries(sqlite3_stmt* statement, std::span<const KeyEntry> entries) {
  for (size_t k = 0; k < entries.size(); ++k) {
    const int parameter = static_cast<int>(3 + 2 * k);
    sqlite3_bind_blob(statement, parameter, entries[k].value.data(), entries[k].length,
                      SQLITE_STATIC);
    sqlite3_bind_int64(statement, parameter + 1, entries[k].sequence);
  }
}

}  // namespace

std::string SqliteStorage::fileName(const std::string& dosName) { return mapDosPath(dosName); }

uint16_t SqliteStorage::create(const std::string& path, const FileDefinition& definition) {
  return createDataFile(path, definition);
}

uint16_t SqliteStorage::insertRecord(AttachedFile& file, uint32_t& position,
                                     std::span<const uint8_t> data,
                                     std::span<KeyEntry> entries) {
  if (entries.size() != file.definition.keys.size()) return kStatusIoError;
  if (deferrable(file)) {
    pendingFile_ = &file;
    pending_.add(position, data, entries);
    notePendingRecord(position, data);
    return pending_.full() ? flushPending() : kStatusSuccess;
  }
  if (uint16_t status = flushPending()) return status;
  sqlite3_stmt* insert = statement(file, kInsertRecord);
  if (insert == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(insert, 1, position);
  sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  bindEntries(insert, entries);
  const uint16_t status = runWrite(file, insert);
  if (status == kStatusSuccess) notePendingRecord(position, data);
  return status;
}

uint16_t SqliteStorage::updateRecord(AttachedFile& file, uint32_t position,
                                     std::span<const uint8_t> data,
                                     std::span<KeyEntry> entries, bool keysChanged) {
  if (entries.size() != file.definition.keys.size()) return kStatusIoError;
  if (uint16_t status = flushPending()) return status;
  sqlite3_stmt* update = statement(file, keysChanged ? kUpdateRecord : kUpdateData);
  if (update == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(update, 1, position);
  sqlite3_bind_blob(update, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
  if (keysChanged) bindEntries(update, entries);
  const uint16_t status = runWrite(file, update);
  if (status == kStatusSuccess && sqlite3_changes(file.db) == 0) return kStatusInvalidPositioning;
  if (status == kStatusSuccess) notePendingRecord(position, data);
  return status;
}

uint16_t SqliteStorage::deleteRecord(AttachedFile& file, uint32_t position) {
  if (uint16_t status = flushPending()) return status;
  sqlite3_stmt* remove = statement(file, kDeleteRecord);
  if (remove == nullptr) return failureStatus(file.db);
  sqlite3_bind_int64(remove, 1, position);
  const uint16_t status = runWrite(file, remove);
  if (status == kStatusSuccess && sqlite3_changes(file.db) == 0) return kStatusInvalidPositioning;
  return status;
}

uint16_t SqliteStorage::writeCounts(AttachedFile& file, const FileCounts& counts) {
  if (uint16_t status = flushPending()) return status;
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
  if (uint16_t status = flushPending()) return status;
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
  if (uint16_t status = flushPending()) return status;
  sqlite3_stmt* update = statement(file, kUpdateAutoincrement);
  if (update == nullptr) return failureStatus(file.db);
  sqlite3_bind_int(update, 1, key);
  sqlite3_bind_int(update, 2, segment);
  sqlite3_bind_int64(update, 3, lastValue);
  return runWrite(file, update);
}

std::vector<std::string> schemaObjectNames(int format, size_t keyCount) {
  if (format != kFormatVersion && format != kFormatVersionKeyTables) return {};
  std::vector<std::string> names = {"korb_file", "korb_segment", "korb_record"};
  for (size_t k = 0; k < keyCount; ++k) {
    if (format == kFormatVersion) {
      names.push_back("korb_record_" + valueColumn(k));
    } else {
      names.push_back("korb_key_" + std::to_string(k));
      names.push_back("korb_key_" + std::to_string(k) + "_position");
    }
  }
  return names;
}

std::string schemaSql(const FileDefinition& definition) {
  return kHeaderTablesSql + recordTableSql("korb_record", definition.keys.size()) +
         keyIndexesSql(definition);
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
  sql += schemaSql(definition);
  for (size_t k = 0; k < definition.keys.size(); ++k) {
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

// Compares the entry of `key` in each row of `rows` (position, data, value, sequence) with the
// record's own encoding; reports the rows whose entry is missing or differs.
void checkEntries(sqlite3_stmt* rows, const FileDefinition& definition, size_t keyNumber,
                  std::string& report) {
  const KeyDefinition& key = definition.keys[keyNumber];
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
    report += "key " + std::to_string(keyNumber) + ": " + std::to_string(wrong) +
              " records without their index entry (first at position " +
              std::to_string(firstWrong) + ")\n";
  }
}

// Every key's index against the records. `format` says where the entries are: in korb_record
// (the current format) or in the key tables of format 1.
void checkKeys(sqlite3* db, const FileDefinition& definition, int format, int64_t records,
               std::string& report) {
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const bool keyTables = format == kFormatVersionKeyTables;
    const std::string table = "korb_key_" + std::to_string(k);
    const std::string index = "korb_record_" + valueColumn(k);
    bool ok = true;
    // In the current format the count walks the key's index itself.
    const int64_t entries =
        scalar(db, keyTables ? "SELECT count(*) FROM " + table
                             : "SELECT count(*) FROM korb_record INDEXED BY " + index + " WHERE " +
                                   valueColumn(k) + " IS NOT NULL",
               ok);
    if (!ok) {
      report += "key " + std::to_string(k) + ": index cannot be read\n";
      continue;
    }
    if (entries != records) {
      report += "key " + std::to_string(k) + ": " + std::to_string(entries) +
                " index entries for " + std::to_string(records) + " records\n";
    }
    SqliteStatement joined = prepare(
        db, keyTables ? "SELECT r.position, r.data, k.value, k.seq FROM korb_record AS r "
                        "LEFT JOIN " + table + " AS k ON k.position = r.position"
                      : "SELECT position, data, " + valueColumn(k) + ", " + sequenceColumn(k) +
                            " FROM korb_record");
    if (joined == nullptr) {
      report += "key " + std::to_string(k) + ": index cannot be read\n";
      continue;
    }
    checkEntries(joined.get(), definition, k, report);
  }
}


int checkOnce(const std::string& path, std::string& report, int* format) {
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
  int fileFormat = 0;
  if (status == kStatusSuccess) status = loadDefinition(db, "main", definition, fileFormat, foreign);
  if (status == kStatusSuccess) status = checkLength(db, "main", path);
  if (status != kStatusSuccess) {
    report = foreign;  // the objects that make the file not ours, named
    return status;     // closing rolls the read transaction back
  }
  if (format != nullptr) *format = fileFormat;
  // The current format keeps the key values in the records' rows, so the indexes are SQLite's
  // own, which integrity_check compares with the rows (quick_check does not).
  const char* structureCheck =
      fileFormat == kFormatVersion ? "PRAGMA integrity_check" : "PRAGMA quick_check";
  if (SqliteStatement quick = prepare(db, structureCheck)) {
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
    checkKeys(db, definition, fileFormat, records, report);
  }
  // Ends a read transaction: nothing was written, so its outcome changes no finding.
  static_cast<void>(executeOn(db, "COMMIT"));
  return report.empty() ? 0 : 1;
}

}  // namespace

int checkDataFile(const std::string& path, std::string& report, int* format) {
  report.clear();
  if (uint16_t status = dataFileNameStatus(path)) return status;
  struct stat info {};
  if (uint16_t status = usableFileStatus(path, info)) return status;
  // As an open: a check that has just rolled back another station's hot journal is made again.
  const std::string journal = path + "-journal";
  const bool hot = present(journal);
  const int result = checkOnce(path, report, format);
  if (result > 1 && hot && !present(journal)) return checkOnce(path, report, format);
  return result;
}

namespace {

// The statements that turn the key tables of format 1 into columns of korb_record, for a file of
// `keys` keys: a new record table filled from the old one joined with every key table (a record
// without its entry in some key leaves a NULL that the new table refuses), the old tables
// dropped (each key table with its position index), the new one renamed and indexed, the
// version raised. Positions are the rows' ids, copied as they are; the counts and the
// autoincrement values stay in korb_file and korb_segment.
std::string upgradeSql(const FileDefinition& definition) {
  const size_t keys = definition.keys.size();
  std::string columns = "position", values = "r.position", joins;
  for (size_t k = 0; k < keys; ++k) {
    const std::string entry = "e" + std::to_string(k);
    columns += ", " + valueColumn(k) + ", " + sequenceColumn(k);
    values += ", " + entry + ".value, " + entry + ".seq";
    joins += " LEFT JOIN korb_key_" + std::to_string(k) + " AS " + entry + " ON " + entry +
             ".position = r.position";
  }
  std::string sql = recordTableSql("korb_record_upgraded", keys);
  sql += "INSERT INTO korb_record_upgraded(" + columns + ", data) SELECT " + values +
         ", r.data FROM korb_record AS r" + joins + ";";
  for (size_t k = 0; k < keys; ++k) sql += "DROP TABLE korb_key_" + std::to_string(k) + ";";
  sql += "DROP TABLE korb_record;";
  sql += "ALTER TABLE korb_record_upgraded RENAME TO korb_record;";
  sql += keyIndexesSql(definition);
  sql += "UPDATE korb_file SET format_version = " + std::to_string(kFormatVersion) +
         ", change_counter = change_counter + 1 WHERE id = 1;";
  return sql;
}

// Whether every key table of a format-1 file holds exactly one entry per record.
bool keyTablesComplete(sqlite3* db, size_t keys) {
  bool ok = true;
  const int64_t records = scalar(db, "SELECT count(*) FROM korb_record", ok);
  for (size_t k = 0; k < keys && ok; ++k) {
    const std::string table = "korb_key_" + std::to_string(k);
    ok = scalar(db, "SELECT count(*) FROM " + table, ok) == records &&
         scalar(db, "SELECT count(*) FROM korb_record AS r JOIN " + table +
                        " AS k ON k.position = r.position", ok) == records;
  }
  return ok;
}

// The conversion itself, on a connection holding the file's exclusive lock (BEGIN EXCLUSIVE).
uint16_t upgradeInTransaction(sqlite3* db, const std::string& path, bool& upgraded) {
  FileDefinition definition;
  int format = 0;
  std::string foreign;
  if (uint16_t status = loadDefinition(db, "main", definition, format, foreign)) return status;
  if (uint16_t status = checkLength(db, "main", path)) return status;
  if (format == kFormatVersion) return kStatusSuccess;
  const size_t keys = definition.keys.size();
  for (const std::string& name : schemaObjectNames(format, keys)) {
    bool ok = true;
    if (scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'", ok) != 1 ||
        !ok) {
      return kStatusIoError;  // a table or index of its format is missing: damaged
    }
  }
  if (!keyTablesComplete(db, keys)) return kStatusIoError;
  if (sqlite3_exec(db, upgradeSql(definition).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const uint16_t status = failureStatus(db);
    // A refused row (a missing entry, a duplicate in a unique key) is damage, not a duplicate.
    return status == kStatusDuplicateKey ? kStatusIoError : status;
  }
  upgraded = true;
  return kStatusSuccess;
}

}  // namespace

uint16_t upgradeDataFile(const std::string& path, bool& upgraded) {
  upgraded = false;
  struct stat info {};
  if (uint16_t status = usableFileStatus(path, info)) return status;
  // Held as an exclusive open holds it: no station has the file open while it changes shape,
  // and none can open it until the upgrade is done.
  if (uint16_t status = dataFileNameStatus(path)) return status;
  LockFile locks;
  if (uint16_t status = locks.open(path, info)) return status;
  if (uint16_t status = locks.addOpen(true)) return status;
  SqliteConnection connection;
  if (openConnection(uriForPath(path, "rw").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                     connection) != SQLITE_OK) {
    locks.removeOpen(true);
    return kStatusIoError;
  }
  sqlite3* db = connection.get();
  configureConnection(db);
  sqlite3_busy_timeout(db, busyTimeoutMs());
  sqlite3_extended_result_codes(db, 1);
  std::string mode;
  uint16_t status = pragmaAnswer(db, "PRAGMA journal_mode = DELETE", mode);
  if (status == kStatusSuccess && mode != "delete") status = kStatusIoError;
  if (status == kStatusSuccess) status = executeOn(db, "BEGIN EXCLUSIVE");
  if (status == kStatusSuccess) status = upgradeInTransaction(db, path, upgraded);
  if (status == kStatusSuccess) status = executeOn(db, "COMMIT");
  if (status != kStatusSuccess) {
    upgraded = false;
    if (sqlite3_get_autocommit(db) == 0) static_cast<void>(executeOn(db, "ROLLBACK"));
  }
  connection.reset();
  locks.removeOpen(true);
  return status;
}

}  // namespace korb
