/*
 * Holds the SQL a station sends: the commands that make the schema and one prepared text for each
 * ServerStatement. ServerConnection::setUp runs kSchema in one transaction where the schema is
 * missing; later calls look statements up by enum value through statementSql and statementName.
 * Record writes go through the functions kSchema makes, so both tables must agree on function
 * names, parameter order and types. A file's record count is the sum of its korb.count rows, one
 * per station: if station 1 inserts three records and station 2 deletes one, the rows hold 3 and
 * -1, together 2.
 */
#include "engine/server_schema.h"

#include <array>
#include <string>

namespace korb {

namespace {

// A record is one row of korb.record and one row of korb.entry per key of its file. Each write
// is one function, one round trip, whose EXCEPTION block turns the refusals a write can meet into
// statuses (5 a duplicate in a unique key; 84 or 85 a row another station's transaction holds,
// given at once by the session's lock_timeout; 94 no right to write): the block's own
// subtransaction undoes what the write did, so a refused write inside the station's transaction
// leaves that transaction as it was. p_fast lets the write's commit go without waiting for the
// server's disk (a file whose opens are all accelerated, written outside a transaction).
const char* const kSchema[] = {
    "CREATE SCHEMA IF NOT EXISTS korb",
    "CREATE TABLE IF NOT EXISTS korb.schema_version(version integer NOT NULL)",
    "CREATE TABLE IF NOT EXISTS korb.file("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " name text NOT NULL UNIQUE,"
    " definition bytea NOT NULL,"
    " free_pos bigint NOT NULL DEFAULT 0,"
    " free_seq bigint NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS korb.record("
    " file bigint NOT NULL,"
    " pos bigint NOT NULL,"
    " data bytea NOT NULL,"
    " PRIMARY KEY (file, pos))",
    "CREATE TABLE IF NOT EXISTS korb.entry("
    " file bigint NOT NULL,"
    " key smallint NOT NULL,"
    " value bytea NOT NULL,"
    " seq bigint NOT NULL,"
    " pos bigint NOT NULL,"
    " UNIQUE (file, key, value, seq))",
    "CREATE INDEX IF NOT EXISTS entry_position ON korb.entry(file, pos)",
    "CREATE TABLE IF NOT EXISTS korb.count("
    " file bigint NOT NULL,"
    " station bigint NOT NULL,"
    " records bigint NOT NULL,"
    " PRIMARY KEY (file, station))",
    "CREATE TABLE IF NOT EXISTS korb.autoincrement("
    " file bigint NOT NULL,"
    " key smallint NOT NULL,"
    " segment smallint NOT NULL,"
    " last bigint NOT NULL,"
    " PRIMARY KEY (file, key, segment))",
    "CREATE SEQUENCE IF NOT EXISTS korb.station_seq MINVALUE 1 MAXVALUE 65535 CYCLE",
    "CREATE SEQUENCE IF NOT EXISTS korb.position_seq INCREMENT BY 64",
    "CREATE SEQUENCE IF NOT EXISTS korb.sequence_seq INCREMENT BY 64",
    R"sql(CREATE OR REPLACE FUNCTION korb.create_file(p_name text, p_definition bytea,
    p_keys smallint[], p_segments smallint[]) RETURNS bigint LANGUAGE plpgsql AS $f$
DECLARE
  v_id bigint;
BEGIN
  INSERT INTO korb.file(name, definition) VALUES (p_name, p_definition)
    ON CONFLICT (name) DO NOTHING RETURNING id INTO v_id;
  IF v_id IS NULL THEN
    RETURN -59;
  END IF;
  INSERT INTO korb.autoincrement(file, key, segment, last)
    SELECT v_id, u.key, u.segment, 0 FROM unnest(p_keys, p_segments) AS u(key, segment);
  RETURN v_id;
EXCEPTION
  WHEN lock_not_available OR deadlock_detected THEN RETURN -85;
  WHEN insufficient_privilege THEN RETURN -94;
END
$f$)sql",
    R"sql(CREATE OR REPLACE FUNCTION korb.insert_record(p_file bigint, p_station bigint,
    p_pos bigint, p_data bytea, p_values bytea[], p_seqs bigint[], p_fast boolean)
    RETURNS integer LANGUAGE plpgsql AS $f$
BEGIN
  IF p_fast THEN
    PERFORM set_config('synchronous_commit', 'off', true);
  END IF;
  INSERT INTO korb.record(file, pos, data) VALUES (p_file, p_pos, p_data);
  INSERT INTO korb.entry(file, key, value, seq, pos)
    SELECT p_file, (u.n - 1)::smallint, u.value, u.seq, p_pos
    FROM unnest(p_values, p_seqs) WITH ORDINALITY AS u(value, seq, n);
  INSERT INTO korb.count AS c(file, station, records) VALUES (p_file, p_station, 1)
    ON CONFLICT (file, station) DO UPDATE SET records = c.records + 1;
  RETURN 0;
EXCEPTION
  WHEN unique_violation THEN RETURN 5;
  WHEN lock_not_available OR deadlock_detected THEN RETURN 85;
  WHEN insufficient_privilege THEN RETURN 94;
END
$f$)sql",
    // The deferred Inserts of a transaction, many to a call. Nothing can refuse their rows
    // (every key of the file allows duplicates, positions and sequences never repeat), so any
    // failure is the transaction's end: the station rolls it back.
    R"sql(CREATE OR REPLACE FUNCTION korb.insert_records(p_file bigint, p_station bigint,
    p_positions bigint[], p_data bytea[], p_keys smallint[], p_values bytea[],
    p_seqs bigint[], p_entry_positions bigint[]) RETURNS integer LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO korb.record(file, pos, data)
    SELECT p_file, u.pos, u.data FROM unnest(p_positions, p_data) AS u(pos, data);
  INSERT INTO korb.entry(file, key, value, seq, pos)
    SELECT p_file, u.key, u.value, u.seq, u.pos
    FROM unnest(p_keys, p_values, p_seqs, p_entry_positions) AS u(key, value, seq, pos);
  INSERT INTO korb.count AS c(file, station, records)
    VALUES (p_file, p_station, cardinality(p_positions))
    ON CONFLICT (file, station) DO UPDATE SET records = c.records + EXCLUDED.records;
  RETURN 0;
END
$f$)sql",
    R"sql(CREATE OR REPLACE FUNCTION korb.update_record(p_file bigint, p_pos bigint,
    p_data bytea, p_values bytea[], p_seqs bigint[], p_fast boolean)
    RETURNS integer LANGUAGE plpgsql AS $f$
BEGIN
  IF p_fast THEN
    PERFORM set_config('synchronous_commit', 'off', true);
  END IF;
  UPDATE korb.record SET data = p_data WHERE file = p_file AND pos = p_pos;
  IF NOT FOUND THEN
    RETURN 8;
  END IF;
  IF p_values IS NOT NULL THEN
    UPDATE korb.entry AS e SET value = u.value, seq = u.seq
      FROM unnest(p_values, p_seqs) WITH ORDINALITY AS u(value, seq, n)
      WHERE e.file = p_file AND e.pos = p_pos AND e.key = u.n - 1
        AND (e.value <> u.value OR e.seq <> u.seq);
  END IF;
  RETURN 0;
EXCEPTION
  WHEN unique_violation THEN RETURN 5;
  WHEN lock_not_available OR deadlock_detected THEN RETURN 84;
  WHEN insufficient_privilege THEN RETURN 94;
END
$f$)sql",
    R"sql(CREATE OR REPLACE FUNCTION korb.delete_record(p_file bigint, p_station bigint,
    p_pos bigint, p_fast boolean) RETURNS integer LANGUAGE plpgsql AS $f$
BEGIN
  IF p_fast THEN
    PERFORM set_config('synchronous_commit', 'off', true);
  END IF;
  DELETE FROM korb.record WHERE file = p_file AND pos = p_pos;
  IF NOT FOUND THEN
    RETURN 8;
  END IF;
  DELETE FROM korb.entry WHERE file = p_file AND pos = p_pos;
  INSERT INTO korb.count AS c(file, station, records) VALUES (p_file, p_station, -1)
    ON CONFLICT (file, station) DO UPDATE SET records = c.records - 1;
  RETURN 0;
EXCEPTION
  WHEN lock_not_available OR deadlock_detected THEN RETURN 84;
  WHEN insufficient_privilege THEN RETURN 94;
END
$f$)sql",
    "INSERT INTO korb.schema_version(version) SELECT 1"
    " WHERE NOT EXISTS (SELECT 1 FROM korb.schema_version)",
};

// One entry of kTexts. The server learns the parameter types from the casts in the text, as
// ServerConnection prepares without naming types, and the values arrive in binary: $1::bigint
// needs the 8 bytes of addBigint, $1::integer the 4 of addInteger. Changing a cast therefore means
// changing the caller's add call too.
struct Text {
  // Says which statement the text is for, so that statementSql can tell an entry that stands in
  // the wrong place.
  ServerStatement statement;
  // A single command: a prepared statement cannot hold two, even with a semicolon between them.
  const char* sql;
};

// The record and its entry along a key, for the reads in key order: the entry is found first,
// by the key's index alone (LIMIT 1 inside), and only then its record by its primary key, so
// that no plan of the server's (on tables not analysed yet, say) joins more than one row.
#define KORB_KEYED_READ(WHERE, ORDER)                                                  \
  "SELECT e.value, e.seq, e.pos, r.data FROM (SELECT value, seq, pos FROM korb.entry"  \
  " WHERE file = $1::bigint AND key = $2::smallint" WHERE " ORDER BY " ORDER           \
  " LIMIT 1) AS e JOIN korb.record AS r ON r.file = $1::bigint AND r.pos = e.pos"

// Entries stand in the enum's order, since statementSql uses the value as index. Keyed reads
// compare (value, seq) as a pair: after value A with seq 70, kKeyNext finds A with seq 71 before B
// with seq 3, so duplicates are not skipped. kRecordLockedByOther relies on advisory locks
// stacking within a session: the station's own lock lets the try succeed, and the unlock takes off
// only that extra hold. In kFinishCopy, a highest position of 1000 and a last_value of 1 give 999
// / 64 + 1 = 16 calls, so the next block starts at 1025 or later.
const Text kTexts[] = {
    {ServerStatement::kSessionSetup,
     "SELECT set_config('lock_timeout', '50ms', false),"
     " set_config('application_name', $1::text, false),"
     " to_regclass('korb.schema_version') IS NOT NULL"},
    {ServerStatement::kLockSchema, "SELECT pg_advisory_xact_lock($1::bigint)"},
    {ServerStatement::kNextStation, "SELECT nextval('korb.station_seq')"},
    {ServerStatement::kSetApplicationName,
     "SELECT set_config('application_name', $1::text, false)"},
    {ServerStatement::kBegin, "BEGIN ISOLATION LEVEL READ COMMITTED"},
    {ServerStatement::kCommit, "COMMIT"},
    {ServerStatement::kRollback, "ROLLBACK"},
    {ServerStatement::kSavepoint, "SAVEPOINT korb_write"},
    {ServerStatement::kReleaseSavepoint, "RELEASE SAVEPOINT korb_write"},
    {ServerStatement::kRollbackToSavepoint, "ROLLBACK TO SAVEPOINT korb_write"},
    {ServerStatement::kCreateFile,
     "SELECT korb.create_file($1::text, $2::bytea, $3::smallint[], $4::smallint[])"},
    {ServerStatement::kAttachFile,
     "SELECT id, definition, free_pos, free_seq FROM korb.file WHERE name = $1::text"},
    {ServerStatement::kNextPositions, "SELECT nextval('korb.position_seq')"},
    {ServerStatement::kNextSequences, "SELECT nextval('korb.sequence_seq')"},
    {ServerStatement::kInsertRecord,
     "SELECT korb.insert_record($1::bigint, $2::bigint, $3::bigint, $4::bytea, $5::bytea[],"
     " $6::bigint[], $7::boolean)"},
    {ServerStatement::kInsertRecords,
     "SELECT korb.insert_records($1::bigint, $2::bigint, $3::bigint[], $4::bytea[],"
     " $5::smallint[], $6::bytea[], $7::bigint[], $8::bigint[])"},
    {ServerStatement::kUpdateRecord,
     "SELECT korb.update_record($1::bigint, $2::bigint, $3::bytea, $4::bytea[], $5::bigint[],"
     " $6::boolean)"},
    {ServerStatement::kDeleteRecord,
     "SELECT korb.delete_record($1::bigint, $2::bigint, $3::bigint, $4::boolean)"},
    {ServerStatement::kSelectRecord,
     "SELECT pos, data FROM korb.record WHERE file = $1::bigint AND pos = $2::bigint"},
    {ServerStatement::kStepFirst,
     "SELECT pos, data FROM korb.record WHERE file = $1::bigint ORDER BY pos LIMIT 1"},
    {ServerStatement::kStepLast,
     "SELECT pos, data FROM korb.record WHERE file = $1::bigint ORDER BY pos DESC LIMIT 1"},
    {ServerStatement::kStepNext,
     "SELECT pos, data FROM korb.record WHERE file = $1::bigint AND pos > $2::bigint"
     " ORDER BY pos LIMIT 1"},
    {ServerStatement::kStepPrevious,
     "SELECT pos, data FROM korb.record WHERE file = $1::bigint AND pos < $2::bigint"
     " ORDER BY pos DESC LIMIT 1"},
    {ServerStatement::kKeyFirst, KORB_KEYED_READ("", "value, seq")},
    {ServerStatement::kKeyLast, KORB_KEYED_READ("", "value DESC, seq DESC")},
    {ServerStatement::kKeyNext,
     KORB_KEYED_READ(" AND (value, seq) > ($3::bytea, $4::bigint)", "value, seq")},
    {ServerStatement::kKeyPrevious,
     KORB_KEYED_READ(" AND (value, seq) < ($3::bytea, $4::bigint)", "value DESC, seq DESC")},
    {ServerStatement::kEntryOf,
     "SELECT value, seq FROM korb.entry"
     " WHERE file = $1::bigint AND pos = $2::bigint AND key = $3::smallint"},
    {ServerStatement::kEntries,
     "SELECT e.key, e.value, e.seq FROM korb.record AS r"
     " LEFT JOIN korb.entry AS e ON e.file = r.file AND e.pos = r.pos"
     " WHERE r.file = $1::bigint AND r.pos = $2::bigint ORDER BY e.key"},
    {ServerStatement::kCountRecords,
     "SELECT coalesce(sum(records), 0)::bigint FROM korb.count WHERE file = $1::bigint"},
    {ServerStatement::kReadAutoincrement,
     "SELECT last FROM korb.autoincrement"
     " WHERE file = $1::bigint AND key = $2::smallint AND segment = $3::smallint FOR UPDATE"},
    {ServerStatement::kWriteAutoincrement,
     "UPDATE korb.autoincrement SET last = $4::bigint"
     " WHERE file = $1::bigint AND key = $2::smallint AND segment = $3::smallint"},
    {ServerStatement::kLockOpen, "SELECT pg_try_advisory_lock_shared($1::bigint)"},
    // 88 when only shared locks are in the way (another station has the file open), 85 when
    // another station holds it exclusively.
    {ServerStatement::kLockOpenExclusive,
     "SELECT CASE WHEN pg_try_advisory_lock($1::bigint) THEN 0"
     " WHEN pg_try_advisory_lock_shared($1::bigint) THEN"
     " CASE WHEN pg_advisory_unlock_shared($1::bigint) THEN 88 ELSE 88 END"
     " ELSE 85 END"},
    {ServerStatement::kUnlockOpen, "SELECT pg_advisory_unlock_shared($1::bigint)"},
    {ServerStatement::kUnlockOpenExclusive, "SELECT pg_advisory_unlock($1::bigint)"},
    {ServerStatement::kLockRecord, "SELECT pg_try_advisory_lock($1::integer, $2::integer)"},
    {ServerStatement::kUnlockRecord, "SELECT pg_advisory_unlock($1::integer, $2::integer)"},
    {ServerStatement::kRecordLockedByOther,
     "SELECT CASE WHEN pg_try_advisory_lock($1::integer, $2::integer)"
     " THEN NOT pg_advisory_unlock($1::integer, $2::integer) ELSE true END"},
    // Moves each sequence past the file's highest value by taking blocks with nextval, never
    // setting it: a station that takes a block meanwhile only moves it further, so no value is
    // handed out twice.
    {ServerStatement::kFinishCopy,
     "SELECT (SELECT count(nextval('korb.position_seq')) FROM generate_series(1,"
     " greatest(0, ((SELECT coalesce(max(pos), 0) FROM korb.record WHERE file = $1::bigint)"
     " - (SELECT last_value FROM korb.position_seq)) / 64 + 1)::integer)),"
     " (SELECT count(nextval('korb.sequence_seq')) FROM generate_series(1,"
     " greatest(0, ((SELECT coalesce(max(seq), 0) FROM korb.entry WHERE file = $1::bigint)"
     " - (SELECT last_value FROM korb.sequence_seq)) / 64 + 1)::integer))"},
    {ServerStatement::kMarkCopied,
     "UPDATE korb.file SET"
     " free_pos = (SELECT coalesce(max(pos), 0) + 1 FROM korb.record WHERE file = $1::bigint),"
     " free_seq = (SELECT coalesce(max(seq), 0) + 1 FROM korb.entry WHERE file = $1::bigint)"
     " WHERE id = $1::bigint"},
    {ServerStatement::kCheckBegin, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"},
    {ServerStatement::kCheckCounts,
     "SELECT (SELECT coalesce(sum(records), 0)::bigint FROM korb.count WHERE file = $1::bigint),"
     " (SELECT count(*) FROM korb.record WHERE file = $1::bigint)"},
    {ServerStatement::kCheckRecords,
     "SELECT pos, data FROM korb.record WHERE file = $1::bigint AND pos > $2::bigint"
     " ORDER BY pos LIMIT 1000"},
    {ServerStatement::kCheckEntries,
     "SELECT pos, key, value, seq FROM korb.entry"
     " WHERE file = $1::bigint AND pos > $2::bigint AND pos <= $3::bigint"
     " ORDER BY pos, key, value, seq"},
    {ServerStatement::kCheckOrphans,
     "SELECT count(*), coalesce(min(e.pos), 0) FROM korb.entry AS e WHERE e.file = $1::bigint"
     " AND NOT EXISTS (SELECT 1 FROM korb.record AS r WHERE r.file = e.file AND r.pos = e.pos)"},
    {ServerStatement::kCheckUniqueRepeats,
     "SELECT key, count(*) FROM (SELECT key, value FROM korb.entry"
     " WHERE file = $1::bigint AND key = ANY($2::smallint[])"
     " GROUP BY key, value HAVING count(*) > 1) AS repeated GROUP BY key ORDER BY key"},
    {ServerStatement::kCheckAutoincrement,
     "SELECT key, segment, last FROM korb.autoincrement WHERE file = $1::bigint"
     " ORDER BY key, segment"},
};

#undef KORB_KEYED_READ

// Adding a statement to the enum and its count without a text here stops the build. Only the
// lengths are compared: two entries in each other's place pass this test and are noticed at run
// time, by the comparison in statementSql.
static_assert(std::size(kTexts) == kServerStatementCount, "a text for every statement");

// The names under which the texts are prepared, kept as strings so that their characters have a
// lasting home. The array must not change once it is built, because statementName hands out
// pointers into it.
struct Names {
  std::array<std::string, kServerStatementCount> names;
  Names() {
    // The names differ by the index alone: statement 3 becomes korb_s3. No two may be alike, since
    // a session holds one prepared statement per name and ServerConnection keeps a prepared flag
    // for each. None may be empty either, because setUp uses the empty name for the unnamed
    // statement that each schema command replaces.
    for (int i = 0; i < kServerStatementCount; ++i) names[static_cast<size_t>(i)] = "korb_s" + std::to_string(i);
  }
};

}  // namespace

// The name is the same in each session, so after a reconnect the statement is prepared again under
// it. `statement` indexes the array unchecked and must be below kServerStatementCount.
const char* statementName(ServerStatement statement) {
  // Built on the first call and kept until the program ends, so the returned pointers stay good.
  // C++ runs this initialisation once even when several threads arrive together.
  static const Names names;
  return names.names[static_cast<size_t>(statement)].c_str();
}

// Finds the text by position, without a search. The pointer leads to a string literal, so the
// caller has nothing to free. ServerConnection asks for the text on each run but sends it only
// while the statement is not yet prepared in the session; after that the name alone goes to the
// server.
const char* statementSql(ServerStatement statement) {
  // The entry is reached before it is compared, so a value outside the table would already be out
  // of bounds here; the static_assert keeps the table as long as the enum's count.
  const Text& text = kTexts[static_cast<int>(statement)];
  // Notices an entry out of the enum's order, which the length test cannot see: the SQL of another
  // statement, say a delete in the place of a read, is not handed out.
  return text.statement == statement ? text.sql : "";
}

// The order is the running order: the schema before its tables, and korb.schema_version before the
// row put into it. Each element is one command, because each is sent as a prepared statement.
// setUp runs them only where korb.schema_version is missing, so a changed function text does not
// reach a server that already has the schema. insert_record and update_record number the keys by
// array position, element n for key n - 1: the third value belongs to key 2, so callers must give
// one value per key, in key order.
std::span<const char* const> schemaStatements() { return kSchema; }

}  // namespace korb
