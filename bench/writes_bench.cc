// Writing: posting 10,000 records inside one transaction, single inserts outside a transaction
// in normal and accelerated mode, and two stations (two processes) inserting and locking at
// once, each beside raw SQLite or one process doing the same work.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "bench_world.h"
#include "runtime/runtime.h"

extern char** environ;

namespace korb::bench {
namespace {

constexpr uint64_t kPostingRecords = 10000;
constexpr const char kStationFlag[] = "--korb_station=";

// N_XREPLACE of NAME and PHONE with record i, then N_XINSERT (with its reread, as korb posts).
bool insertRecord(uint64_t i) {
  call("N_XREPLACE", {Value::character("NAME"), Value::character(recordName(i)),
                      Value::character("PHONE"), Value::character(recordPhone(i))});
  return isTrue(call("N_XINSERT"));
}

bool peerInsert(sqlite3_stmt* insert, uint64_t i) {
  const std::string name = recordName(i);
  const std::string data = name + recordPhone(i);
  sqlite3_bind_blob(insert, 1, name.data(), kNameWidth, SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert, 2, data.data(), kRecordLength, SQLITE_TRANSIENT);
  const bool done = sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_reset(insert);
  return done;
}

bool openNewFile(benchmark::State& state, const std::string& file, int mode) {
  startSession();
  closeArea(1);
  createEmptyFile(file, kRecordLength, kNameKey);
  if (useFile(1, file, kPeopleLayout, mode)) return true;
  state.SkipWithError(("N_XUSE failed with " + std::to_string(lastError())).c_str());
  return false;
}

void post(benchmark::State& state) {
  if (!openNewFile(state, "POSTED.DAT", 0)) return;
  uint64_t next = 0;
  uint64_t failed = 0;
  {
    RequestCounter counter;
    for (auto _ : state) {
      failed += !isTrue(call("N_XTRANON"));
      for (uint64_t i = 0; i < kPostingRecords; ++i) failed += !insertRecord(next++);
      failed += !isTrue(call("N_XTRANOFF"));
    }
    counter.report(state, state.iterations() * kPostingRecords);
  }
  if (failed != 0) state.SkipWithError("posting failed");
  if (call("N_XLASTREC").integerValue() != static_cast<int64_t>(next)) {
    state.SkipWithError("the file does not hold every posted record");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPostingRecords));
  closeArea(1);
}

void peerPost(benchmark::State& state) {
  removePeerFile("POSTED.sqlite");
  PeerDatabase peer("POSTED.sqlite");
  peer.createSchema();
  sqlite3_stmt* insert = peer.prepare("INSERT INTO t(name, data) VALUES (?1, ?2)");
  uint64_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) {
    peer.execute("BEGIN");
    for (uint64_t i = 0; i < kPostingRecords; ++i) failed += !peerInsert(insert, next++);
    peer.execute("COMMIT");
  }
  if (failed != 0) state.SkipWithError("peer posting failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPostingRecords));
}

// mode 0 normal (synchronous FULL), 1 accelerated (synchronous OFF).
void singleInserts(benchmark::State& state, int mode) {
  if (!openNewFile(state, mode == 0 ? "SINGLEN.DAT" : "SINGLEA.DAT", mode)) return;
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

void peerSingleInserts(benchmark::State& state, const char* synchronous) {
  const std::string file = std::string("SINGLE") + synchronous + ".sqlite";
  removePeerFile(file);
  PeerDatabase peer(file, synchronous);
  peer.createSchema();
  sqlite3_stmt* insert = peer.prepare("INSERT INTO t(name, data) VALUES (?1, ?2)");
  uint64_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) failed += !peerInsert(insert, next++);
  if (failed != 0) state.SkipWithError("peer insert failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A station process: opens FILE in MODE and does COUNT rounds of insert, lock and unlock of the
// inserted record; prints its start and end (monotonic ns) and its failures.
int stationMain(const char* spec) {
  char file[64];
  unsigned long long count = 0;
  unsigned long long first = 0;
  int mode = 0;
  if (std::sscanf(spec, "%63[^,],%llu,%llu,%d", file, &count, &first, &mode) != 4) return 2;
  startSession();
  if (!useFile(1, file, kPeopleLayout, mode)) return 3;
  unsigned long long failed = 0;
  const int64_t start = monotonicNs();
  for (unsigned long long i = 0; i < count; ++i) {
    failed += !insertRecord(first + i);
    failed += !isTrue(call("N_XRLOCK"));
    failed += !isTrue(call("N_XUNLOCK"));
  }
  const int64_t end = monotonicNs();
  closeArea(1);
  call("N_XLOGOUT");
  std::printf("%lld %lld %llu\n", static_cast<long long>(start), static_cast<long long>(end),
              failed);
  return 0;
}

struct StationRun {
  pid_t pid = 0;
  std::FILE* output = nullptr;
};

StationRun spawnStation(const std::string& spec) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  const std::string argument = kStationFlag + spec;
  char* arguments[] = {const_cast<char*>("writes_bench"), const_cast<char*>(argument.c_str()),
                       nullptr};
  StationRun run;
  if (posix_spawn(&run.pid, "/proc/self/exe", &actions, nullptr, arguments, environ) != 0) {
    fail("cannot start a station process");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  run.output = fdopen(pipeEnds[0], "r");
  return run;
}

// `processes` stations at once, sharing `rounds` rounds between them, on a new file.
void stations(benchmark::State& state, int processes, uint64_t rounds, int mode) {
  const std::string file = mode == 0 ? "STATIONN.DAT" : "STATIONA.DAT";
  startSession();
  createEmptyFile(file, kRecordLength, kNameKey);
  uint64_t failures = 0;
  for (auto _ : state) {
    std::vector<StationRun> runs;
    const uint64_t share = rounds / static_cast<uint64_t>(processes);
    for (int p = 0; p < processes; ++p) {
      runs.push_back(spawnStation(file + "," + std::to_string(share) + "," +
                                  std::to_string(static_cast<uint64_t>(p) * share) + "," +
                                  std::to_string(mode)));
    }
    long long firstStart = 0, lastEnd = 0;
    for (StationRun& run : runs) {
      long long start = 0, end = 0;
      unsigned long long failed = 0;
      if (std::fscanf(run.output, "%lld %lld %llu", &start, &end, &failed) != 3) {
        failures += share;
      } else {
        failures += failed;
        if (firstStart == 0 || start < firstStart) firstStart = start;
        if (end > lastEnd) lastEnd = end;
      }
      std::fclose(run.output);
      int status = 0;
      waitpid(run.pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += 1;
    }
    state.SetIterationTime(static_cast<double>(lastEnd - firstStart) / 1e9);
  }
  if (failures != 0) {
    state.SkipWithError(("station failures: " + std::to_string(failures)).c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rounds));
  state.counters["rounds_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rounds), benchmark::Counter::kIsRate);
}

void registerAll() {
  benchmark::RegisterBenchmark("posting/N_XREPLACE+N_XINSERT", post)
      ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("posting/peer_insert", peerPost)
      ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  addComparison({"posting", "10000 records in one transaction: ours / SQLite",
                 "posting/N_XREPLACE+N_XINSERT", "posting/peer_insert", Check::kRatioAtMost, 1.3,
                 "<= 1.3"});

  for (int mode : {0, 1}) {
    const std::string how = mode == 0 ? "normal" : "accelerated";
    const char* synchronous = mode == 0 ? "FULL" : "OFF";
    const std::string ours = "single/" + how + "/N_XINSERT";
    const std::string peer = std::string("single/peer_synchronous_") + synchronous;
    benchmark::RegisterBenchmark(ours.c_str(), [mode](benchmark::State& s) {
      singleInserts(s, mode);
    })->UseRealTime()->MinTime(mode == 0 ? 1.0 : 0.5)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(peer.c_str(), [synchronous](benchmark::State& s) {
      peerSingleInserts(s, synchronous);
    })->UseRealTime()->MinTime(mode == 0 ? 1.0 : 0.5)->Unit(benchmark::kMicrosecond);
    addComparison({"single inserts", how + " mode: N_XINSERT / autocommit INSERT synchronous " +
                                         synchronous,
                   ours, peer, Check::kRatioAtMost, 1.2, "<= 1.2"});
  }

  for (int mode : {0, 1}) {
    const std::string how = mode == 0 ? "normal" : "accelerated";
    const uint64_t rounds = mode == 0 ? 400 : 4000;
    const std::string two = "stations/" + how + "/two_processes";
    const std::string one = "stations/" + how + "/one_process";
    benchmark::RegisterBenchmark(two.c_str(), [rounds, mode](benchmark::State& s) {
      stations(s, 2, rounds, mode);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(one.c_str(), [rounds, mode](benchmark::State& s) {
      stations(s, 1, rounds, mode);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    addComparison({"two stations", how + " mode, " + std::to_string(rounds) +
                                       " rounds (insert, lock, unlock) per second: two / one",
                   two, one, Check::kReportOnly, 0, "reported", "rounds_per_second"});
  }
}

}  // namespace
}  // namespace korb::bench

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], korb::bench::kStationFlag,
                                sizeof korb::bench::kStationFlag - 1) == 0) {
    return korb::bench::stationMain(argv[1] + sizeof korb::bench::kStationFlag - 1);
  }
  korb::bench::registerAll();
  return korb::bench::benchMain(argc, argv);
}
