// The world every benchmark runs in: a data directory on disk (cached between runs), a library
// session on the process's record manager with every entry registered, data files of the test
// records built through nxutil, and the peer databases (plain SQLite tables holding the same
// records) that the benchmarks compare against.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value.h"

namespace korb {
class MultiUserInterface;
class RecordManager;
}

namespace korb::bench {

// The test record: NAME (30 characters) and PHONE (14), as korb's base file holds them.
inline constexpr int kNameWidth = 30;
inline constexpr int kPhoneWidth = 14;
inline constexpr int kRecordLength = kNameWidth + kPhoneWidth;
inline constexpr char kPeopleLayout[] =
    "NAME                C    30.0  ;PHONE               C    14.0  ;";
// The index of the keyed files: NAME, duplicates allowed, modifiable (as korb's base file).
inline constexpr char kNameKey[] = "1:30:string:dm";

// Record i of every test file. Names are scattered, so key order differs from physical order.
std::string recordName(uint64_t i);
std::string recordPhone(uint64_t i);

// $KORB_BENCH_DIR, or bench-data in the build directory; created on first use. Ends with "/".
const std::string& dataDirectory();

// --- The library ----------------------------------------------------------------------------
// Binds the host runtime, registers the library's entries, loads the record manager and logs in
// with the data directory. Idempotent.
void startSession();
// Calls an entry as a host program does; a name that is not callable ends the run.
Value call(std::string_view name, std::vector<Value> arguments = {});
bool isTrue(const Value& value);
// N_XERROR: the code of the last entry.
int64_t lastError();
// Selects `area`, sets the open mode and opens `file` (relative to the data directory).
bool useFile(int area, const std::string& file, const char* layout, int openMode);
void closeArea(int area);
// Fills the current area's record with test record `i` (N_XREPLACE) and inserts it (N_XINSERT).
bool insertRecord(uint64_t i);
// Our sides of the writing families, on the new file open in area 1 (closed at the end): each
// iteration posts `records` test records in one transaction (N_XTRANON, the inserts, N_XTRANOFF)
// and the file must then hold every one; or inserts one record outside a transaction.
void postInTransactions(benchmark::State& state, uint64_t records);
void insertOneByOne(benchmark::State& state);
// Our sides of the reading families, on the file of `records` open in area 1: each iteration
// goes to the top and skips to the last record (closing the area at the end); or one N_XGOTO to
// each of `positions` in turn per iteration.
void passToTheEnd(benchmark::State& state, uint64_t records);
void gotoEach(benchmark::State& state, const std::vector<int64_t>& positions);
// One N_XSKIP per iteration on the file of `records` open in area 1, starting over at the top
// after the last record (closing the area at the end).
void skipOneAtATime(benchmark::State& state, uint64_t records);

// Counts the requests that reach the record manager at INT 7Bh while it lives: it stands between
// the library and the station that was installed, and puts that station back when it ends. With
// the multi-user interface loaded it counts the requests it processed at INT 2Fh instead.
class RequestCounter {
 public:
  RequestCounter();
  ~RequestCounter();
  RequestCounter(const RequestCounter&) = delete;
  RequestCounter& operator=(const RequestCounter&) = delete;
  uint64_t requests() const { return requests_; }
  // Requests per item processed, as a counter of the benchmark.
  void report(benchmark::State& state, uint64_t items) const;

 private:
  RecordManager* station_ = nullptr;
  MultiUserInterface* server_ = nullptr;
  uint64_t requests_ = 0;
};

// --- Data files -----------------------------------------------------------------------------
// A data file of `records` test records (physical order 0, 1, 2, ...), indexed by NAME or
// without any index. Built once with nxutil and reused while its marker says it is complete.
void ensurePeopleFile(const std::string& file, uint64_t records, bool indexed);
// The same, built every time and without a marker: for files that the marker, kept beside the
// file in the data directory, cannot vouch for (the files of a server).
void buildPeopleFile(const std::string& file, uint64_t records, bool indexed);
// A new empty data file (an old one of that name is removed): `keySpec` empty for no index;
// `variable`: records may run past `recordLength` (a variable part).
void createEmptyFile(const std::string& file, int recordLength, const std::string& keySpec,
                     bool variable = false);

// --- The peer -------------------------------------------------------------------------------
// A plain SQLite database holding the same records in t(pos INTEGER PRIMARY KEY, name BLOB,
// data BLOB) with the index t_name(name); data is the whole 44-byte record.
class PeerDatabase {
 public:
  // Opens (creating when missing) `file` in the data directory, rollback journal, the given
  // synchronous setting ("FULL" or "OFF").
  PeerDatabase(const std::string& file, const char* synchronous = "FULL");
  ~PeerDatabase();
  PeerDatabase(const PeerDatabase&) = delete;
  PeerDatabase& operator=(const PeerDatabase&) = delete;

  sqlite3* db() const { return db_; }
  void execute(const char* sql);
  sqlite3_stmt* prepare(const char* sql);  // owned by the database, finalized with it
  // Creates the table and its index when missing.
  void createSchema();

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// A peer database of `records` test records, built once and reused.
void ensurePeerFile(const std::string& file, uint64_t records);
// Removes a peer database and its journal.
void removePeerFile(const std::string& file);

// Ends the run with a message (a broken world is not something to measure).
[[noreturn]] void fail(const std::string& what);

}  // namespace korb::bench
