/*
 * Drives the library by entry name through the host runtime and prepares the files it works on, so
 * that our timed loops and the SQLite ones handle identical records. Record contents are computed
 * from the record number alone, so a file can be rebuilt at any time with the same rows. A caller
 * starts the session, opens a file in an area and then runs one of the loop functions. Broken
 * setup ends the process through fail, while failures counted inside a timed loop are reported
 * after it with SkipWithError.
 */
#include "bench_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/loaded_record_manager.h"
#include "engine/multi_user_interface.h"
#include "engine/record_manager.h"
#include "library/library.h"
#include "platform/interrupts.h"
#include "platform/record_manager_protocol.h"
#include "platform/dos_services.h"
#include "runtime/runtime.h"

namespace korb::bench {
namespace {

// Each step can be undone modulo 2^64 (adding a constant, multiplying by an odd one, xor with a
// right shift), so two record numbers never share a result and the names built from it are unique.
uint64_t scatter(uint64_t i) {  // splitmix64: a fixed, well-spread permutation of the numbers
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Also cuts text longer than `width`, so fields keep their fixed place in the record.
std::string padded(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string path(const std::string& file) { return dataDirectory() + file; }

// A missing marker, an unreadable number, another record count or a missing data file all give
// false, which makes the caller rebuild.
bool markedComplete(const std::string& file, uint64_t records) {
  std::ifstream marker(path(file) + ".ready");
  uint64_t count = 0;
  return marker >> count && count == records && std::filesystem::exists(path(file));
}

void markComplete(const std::string& file, uint64_t records) {
  std::ofstream(path(file) + ".ready") << records << "\n";
}

// The command passes through the shell, which is why callers quote their paths. Error output stays
// visible.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null").c_str()) != 0) fail("failed: " + command);
}

void removeDataFile(const std::string& file) {
  // The marker goes first, so an interruption cannot leave one beside a file that is half removed.
  // Files that do not exist are passed over.
  std::filesystem::remove(path(file) + ".ready");
  std::filesystem::remove(path(file));
  // A leftover rollback journal must not meet a new database of the same name: SQLite could replay
  // it into the new file.
  std::filesystem::remove(path(file) + "-journal");
  std::filesystem::remove(path(file) + ".lck");
}

}  // namespace

// std::exit does not unwind the stack, so destructors of live locals, such as a RequestCounter, do
// not run.
void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

// "N" and 16 hex digits make 17 characters, followed by 13 blanks.
std::string recordName(uint64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "N%016llX", static_cast<unsigned long long>(scatter(i)));
  return padded(text, kNameWidth);
}

// Record 7 gives "555-00000007" and two blanks. Numbers of up to ten digits fit the 14 characters;
// longer ones would be cut.
std::string recordPhone(uint64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "555-%08llu", static_cast<unsigned long long>(i));
  return padded(text, kPhoneWidth);
}

const std::string& dataDirectory() {
  // Evaluated once, on the first call; later changes of the variable have no effect. An empty
  // variable counts as unset.
  static const std::string directory = [] {
    const char* chosen = std::getenv("KORB_BENCH_DIR");
    std::string result = chosen != nullptr && *chosen != '\0' ? chosen : KORB_BENCH_DEFAULT_DIR;
    std::error_code error;
    std::filesystem::create_directories(result, error);
    if (error) fail("cannot create " + result + ": " + error.message());
    // path() joins by plain concatenation and relies on this slash.
    if (result.back() != '/') result += '/';
    return result;
  }();
  return directory;
}

void startSession() {
  static bool started = false;
  if (started) return;
  started = true;
  runtime();  // binds the host before the library registers its entries
  installDosServices();
  registerLibraryEntries();
  loadRecordManager();
  // Host errors raised during any later call end the run here, so callers look only at the
  // entries' own results.
  runtime().pushErrorHandler([](const HostError& error) {
    fail("host error " + std::to_string(error.subCode) + " " + error.description);
  });
  runtime().assign("N_XERRLVL", Value::integer(0));
  if (!isTrue(call("N_XLOGIN", {Value(), Value(), Value::character(dataDirectory()),
                                Value::character(dataDirectory())}))) {
    fail("N_XLOGIN failed with " + std::to_string(lastError()));
  }
}

Value call(std::string_view name, std::vector<Value> arguments) {
  // An empty optional means the name is unknown to the runtime, which differs from an entry that
  // returns false. fail does not return, so the dereference below always finds a value.
  std::optional<Value> result = runtime().call(name, std::move(arguments));
  if (!result) fail(std::string(name) + " is not callable");
  return std::move(*result);
}

// The kind is tested first, so a value that is not logical counts as false.
bool isTrue(const Value& value) { return value.kind() == ValueKind::kLogical && value.logicalValue(); }

int64_t lastError() { return call("N_XERROR").integerValue(); }

// Only the result of N_XUSE is returned. The area stays selected, and the loop functions below
// depend on that, as they do not select one themselves.
bool useFile(int area, const std::string& file, const char* layout, int openMode) {
  runtime().selectArea(area);
  call("N_XOPENMOD", {Value::integer(openMode)});
  return isTrue(call("N_XUSE", {Value::character(file), Value::character(layout)}));
}

void closeArea(int area) {
  runtime().selectArea(area);
  call("N_XCLOSE");
}

// The result is that of N_XINSERT alone; what N_XREPLACE returns is dropped.
bool insertRecord(uint64_t i) {
  call("N_XREPLACE", {Value::character("NAME"), Value::character(recordName(i)),
                      Value::character("PHONE"), Value::character(recordPhone(i))});
  return isTrue(call("N_XINSERT"));
}

void postInTransactions(benchmark::State& state, uint64_t records) {
  // Runs on across iterations, so record numbers do not repeat: 3 iterations of 100 records post 0
  // to 299, and N_XLASTREC must then be 300. This holds only if the file was empty at the start.
  uint64_t next = 0;
  uint64_t failed = 0;
  {
    // The counter lives in its own block, so the original handler is back before the checks below
    // make their calls.
    RequestCounter counter;
    for (auto _ : state) {
      failed += !isTrue(call("N_XTRANON"));
      for (uint64_t i = 0; i < records; ++i) failed += !insertRecord(next++);
      failed += !isTrue(call("N_XTRANOFF"));
    }
    counter.report(state, state.iterations() * records);
  }
  if (failed != 0) state.SkipWithError("posting failed");
  if (call("N_XLASTREC").integerValue() != static_cast<int64_t>(next)) {
    state.SkipWithError("the file does not hold every posted record");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  closeArea(1);
}

void passToTheEnd(benchmark::State& state, uint64_t records) {
  {
    RequestCounter counter;
    for (auto _ : state) {
      call("N_XGOTOTOP");
      // Starts at 1 because N_XGOTOTOP already stands on the first record: for 5 records, one goto
      // and 4 skips visit all 5.
      for (uint64_t i = 1; i < records; ++i) call("N_XSKIP");
    }
    counter.report(state, state.iterations() * records);
  }
  // One more skip, outside the timing, must reach the end of file. If it does not, the file holds
  // more than `records` records.
  call("N_XSKIP");
  if (!isTrue(call("N_XEOF"))) state.SkipWithError("the pass did not end at the last record");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  closeArea(1);
}

void gotoEach(benchmark::State& state, const std::vector<int64_t>& positions) {
  // Without this test the modulo below would divide by zero.
  if (positions.empty()) {
    state.SkipWithError("no saved positions");
    return;
  }
  size_t next = 0;
  uint64_t failed = 0;
  {
    RequestCounter counter;
    for (auto _ : state) {
      failed += !isTrue(call("N_XGOTO", {Value::integer(positions[next])}));
      // Wraps around, so any number of iterations can use the list. The area is left open for the
      // caller, unlike in the other loops.
      next = (next + 1) % positions.size();
    }
    counter.report(state, state.iterations());
  }
  if (failed != 0) state.SkipWithError("N_XGOTO failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void skipOneAtATime(benchmark::State& state, uint64_t records) {
  call("N_XGOTOTOP");
  uint64_t at = 0;
  for (auto _ : state) {
    // With 3 records the iterations go to record 2, record 3, then back to the top, so the end of
    // file is never reached. One iteration in every `records` is therefore an N_XGOTOTOP.
    if (++at == records) {
      call("N_XGOTOTOP");
      at = 0;
    } else {
      call("N_XSKIP");
    }
  }
  if (isTrue(call("N_XEOF"))) state.SkipWithError("N_XSKIP ran past the end");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

void insertOneByOne(benchmark::State& state) {
  uint64_t next = 0;
  uint64_t failed = 0;
  {
    RequestCounter counter;
    for (auto _ : state) failed += !insertRecord(next++);
    counter.report(state, state.iterations());
  }
  if (failed != 0) state.SkipWithError("N_XINSERT failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

RequestCounter::RequestCounter() {
  if (multiUserLoaded()) {
    // Installing null is used to obtain the server in place, which is the return value.
    server_ = installMultiUserInterface(nullptr);
    installMultiUserInterface(server_);  // back whole, then only INT 2Fh passes through here
    MultiUserInterface* server = server_;
    // The handler writes through a pointer into this object, so it must be replaced before the
    // object dies, and a copy of the object would not receive the counts.
    uint64_t* requests = &requests_;
    setVector(kMultiplexVector, getVector(kMultiplexVector),
              [server, requests](Registers& registers) {
                // Read before the call, because the server answers in AX and the function code
                // would be lost.
                const uint16_t function = registers.ax;
                server->multiplex(registers);
                const bool request =
                    function == kMultiUserRequest || function == kMultiUserRequestWithId;
                if (request && (registers.ax & 0xFF) == 0) ++*requests;  // processed
              });
    return;
  }
  station_ = installRecordManager(nullptr);
  // Checked here because the handler below calls the station without a test.
  if (station_ == nullptr) fail("no record manager to count the requests of");
  RecordManager* station = station_;
  uint64_t* requests = &requests_;
  // The address the record manager is installed with, so the library still finds it loaded.
  setVector(kRecordManagerVector, makeFarAddress(0xF000, 0x0033),
            [station, requests](Registers& registers) {
              // Counted before the station answers, so requests that fail count too, unlike in the
              // branch above.
              ++*requests;
              station->handleRequest(registers);
            });
}

RequestCounter::~RequestCounter() {
  // Exactly one of the two pointers is set, by the branch the constructor took.
  if (server_ != nullptr) {
    installMultiUserInterface(server_);
  } else {
    installRecordManager(station_);
  }
}

void RequestCounter::report(benchmark::State& state, uint64_t items) const {
  // With no items the counter is left out instead of dividing by zero. 3000 requests for 1000
  // items give 3.0.
  if (items != 0) {
    state.counters["requests_per_item"] = static_cast<double>(requests_) / static_cast<double>(items);
  }
}

void ensurePeopleFile(const std::string& file, uint64_t records, bool indexed) {
  // The marker holds only the record count, so a file name must stay with one `indexed` setting.
  if (markedComplete(file, records)) return;
  buildPeopleFile(file, records, indexed);
  markComplete(file, records);
}

void buildPeopleFile(const std::string& file, uint64_t records, bool indexed) {
  std::fprintf(stderr, "bench: building %s (%llu records)\n", file.c_str(),
               static_cast<unsigned long long>(records));
  createEmptyFile(file, kRecordLength, indexed ? kNameKey : "");
  const std::string input = path(file) + ".load";
  {
    std::ofstream out(input, std::ios::binary);
    for (uint64_t i = 0; i < records; ++i) {
      // Each line is the record length, a comma, the 44 bytes of the record and CR LF. Binary mode
      // keeps the line ends as written, and the block closes the file before nxutil reads it.
      out << kRecordLength << ',' << recordName(i) << recordPhone(i) << "\r\n";
    }
    if (!out) fail("cannot write " + input);
  }
  run(std::string(KORB_NXUTIL_PATH) + " load '" + path(file) + "' '" + input + "'");
  std::filesystem::remove(input);
}

void createEmptyFile(const std::string& file, int recordLength, const std::string& keySpec,
                     bool variable) {
  removeDataFile(file);
  std::string command = std::string(KORB_NXUTIL_PATH) + " create '" + path(file) +
                        "' --record-length " + std::to_string(recordLength);
  if (variable) command += " --variable";
  // The key reaches the shell unquoted, so it must not contain blanks or shell characters.
  if (!keySpec.empty()) command += " --key " + keySpec;
  run(command);
}

PeerDatabase::PeerDatabase(const std::string& file, const char* synchronous) {
  if (sqlite3_open_v2(path(file).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    fail("cannot open " + path(file));
  }
  execute("PRAGMA journal_mode = DELETE");
  execute((std::string("PRAGMA synchronous = ") + synchronous).c_str());
}

PeerDatabase::~PeerDatabase() {
  // Statements go first: sqlite3_close_v2 keeps the connection alive while one is not finalized.
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

void PeerDatabase::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the message is freed, since the text is still needed for fail.
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    fail(std::string(sql) + ": " + text);
  }
}

sqlite3_stmt* PeerDatabase::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    fail(std::string(sql) + ": " + sqlite3_errmsg(db_));
  }
  // Remembered for the destructor, so callers must not finalize it themselves.
  statements_.push_back(statement);
  return statement;
}

void PeerDatabase::createSchema() {
  execute("CREATE TABLE IF NOT EXISTS t(pos INTEGER PRIMARY KEY, name BLOB NOT NULL,"
          " data BLOB NOT NULL);"
          "CREATE INDEX IF NOT EXISTS t_name ON t(name)");
}

void ensurePeerFile(const std::string& file, uint64_t records) {
  if (markedComplete(file, records)) return;
  removePeerFile(file);
  {
    // Closed at the end of this block, before the marker is written.
    PeerDatabase peer(file, "OFF");
    peer.createSchema();
    // `pos` is left out, so SQLite numbers the rows itself: record i gets pos i + 1.
    sqlite3_stmt* insert = peer.prepare("INSERT INTO t(name, data) VALUES (?1, ?2)");
    // One transaction for all rows; otherwise each insert would commit by itself.
    peer.execute("BEGIN");
    for (uint64_t i = 0; i < records; ++i) {
      const std::string name = recordName(i);
      const std::string data = name + recordPhone(i);
      // SQLITE_TRANSIENT makes SQLite take a copy, as both strings die with the iteration.
      sqlite3_bind_blob(insert, 1, name.data(), kNameWidth, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, data.data(), kRecordLength, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("peer insert: " + file);
      sqlite3_reset(insert);
    }
    peer.execute("COMMIT");
  }
  markComplete(file, records);
}

void removePeerFile(const std::string& file) { removeDataFile(file); }

}  // namespace korb::bench
