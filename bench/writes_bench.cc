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

#include "bench_stations.h"
#include "bench_summary.h"
#include "bench_world.h"
#include "runtime/runtime.h"

extern char** environ;

namespace korb::bench {
namespace {

constexpr uint64_t kPostingRecords = 10000;

// N_XREPLACE of NAME and PHONE with record i, then N_XINSERT (with its reread, as korb posts).
bool peerInsert(sqlite3_stmt* insert, uint64_t i) {
  const std::string name = recordName(i);
  const std::string data = name + recordPhone(i);
  // SQLITE_TRANSIENT makes SQLite copy the bytes. The strings die on return, while a reset
  // statement keeps its bindings.
  sqlite3_bind_blob(insert, 1, name.data(), kNameWidth, SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert, 2, data.data(), kRecordLength, SQLITE_TRANSIENT);
  const bool done = sqlite3_step(insert) == SQLITE_DONE;
  // The outcome is taken first, then the statement is reset even after a failure, because SQLite
  // refuses new bindings on a statement that is still in progress.
  sqlite3_reset(insert);
  return done;
}

// Sets up an empty file in area 1 for one call of a benchmark. The library may call a timed
// function several times while it looks for an iteration count, so the setup belongs to each call.
// On false the run is already marked as failed and the caller just returns.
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
  postInTransactions(state, kPostingRecords);
}

void peerPost(benchmark::State& state) {
  removePeerFile("POSTED.sqlite");
  PeerDatabase peer("POSTED.sqlite");
  peer.createSchema();
  sqlite3_stmt* insert = peer.prepare("INSERT INTO t(name, data) VALUES (?1, ?2)");
  // Runs on across the iterations: the second transaction starts at record 10000, so three
  // iterations insert records 0 to 29999 into one growing table.
  uint64_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) {
    // BEGIN and COMMIT are inside the timed loop, so the cost of committing counts towards the
    // result.
    peer.execute("BEGIN");
    // A failed insert adds 1 and the loop goes on; the error is raised once, after the timing.
    for (uint64_t i = 0; i < kPostingRecords; ++i) failed += !peerInsert(insert, next++);
    peer.execute("COMMIT");
  }
  if (failed != 0) state.SkipWithError("peer posting failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPostingRecords));
}

// mode 0 normal (synchronous FULL), 1 accelerated (synchronous OFF).
void singleInserts(benchmark::State& state, int mode) {
  if (!openNewFile(state, mode == 0 ? "SINGLEN.DAT" : "SINGLEA.DAT", mode)) return;
  insertOneByOne(state);
}

// No transaction is opened, so every insert commits by itself and `synchronous` decides how far
// SQLite waits for the disk. The setting is also part of the file name, which keeps the FULL and
// OFF runs in separate databases.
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

// `processes` stations at once, sharing `rounds` rounds between them, on a new file.
void stations(benchmark::State& state, int processes, uint64_t rounds, int mode) {
  const std::string file = mode == 0 ? "STATIONN.DAT" : "STATIONA.DAT";
  startSession();
  // The file is created once, before any station starts, so that all of them work on the same one.
  createEmptyFile(file, kRecordLength, kNameKey);
  runStations(state, file, processes, rounds, mode);
}

// Registers the benchmarks in pairs and adds a comparison for each pair. A comparison refers to
// its two benchmarks by name, so those strings must stay equal to the registered ones.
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
    // The lambda runs after this function has returned, so it captures by value. Copying the
    // pointer `synchronous` below is enough, since it points to a string literal.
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
    // The total for the run, not for each process: both variants get the same number, so two
    // processes share the 400 that one process does alone.
    const uint64_t rounds = mode == 0 ? 400 : 4000;
    const std::string two = "stations/" + how + "/two_processes";
    const std::string one = "stations/" + how + "/one_process";
    benchmark::RegisterBenchmark(two.c_str(), [rounds, mode](benchmark::State& s) {
      stations(s, 2, rounds, mode);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(one.c_str(), [rounds, mode](benchmark::State& s) {
      stations(s, 1, rounds, mode);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    // Compares the rounds_per_second counter, so above 1 means that two processes got more done
    // than one. No limit applies.
    addComparison({"two stations", how + " mode, " + std::to_string(rounds) +
                                       " rounds (insert, lock, unlock) per second: two / one",
                   two, one, Check::kReportOnly, 0, "reported", "rounds_per_second"});
  }
}

}  // namespace
}  // namespace korb::bench

int main(int argc, char** argv) {
  // Must come first: a process started as a station does its work and exits with that status,
  // without registering or running benchmarks itself.
  if (korb::bench::isStation(argc, argv)) return korb::bench::stationMain(argc, argv);
  korb::bench::registerAll();
  return korb::bench::benchMain(argc, argv);
}
