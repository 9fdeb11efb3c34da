// Exporting: nxutil export of a typed data file (texts, a packed amount, a date, an integer, a
// logical) to CSV, in physical order and in key order, beside the sqlite3 command line tool
// writing the same rows of a typed table with -csv. Both run as programs, their output thrown
// away, so each figure is a whole export: start, read, convert, write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "bench_world.h"

// POSIX leaves this declaration to the program. It hands our environment on to the spawned tools.
extern char** environ;

namespace korb::bench {
namespace {

constexpr uint64_t kExportRecords = 100000;
constexpr char kDataFile[] = "EXPORT.DAT";
constexpr char kPeerFile[] = "EXPORT.sqlite";
constexpr char kLayoutFile[] = "EXPORT.lay";
// The sum of the widths in the layout below: 30 + 14 + 6 + 4 + 4 + 1. A changed field must change
// both.
constexpr int kExportRecordLength = 59;
constexpr char kExportLayout[] =
    "NAME                C    30.0  ;PHONE               C    14.0  ;"
    "AMOUNT              NP    6.2  ;BORN                D     4.0  ;"
    "COUNT               NI    4.0  ;ACTIVE              L     1.0  ;";

std::string trimmed(std::string text) {
  // For text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The values of record i, as CSV writes them (the peer stores the same values, typed).
struct ExportRow {
  std::string name;
  std::string phone;
  // Whole cents, so the CSV text is formed without rounding.
  uint64_t cents = 0;
  std::string born;
  int64_t count = 0;
  bool active = false;
};

ExportRow exportRow(uint64_t i) {
  using namespace std::chrono;
  ExportRow row;
  row.name = trimmed(recordName(i));
  row.phone = trimmed(recordPhone(i));
  // Spreads the amounts and keeps them below 100000.00: i = 2000 gives 15838000, reduced to
  // 5838000, or 58380.00.
  row.cents = (i * 7919) % 10000000;
  // The dates repeat after 10000 records, from 2000-01-01 to 2027-05-18; i = 31 gives 2000-02-01.
  const year_month_day day{sys_days{year{2000} / January / 1} + days{static_cast<int>(i % 10000)}};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  row.born = date;
  // Runs from -50000 to 49999 over the file, so negative values, zero and positive ones all occur.
  row.count = static_cast<int64_t>(i) - 50000;
  row.active = i % 3 == 0;
  return row;
}

std::string inDataDirectory(const std::string& file) { return dataDirectory() + file; }

// Runs `arguments` in the data directory with standard output thrown away; false unless it
// exits with status 0.
bool runProgram(const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Changes the directory of the child alone, which lets the commands name their files without a
  // path while our own directory stays as it is.
  posix_spawn_file_actions_addchdir_np(&actions, dataDirectory().c_str());
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which outlives the spawn. The cast only meets the
  // signature, as posix_spawnp does not change the strings.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // Returns an error number instead of setting errno, hence the comparison with 0.
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // Waiting here keeps the whole life of the child inside the timed iteration.
  if (waitpid(child, &status, 0) != child) return false;
  // A child ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The data file, built by nxutil import of the rows as CSV, and the peer database; both kept
// while their markers say they are complete.
void ensureExportFiles() {
  // One marker stands for both files, so it is written at the very end, once both are complete.
  const std::string marker = inDataDirectory(kDataFile) + ".ready";
  {
    std::ifstream ready(marker);
    uint64_t count = 0;
    if (ready >> count && count == kExportRecords && std::filesystem::exists(inDataDirectory(kPeerFile))) {
      return;
    }
  }
  std::fprintf(stderr, "bench: building %s and %s (%llu records)\n", kDataFile, kPeerFile,
               static_cast<unsigned long long>(kExportRecords));
  // The temporary stream is closed at the end of the statement, so nxutil finds the full layout.
  std::ofstream(inDataDirectory(kLayoutFile)) << kExportLayout;
  const std::string input = inDataDirectory(kDataFile) + ".csv";
  {
    std::ofstream csv(input, std::ios::binary);
    csv << "NAME,PHONE,AMOUNT,BORN,COUNT,ACTIVE\r\n";
    for (uint64_t i = 0; i < kExportRecords; ++i) {
      const ExportRow row = exportRow(i);
      char amount[32];
      // Two digits for the remainder keep the leading zero: 7919 cents become "79.19" and 5 cents
      // "0.05".
      std::snprintf(amount, sizeof amount, "%llu.%02llu", static_cast<unsigned long long>(row.cents / 100),
                    static_cast<unsigned long long>(row.cents % 100));
      csv << row.name << ',' << row.phone << ',' << amount << ',' << row.born << ',' << row.count
          << ',' << (row.active ? "true" : "false") << "\r\n";
    }
    if (!csv) fail("cannot write " + input);
  }
  // Also removes the old marker, so a build that breaks off from here on is repeated by the next
  // run.
  createEmptyFile(kDataFile, kExportRecordLength, "1:30:string:d");
  if (!runProgram({KORB_NXUTIL_PATH, "import", kDataFile, "--layout-file", kLayoutFile, input})) {
    fail("nxutil import of " + input + " failed");
  }
  std::filesystem::remove(input);

  removePeerFile(kPeerFile);
  {
    PeerDatabase peer(kPeerFile, "OFF");
    peer.execute("CREATE TABLE e(name TEXT, phone TEXT, amount REAL, born TEXT, count INTEGER, "
                 "active INTEGER)");
    peer.execute("CREATE INDEX e_name ON e(name)");
    // Prepared once and reset after each row, which lets the next row bind its values.
    sqlite3_stmt* insert = peer.prepare("INSERT INTO e VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    peer.execute("BEGIN");
    for (uint64_t i = 0; i < kExportRecords; ++i) {
      const ExportRow row = exportRow(i);
      sqlite3_bind_text(insert, 1, row.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, row.phone.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, static_cast<double>(row.cents) / 100);
      sqlite3_bind_text(insert, 4, row.born.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 5, row.count);
      sqlite3_bind_int(insert, 6, row.active ? 1 : 0);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("peer insert into " + std::string(kPeerFile));
      sqlite3_reset(insert);
    }
    peer.execute("COMMIT");
  }
  std::ofstream(marker) << kExportRecords << "\n";
}

void exportRecords(benchmark::State& state, bool keyOrder) {
  // Done before the loop, so a build is not part of the measured time.
  ensureExportFiles();
  std::vector<std::string> command = {KORB_NXUTIL_PATH, "export", kDataFile, "--layout-file",
                                      kLayoutFile};
  // Without this option the export follows the physical order.
  if (keyOrder) command.insert(command.end(), {"--key", "0"});
  for (auto _ : state) {
    if (!runProgram(command)) state.SkipWithError("nxutil export failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kExportRecords));
}

void peerExport(benchmark::State& state, bool keyOrder) {
  ensureExportFiles();
  // The query travels as one argument with no shell in between, so it needs no quoting. ORDER BY
  // name is the counterpart of our export by key 0.
  const std::string query = std::string("SELECT name, phone, amount, born, count, active FROM e") +
                            (keyOrder ? " ORDER BY name" : "");
  const std::vector<std::string> command = {KORB_SQLITE3_PATH, "-csv", "-header", kPeerFile, query};
  for (auto _ : state) {
    if (!runProgram(command)) state.SkipWithError("sqlite3 -csv failed");
  }
  // One iteration exports the whole table, so the time per item is the time per row.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kExportRecords));
}

void registerAll() {
  for (const bool keyOrder : {false, true}) {
    const std::string order = keyOrder ? "key_0" : "physical";
    const std::string ours = "export/" + order + "/nxutil_export";
    const std::string peer = "export/" + order + "/sqlite3_csv";
    // `keyOrder` is captured by value, because the function runs long after this loop has ended.
    benchmark::RegisterBenchmark(ours.c_str(), [keyOrder](benchmark::State& s) {
      exportRecords(s, keyOrder);
    })->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(peer.c_str(), [keyOrder](benchmark::State& s) {
      peerExport(s, keyOrder);
    })->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
    // The limit is compared and the text is printed, so the two must agree. At 100 ns per row for
    // the peer, ours may take up to 150.
    addComparison({"export", std::to_string(kExportRecords) + " typed records to CSV, " +
                                 (keyOrder ? "key 0" : "physical order") +
                                 ": nxutil export / sqlite3 -csv",
                   ours, peer, Check::kRatioAtMost, 1.5, "<= 1.5"});
  }
}

}  // namespace
}  // namespace korb::bench

int main(int argc, char** argv) {
  // Registration comes first, since benchMain runs only what is registered by then.
  korb::bench::registerAll();
  return korb::bench::benchMain(argc, argv);
}
