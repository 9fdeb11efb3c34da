// Reading: forward navigation along key 0 and in physical order, random positioning, the record
// count and the growth of Get Next with the size of the file, each beside raw SQLite reading the
// same records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "bench_world.h"
#include "runtime/runtime.h"

namespace korb::bench {
namespace {

constexpr uint64_t kNavigationRecords = 100000;
constexpr uint64_t kScalingSizes[] = {1000, 10000, 100000, 1000000};
constexpr size_t kSavedPositions = 4096;

std::string fileName(const char* prefix, uint64_t records, const char* suffix) {
  std::string name(prefix);  // built by appending: GCC 12 warns falsely on "x" + std::string
  name += std::to_string(records);
  name += suffix;
  return name;
}
std::string keyedFile(uint64_t records) { return fileName("K", records, ".DAT"); }
std::string flatFile(uint64_t records) { return fileName("F", records, ".DAT"); }
std::string peerFile(uint64_t records) { return fileName("P", records, ".sqlite"); }

// `openMode`: 0 normal, -4 exclusive (where the record manager keeps its cursor and read
// transaction between requests).
bool openPeople(benchmark::State& state, const std::string& file, uint64_t records, bool indexed,
                int openMode = 0) {
  startSession();
  ensurePeopleFile(file, records, indexed);
  if (useFile(1, file, kPeopleLayout, openMode)) return true;
  state.SkipWithError(("N_XUSE " + file + " failed").c_str());
  return false;
}

// N_XGOTOTOP, then N_XSKIP to the last record: one pass per iteration, as a host program
// stepping through the file with NEXTREC would.
void skipToTheEnd(benchmark::State& state, const std::string& file, bool indexed,
                  int openMode = 0) {
  if (!openPeople(state, file, kNavigationRecords, indexed, openMode)) return;
  passToTheEnd(state, kNavigationRecords);
}

// The peer: one statement per record, seeking from the last key (name, pos) or the last pos.
void peerSeekPerRead(benchmark::State& state, bool indexed) {
  ensurePeerFile(peerFile(kNavigationRecords), kNavigationRecords);
  PeerDatabase peer(peerFile(kNavigationRecords));
  sqlite3_stmt* first = peer.prepare(
      indexed ? "SELECT pos, name, data FROM t ORDER BY name, pos LIMIT 1"
              : "SELECT pos, name, data FROM t ORDER BY pos LIMIT 1");
  sqlite3_stmt* next = peer.prepare(
      indexed ? "SELECT pos, name, data FROM t WHERE (name, pos) > (?1, ?2) ORDER BY name, pos "
                "LIMIT 1"
              : "SELECT pos, name, data FROM t WHERE pos > ?2 ORDER BY pos LIMIT 1");
  uint8_t record[kRecordLength];
  uint8_t lastName[kNameWidth];
  int64_t lastPos = 0;
  uint64_t read = 0;
  auto take = [&](sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_ROW) return false;
    lastPos = sqlite3_column_int64(statement, 0);
    std::memcpy(lastName, sqlite3_column_blob(statement, 1), kNameWidth);
    std::memcpy(record, sqlite3_column_blob(statement, 2), kRecordLength);
    sqlite3_reset(statement);
    ++read;
    return true;
  };
  for (auto _ : state) {
    take(first);
    for (uint64_t i = 1; i < kNavigationRecords; ++i) {
      sqlite3_bind_blob(next, 1, lastName, kNameWidth, SQLITE_STATIC);
      sqlite3_bind_int64(next, 2, lastPos);
      take(next);
    }
    benchmark::DoNotOptimize(record);
  }
  if (read != state.iterations() * kNavigationRecords) state.SkipWithError("peer read too few");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNavigationRecords));
}

// The floor: one SELECT stepping over the whole table in the same order.
void peerOneSelect(benchmark::State& state, bool indexed) {
  ensurePeerFile(peerFile(kNavigationRecords), kNavigationRecords);
  PeerDatabase peer(peerFile(kNavigationRecords));
  sqlite3_stmt* all = peer.prepare(indexed ? "SELECT pos, name, data FROM t ORDER BY name, pos"
                                           : "SELECT pos, name, data FROM t ORDER BY pos");
  uint8_t record[kRecordLength];
  uint64_t read = 0;
  for (auto _ : state) {
    while (sqlite3_step(all) == SQLITE_ROW) {
      std::memcpy(record, sqlite3_column_blob(all, 2), kRecordLength);
      ++read;
    }
    sqlite3_reset(all);
    benchmark::DoNotOptimize(record);
  }
  if (read != state.iterations() * kNavigationRecords) state.SkipWithError("peer read too few");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNavigationRecords));
}

// Positions saved with N_XRECNO while stepping along the name key: the key scatters the
// records, so these positions lie all over the file. Shuffled, the same every run.
const std::vector<int64_t>& savedPositions(uint64_t records) {
  static std::map<uint64_t, std::vector<int64_t>> saved;
  std::vector<int64_t>& positions = saved[records];
  if (!positions.empty()) return positions;
  call("N_XGOTOTOP");
  const size_t wanted = std::min<uint64_t>(records, kSavedPositions);
  for (size_t i = 0; i < wanted; ++i) {
    positions.push_back(call("N_XRECNO").integerValue());
    call("N_XSKIP");
  }
  std::shuffle(positions.begin(), positions.end(), std::mt19937_64(records));
  return positions;
}

// `inTransaction`: the moves run inside N_XTRANON ... N_XTRANOFF, where the record manager keeps
// the file's lock between its reads instead of taking it for each one; `openMode` -4 holds the
// file exclusively, which lets it do the same outside a transaction.
void gotoSaved(benchmark::State& state, uint64_t records, bool inTransaction = false,
               int openMode = 0) {
  if (!openPeople(state, keyedFile(records), records, true, openMode)) return;
  if (inTransaction && !isTrue(call("N_XTRANON"))) state.SkipWithError("N_XTRANON failed");
  gotoEach(state, savedPositions(records));
  if (inTransaction) call("N_XTRANOFF");
  closeArea(1);
}

// `selects`: SELECTs by rowid per call. N_XGOTO's contract is a read of the record followed by
// a reread of the current record: two SELECTs of the same row.
void peerSelectByRowid(benchmark::State& state, uint64_t records, bool inTransaction = false,
                       int selects = 1) {
  ensurePeerFile(peerFile(records), records);
  PeerDatabase peer(peerFile(records));
  if (inTransaction) peer.execute("BEGIN; SELECT count(*) FROM sqlite_schema");
  sqlite3_stmt* select = peer.prepare("SELECT data FROM t WHERE pos = ?1");
  std::vector<int64_t> rowids(std::min<uint64_t>(records, kSavedPositions));
  std::mt19937_64 random(records);
  for (int64_t& rowid : rowids) rowid = static_cast<int64_t>(random() % records) + 1;
  uint8_t record[kRecordLength];
  size_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < selects; ++i) {
      sqlite3_bind_int64(select, 1, rowids[next]);
      if (sqlite3_step(select) == SQLITE_ROW) {
        std::memcpy(record, sqlite3_column_blob(select, 0), kRecordLength);
      } else {
        ++failed;
      }
      sqlite3_reset(select);
      benchmark::DoNotOptimize(record);
    }
    next = (next + 1) % rowids.size();
  }
  if (inTransaction) peer.execute("COMMIT");
  if (failed != 0) state.SkipWithError("peer select failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void lastRec(benchmark::State& state, uint64_t records) {
  if (!openPeople(state, keyedFile(records), records, true)) return;
  int64_t count = 0;
  {
    RequestCounter counter;
    for (auto _ : state) count = call("N_XLASTREC").integerValue();
    counter.report(state, state.iterations());
  }
  if (count != static_cast<int64_t>(records)) state.SkipWithError("N_XLASTREC gave a wrong count");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  closeArea(1);
}

void peerCount(benchmark::State& state, uint64_t records) {
  ensurePeerFile(peerFile(records), records);
  PeerDatabase peer(peerFile(records));
  sqlite3_stmt* count = peer.prepare("SELECT count(*) FROM t");
  int64_t counted = 0;
  for (auto _ : state) {
    if (sqlite3_step(count) == SQLITE_ROW) counted = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
  }
  if (counted != static_cast<int64_t>(records)) state.SkipWithError("peer count is wrong");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One N_XSKIP per iteration, starting over at the top after the last record.
void skipOne(benchmark::State& state, uint64_t records) {
  if (!openPeople(state, keyedFile(records), records, true)) return;
  skipOneAtATime(state, records);
}

std::string sized(const std::string& name, uint64_t records) {
  return name + "/" + std::to_string(records);
}

// One benchmark at the large file against the same at the small one.
void compareSizes(const char* family, const std::string& what, const std::string& benchmark,
                  uint64_t large, uint64_t small, Check check, double limit, const char* target) {
  addComparison({family, what + " at " + std::to_string(large) + " / at " + std::to_string(small),
                 sized(benchmark, large), sized(benchmark, small), check, limit, target});
}

void registerAll() {
  const std::string n = std::to_string(kNavigationRecords);
  for (bool indexed : {true, false}) {
    const std::string how = indexed ? "key0" : "physical";
    const std::string file = indexed ? keyedFile(kNavigationRecords) : flatFile(kNavigationRecords);
    const std::string ours = "forward/" + how + "/N_XSKIP";
    const std::string seek = "forward/" + how + "/peer_seek_per_read";
    const std::string floor = "forward/" + how + "/peer_one_select";
    benchmark::RegisterBenchmark(ours.c_str(), [file, indexed](benchmark::State& s) {
      skipToTheEnd(s, file, indexed);
    })->Unit(benchmark::kMillisecond)->MinTime(0.5);
    benchmark::RegisterBenchmark(seek.c_str(), [indexed](benchmark::State& s) {
      peerSeekPerRead(s, indexed);
    })->Unit(benchmark::kMillisecond)->MinTime(0.5);
    benchmark::RegisterBenchmark(floor.c_str(), [indexed](benchmark::State& s) {
      peerOneSelect(s, indexed);
    })->Unit(benchmark::kMillisecond)->MinTime(0.5);
    const std::string what = indexed ? "key 0" : "no index";
    addComparison({"forward navigation", what + ", " + n + " records: N_XSKIP / seek per read",
                   ours, seek, Check::kRatioAtMost, 1.5, "<= 1.5"});
    addComparison({"forward navigation", what + ", " + n + " records: N_XSKIP / one SELECT",
                   ours, floor, Check::kReportOnly, 0, "floor"});

    // Held exclusively, the record manager steps the cursor it kept instead of seeking again.
    const std::string exclusive = "forward/" + how + "/N_XSKIP_exclusive";
    benchmark::RegisterBenchmark(exclusive.c_str(), [file, indexed](benchmark::State& s) {
      skipToTheEnd(s, file, indexed, -4);
    })->Unit(benchmark::kMillisecond)->MinTime(0.5);
    addComparison({"forward navigation",
                   what + ", " + n + " records, file held exclusively: N_XSKIP / one SELECT",
                   exclusive, floor, Check::kRatioAtMost, 2.0, "<= 2"});
  }

  benchmark::RegisterBenchmark("random/N_XGOTO", [](benchmark::State& s) {
    gotoSaved(s, kNavigationRecords);
  });
  benchmark::RegisterBenchmark("random/peer_select_by_rowid", [](benchmark::State& s) {
    peerSelectByRowid(s, kNavigationRecords);
  });
  benchmark::RegisterBenchmark("random/peer_two_selects_by_rowid", [](benchmark::State& s) {
    peerSelectByRowid(s, kNavigationRecords, false, 2);
  });
  addComparison({"random positioning", n + " records: N_XGOTO / two SELECTs by rowid",
                 "random/N_XGOTO", "random/peer_two_selects_by_rowid", Check::kRatioAtMost, 1.2,
                 "<= 1.2"});
  addComparison({"random positioning", n + " records: N_XGOTO / one SELECT by rowid",
                 "random/N_XGOTO", "random/peer_select_by_rowid", Check::kReportOnly, 0,
                 "reported"});

  benchmark::RegisterBenchmark("random/N_XGOTO_in_transaction", [](benchmark::State& s) {
    gotoSaved(s, kNavigationRecords, true);
  });
  benchmark::RegisterBenchmark("random/peer_select_by_rowid_in_transaction",
                               [](benchmark::State& s) {
                                 peerSelectByRowid(s, kNavigationRecords, true);
                               });
  addComparison({"random positioning",
                 n + " records, inside a transaction: N_XGOTO / SELECT by rowid",
                 "random/N_XGOTO_in_transaction", "random/peer_select_by_rowid_in_transaction",
                 Check::kRatioAtMost, 1.3, "<= 1.3"});
  // Held exclusively, the record manager keeps its read transaction between requests as the
  // peer's transaction keeps its lock.
  benchmark::RegisterBenchmark("random/N_XGOTO_exclusive", [](benchmark::State& s) {
    gotoSaved(s, kNavigationRecords, false, -4);
  });
  addComparison({"random positioning",
                 n + " records, file held exclusively: N_XGOTO / SELECT by rowid in a transaction",
                 "random/N_XGOTO_exclusive", "random/peer_select_by_rowid_in_transaction",
                 Check::kRatioAtMost, 1.3, "<= 1.3"});

  const uint64_t small = kScalingSizes[0];
  const uint64_t large = kScalingSizes[std::size(kScalingSizes) - 1];
  for (uint64_t records : kScalingSizes) {
    benchmark::RegisterBenchmark(sized("scaling/N_XSKIP", records).c_str(),
                                 [records](benchmark::State& s) { skipOne(s, records); });
    benchmark::RegisterBenchmark(sized("scaling/N_XGOTO", records).c_str(),
                                 [records](benchmark::State& s) { gotoSaved(s, records); });
    addSeriesPoint("N_XSKIP (Get Next)", static_cast<double>(records),
                   sized("scaling/N_XSKIP", records));
    addSeriesPoint("N_XGOTO (Get Direct)", static_cast<double>(records),
                   sized("scaling/N_XGOTO", records));
  }
  for (uint64_t records : kScalingSizes) {
    benchmark::RegisterBenchmark(sized("count/N_XLASTREC", records).c_str(),
                                 [records](benchmark::State& s) { lastRec(s, records); });
    addSeriesPoint("N_XLASTREC (Stat)", static_cast<double>(records),
                   sized("count/N_XLASTREC", records));
  }
  for (uint64_t records : {small, large}) {
    benchmark::RegisterBenchmark(sized("count/peer_count", records).c_str(),
                                 [records](benchmark::State& s) { peerCount(s, records); });
    addComparison({"record count", std::to_string(records) + " records: N_XLASTREC / count(*)",
                   sized("count/N_XLASTREC", records), sized("count/peer_count", records),
                   Check::kReportOnly, 0, "-"});
  }
  compareSizes("record count", "N_XLASTREC", "count/N_XLASTREC", large, small,
               Check::kRatioAtMost, 1.25, "same (<= 1.25)");
  compareSizes("record count", "count(*)", "count/peer_count", large, small,
               Check::kReportOnly, 0, "-");
  // log2(1,000,000) / log2(1,000) = 2: growing at most logarithmically allows twice the time.
  compareSizes("scaling", "Get Next (N_XSKIP)", "scaling/N_XSKIP", large, small,
               Check::kRatioAtMost, 2.0, "<= 2 (log)");
  compareSizes("scaling", "Get Direct (N_XGOTO)", "scaling/N_XGOTO", large, small,
               Check::kRatioAtMost, 2.0, "<= 2 (log)");
}

}  // namespace
}  // namespace korb::bench

int main(int argc, char** argv) {
  korb::bench::registerAll();
  return korb::bench::benchMain(argc, argv);
}
