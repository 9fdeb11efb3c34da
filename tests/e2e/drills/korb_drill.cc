// korb_drill: reliability drills over the library and the record manager, run as real processes.
//
//   korb_drill crash       DIR [--runs N] [--records N]  postings and inserts killed with SIGKILL
//   korb_drill stations    DIR [--stations N] [--ops N]  processes sharing a counter and a file
//   korb_drill badfiles    DIR                           damaged and foreign files opened and checked
//   korb_drill servercrash DIR [--runs N] [--records N]  a server of its own crashed under postings
//
// Each drill prints one line of figures and exits 0 when every check held, 1 otherwise (with the
// failures on standard error). The drills start this same program as children for the work that
// is killed or shared (post, insert, station, open, serverpost); the parent checks the files
// afterwards with the nxutil of this program's build.
//
// With KORB_SERVER set, crash and stations run on that server: the children and nxutil load the
// multi-user interface, and every run's files get names of their own there. servercrash starts a
// server of its own with scripts/server.sh, whatever KORB_SERVER says.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/record_manager.h"
#include "engine/server_names.h"
#include "runtime/runtime.h"
#include "support/build_tree.h"
#include "support/library_binding.h"
#include "support/record_text.h"

namespace korb::drill {
namespace {

namespace fs = std::filesystem;

constexpr char kBaseLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";
constexpr char kPostingLayout[] = "NAME2               C    30.0  ;PHONE2              C    14.0  ;";
constexpr int kNameWidth = 30;
constexpr int kPhoneWidth = 14;
constexpr int kRecordLength = kNameWidth + kPhoneWidth;
constexpr uint16_t kStatusRecordLocked = 84;
constexpr uint16_t kStatusFileLocked = 85;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int failures = 0;

void fail(const std::string& what) {
  std::fprintf(stderr, "korb_drill: %s\n", what.c_str());
  ++failures;
}

using testing::loadFileText;
using testing::nxutilPath;
using testing::padded;
using testing::trimmed;

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Whether the drill's files are on a server: KORB_SERVER names one for the children and nxutil.
bool onServer() {
  const char* server = std::getenv("KORB_SERVER");
  return server != nullptr && *server != '\0';
}

std::string base36(uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[value % 36]);
    value /= 36;
  } while (value > 0);
  return digits;
}

// A token of this drill's run for names on the server, which outlive the local directories the
// names come from: the time in seconds and the process id, so that no two runs meet there. Short,
// since the library's paths (data directory and name) hold at most 65 characters.
const std::string& runToken() {
  static const std::string token = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return base36(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count())) +
           base36(static_cast<uint64_t>(getpid()));
  }();
  return token;
}

// ---------------------------------------------------------------------------------------------
// Child processes and nxutil

struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
};

// Starts `arguments` with standard output on a pipe (standard error too with `withErrors`, else
// inherited); `asNobody` runs it as the user nobody.
Child spawn(const std::vector<std::string>& arguments, bool asNobody = false, bool withErrors = false) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw Failure("pipe failed");
  std::vector<std::string> command;
  if (asNobody) command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = fork();
  if (pid < 0) throw Failure("fork failed");
  if (pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    if (withErrors) dup2(pipeEnds[1], STDERR_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::vector<char*> argv;
    for (std::string& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  return Child{pid, pipeEnds[0]};
}

// Reads what is available (or, with `block`, until end of file) from the child's output.
bool readSome(Child& child, std::string& into, int timeoutMs) {
  pollfd ready{child.output, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return true;
  char buffer[4096];
  const ssize_t count = read(child.output, buffer, sizeof buffer);
  if (count <= 0) return false;
  into.append(buffer, static_cast<size_t>(count));
  return true;
}

// Waits for the child and gives its wait status; reads the rest of its output into `into`.
int finish(Child& child, std::string& into) {
  while (readSome(child, into, -1)) {
  }
  close(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return status;
}

struct Outcome {
  int status = 0;  // wait status
  std::string output;
  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  std::string describe() const {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(code());
  }
};

Outcome runProgram(const std::vector<std::string>& arguments, bool asNobody = false,
                   bool withErrors = false) {
  Child child = spawn(arguments, asNobody, withErrors);
  Outcome outcome;
  outcome.status = finish(child, outcome.output);
  return outcome;
}

void nxutil(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {nxutilPath()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const Outcome outcome = runProgram(command);
  if (outcome.code() != 0) {
    throw Failure("nxutil " + arguments[0] + " " + arguments[1] + ": " + outcome.describe());
  }
}

// A data file of NAME and PHONE, indexed on NAME (duplicates, modifiable), holding `records`.
void makeDataFile(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records) {
  nxutil({"create", path, "--record-length", std::to_string(kRecordLength), "--key", "1:30:string:dm"});
  if (records.empty()) return;
  const std::string input = path + ".load";
  {
    std::vector<std::string> lines;
    for (const auto& [name, phone] : records) {
      lines.push_back(padded(name, kNameWidth) + padded(phone, kPhoneWidth));
    }
    std::ofstream(input, std::ios::binary) << loadFileText(lines);
  }
  nxutil({"load", path, input});
  fs::remove(input);
}

// The records of a file as nxutil dumps them: (name, phone), trimmed.
std::vector<std::pair<std::string, std::string>> dumpRecords(const std::string& path) {
  const Outcome outcome = runProgram({nxutilPath(), "dump", path});
  if (outcome.code() != 0) throw Failure("nxutil dump " + path + ": " + outcome.describe());
  std::vector<std::pair<std::string, std::string>> records;
  const std::string& text = outcome.output;
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = text.find(',', at);
    if (comma == std::string::npos) throw Failure("nxutil dump " + path + ": malformed output");
    const size_t length = std::stoul(text.substr(at, comma - at));
    if (length != static_cast<size_t>(kRecordLength) || comma + 1 + length + 2 > text.size()) {
      throw Failure("nxutil dump " + path + ": a record of " + std::to_string(length) + " bytes");
    }
    records.emplace_back(trimmed(text.substr(comma + 1, kNameWidth)),
                         trimmed(text.substr(comma + 1 + kNameWidth, kPhoneWidth)));
    at = comma + 1 + length + 2;
  }
  return records;
}

// nxutil check: true when the file is sound; the report goes to standard error otherwise.
bool checkSound(const std::string& path) {
  const Outcome outcome = runProgram({nxutilPath(), "check", path});
  if (outcome.code() == 0) return true;
  fail("nxutil check " + path + ": " + outcome.describe() + "\n" + outcome.output);
  return false;
}

std::string freshDirectory(const std::string& parent, const std::string& name) {
  const fs::path directory = fs::path(parent) / name;
  fs::remove_all(directory);
  fs::create_directories(directory);
  return directory.string() + "/";
}

// A fresh directory for one run's files, `name` under `root`; on the server with the drill's
// token too, so that the files made there under its name are new.
std::string runDirectory(const std::string& root, const std::string& name) {
  return freshDirectory(root, onServer() ? name + "-" + runToken() : name);
}

// ---------------------------------------------------------------------------------------------
// The library, as the children use it

void bindLibrary(const std::string& directory) {
  testing::bindLibraryToRuntime();
  runtime().pushErrorHandler([](const HostError&) {});
  runtime().assign("N_XERRLVL", Value::integer(0));
  runtime().selectArea(1);
}

Value call(std::string_view name, std::vector<Value> arguments = {}) {
  std::optional<Value> result = runtime().call(name, std::move(arguments));
  if (!result) throw Failure(std::string(name) + " is not callable");
  return *result;
}

bool isTrue(const Value& value) { return value.kind() == ValueKind::kLogical && value.logicalValue(); }

int64_t lastError() { return call("N_XERROR").integerValue(); }

// Calls an entry that returns a logical; throws with the entry's error when it gives false.
void must(std::string_view name, std::vector<Value> arguments = {}) {
  if (!isTrue(call(name, std::move(arguments)))) {
    throw Failure(std::string(name) + " failed with error " + std::to_string(lastError()));
  }
}

void login(const std::string& directory) {
  must("N_XLOGIN", {Value(), Value(), Value::character(directory), Value::character(directory)});
}

void report(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
}

// Child: posts every record of KORB2.DAT into KORB.DAT inside one transaction, as korb's Post
// does, and notes each posted name in POSTLOG.DAT in the same transaction, so that the commit
// spans two written files. Reports "begun" once the transaction is open and "ended" once End
// Transaction returned.
// The posting file is `posting`, named as the child's files are (relative to its directory).
void post(const std::string& posting) {
  runtime().selectArea(1);
  must("N_XUSE", {Value::character("KORB.DAT"), Value::character(kBaseLayout)});
  runtime().selectArea(3);
  must("N_XUSE", {Value::character("POSTLOG.DAT"), Value::character(kBaseLayout)});
  runtime().selectArea(2);
  must("N_XUSE", {Value::character(posting), Value::character(kPostingLayout)});
  must("N_XTRANON");
  report("begun");
  must("N_XGOTOTOP");
  while (!isTrue(call("N_XEOF"))) {
    const Value name = call("N_XFETCH", {Value::character("NAME2")});
    const Value phone = call("N_XFETCH", {Value::character("PHONE2")});
    runtime().selectArea(1);
    must("N_XREPLACE", {Value::character("NAME"), name, Value::character("PHONE"), phone});
    must("N_XINSERT", {Value::logical(true)});
    runtime().selectArea(3);
    must("N_XREPLACE", {Value::character("NAME"), name, Value::character("PHONE"),
                        Value::character("posted")});
    must("N_XINSERT", {Value::logical(true)});
    runtime().selectArea(2);
    must("N_XSKIP");
  }
  must("N_XTRANOFF");
  report("ended");
}

int childPost(const std::string& directory, const std::string& posting) {
  bindLibrary(directory);
  login(directory);
  post(posting);
  call("N_XLOGOUT");
  return 0;
}

constexpr char kAfterCrash[] = "AFTER-CRASH";
constexpr long kBackWithinMs = 120000;  // how long a station waits for its server to come back

// Child: the posting of `post` on a server that is crashed under it. A request that fails (in
// the posting; or, once it ended, the first of the reads that follow it which finds the
// connection gone) is reported as "status N". Then, as a program goes on once its server is
// back, it opens KORB.DAT again until the open succeeds ("back after N tries: S..." with the
// statuses of the tries refused), inserts the record AFTER-CRASH and reports "went on".
int childServerPost(const std::string& directory, const std::string& posting) {
  bindLibrary(directory);
  login(directory);
  int64_t lost = 0;
  try {
    post(posting);
  } catch (const Failure&) {
    lost = lastError();
  }
  const Clock::time_point ended = Clock::now();
  runtime().selectArea(1);
  while (lost == 0 && elapsedMs(ended) < kBackWithinMs) {
    if (!isTrue(call("N_XGOTOTOP"))) lost = lastError();
    usleep(20000);
  }
  report("status " + std::to_string(lost));
  std::map<int64_t, long> refused;
  long tries = 0;
  bool open = false;
  const Clock::time_point failed = Clock::now();
  while (!open && elapsedMs(failed) < kBackWithinMs) {
    ++tries;
    open = isTrue(call("N_XUSE", {Value::character("KORB.DAT"), Value::character(kBaseLayout)}));
    if (!open) {
      ++refused[lastError()];
      usleep(50000);
    }
  }
  std::string back = "back after " + std::to_string(tries) + " tries:";
  for (const auto& [status, count] : refused) {
    back += " " + std::to_string(status) + "x" + std::to_string(count);
  }
  report(open ? back : "never back");
  if (!open) return 1;
  must("N_XREPLACE", {Value::character("NAME"), Value::character(kAfterCrash), Value::character("PHONE"),
                      Value::character("555-0000")});
  must("N_XINSERT", {Value::logical(true)});
  report("went on");
  call("N_XLOGOUT");
  return 0;
}

// Child: inserts `count` records INSERT00000... one by one, outside any transaction, reporting
// each number after its N_XINSERT returned true.
int childInsert(const std::string& directory, int count) {
  bindLibrary(directory);
  login(directory);
  must("N_XUSE", {Value::character("KORB.DAT"), Value::character(kBaseLayout)});
  report("ready");
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "INSERT%05d", i);
    must("N_XREPLACE", {Value::character("NAME"), Value::character(name), Value::character("PHONE"),
                        Value::character(std::to_string(i))});
    must("N_XINSERT", {Value::logical(true)});
    report(std::to_string(i));
  }
  call("N_XLOGOUT");
  return 0;
}

// Runs `attempt` until it gives error 0, retrying while another station holds the record (84)
// or the file (85); `attempt` gives the error of the step that failed.
template <typename Attempt>
void withRetry(const char* what, long& retries, Attempt attempt) {
  for (int tries = 0;; ++tries) {
    const int64_t error = attempt();
    if (error == 0) return;
    if ((error != kStatusRecordLocked && error != kStatusFileLocked) || tries > 100000) {
      throw Failure(std::string(what) + " failed with error " + std::to_string(error));
    }
    ++retries;
    usleep(static_cast<useconds_t>(50 + (tries % 16) * 50));
  }
}

// The error of a logical entry's call: 0 when it gave true.
int64_t attempt(std::string_view name, std::vector<Value> arguments = {}) {
  if (isTrue(call(name, std::move(arguments)))) return 0;
  const int64_t error = lastError();
  return error == 0 ? -1 : error;
}

// Child: `operations` mixed operations on DRILL.DAT: increments of the shared counter record
// (re-read under a record lock, retried on 84), inserts of its own records, deletes of them.
// Reports "increments inserts deletes retries" at the end.
int childStation(const std::string& directory, int operations, unsigned seed) {
  bindLibrary(directory);
  login(directory);
  must("N_XUSE", {Value::character("DRILL.DAT"), Value::character(kBaseLayout)});
  must("N_XGOTOTOP");
  if (trimmed(call("N_XFETCH", {Value::character("NAME")}).text()) != "COUNTER") {
    throw Failure("the first record is not the counter");
  }
  const Value counterPosition = call("N_XRECNO");
  std::mt19937 random(seed);
  std::vector<Value> own;  // positions of this station's records still in the file
  long increments = 0, inserts = 0, deletes = 0, retries = 0;
  for (int i = 0; i < operations; ++i) {
    const auto choice = static_cast<unsigned>(random() % 10);
    if (choice < 4) {
      withRetry("increment", retries, [&]() -> int64_t {
        if (int64_t error = attempt("N_XGOTO", {counterPosition})) return error;
        if (int64_t error = attempt("N_XRLOCK")) return error;
        const long value = std::stol(call("N_XFETCH", {Value::character("PHONE")}).text());
        must("N_XREPLACE", {Value::character("PHONE"), Value::character(std::to_string(value + 1))});
        const int64_t error = attempt("N_XUPDATE", {Value::logical(true)});
        must("N_XUNLOCK");
        return error;
      });
      ++increments;
    } else if (choice < 8 || own.empty()) {
      char name[32];
      std::snprintf(name, sizeof name, "S%u-%05d", seed, i);
      withRetry("insert", retries, [&]() -> int64_t {
        must("N_XREPLACE", {Value::character("NAME"), Value::character(name), Value::character("PHONE"),
                            Value::character("x")});
        return attempt("N_XINSERT");
      });
      // The insert read the record back: it is the current one, and its position is the one
      // to delete later.
      if (trimmed(call("N_XFETCH", {Value::character("NAME")}).text()) != name) {
        throw Failure(std::string("inserted record ") + name + " is not the current one");
      }
      own.push_back(call("N_XRECNO"));
      ++inserts;
    } else {
      const size_t pick = random() % own.size();
      withRetry("delete", retries, [&]() -> int64_t {
        if (int64_t error = attempt("N_XGOTO", {own[pick]})) return error;
        return attempt("N_XDELETE");
      });
      own.erase(own.begin() + static_cast<long>(pick));
      ++deletes;
    }
  }
  report(std::to_string(increments) + " " + std::to_string(inserts) + " " + std::to_string(deletes) +
         " " + std::to_string(retries));
  call("N_XLOGOUT");
  return 0;
}

// Child: opens FILE with the base layout and reports "opened" or "status N"; then reads every
// record it can, which must end with a status too.
int childOpen(const std::string& directory, const std::string& file) {
  bindLibrary(directory);
  login(directory);
  if (!isTrue(call("N_XUSE", {Value::character(file), Value::character(kBaseLayout)}))) {
    report("status " + std::to_string(lastError()));
    return 0;
  }
  long read = 0;
  bool moved = isTrue(call("N_XGOTOTOP"));
  while (moved && !isTrue(call("N_XEOF")) && read < 1000000) {
    call("N_XFETCH", {Value::character("NAME")});
    ++read;
    moved = isTrue(call("N_XSKIP"));
  }
  report("opened " + std::to_string(read) + " read, then status " + std::to_string(lastError()));
  call("N_XLOGOUT");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The drills

std::vector<std::pair<std::string, std::string>> baseRecords() {
  return {{"BASE-CAROL", "555-0003"}, {"BASE-ALICE", "555-0001"}, {"BASE-BOB", "555-0002"}};
}

// Waits until the child's output holds `line`, reading as it comes; false at its end.
bool awaitLine(Child& child, std::string& output, const std::string& line) {
  while (output.find(line + "\n") == std::string::npos) {
    if (!readSome(child, output, -1)) return false;
  }
  return true;
}

// Reads the child's output for `delayMs`, then kills it.
void killAfter(Child& child, std::string& output, long delayMs) {
  const Clock::time_point start = Clock::now();
  while (true) {
    const long left = delayMs - elapsedMs(start);
    if (left <= 0) break;
    if (!readSome(child, output, static_cast<int>(left))) break;
  }
  kill(child.pid, SIGKILL);
}

// On the server: waits until no session holds any of `paths` open (every open holds its file's
// shared advisory lock, docs/file-format.md), so that the session of a station killed in the
// middle has ended, its transaction rolled back or, had its commit reached the server, committed,
// before the files are read. False when they are still held after a minute.
bool awaitSessionsEnded(const std::vector<std::string>& paths) {
  if (!onServer()) return true;
  PGconn* connection = PQconnectdb(std::getenv("KORB_SERVER"));
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(connection);
    PQfinish(connection);
    throw Failure("cannot connect to the server: " + message);
  }
  const char* const kHolders =
      "SELECT count(*) FROM pg_locks AS l JOIN korb.file AS f ON l.objid::bigint = f.id"
      " WHERE f.name = $1 AND l.locktype = 'advisory' AND l.objsubid = 1"
      " AND l.classid::bigint = 1263489602";  // 0x4B4F5242, the high word of a file's lock key
  const Clock::time_point start = Clock::now();
  bool ended = false;
  std::string error;
  while (!ended && error.empty() && elapsedMs(start) < 60000) {
    ended = true;
    for (const std::string& path : paths) {
      const std::string name = serverFileName(path);
      const char* values[] = {name.c_str()};
      PGresult* result = PQexecParams(connection, kHolders, 1, nullptr, values, nullptr, nullptr, 0);
      if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        error = PQerrorMessage(connection);
      } else if (std::atol(PQgetvalue(result, 0, 0)) > 0) {
        ended = false;
      }
      PQclear(result);
    }
    if (!ended) usleep(20000);
  }
  PQfinish(connection);
  if (!error.empty()) throw Failure("cannot ask the server who holds a file: " + error);
  return ended;
}

// The posting file of one run: on local files a copy in the run's directory, so that every run
// starts from the file as it was made; on the server the drill's one, beside the runs'
// directories. `path` is its name for nxutil, `name` the child's (against its directory).
struct Posting {
  std::string path;
  std::string name;
};

Posting postingFor(const std::string& directory, const std::string& postingFile) {
  if (onServer()) {
    Posting posting{postingFile, "../" + fs::path(postingFile).filename().string()};
    if (directory.size() + posting.name.size() > 65) {
      throw Failure("the drill's directory " + directory + " is too long for the library's paths "
                    "of 65 characters: give a shorter DIR");
    }
    return posting;
  }
  fs::copy_file(postingFile, directory + "KORB2.DAT", fs::copy_options::overwrite_existing);
  return {directory + "KORB2.DAT", "KORB2.DAT"};
}

// The files of a posting run, made fresh in `directory`.
Posting preparePostingRun(const std::string& directory, const std::string& postingFile) {
  makeDataFile(directory + "KORB.DAT", baseRecords());
  makeDataFile(directory + "POSTLOG.DAT", {});
  return postingFor(directory, postingFile);
}

struct PostingState {
  bool all = false;
  std::string problem;  // empty when every check held
};

// What a posting run left: all three files pass the check; KORB.DAT holds the base records, the
// names of `extra` once each, and either none or all of the posting (all when End Transaction
// had returned, `ended`); POSTLOG.DAT as many records as were posted; the posting file is
// unchanged.
PostingState inspectPosting(const std::string& directory, const Posting& posting, int records,
                            bool ended, const std::vector<std::string>& extra = {}) {
  const bool sound = checkSound(directory + "KORB.DAT") & checkSound(posting.path) &
                     checkSound(directory + "POSTLOG.DAT");
  const auto base = dumpRecords(directory + "KORB.DAT");
  std::multiset<std::string> names;
  for (const auto& record : base) names.insert(record.first);
  const size_t kept = baseRecords().size() + extra.size();
  const size_t posted = base.size() - std::min(base.size(), kept);
  bool baseKept = true;
  for (const auto& record : baseRecords()) baseKept = baseKept && names.count(record.first) == 1;
  for (const std::string& name : extra) baseKept = baseKept && names.count(name) == 1;
  const bool none = posted == 0 && base.size() == kept;
  bool all = posted == static_cast<size_t>(records);
  for (int i = 0; all && i < records; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "POST%05d", i);
    all = names.count(name) == 1;
  }
  const size_t postingLeft = dumpRecords(posting.path).size();
  const size_t logged = dumpRecords(directory + "POSTLOG.DAT").size();
  PostingState state;
  state.all = all;
  if (!baseKept) state.problem = "the base records are not all there";
  if (!none && !all) state.problem = std::to_string(posted) + " of " + std::to_string(records) + " posted";
  if (ended && !all) state.problem = "End Transaction returned but the posting is not all there";
  if (postingLeft != static_cast<size_t>(records)) state.problem = "the posting file changed";
  if (logged != posted) {
    state.problem = std::to_string(posted) + " posted but " + std::to_string(logged) + " logged";
  }
  if (state.problem.empty() && !sound) state.problem = "a file is not sound";
  return state;
}

struct PostFigures {
  int none = 0, all = 0, bad = 0;
};

// One posting killed `delayMs` after its transaction began (never, when negative), checked with
// inspectPosting. Gives the time from begin to end when it completed.
long postingRun(const std::string& directory, const std::string& postingFile, int records,
                long delayMs, PostFigures& figures) {
  const Posting posting = preparePostingRun(directory, postingFile);
  Child child = spawn({selfPath(), "post", directory, posting.name});
  std::string output;
  long beginToEnd = -1;
  if (!awaitLine(child, output, "begun")) {
    finish(child, output);
    throw Failure("the posting child ended before its transaction began");
  }
  const Clock::time_point begun = Clock::now();
  if (delayMs >= 0) {
    killAfter(child, output, delayMs);
  } else if (awaitLine(child, output, "ended")) {
    beginToEnd = elapsedMs(begun);
  }
  const int status = finish(child, output);
  const bool ended = output.find("ended\n") != std::string::npos;
  if (delayMs < 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    throw Failure("the posting child failed without being killed");
  }
  if (!awaitSessionsEnded({directory + "KORB.DAT", directory + "POSTLOG.DAT", posting.path})) {
    fail("posting killed " + std::to_string(delayMs) + " ms after begin: its session still holds the files");
  }
  const PostingState state = inspectPosting(directory, posting, records, ended);
  if (!state.problem.empty()) {
    fail("posting killed " + std::to_string(delayMs) + " ms after begin: " + state.problem);
    ++figures.bad;
  } else if (state.all) {
    ++figures.all;
  } else {
    ++figures.none;
  }
  return beginToEnd;
}

struct InsertFigures {
  int runs = 0, bad = 0;
  long reported = 0;   // inserts whose call returned before the kill, over all runs
  long inFlight = 0;   // records found beyond the last reported one (the insert under way)
};

// Inserts killed `delayMs` after the child opened the file: every insert it reported is there,
// nothing else but at most the one under way, and the file passes the check.
void insertRun(const std::string& directory, int records, long delayMs, InsertFigures& figures) {
  makeDataFile(directory + "KORB.DAT", baseRecords());
  Child child = spawn({selfPath(), "insert", directory, std::to_string(records)});
  std::string output;
  if (!awaitLine(child, output, "ready")) {
    finish(child, output);
    throw Failure("the insert child ended before it opened the file");
  }
  killAfter(child, output, delayMs);
  finish(child, output);
  long reported = -1;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line != "ready" && !line.empty()) reported = std::stol(line);
  }
  ++figures.runs;
  figures.reported += reported + 1;
  if (!awaitSessionsEnded({directory + "KORB.DAT"})) {
    fail("inserts killed after " + std::to_string(delayMs) + " ms: the session still holds the file");
  }
  const bool sound = checkSound(directory + "KORB.DAT");
  std::set<std::string> names;
  for (const auto& record : dumpRecords(directory + "KORB.DAT")) names.insert(record.first);
  std::string problem;
  for (long i = 0; i <= reported && problem.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "INSERT%05ld", i);
    if (names.count(name) == 0) problem = std::string("reported insert ") + name + " is missing";
  }
  const long extra = static_cast<long>(names.size()) - static_cast<long>(baseRecords().size()) - (reported + 1);
  if (problem.empty() && (extra < 0 || extra > 1)) {
    problem = std::to_string(extra) + " records beyond the reported inserts";
  }
  if (extra == 1) ++figures.inFlight;
  if (!problem.empty() || !sound) {
    fail("inserts killed after " + std::to_string(delayMs) + " ms: " +
         (problem.empty() ? "the file is not sound" : problem));
    ++figures.bad;
  }
}

// The posting file of a drill, made once under `root`: records POST00000 ... in an order other
// than their names'.
std::string makePostingFile(const std::string& root, int records) {
  const std::string postingFile =
      root + (onServer() ? "/P" + runToken() + ".DAT" : "/posting.dat");
  std::vector<std::pair<std::string, std::string>> posting;
  for (int i = 0; i < records; ++i) {
    const int n = (i * 7919) % records;
    char name[32];
    std::snprintf(name, sizeof name, "POST%05d", n);
    posting.emplace_back(name, std::to_string(n));
  }
  makeDataFile(postingFile, posting);
  return postingFile;
}

int drillCrash(const std::string& root, int runs, int records) {
  setenv("KORB_STATION_DIR", root.c_str(), 1);
  const std::string postingFile = makePostingFile(root, records);
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  PostFigures post;
  int run = 0;
  auto nextDirectory = [&](const char* what) { return runDirectory(root, what + std::to_string(run++)); };
  // One posting that is not killed gives the time it takes, and shows it completes.
  std::string directory = nextDirectory("post");
  const long duration = std::max(1L, postingRun(directory, postingFile, records, -1, post));
  fs::remove_all(directory);
  for (int i = 0; i < runs; ++i) {
    // Mostly inside the transaction; about one in four after its end.
    const long delay = static_cast<long>(random() % static_cast<unsigned long>(duration * 13 / 10 + 1));
    directory = nextDirectory("post");
    postingRun(directory, postingFile, records, delay, post);
    fs::remove_all(directory);
  }
  InsertFigures inserts;
  for (int i = 0; i < runs; ++i) {
    directory = nextDirectory("insert");
    insertRun(directory, records, static_cast<long>(random() % 1500), inserts);
    fs::remove_all(directory);
  }
  std::printf("crash drill%s: %d postings of %d records killed (%d none, %d all, %d wrong; an unkilled "
              "posting took %ld ms); %d insert runs killed, %ld reported inserts all found, %ld "
              "in flight found, %d wrong\n",
              onServer() ? " on the server" : "", runs, records, post.none, post.all - 1, post.bad,
              duration, inserts.runs, inserts.reported, inserts.inFlight, inserts.bad);
  return failures == 0 ? 0 : 1;
}

int drillStations(const std::string& root, int stations, int operations) {
  setenv("KORB_STATION_DIR", root.c_str(), 1);
  setenv("KORB_BUSY_TIMEOUT_MS", "10000", 1);
  const std::string directory = runDirectory(root, "stations");
  makeDataFile(directory + "DRILL.DAT", {{"COUNTER", "0"}});
  std::vector<Child> children;
  for (int s = 0; s < stations; ++s) {
    children.push_back(spawn({selfPath(), "station", directory, std::to_string(operations),
                              std::to_string(s + 1)}));
  }
  long increments = 0, inserts = 0, deletes = 0, retries = 0;
  for (Child& child : children) {
    std::string output;
    const int status = finish(child, output);
    long i = 0, n = 0, d = 0, r = 0;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
        std::sscanf(output.c_str(), "%ld %ld %ld %ld", &i, &n, &d, &r) != 4) {
      fail("a station failed: " + Outcome{status, output}.describe());
      continue;
    }
    increments += i;
    inserts += n;
    deletes += d;
    retries += r;
  }
  const bool sound = checkSound(directory + "DRILL.DAT");
  const auto records = dumpRecords(directory + "DRILL.DAT");
  long counter = -1;
  for (const auto& record : records) {
    if (record.first == "COUNTER") counter = std::stol(record.second);
  }
  if (counter != increments) {
    fail("the counter holds " + std::to_string(counter) + " after " + std::to_string(increments) +
         " increments");
  }
  if (static_cast<long>(records.size()) != 1 + inserts - deletes) {
    fail("the file holds " + std::to_string(records.size()) + " records, expected 1 + " +
         std::to_string(inserts) + " - " + std::to_string(deletes));
  }
  std::printf("stations drill%s: %d stations x %d operations: %ld increments (counter %ld), %ld "
              "inserts, %ld deletes, %zu records, %ld retries on 84/85, check %s\n",
              onServer() ? " on the server" : "", stations, operations, increments, counter, inserts,
              deletes, records.size(), retries, sound ? "sound" : "FAILED");
  fs::remove_all(directory);
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The server crash drill

// The drill's own PostgreSQL server, started with scripts/server.sh in `folder` (which must be
// new), named by KORB_SERVER for the children and nxutil while it lives; stopped (and its folder
// removed) at the end of the drill, however it ends.
class DrillServer {
 public:
  explicit DrillServer(const std::string& folder)
      : script_(testing::sourceDirectory() + "/scripts/server.sh"), folder_(folder) {
    const Outcome started = runProgram({script_, "start", folder_}, false, true);
    const std::string prefix = "KORB_SERVER='";
    const size_t at = started.output.find(prefix);
    const size_t end = at == std::string::npos ? at : started.output.find('\'', at + prefix.size());
    if (started.code() != 0 || end == std::string::npos) {
      throw Failure("scripts/server.sh start " + folder_ + ": " + started.describe() + "\n" + started.output);
    }
    setenv("KORB_SERVER", started.output.substr(at + prefix.size(), end - at - prefix.size()).c_str(), 1);
  }
  ~DrillServer() {
    unsetenv("KORB_SERVER");
    runProgram({script_, "stop", folder_}, false, true);
  }
  DrillServer(const DrillServer&) = delete;
  DrillServer& operator=(const DrillServer&) = delete;

  // The postmaster and every backend killed with SIGKILL, as a crash of the machine would.
  void crash() { command("crash"); }
  // Started again on the same files: PostgreSQL recovers from its write-ahead log.
  void restart() { command("restart"); }

 private:
  void command(const std::string& what) {
    const Outcome outcome = runProgram({script_, what, folder_}, false, true);
    if (outcome.code() != 0) throw Failure("scripts/server.sh " + what + ": " + outcome.output);
  }

  std::string script_;
  std::string folder_;
};

struct ServerCrashFigures {
  int none = 0, all = 0, bad = 0;
  std::map<int64_t, int> statuses;  // the status each station got first, and how often
  std::map<int64_t, long> refused;  // the statuses of its opens refused until the server was back
  long longestCrashToOnMs = 0;      // from the crash to the station's record after it
  long crashMsTotal = 0;    // scripts/server.sh crash: the kills, and the wait for the postmaster to go
  long restartMsTotal = 0;  // scripts/server.sh restart: until the server takes connections again
  int restarts = 0;
};

// Adds the statuses of the station's refused opens, from its line "back after N tries: SxC ...",
// to `refused`.
void countRefusedOpens(const std::string& output, std::map<int64_t, long>& refused) {
  const size_t back = output.find("back after ");
  if (back == std::string::npos) return;
  const size_t colon = output.find(':', back);
  std::istringstream words(output.substr(colon + 1, output.find('\n', back) - colon - 1));
  std::string word;
  while (words >> word) {
    const size_t times = word.find('x');
    if (times == std::string::npos) continue;
    refused[std::stol(word.substr(0, times))] += std::stol(word.substr(times + 1));
  }
}

// One posting on the drill's server, the server crashed `delayMs` after the transaction began
// (once the posting ended, when negative) and started again at once. The station must get a
// status of the multi-user interface (95, 97, 98) and go on once the server is back (its record
// AFTER-CRASH is there), and the files must hold all of the posting or none (all when End
// Transaction had returned), as inspectPosting checks. Gives the time from begin to end when the
// posting ended before the crash.
long serverCrashRun(DrillServer& server, const std::string& directory, const std::string& postingFile,
                    int records, long delayMs, ServerCrashFigures& figures) {
  const Posting posting = preparePostingRun(directory, postingFile);
  Child child = spawn({selfPath(), "serverpost", directory, posting.name});
  std::string output;
  if (!awaitLine(child, output, "begun")) {
    finish(child, output);
    throw Failure("the posting child ended before its transaction began: " + output);
  }
  const Clock::time_point begun = Clock::now();
  long beginToEnd = -1;
  if (delayMs < 0) {
    if (awaitLine(child, output, "ended")) beginToEnd = elapsedMs(begun);
  } else {
    while (elapsedMs(begun) < delayMs &&
           readSome(child, output, static_cast<int>(delayMs - elapsedMs(begun)))) {
    }
  }
  const Clock::time_point crashed = Clock::now();
  server.crash();
  figures.crashMsTotal += elapsedMs(crashed);
  const Clock::time_point restarting = Clock::now();
  server.restart();
  figures.restartMsTotal += elapsedMs(restarting);
  ++figures.restarts;
  const bool wentOn = awaitLine(child, output, "went on");
  const long crashToOn = elapsedMs(crashed);
  const int status = finish(child, output);

  const std::string when = delayMs < 0 ? std::string("after the posting's end")
                                       : std::to_string(delayMs) + " ms after begin";
  int64_t got = -1;
  const size_t at = output.find("status ");
  if (at != std::string::npos) got = std::stol(output.substr(at + 7));
  ++figures.statuses[got];
  countRefusedOpens(output, figures.refused);
  std::string problem;
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || !wentOn) {
    problem = "the station did not go on (" + Outcome{status, output}.describe() + "): " + output;
  } else if (got != 95 && got != 97 && got != 98) {
    problem = "the station got status " + std::to_string(got) + ", not 95, 97 or 98";
  }
  figures.longestCrashToOnMs = std::max(figures.longestCrashToOnMs, crashToOn);
  // End Transaction may also have returned after the crash began, its answer already on the way.
  const bool ended = output.find("ended\n") != std::string::npos;
  const PostingState state = inspectPosting(directory, posting, records, ended, {kAfterCrash});
  if (problem.empty()) problem = state.problem;
  if (!problem.empty()) {
    fail("server crashed " + when + ": " + problem);
    ++figures.bad;
  } else if (state.all) {
    ++figures.all;
  } else {
    ++figures.none;
  }
  return beginToEnd;
}

int drillServerCrash(const std::string& root, int runs, int records) {
  setenv("KORB_STATION_DIR", root.c_str(), 1);
  // Run as root, the server runs as another user, who must reach its folder through this one.
  chmod(root.c_str(), 0711);
  DrillServer server(root + "/server-" + runToken());
  const std::string postingFile = makePostingFile(root, records);
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  ServerCrashFigures figures;
  int run = 0;
  auto nextDirectory = [&] { return runDirectory(root, "spost" + std::to_string(run++)); };
  // The first posting ends before the crash: it gives the time a posting takes, and its
  // station must notice the crash at its next request.
  std::string directory = nextDirectory();
  const long duration = std::max(1L, serverCrashRun(server, directory, postingFile, records, -1, figures));
  fs::remove_all(directory);
  const bool firstAll = figures.all == 1;
  figures.all = figures.none = 0;
  for (int i = 0; i < runs; ++i) {
    const long delay = static_cast<long>(random() % static_cast<unsigned long>(duration * 13 / 10 + 1));
    directory = nextDirectory();
    serverCrashRun(server, directory, postingFile, records, delay, figures);
    fs::remove_all(directory);
  }
  auto listed = [](const auto& counts) {
    std::string text;
    for (const auto& [status, count] : counts) {
      text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + std::to_string(status);
    }
    return text.empty() ? std::string("none") : text;
  };
  std::printf("server crash drill: %d postings of %d records with the server crashed under them "
              "(%d none, %d all, %d wrong), and one crashed after its end (%s; it took %ld ms); "
              "the stations' first statuses: %s; refused until the server was back: %s; they went "
              "on, at most %ld ms after the crash began; a crash took %ld ms and a restart %ld ms on "
              "average\n",
              runs, records, figures.none, figures.all, figures.bad, firstAll ? "all there" : "WRONG",
              duration, listed(figures.statuses).c_str(), listed(figures.refused).c_str(),
              figures.longestCrashToOnMs, figures.crashMsTotal / std::max(1, figures.restarts),
              figures.restartMsTotal / std::max(1, figures.restarts));
  return failures == 0 ? 0 : 1;
}

// One bad file: nxutil check must refuse it with a report and exit 1, the library's open must
// answer with a status or open and read to a status; neither may crash.
struct BadFile {
  std::string name;
  bool readable;  // false for the file without read permission
};

int drillBadFiles(const std::string& root) {
  setenv("KORB_STATION_DIR", root.c_str(), 1);
  const std::string directory = freshDirectory(root, "badfiles");
  chmod(directory.c_str(), 0755);
  chmod(root.c_str(), 0755);
  // A sound file of 300 records, the source of the damaged ones.
  std::vector<std::pair<std::string, std::string>> people;
  for (int i = 0; i < 300; ++i) people.emplace_back("PERSON" + std::to_string(i), std::to_string(i));
  const std::string sound = directory + "SOUND.DAT";
  makeDataFile(sound, people);
  const uintmax_t size = fs::file_size(sound);
  std::vector<BadFile> files;
  auto copyAs = [&](const std::string& name) {
    fs::copy_file(sound, directory + name, fs::copy_options::overwrite_existing);
    files.push_back({name, true});
    return directory + name;
  };
  auto zeroRange = [](const std::string& path, uintmax_t from, uintmax_t length) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(from));
    const std::string zeros(static_cast<size_t>(length), '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  };
  fs::resize_file(copyAs("HALF.DAT"), size / 2);
  fs::resize_file(copyAs("HEADER.DAT"), 100);
  fs::resize_file(copyAs("EMPTY.DAT"), 0);
  fs::resize_file(copyAs("LASTPAGE.DAT"), size - 512);
  zeroRange(copyAs("ZEROPAGE1.DAT"), 0, 4096);
  zeroRange(copyAs("ZEROPAGE2.DAT"), 4096, 4096);
  zeroRange(copyAs("ZEROLAST.DAT"), size - 4096, 4096);
  zeroRange(copyAs("ZEROHALF.DAT"), size / 4, size / 2);
  {
    // A database that is SQLite's but not ours.
    sqlite3* db = nullptr;
    sqlite3_open((directory + "FOREIGN.DAT").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'x');", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    files.push_back({"FOREIGN.DAT", true});
  }
  {
    std::ofstream text(directory + "TEXT.DAT");
    text << "NAME,PHONE\nALICE,555-0001\n";
    files.push_back({"TEXT.DAT", true});
  }
  {
    // Random bytes with SQLite's header in front.
    std::ofstream noise(directory + "NOISE.DAT", std::ios::binary);
    noise << std::string("SQLite format 3", 16);
    std::mt19937 random(7);
    for (int i = 0; i < 8192; ++i) noise.put(static_cast<char>(random()));
    files.push_back({"NOISE.DAT", true});
  }
  fs::create_directory(directory + "FOLDER.DAT");
  files.push_back({"FOLDER.DAT", true});
  fs::copy_file(sound, directory + "LOCKED.DAT");
  chmod((directory + "LOCKED.DAT").c_str(), 0);
  const bool root_user = geteuid() == 0;
  const bool canDropRoot = !root_user || std::system("command -v setpriv >/dev/null 2>&1") == 0;
  if (canDropRoot) {
    files.push_back({"LOCKED.DAT", false});
  } else {
    std::printf("bad files drill: no setpriv to leave root, the file without read permission is "
                "skipped\n");
  }

  int tried = 0;
  for (const BadFile& file : files) {
    const bool dropRoot = !file.readable && root_user;
    const std::string path = directory + file.name;
    const Outcome check = runProgram({nxutilPath(), "check", path}, dropRoot, true);
    ++tried;
    // The report names the file and says what is wrong with it.
    const std::string named = "nxutil: " + path + ": ";
    const size_t at = check.output.find(named);
    const std::string reason =
        at == std::string::npos ? "" : check.output.substr(at + named.size(),
                                                           check.output.find('\n', at) - at - named.size());
    if (check.code() != 1 || reason.empty() || check.output.find(": sound") != std::string::npos) {
      fail(file.name + ": nxutil check gave " + check.describe() + ", expected a report and exit 1:\n" +
           check.output);
    }
    const Outcome open = runProgram({selfPath(), "open", directory, file.name}, dropRoot);
    if (open.code() != 0 || open.output.empty()) {
      fail(file.name + ": the open gave " + open.describe());
      continue;
    }
    const bool refused = open.output.rfind("status ", 0) == 0 && open.output != "status 0\n";
    const bool readToStatus = open.output.rfind("opened ", 0) == 0 &&
                              open.output.find("then status 0\n") == std::string::npos;
    if (!refused && !readToStatus) fail(file.name + ": the open gave no status: " + open.output);
    std::printf("  %-14s check: %s; open: %s", file.name.c_str(), reason.c_str(), open.output.c_str());
  }
  // The sound file stays sound and opens: the drill itself is not what fails.
  if (!checkSound(sound)) fail("the sound file is not sound");
  std::printf("bad files drill: %d bad files tried, %d failures\n", tried, failures);
  chmod((directory + "LOCKED.DAT").c_str(), 0600);
  fs::remove_all(directory);
  return failures == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: korb_drill crash DIR [--runs N] [--records N]\n"
               "       korb_drill stations DIR [--stations N] [--ops N]\n"
               "       korb_drill badfiles DIR\n"
               "       korb_drill servercrash DIR [--runs N] [--records N]\n");
  return 2;
}

int optionValue(const std::vector<std::string>& options, const std::string& name, int fallback) {
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == name) return std::stoi(options[i + 1]);
  }
  return fallback;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string directory = argv[2];
  const std::vector<std::string> options(argv + 3, argv + argc);
  // The children.
  if (command == "post" && argc == 4) return childPost(directory, argv[3]);
  if (command == "serverpost" && argc == 4) return childServerPost(directory, argv[3]);
  if (command == "insert" && argc == 4) return childInsert(directory, std::stoi(argv[3]));
  if (command == "station" && argc == 5) {
    return childStation(directory, std::stoi(argv[3]), static_cast<unsigned>(std::stoul(argv[4])));
  }
  if (command == "open" && argc == 4) return childOpen(directory, argv[3]);
  // The drills.
  fs::create_directories(directory);
  const std::string root = fs::canonical(directory).string();
  if (command == "crash") {
    return drillCrash(root, optionValue(options, "--runs", 50), optionValue(options, "--records", 10000));
  }
  if (command == "stations") {
    return drillStations(root, optionValue(options, "--stations", 8), optionValue(options, "--ops", 1000));
  }
  if (command == "badfiles") return drillBadFiles(root);
  if (command == "servercrash") {
    return drillServerCrash(root, optionValue(options, "--runs", 50),
                            optionValue(options, "--records", 2000));
  }
  return usage();
}

}  // namespace
}  // namespace korb::drill

int main(int argc, char** argv) {
  try {
    return korb::drill::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korb_drill: %s\n", error.what());
    return 3;
  }
}
