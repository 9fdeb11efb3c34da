// On the server: the library's families (forward navigation, random positioning, posting, single
// inserts, record count, scaling) with its data files on a PostgreSQL server, reached through
// the multi-user interface, each beside a peer doing the same work with raw libpq over the same
// connection string in the same run; and one, two and eight stations inserting and locking at
// once, on the server and on the local storage.
//   KORB_BENCH_SERVER or KORB_SERVER  the server's libpq connection string (one is needed)
// A run leaves its data files on the server (names of its own, below) and the peer's tables in
// the schema bench_peer; scripts/bench.sh runs it on a private server made for the run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_stations.h"
#include "bench_summary.h"
#include "bench_world.h"
#include "runtime/runtime.h"
#include "server_peer.h"

extern char** environ;

namespace korb::bench {
namespace {

constexpr uint64_t kServerRecords = 10000;  // navigation, positioning, the large file
constexpr uint64_t kSmallRecords = 1000;    // the small file of record count and scaling
constexpr uint64_t kPostingRecords = 2000;  // per transaction
constexpr size_t kSavedPositions = 2048;
constexpr uint64_t kStationRounds = 800;    // shared between the stations of a run
constexpr const char kServerVariable[] = "KORB_SERVER";

// --- The server ------------------------------------------------------------------------------

// KORB_BENCH_SERVER, else KORB_SERVER; empty when neither is set.
const std::string& serverConnection() {
  static const std::string connection = [] {
    for (const char* variable : {"KORB_BENCH_SERVER", kServerVariable}) {
      const char* value = std::getenv(variable);
      if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::string();
  }();
  return connection;
}

// The record manager this process loads, and the nxutil it runs, take the server from
// KORB_SERVER: set, they use the server's storage; unset, the local one.
void useServerStorage() { setenv(kServerVariable, serverConnection().c_str(), 1); }
void useLocalStorage() { unsetenv(kServerVariable); }

// Names of data files on the server. nxutil never overwrites a file and nothing here removes
// one from the server, so every run takes names of its own: four characters of the time (in
// seconds, base 36, the same again only after 19 days), a letter for what the file holds and a
// number, "Q3F7P2.DAT". The library takes paths of up to 65 bytes with the data directory, so
// the names are kept to DOS's 8.3.
std::string serverFileName(char kind, int number) {
  static const std::string run = [] {
    constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto seconds = static_cast<uint64_t>(::time(nullptr));
    std::string tag;
    for (int i = 0; i < 4; ++i, seconds /= 36) tag.insert(tag.begin(), kDigits[seconds % 36]);
    return tag;
  }();
  std::string name = run;
  name += kind;
  name += std::to_string(number);
  name += ".DAT";
  return name;
}

// A new file's name: P posted, I single inserts, T stations.
std::string newServerFile(char kind) {
  static std::map<char, int> made;
  return serverFileName(kind, ++made[kind]);
}

// The people file of `records` records on the server, keyed by NAME or without an index, built
// on its first use in the run.
const std::string& peopleFile(uint64_t records, bool indexed) {
  static std::map<std::pair<uint64_t, bool>, std::string> built;
  auto found = built.find({records, indexed});
  if (found != built.end()) return found->second;
  // K keyed, F flat; the number is the size's power of ten (K4: 10,000 records).
  const int power = static_cast<int>(std::lround(std::log10(static_cast<double>(records))));
  const std::string file = serverFileName(indexed ? 'K' : 'F', power);
  buildPeopleFile(file, records, indexed);
  return built[{records, indexed}] = file;
}

bool openPeople(benchmark::State& state, uint64_t records, bool indexed) {
  startSession();
  const std::string& file = peopleFile(records, indexed);
  if (useFile(1, file, kPeopleLayout, 0)) return true;
  state.SkipWithError(("N_XUSE " + file + " failed with " + std::to_string(lastError())).c_str());
  return false;
}

bool openNewFile(benchmark::State& state, char kind) {
  startSession();
  closeArea(1);
  const std::string file = newServerFile(kind);
  createEmptyFile(file, kRecordLength, kNameKey);
  if (useFile(1, file, kPeopleLayout, 0)) return true;
  state.SkipWithError(("N_XUSE " + file + " failed with " + std::to_string(lastError())).c_str());
  return false;
}

// --- The peer --------------------------------------------------------------------------------

// The peer's table of `records` test records ("people<records>"), the same records in the
// same physical order as the people file (pos 1, 2, ...), built once per run.
std::string peerTable(PeerServer& peer, uint64_t records) {
  static std::set<uint64_t> built;
  std::string table("people");  // built by appending: GCC 12 warns falsely on "x" + std::string
  table += std::to_string(records);
  if (built.insert(records).second) {
    peer.createTable(table);
    peer.prepare("load", "INSERT INTO bench_peer." + table + " (name, data) VALUES ($1, $2)",
                 {kByteaType, kByteaType});
    peer.execute("BEGIN");
    for (uint64_t i = 0; i < records; ++i) {
      const std::string name = recordName(i);
      const std::string data = name + recordPhone(i);
      if (!peer.run("load", {name, data}).ok()) fail("peer load of " + table);
    }
    peer.execute("COMMIT");
    peer.execute("ANALYZE bench_peer." + table);
    peer.execute("DEALLOCATE load");
  }
  return "bench_peer." + table;
}

// --- Navigation ------------------------------------------------------------------------------

// N_XGOTOTOP, then N_XSKIP to the last record: one pass per iteration.
void skipToTheEnd(benchmark::State& state, bool indexed) {
  if (!openPeople(state, kServerRecords, indexed)) return;
  passToTheEnd(state, kServerRecords);
}

// The peer's Get Next: one keyset SELECT from the last (name, pos), or the last pos.
void peerSeekPerRead(benchmark::State& state, bool indexed) {
  PeerServer peer(serverConnection());
  const std::string table = peerTable(peer, kServerRecords);
  if (indexed) {
    peer.prepare("first", "SELECT pos, name, data FROM " + table + " ORDER BY name, pos LIMIT 1",
                 {});
    peer.prepare("next",
                 "SELECT pos, name, data FROM " + table +
                     " WHERE (name, pos) > ($1, $2) ORDER BY name, pos LIMIT 1",
                 {kByteaType, kBigintType});
  } else {
    peer.prepare("first", "SELECT pos, name, data FROM " + table + " ORDER BY pos LIMIT 1", {});
    peer.prepare("next",
                 "SELECT pos, name, data FROM " + table + " WHERE pos > $1 ORDER BY pos LIMIT 1",
                 {kBigintType});
  }
  char record[kRecordLength];
  char lastName[kNameWidth];
  int64_t lastPos = 0;
  uint64_t read = 0;
  auto take = [&](const PeerResult& result) {
    if (!result.ok() || result.rows() != 1) return;
    lastPos = result.bigint(0);
    const std::string_view name = result.bytes(1);
    const std::string_view data = result.bytes(2);
    if (name.size() != kNameWidth || data.size() != kRecordLength) return;
    std::memcpy(lastName, name.data(), kNameWidth);
    std::memcpy(record, data.data(), kRecordLength);
    ++read;
  };
  for (auto _ : state) {
    take(peer.run("first", {}));
    for (uint64_t i = 1; i < kServerRecords; ++i) {
      const BigintParameter pos(lastPos);
      if (indexed) {
        take(peer.run("next", {std::string_view(lastName, kNameWidth), pos.bytes()}));
      } else {
        take(peer.run("next", {pos.bytes()}));
      }
    }
    benchmark::DoNotOptimize(record);
  }
  if (read != state.iterations() * kServerRecords) state.SkipWithError("peer read too few");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kServerRecords));
}

// --- Positioning -----------------------------------------------------------------------------

// Positions saved with N_XRECNO while stepping along the name key (so scattered over the
// file), shuffled the same way every run.
std::vector<int64_t> savedPositions(uint64_t records) {
  std::vector<int64_t> positions;
  call("N_XGOTOTOP");
  const size_t wanted = std::min<uint64_t>(records, kSavedPositions);
  for (size_t i = 0; i < wanted; ++i) {
    positions.push_back(call("N_XRECNO").integerValue());
    call("N_XSKIP");
  }
  std::shuffle(positions.begin(), positions.end(), std::mt19937_64(records));
  return positions;
}

void gotoSaved(benchmark::State& state, uint64_t records) {
  if (!openPeople(state, records, true)) return;
  gotoEach(state, savedPositions(records));
  closeArea(1);
}

// `selects` SELECTs by pos of the same row per iteration (N_XGOTO reads the record, then
// rereads the current record).
void peerSelectByPos(benchmark::State& state, uint64_t records, int selects) {
  PeerServer peer(serverConnection());
  const std::string table = peerTable(peer, records);
  peer.prepare("by_pos", "SELECT data FROM " + table + " WHERE pos = $1", {kBigintType});
  std::vector<int64_t> positions(std::min<uint64_t>(records, kSavedPositions));
  std::mt19937_64 random(records);
  for (int64_t& pos : positions) pos = static_cast<int64_t>(random() % records) + 1;
  char record[kRecordLength];
  size_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) {
    const BigintParameter pos(positions[next]);
    for (int i = 0; i < selects; ++i) {
      const PeerResult result = peer.run("by_pos", {pos.bytes()});
      if (result.ok() && result.rows() == 1 && result.bytes(0).size() == kRecordLength) {
        std::memcpy(record, result.bytes(0).data(), kRecordLength);
      } else {
        ++failed;
      }
      benchmark::DoNotOptimize(record);
    }
    next = (next + 1) % positions.size();
  }
  if (failed != 0) state.SkipWithError("peer select failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// --- Writing ---------------------------------------------------------------------------------

// N_XREPLACE of NAME and PHONE with record i, then N_XINSERT (with its reread, as korb posts).
bool peerInsert(PeerServer& peer, uint64_t i) {
  const std::string name = recordName(i);
  const std::string data = name + recordPhone(i);
  return peer.run("insert", {name, data}).ok();
}

void preparePeerInserts(PeerServer& peer, const std::string& table) {
  peer.createTable(table);
  peer.prepare("insert", "INSERT INTO bench_peer." + table + " (name, data) VALUES ($1, $2)",
               {kByteaType, kByteaType});
}

void post(benchmark::State& state) {
  if (!openNewFile(state, 'P')) return;
  postInTransactions(state, kPostingRecords);
}

void peerPost(benchmark::State& state) {
  PeerServer peer(serverConnection());
  preparePeerInserts(peer, "posted");
  uint64_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) {
    peer.execute("BEGIN");
    for (uint64_t i = 0; i < kPostingRecords; ++i) failed += !peerInsert(peer, next++);
    peer.execute("COMMIT");
  }
  if (failed != 0) state.SkipWithError("peer posting failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPostingRecords));
}

void singleInserts(benchmark::State& state) {
  if (!openNewFile(state, 'I')) return;
  insertOneByOne(state);
}

void peerSingleInserts(benchmark::State& state) {
  PeerServer peer(serverConnection());
  preparePeerInserts(peer, "single");
  uint64_t next = 0;
  uint64_t failed = 0;
  for (auto _ : state) failed += !peerInsert(peer, next++);
  if (failed != 0) state.SkipWithError("peer insert failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// --- Record count and scaling ----------------------------------------------------------------

void lastRec(benchmark::State& state, uint64_t records) {
  if (!openPeople(state, records, true)) return;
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
  PeerServer peer(serverConnection());
  const std::string table = peerTable(peer, records);
  peer.prepare("count", "SELECT count(*) FROM " + table, {});
  int64_t counted = 0;
  for (auto _ : state) {
    const PeerResult result = peer.run("count", {});
    counted = result.ok() ? result.bigint(0) : -1;
  }
  if (counted != static_cast<int64_t>(records)) state.SkipWithError("peer count is wrong");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One N_XSKIP per iteration, starting over at the top after the last record.
void skipOne(benchmark::State& state, uint64_t records) {
  if (!openPeople(state, records, true)) return;
  skipOneAtATime(state, records);
}

// --- Stations --------------------------------------------------------------------------------

enum class Storage { kLocal, kServer };

// A new file for the stations of one run: on the server a file of its own, locally the same
// name made again (created by nxutil on the local storage).
std::string stationFile(Storage storage) {
  if (storage == Storage::kServer) {
    const std::string file = newServerFile('T');
    createEmptyFile(file, kRecordLength, kNameKey);
    return file;
  }
  const std::string file = "STATIONL.DAT";
  useLocalStorage();
  createEmptyFile(file, kRecordLength, kNameKey);
  useServerStorage();
  return file;
}

// `processes` stations at once, sharing `rounds` rounds between them, on a new file. The time
// is from the first station's start to the last one's end.
void stations(benchmark::State& state, Storage storage, int processes, uint64_t rounds) {
  const std::string file = stationFile(storage);
  // The stations take the storage of the environment they are started in.
  if (storage == Storage::kLocal) useLocalStorage();
  runStations(state, file, processes, rounds, 0);
  useServerStorage();
}

// --- The families ----------------------------------------------------------------------------

std::string sized(const std::string& name, uint64_t records) {
  return name + "/" + std::to_string(records);
}

void registerReading() {
  const std::string n = std::to_string(kServerRecords);
  for (bool indexed : {true, false}) {
    const std::string how = indexed ? "key0" : "physical";
    const std::string ours = "server/forward/" + how + "/N_XSKIP";
    const std::string peer = "server/forward/" + how + "/peer_keyset_select";
    benchmark::RegisterBenchmark(ours.c_str(), [indexed](benchmark::State& s) {
      skipToTheEnd(s, indexed);
    })->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
    benchmark::RegisterBenchmark(peer.c_str(), [indexed](benchmark::State& s) {
      peerSeekPerRead(s, indexed);
    })->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
    addComparison({"server: forward navigation",
                   (indexed ? "key 0, " : "no index, ") + n +
                       " records: N_XSKIP / keyset SELECT per read",
                   ours, peer, Check::kRatioAtMost, 1.3, "<= 1.3"});
  }

  benchmark::RegisterBenchmark("server/random/N_XGOTO", [](benchmark::State& s) {
    gotoSaved(s, kServerRecords);
  })->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("server/random/peer_select_by_pos", [](benchmark::State& s) {
    peerSelectByPos(s, kServerRecords, 1);
  })->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("server/random/peer_two_selects_by_pos", [](benchmark::State& s) {
    peerSelectByPos(s, kServerRecords, 2);
  })->UseRealTime()->Unit(benchmark::kMicrosecond);
  addComparison({"server: random positioning", n + " records: N_XGOTO / one SELECT by pos",
                 "server/random/N_XGOTO", "server/random/peer_select_by_pos",
                 Check::kRatioAtMost, 1.3, "<= 1.3"});
  addComparison({"server: random positioning", n + " records: N_XGOTO / two SELECTs by pos",
                 "server/random/N_XGOTO", "server/random/peer_two_selects_by_pos",
                 Check::kReportOnly, 0, "reported"});

  for (uint64_t records : {kSmallRecords, kServerRecords}) {
    benchmark::RegisterBenchmark(sized("server/count/N_XLASTREC", records).c_str(),
                                 [records](benchmark::State& s) { lastRec(s, records); })
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(sized("server/count/peer_count", records).c_str(),
                                 [records](benchmark::State& s) { peerCount(s, records); })
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
    addComparison({"server: record count",
                   std::to_string(records) + " records: N_XLASTREC / count(*)",
                   sized("server/count/N_XLASTREC", records),
                   sized("server/count/peer_count", records), Check::kReportOnly, 0, "-"});
  }
  addComparison({"server: record count",
                 "N_XLASTREC at " + n + " / at " + std::to_string(kSmallRecords),
                 sized("server/count/N_XLASTREC", kServerRecords),
                 sized("server/count/N_XLASTREC", kSmallRecords), Check::kRatioAtMost, 1.25,
                 "same (<= 1.25)"});

  benchmark::RegisterBenchmark(sized("server/scaling/N_XSKIP", kSmallRecords).c_str(),
                               [](benchmark::State& s) { skipOne(s, kSmallRecords); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(sized("server/scaling/N_XSKIP", kServerRecords).c_str(),
                               [](benchmark::State& s) { skipOne(s, kServerRecords); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(sized("server/scaling/N_XGOTO", kSmallRecords).c_str(),
                               [](benchmark::State& s) { gotoSaved(s, kSmallRecords); })
      ->UseRealTime()->Unit(benchmark::kMicrosecond);
  // Logarithmic growth allows log(large) / log(small) times the time at the small file.
  const double bound = std::log(static_cast<double>(kServerRecords)) /
                       std::log(static_cast<double>(kSmallRecords));
  char target[32];
  std::snprintf(target, sizeof target, "<= %.2f (log)", bound);
  for (const char* move : {"N_XSKIP", "N_XGOTO"}) {
    const std::string what = std::strcmp(move, "N_XSKIP") == 0 ? "Get Next (N_XSKIP)"
                                                               : "Get Direct (N_XGOTO)";
    const std::string large = std::strcmp(move, "N_XSKIP") == 0
                                  ? sized("server/scaling/N_XSKIP", kServerRecords)
                                  : "server/random/N_XGOTO";
    addComparison({"server: scaling",
                   what + " at " + n + " / at " + std::to_string(kSmallRecords), large,
                   sized(std::string("server/scaling/") + move, kSmallRecords),
                   Check::kRatioAtMost, bound, target});
  }
}

void registerWriting() {
  const std::string posting = std::to_string(kPostingRecords);
  benchmark::RegisterBenchmark("server/posting/N_XREPLACE+N_XINSERT", post)
      ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("server/posting/peer_insert", peerPost)
      ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  addComparison({"server: posting", posting + " records in one transaction: ours / INSERTs",
                 "server/posting/N_XREPLACE+N_XINSERT", "server/posting/peer_insert",
                 Check::kRatioAtMost, 1.3, "<= 1.3"});

  benchmark::RegisterBenchmark("server/single/normal/N_XINSERT", singleInserts)
      ->UseRealTime()->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("server/single/peer_autocommit_insert", peerSingleInserts)
      ->UseRealTime()->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
  addComparison({"server: single inserts", "normal mode: N_XINSERT / autocommit INSERT",
                 "server/single/normal/N_XINSERT", "server/single/peer_autocommit_insert",
                 Check::kReportOnly, 0, "reported"});
}

void registerStations() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double wanted = std::min(4.0, cores / 2.0);
  char target[48];
  std::snprintf(target, sizeof target, ">= %.1f (min(4, %u cores / 2))", wanted, cores);
  const std::string rounds = std::to_string(kStationRounds);
  for (Storage storage : {Storage::kServer, Storage::kLocal}) {
    const std::string where = storage == Storage::kServer ? "server" : "local";
    auto name = [&](int processes) {
      return "server/stations/" + where + "/" + std::to_string(processes);
    };
    for (int processes : {1, 2, 8}) {
      benchmark::RegisterBenchmark(name(processes).c_str(), [storage, processes](
                                                                benchmark::State& s) {
        stations(s, storage, processes, kStationRounds);
      })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    const std::string what = (storage == Storage::kServer ? "on the server" : "local storage") +
                             std::string(", normal mode, ") + rounds +
                             " rounds (insert, lock, unlock) per second: ";
    addComparison({"server: stations", what + "two / one", name(2), name(1), Check::kReportOnly,
                   0, "reported", "rounds_per_second"});
    if (storage == Storage::kServer) {
      addComparison({"server: stations", what + "eight / one", name(8), name(1),
                     Check::kRatioAtLeast, wanted, target, "rounds_per_second"});
    } else {
      addComparison({"server: stations", what + "eight / one", name(8), name(1),
                     Check::kReportOnly, 0, "reported", "rounds_per_second"});
    }
  }
}

}  // namespace
}  // namespace korb::bench

int main(int argc, char** argv) {
  if (korb::bench::serverConnection().empty()) {
    std::fprintf(stderr, "server_bench: set KORB_BENCH_SERVER or KORB_SERVER to the server's "
                         "connection string (scripts/server.sh start makes one)\n");
    return 2;
  }
  // A station keeps the storage it was started with.
  if (korb::bench::isStation(argc, argv)) return korb::bench::stationMain(argc, argv);
  korb::bench::useServerStorage();
  std::signal(SIGPIPE, SIG_IGN);  // a station that ended early must not end the run
  korb::bench::registerReading();
  korb::bench::registerWriting();
  korb::bench::registerStations();
  return korb::bench::benchMain(argc, argv);
}
