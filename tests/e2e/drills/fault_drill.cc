// korb_fault_drill: the faults of a disk beyond a killed process, on the record manager of this
// process (through tests/support/fault_vfs.h) and on a real full disk:
//
//   korb_fault_drill faults DIR [--points N] [--seed S]   an I/O error at every call of a run
//                                                         (or N per series), then fulldisk
//   korb_fault_drill powerloss DIR [--runs N] [--seed S]  power lost at N random points per mode
//   korb_fault_drill fulldisk DIR                         a posting and a load into a full tmpfs
//
// The runs: a posting of 1,000 records in one transaction that writes two files (KORB.DAT and
// POSTLOG.DAT, so that its commit goes through the super-journal), and single inserts outside a
// transaction. Each drill prints its seed, its figures and the line "N passed, M failed" (one
// case a fault point, a crash or a full-disk run); exit 0 when none failed, 1 otherwise, with each
// failure on standard error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/record_manager.h"
#include "engine/sqlite_storage.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "support/build_tree.h"
#include "support/engine_client.h"
#include "support/fault_vfs.h"
#include "support/record_text.h"

namespace korb::drill {
namespace {

namespace fs = std::filesystem;
using namespace test;  // the fault VFS
using testing::padded;
using testing::trimmed;

constexpr int kNameWidth = 30;
constexpr int kPhoneWidth = 14;
constexpr int kRecordLength = kNameWidth + kPhoneWidth;
constexpr int kPosted = 1000;
constexpr int kSingleInserts = 20;
const char* const kBaseNames[] = {"BASE-CAROL", "BASE-ALICE", "BASE-BOB"};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The cases of a drill: each passes or fails, failures named on standard error.
struct Tally {
  long passed = 0;
  long failed = 0;
  void add(const std::string& what, const std::string& problem) {
    if (problem.empty()) {
      ++passed;
      return;
    }
    ++failed;
    std::fprintf(stderr, "korb_fault_drill: %s: %s\n", what.c_str(), problem.c_str());
  }
  int finish() const {
    std::printf("%ld passed, %ld failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
  }
};

std::string record(const std::string& name, const std::string& phone) {
  return padded(name, kNameWidth) + padded(phone, kPhoneWidth);
}
std::string numbered(const char* prefix, long i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%05ld", prefix, i);
  return name;
}

// A fresh folder for one run, with the stations' databases inside it too.
std::string freshFolder(const std::string& parent, const std::string& name) {
  const fs::path folder = fs::path(parent) / name;
  fs::remove_all(folder);
  fs::create_directories(folder / "stations");
  ::setenv("KORB_STATION_DIR", (folder / "stations").c_str(), 1);
  return folder.string() + "/";
}

FileDefinition definition() {
  // NAME indexed with duplicates, modifiable: the Inserts of a transaction are deferred and
  // stored in batches, as a posting into the base file has them.
  KeyDefinition name;
  name.duplicates = true;
  name.modifiable = true;
  name.segments.push_back(KeySegment{1, kNameWidth, SegmentType::String});
  FileDefinition file;
  file.recordLength = kRecordLength;
  file.keys.push_back(name);
  return file;
}

// KORB.DAT with the three base records and an empty POSTLOG.DAT in `folder`.
void makeFiles(const std::string& folder) {
  RecordManager station;
  EngineClient client(station);
  if (client.create(folder + "KORB.DAT", definition()) != 0 ||
      client.create(folder + "POSTLOG.DAT", definition()) != 0 ||
      client.open(0, folder + "KORB.DAT") != 0) {
    throw Failure("cannot make the files in " + folder);
  }
  for (const char* name : kBaseNames) {
    if (client.insert(0, record(name, "555")) != 0) throw Failure("cannot insert a base record");
  }
}

// ---------------------------------------------------------------------------------------------
// The runs

struct Posting {
  uint16_t failed = 0;  // the first status other than 0 the posting got (0: none)
  bool ended = false;   // End Transaction answered 0
};

// The posting, on the files open at blocks 0 (KORB.DAT) and 1 (POSTLOG.DAT): Begin, each record
// into both, End; after a failed request Abort, as korb's Post does. `report` is told when End
// returned 0.
Posting post(EngineClient& client, int records, const std::function<void()>& ended = {}) {
  Posting posting;
  uint16_t status = client.call(kOpBeginTransaction, -1);
  for (int i = 0; status == 0 && i < records; ++i) {
    const std::string name = numbered("POST", i);
    status = client.insert(0, record(name, std::to_string(i)));
    if (status == 0) status = client.insert(1, record(name, "posted"));
  }
  if (status == 0) {
    status = client.call(kOpEndTransaction, -1);
    posting.ended = status == 0;
    if (posting.ended && ended) ended();
  } else {
    static_cast<void>(client.call(kOpAbortTransaction, -1));
  }
  posting.failed = status;
  return posting;
}

// The names of a file's records in physical order, read by a station of its own; a read that
// ends with a status other than 9 adds "status N". Empty with `opened` set to the open's status
// when the file does not open.
std::vector<std::string> namesIn(const std::string& path, uint16_t& opened) {
  RecordManager station;
  EngineClient client(station);
  opened = client.open(0, path);
  if (opened != 0) return {};
  std::vector<std::string> names;
  for (const std::string& text : client.all(0, -1)) {
    names.push_back(text.rfind("status ", 0) == 0 ? text : trimmed(text.substr(0, kNameWidth)));
  }
  return names;
}

std::string checkSound(const std::string& path) {
  std::string report;
  const int result = checkDataFile(path, report);
  if (result == 0) return "";
  return fs::path(path).filename().string() + " is not sound (" + std::to_string(result) + "): " +
         report;
}

// What the files must hold: the base records, the posting in both files or in neither (all when
// End returned 0, none when it failed, either when it did not return), the inserts whose call
// returned 0, at most `maybe` more inserts (those whose call did not return), and `after` in
// both files when the next operations wrote it.
struct Expected {
  bool postingAll = false;
  bool postingMayBe = false;
  std::set<std::string> inserted;
  std::set<std::string> maybe;
  std::string after;
};

std::string checkContents(const std::string& folder, const Expected& expected) {
  for (const char* file : {"KORB.DAT", "POSTLOG.DAT"}) {
    if (std::string problem = checkSound(folder + file); !problem.empty()) return problem;
  }
  uint16_t opened = 0;
  const std::vector<std::string> base = namesIn(folder + "KORB.DAT", opened);
  if (opened != 0) return "KORB.DAT does not open: status " + std::to_string(opened);
  const std::vector<std::string> log = namesIn(folder + "POSTLOG.DAT", opened);
  if (opened != 0) return "POSTLOG.DAT does not open: status " + std::to_string(opened);
  std::multiset<std::string> names(base.begin(), base.end());
  for (const char* name : kBaseNames) {
    if (names.count(name) != 1) return std::string("base record ") + name + " is not there once";
    names.erase(names.find(name));
  }
  long posted = 0, logged = 0;
  for (const std::string& name : log) logged += name.rfind("POST", 0) == 0;
  std::set<std::string> inserts;
  for (const std::string& name : names) {
    if (name.rfind("status ", 0) == 0) return "KORB.DAT: a read ended with " + name;
    if (name.rfind("POST", 0) == 0) {
      ++posted;
    } else if (name != expected.after) {
      if (!inserts.insert(name).second) return name + " is there twice";
    }
  }
  if (posted != logged) {
    return std::to_string(posted) + " posted but " + std::to_string(logged) + " logged";
  }
  if (posted != 0 && posted != kPosted) {
    return std::to_string(posted) + " of " + std::to_string(kPosted) + " posted";
  }
  if (expected.postingAll && posted != kPosted) return "End returned 0 but the posting is not there";
  if (!expected.postingAll && !expected.postingMayBe && posted != 0) {
    return "the posting failed but it is there";
  }
  for (const std::string& name : expected.inserted) {
    if (inserts.count(name) == 0) return "insert " + name + " answered 0 but is not there";
  }
  for (const std::string& name : inserts) {
    if (expected.inserted.count(name) == 0 && expected.maybe.count(name) == 0) {
      return "insert " + name + " is there but did not answer 0";
    }
  }
  if (!expected.after.empty()) {
    const long inBase = static_cast<long>(std::count(base.begin(), base.end(), expected.after));
    const long inLog = static_cast<long>(std::count(log.begin(), log.end(), expected.after));
    if (inBase != 1 || inLog != 1) return "the write after the fault is not there";
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// I/O errors

struct FaultKind {
  const char* name;
  FaultCall call;
  int code;
};
const FaultKind kFaultKinds[] = {
    {"read error", FaultCall::kRead, SQLITE_IOERR_READ},
    {"write error", FaultCall::kWrite, SQLITE_IOERR_WRITE},
    {"disk full", FaultCall::kWrite, SQLITE_FULL},
    {"sync error", FaultCall::kSync, SQLITE_IOERR_FSYNC},
    {"truncate error", FaultCall::kTruncate, SQLITE_IOERR_TRUNCATE},
    {"delete error", FaultCall::kDelete, SQLITE_IOERR_DELETE},
};

enum class Workload { kPosting, kInserts };

struct FaultFigures {
  long points = 0;                       // runs with a fault injected
  std::map<uint16_t, long> statuses;     // the first status other than 0 each such run got
  long recovered = 0;                    // runs with a fault injected that every request passed
};

// One run of `workload` with `fault` armed once the files are open; then, the fault gone, the
// next operations (a posting of one record, or two inserts) must work, and the files must hold
// what the answers said. Gives the problem ("" when none) and whether a fault was injected.
std::string faultRun(const std::string& folder, Workload workload, const Fault& fault,
                     bool& injected, FaultFigures& figures) {
  makeFiles(folder);
  Expected expected;
  uint16_t firstFailure = 0;
  {
    RecordManager station;
    EngineClient client(station);
    if (client.open(0, folder + "KORB.DAT") != 0 || client.open(1, folder + "POSTLOG.DAT") != 0) {
      return "the files do not open";
    }
    armFault(fault);
    if (workload == Workload::kPosting) {
      const Posting posting = post(client, kPosted);
      firstFailure = posting.failed;
      expected.postingAll = posting.ended;
    } else {
      for (long i = 0; i < kSingleInserts; ++i) {
        const std::string name = numbered("INS", i);
        const uint16_t status = client.insert(0, record(name, "inserted"));
        if (status == 0) expected.inserted.insert(name);
        if (status != 0 && firstFailure == 0) firstFailure = status;
      }
    }
    injected = faultsInjected() > 0;
    clearFault();
    // The next operations work once the fault is gone.
    expected.after = "AFTER";
    uint16_t status = client.call(kOpBeginTransaction, -1);
    if (status == 0) status = client.insert(0, record(expected.after, "after"));
    if (status == 0) status = client.insert(1, record(expected.after, "after"));
    if (status == 0) status = client.call(kOpEndTransaction, -1);
    if (status != 0) {
      return "the write after the fault answered " + std::to_string(status);
    }
    for (long i = 0; i < 2; ++i) {
      const std::string name = numbered("NEXT", i);
      if (uint16_t next = client.insert(0, record(name, "next"))) {
        return "an insert after the fault answered " + std::to_string(next);
      }
      expected.inserted.insert(name);
    }
  }
  if (injected) {
    ++figures.points;
    if (firstFailure == 0) {
      ++figures.recovered;
    } else {
      ++figures.statuses[firstFailure];
    }
  }
  return checkContents(folder, expected);
}

// The calls of each kind a run of `workload` makes, counted in a run without a fault.
std::array<long, kFaultCallKinds> callsOf(const std::string& root, Workload workload) {
  const std::string folder = freshFolder(root, "count");
  makeFiles(folder);
  RecordManager station;
  EngineClient client(station);
  if (client.open(0, folder + "KORB.DAT") != 0 || client.open(1, folder + "POSTLOG.DAT") != 0) {
    throw Failure("the files do not open");
  }
  armFault(Fault{});
  if (workload == Workload::kPosting) {
    if (post(client, kPosted).failed != 0) throw Failure("a posting without a fault failed");
  } else {
    for (long i = 0; i < kSingleInserts; ++i) {
      if (client.insert(0, record(numbered("INS", i), "x")) != 0) {
        throw Failure("an insert without a fault failed");
      }
    }
  }
  std::array<long, kFaultCallKinds> counts{};
  for (int kind = 0; kind < kFaultCallKinds; ++kind) {
    counts[static_cast<size_t>(kind)] = faultCalls(static_cast<FaultCall>(kind));
  }
  return counts;
}

// The fault points of a series: every call from 1 on (`points` 0), or `points` of them spread
// over the calls a run makes; then the points past them, until a run has no fault left to
// inject.
void drillFaults(const std::string& root, int points, uint32_t seed, Tally& tally) {
  if (!installFaultVfs()) throw Failure("the default VFS shows no folder syncs");
  std::mt19937 chance(seed);
  std::printf("faults drill: seed %u, %s\n", seed,
              points == 0 ? "every call" : ("up to " + std::to_string(points) +
                                             " points per series").c_str());
  for (Workload workload : {Workload::kPosting, Workload::kInserts}) {
    const char* workloadName =
        workload == Workload::kPosting ? "a posting of 1,000 records into two files"
                                       : "20 single inserts";
    const std::array<long, kFaultCallKinds> counts = callsOf(root, workload);
    for (const FaultKind& kind : kFaultKinds) {
      for (bool persistent : {false, true}) {
        FaultFigures figures;
        const long calls = counts[static_cast<size_t>(kind.call)];
        // The points to try: 1..calls, or a sample of them with the first and the last.
        std::vector<long> tried;
        if (points == 0 || calls <= points) {
          for (long n = 1; n <= calls; ++n) tried.push_back(n);
        } else {
          std::set<long> sample{1, calls};
          while (static_cast<long>(sample.size()) < points) {
            sample.insert(1 + static_cast<long>(chance() % static_cast<unsigned long>(calls)));
          }
          tried.assign(sample.begin(), sample.end());
        }
        long next = calls + 1;
        bool covered = false;
        for (size_t i = 0; !covered; ++i) {
          const long n = i < tried.size() ? tried[i] : next++;
          const Fault fault{kind.call, n, kind.code, persistent};
          const std::string what = std::string(workloadName) + ", " + kind.name + " at call " +
                                   std::to_string(n) + (persistent ? " and on" : "");
          bool injected = false;
          std::string problem;
          try {
            problem = faultRun(freshFolder(root, "run"), workload, fault, injected, figures);
          } catch (const Failure& failure) {
            problem = failure.what();
          }
          tally.add(what, problem);
          // Past the calls a run makes, a run without a fault shows that every call was covered.
          if (i >= tried.size() && !injected) covered = true;
          if (i >= tried.size() + 100) {
            tally.add(what, "faults still injected 100 calls past the count");
            break;
          }
        }
        std::string answers;
        for (const auto& [status, count] : figures.statuses) {
          answers += " " + std::to_string(status) + ":" + std::to_string(count);
        }
        std::printf("  %s, %s%s: %ld calls, %ld points faulted; first status%s; recovered %ld\n",
                    workloadName, kind.name, persistent ? " (persistent)" : "", calls,
                    figures.points, answers.empty() ? " -" : answers.c_str(), figures.recovered);
      }
    }
  }
  fs::remove_all(fs::path(root) / "run");
  fs::remove_all(fs::path(root) / "count");
}

// ---------------------------------------------------------------------------------------------
// Power loss

// A child process: gives its output and wait status.
struct Outcome {
  std::string output;
  int status = 0;
};

Outcome inChild(const std::function<void(int out)>& body) {
  int ends[2];
  if (::pipe(ends) != 0) throw Failure("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw Failure("fork failed");
  if (pid == 0) {
    ::close(ends[0]);
    body(ends[1]);
    ::_exit(0);
  }
  ::close(ends[1]);
  Outcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

void say(int out, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
}

// The child of a power-loss run: the posting, then the single inserts, each reported once its
// call returned 0; with no crash point, the count of the disk's changes at the end.
void powerLossChild(int out, const std::string& folder, bool accelerated, long crashAt,
                    PowerLoss how, uint32_t seed) {
  trackPowerLoss(crashAt, how, seed);
  RecordManager station;
  EngineClient client(station);
  const int mode = accelerated ? kModeAccelerated : kModeNormal;
  if (client.open(0, folder + "KORB.DAT", mode) != 0 ||
      client.open(1, folder + "POSTLOG.DAT", mode) != 0) {
    say(out, "open failed");
    ::_exit(2);
  }
  if (post(client, kPosted, [&] { say(out, "ended"); }).failed != 0) {
    say(out, "posting failed");
    ::_exit(2);
  }
  for (long i = 0; i < kSingleInserts; ++i) {
    if (client.insert(0, record(numbered("INS", i), "inserted")) != 0) {
      say(out, "insert failed");
      ::_exit(2);
    }
    say(out, "inserted " + numbered("INS", i));
  }
  say(out, "events " + std::to_string(powerLossEvents()));
}

// After a crash in accelerated mode: what each file gives (sound, damaged as the check reports
// it, or the status of its open or of a read), written as one word per file.
void acceleratedVerdict(int out, const std::string& folder) {
  std::string verdict;
  for (const char* file : {"KORB.DAT", "POSTLOG.DAT"}) {
    std::string report;
    const int checked = checkDataFile(folder + file, report);
    uint16_t opened = 0;
    const std::vector<std::string> names = namesIn(folder + file, opened);
    std::string word = checked == 0 ? "sound" : checked == 1 ? "damaged" : "check-" + std::to_string(checked);
    if (opened != 0) {
      word += "/open-" + std::to_string(opened);
    } else if (!names.empty() && names.back().rfind("status ", 0) == 0) {
      word += "/read-" + names.back().substr(7);
    }
    verdict += (verdict.empty() ? "" : " ") + word;
  }
  say(out, verdict);
}

// After a crash in normal mode: the contents as the child's answers say, and a write that works.
void normalVerdict(int out, const std::string& folder, const std::string& childOutput) {
  Expected expected;
  expected.postingAll = childOutput.find("ended\n") != std::string::npos;
  expected.postingMayBe = !expected.postingAll;
  long last = -1;
  std::istringstream lines(childOutput);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("inserted ", 0) == 0) {
      expected.inserted.insert(line.substr(9));
      last = std::stol(line.substr(9 + 3));
    }
  }
  // The insert under way at the crash may or may not be there.
  if (expected.postingAll) expected.maybe.insert(numbered("INS", last + 1));
  std::string problem = checkContents(folder, expected);
  if (problem.empty()) {
    RecordManager station;
    EngineClient client(station);
    if (client.open(0, folder + "KORB.DAT") != 0 || client.insert(0, record("AFTER", "x")) != 0) {
      problem = "the file takes no insert after the crash";
    }
  }
  if (problem.empty()) problem = checkSound(folder + "KORB.DAT");
  say(out, problem.empty() ? "ok" : problem);
}

void drillPowerLoss(const std::string& root, int runs, uint32_t seed, Tally& tally) {
  if (!installFaultVfs()) throw Failure("the default VFS shows no folder syncs");
  std::printf("power-loss drill: seed %u, %d runs per mode\n", seed, runs);
  std::mt19937 chance(seed);
  for (bool accelerated : {false, true}) {
    const char* modeName = accelerated ? "accelerated" : "normal";
    // A run without a crash counts the disk's changes: the crash points offered.
    std::string folder = freshFolder(root, "count");
    makeFiles(folder);
    const Outcome counted = inChild([&](int out) {
      powerLossChild(out, folder, accelerated, 0, PowerLoss::kDrop, 0);
    });
    const size_t at = counted.output.find("events ");
    if (at == std::string::npos) throw Failure(std::string("the counting run failed: ") + counted.output);
    const long events = std::stol(counted.output.substr(at + 7));
    std::map<std::string, long> verdicts;
    long committedPostings = 0, insertsFound = 0, dropped = 0, tornRuns = 0;
    for (int run = 0; run < runs; ++run) {
      const long crashAt = 1 + static_cast<long>(chance() % static_cast<unsigned long>(events));
      const PowerLoss how = run % 2 == 0 ? PowerLoss::kDrop : PowerLoss::kTear;
      const uint32_t runSeed = static_cast<uint32_t>(chance());
      (how == PowerLoss::kDrop ? dropped : tornRuns) += 1;
      const std::string what = std::string(modeName) + " mode, power lost at change " +
                               std::to_string(crashAt) + " of " + std::to_string(events) +
                               (how == PowerLoss::kDrop ? ", dropped" : ", torn") + ", seed " +
                               std::to_string(runSeed);
      folder = freshFolder(root, "run");
      makeFiles(folder);
      const Outcome crashed = inChild([&](int out) {
        powerLossChild(out, folder, accelerated, crashAt, how, runSeed);
      });
      if (!WIFSIGNALED(crashed.status) || WTERMSIG(crashed.status) != SIGKILL) {
        tally.add(what, "the run did not lose power: " + crashed.output);
        continue;
      }
      const Outcome verdict = inChild([&](int out) {
        if (accelerated) {
          acceleratedVerdict(out, folder);
        } else {
          normalVerdict(out, folder, crashed.output);
        }
      });
      std::string line = verdict.output.substr(0, verdict.output.find('\n'));
      if (!WIFEXITED(verdict.status) || WEXITSTATUS(verdict.status) != 0) {
        tally.add(what, "reopening the files crashed (wait status " +
                            std::to_string(verdict.status) + ")");
        continue;
      }
      if (accelerated) {
        ++verdicts[line];
        tally.add(what, line.find("endless") == std::string::npos ? "" : "a reading that never ends");
        continue;
      }
      tally.add(what, line == "ok" ? "" : line);
      if (line != "ok") continue;
      committedPostings += crashed.output.find("ended\n") != std::string::npos;
      for (size_t from = 0; (from = crashed.output.find("inserted ", from)) != std::string::npos;
           ++from) {
        ++insertsFound;
      }
    }
    std::printf("  %s mode: %ld changes per run, %d crash points (%ld dropped, %ld torn)", modeName,
                events, runs, dropped, tornRuns);
    if (!accelerated) {
      std::printf("; in the runs that held, %ld with End returned before the crash, %ld inserts "
                  "returned, all found\n",
                  committedPostings, insertsFound);
    } else {
      std::printf("; the files after the crash (KORB.DAT POSTLOG.DAT):\n");
      std::map<std::string, long> files;  // each file's outcome, over both files
      for (const auto& [verdict, count] : verdicts) {
        std::printf("    %-40s %ld\n", verdict.c_str(), count);
        std::istringstream words(verdict);
        for (std::string word; words >> word;) files[word] += count;
      }
      std::printf("  accelerated mode, each file:");
      for (const auto& [outcome, count] : files) std::printf(" %s %ld;", outcome.c_str(), count);
      std::printf("\n");
    }
  }
  fs::remove_all(fs::path(root) / "run");
  fs::remove_all(fs::path(root) / "count");
}

// ---------------------------------------------------------------------------------------------
// A real full disk

// A filler file of `bytes` on the full disk, removed to make room again.
void fill(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

std::string fullPosting(const std::string& disk) {
  const std::string folder = disk + "/posting/";
  fs::create_directories(folder);
  makeFiles(folder);
  fill(folder + "filler", 128 * 1024);
  Expected expected;
  {
    RecordManager station;
    EngineClient client(station);
    if (client.open(0, folder + "KORB.DAT") != 0 || client.open(1, folder + "POSTLOG.DAT") != 0) {
      return "the files do not open";
    }
    // Far more than the disk holds.
    const Posting posting = post(client, 40 * kPosted);
    if (posting.ended) return "a posting larger than the disk answered 0";
    if (posting.failed != kStatusDiskFull) {
      return "the posting answered " + std::to_string(posting.failed) + ", not 18 (disk full)";
    }
    fs::remove(folder + "filler");
    expected.after = "AFTER";
    uint16_t status = client.call(kOpBeginTransaction, -1);
    if (status == 0) status = client.insert(0, record(expected.after, "after"));
    if (status == 0) status = client.insert(1, record(expected.after, "after"));
    if (status == 0) status = client.call(kOpEndTransaction, -1);
    if (status != 0) return "with room again, a posting answered " + std::to_string(status);
  }
  const std::string problem = checkContents(folder, expected);
  fs::remove_all(folder);
  return problem;
}

std::string fullInserts(const std::string& disk) {
  const std::string folder = disk + "/inserts/";
  fs::create_directories(folder);
  makeFiles(folder);
  fill(folder + "filler", 128 * 1024);
  Expected expected;
  {
    RecordManager station;
    EngineClient client(station);
    if (client.open(0, folder + "KORB.DAT") != 0) return "the file does not open";
    uint16_t status = 0;
    long i = 0;
    for (; status == 0 && i < 1000000; ++i) {
      status = client.insert(0, record(numbered("INS", i), std::string(kPhoneWidth, 'p')));
      if (status == 0) expected.inserted.insert(numbered("INS", i));
    }
    if (status != kStatusDiskFull) {
      return "the inserts ended with " + std::to_string(status) + ", not 18 (disk full)";
    }
    std::printf("  inserts: %ld stored, the next answered 18\n", i - 1);
    fs::remove(folder + "filler");
    if (client.insert(0, record("NEXT00000", "next")) != 0) return "with room again, an insert failed";
    expected.inserted.insert("NEXT00000");
  }
  const std::string problem = checkContents(folder, expected);
  fs::remove_all(folder);
  return problem;
}

std::string fullLoad(const std::string& disk, const std::string& scratch) {
  const std::string folder = disk + "/load/";
  fs::create_directories(folder);
  const std::string file = folder + "LOAD.DAT";
  {
    RecordManager station;
    EngineClient client(station);
    if (client.create(file, definition()) != 0) return "cannot create " + file;
  }
  const std::string input = scratch + "/load.txt";
  {
    std::vector<std::string> records;
    for (long i = 0; i < 100000; ++i) records.push_back(record(numbered("LOAD", i), "loaded"));
    std::ofstream(input, std::ios::binary) << testing::loadFileText(records);
  }
  const std::string command =
      testing::nxutilPath() + " load " + file + " " + input + " 2>&1";
  std::string output;
  int status = -1;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    status = ::pclose(pipe);
  }
  fs::remove(input);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) {
    return "nxutil load into a full disk gave wait status " + std::to_string(status) + ": " + output;
  }
  // It says how many records it stored, twice, the same.
  const size_t loaded = output.find("loaded ");
  const size_t stored = output.find("records stored: ");
  if (loaded == std::string::npos || stored == std::string::npos) {
    return "nxutil load does not say what it stored: " + output;
  }
  const long loadedCount = std::stol(output.substr(loaded + 7));
  const long storedCount = std::stol(output.substr(stored + 16));
  if (loadedCount != storedCount) return "nxutil load says two counts: " + output;
  if (std::string problem = checkSound(file); !problem.empty()) return problem;
  uint16_t opened = 0;
  const std::vector<std::string> names = namesIn(file, opened);
  if (opened != 0) return "LOAD.DAT does not open: status " + std::to_string(opened);
  if (static_cast<long>(names.size()) != storedCount) {
    return "nxutil load said " + std::to_string(storedCount) + " stored, the file holds " +
           std::to_string(names.size());
  }
  for (long i = 0; i < storedCount; ++i) {
    if (names[static_cast<size_t>(i)] != numbered("LOAD", i)) return "the load's records are not the first ones";
  }
  std::printf("  nxutil load: %ld of 100,000 records stored, as it said: %s", storedCount,
              output.substr(output.rfind("nxutil")).c_str());
  fs::remove_all(folder);
  return "";
}

// The full-disk runs, in a mount namespace of their own with a small tmpfs: the mount goes with
// the namespace when the child ends.
void drillFullDisk(const std::string& root, Tally& tally) {
  const std::string disk = root + "/disk";
  fs::create_directories(disk);
  ::setenv("KORB_STATION_DIR", root.c_str(), 1);
  std::printf("full-disk drill: a tmpfs of 1 MiB\n");
  const Outcome outcome = inChild([&](int out) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
      say(out, std::string("refused ") + std::strerror(errno));
      ::_exit(0);
    }
    ::dup2(out, STDOUT_FILENO);
    const std::pair<const char*, std::function<std::string()>> runs[] = {
        {"a posting into a full disk", [&] { return fullPosting(disk); }},
        {"inserts until the disk is full", [&] { return fullInserts(disk); }},
        {"nxutil load into a full disk", [&] { return fullLoad(disk, root); }},
    };
    for (const auto& [name, body] : runs) {
      std::string problem;
      try {
        problem = body();
      } catch (const std::exception& error) {
        problem = error.what();
      }
      std::fflush(stdout);
      say(out, problem.empty() ? std::string("passed ") + name : std::string("failed ") + name + ": " + problem);
    }
    std::fflush(stdout);
  });
  if (outcome.output.rfind("refused ", 0) == 0) {
    std::printf("  skipped: no tmpfs could be mounted in a mount namespace of its own (%s)\n",
                outcome.output.substr(8, outcome.output.find('\n') - 8).c_str());
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") tally.add("full disk", "skipped with CI=true");
    return;
  }
  long ran = 0;
  std::istringstream lines(outcome.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("passed ", 0) == 0) {
      ++ran;
      tally.add(line.substr(7), "");
    } else if (line.rfind("failed ", 0) == 0) {
      ++ran;
      tally.add("full disk", line.substr(7));
    } else {
      std::printf("%s\n", line.c_str());
    }
  }
  if (ran != 3) tally.add("full disk", "the runs ended early (wait status " + std::to_string(outcome.status) + ")");
  fs::remove_all(disk);
}

// ---------------------------------------------------------------------------------------------

int usage() {
  std::fprintf(stderr,
               "usage: korb_fault_drill faults DIR [--points N] [--seed S]\n"
               "       korb_fault_drill powerloss DIR [--runs N] [--seed S]\n"
               "       korb_fault_drill fulldisk DIR\n");
  return 2;
}

long optionValue(const std::vector<std::string>& options, const std::string& name, long fallback) {
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] == name) return std::stol(options[i + 1]);
  }
  return fallback;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> options(argv + 3, argv + argc);
  fs::create_directories(argv[2]);
  const std::string root = fs::canonical(argv[2]).string();
  ::setenv("KORB_BUSY_TIMEOUT_MS", "50", 1);
  const auto seed = static_cast<uint32_t>(optionValue(options, "--seed", std::random_device{}()));
  Tally tally;
  if (command == "faults") {
    drillFaults(root, static_cast<int>(optionValue(options, "--points", 0)), seed, tally);
    drillFullDisk(root, tally);
  } else if (command == "powerloss") {
    drillPowerLoss(root, static_cast<int>(optionValue(options, "--runs", 100)), seed, tally);
  } else if (command == "fulldisk") {
    drillFullDisk(root, tally);
  } else {
    return usage();
  }
  return tally.finish();
}

}  // namespace
}  // namespace korb::drill

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures as they come, into a pipe too
  try {
    return korb::drill::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korb_fault_drill: %s\n", error.what());
    return 3;
  }
}
