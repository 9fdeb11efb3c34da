/*
 * Measures several stations at once by spawning copies of the running program and talking to each
 * over two pipes. runStations waits for a ready line from each child, sends each a single byte as
 * the signal to start, then reads one line with start, end and failures. stationMain is the other
 * end of this exchange, so texts and order must agree on both sides. The time reported comes from
 * the children's clocks, which leaves out starting the processes and opening the file.
 */
#include "bench_stations.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_world.h"

extern char** environ;

namespace korb::bench {

namespace {

// The monotonic clock is shared by the whole system, so times taken in different station processes
// can be compared.
int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct StationRun {
  pid_t pid = 0;
  std::FILE* output = nullptr;  // the station's standard output
  int go = -1;                  // its standard input
};

StationRun spawnStation(const std::string& spec) {
  int outputEnds[2];
  int inputEnds[2];
  if (pipe(outputEnds) != 0 || pipe(inputEnds) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, inputEnds[0], STDIN_FILENO);
  // The child works with the copies on its standard streams. If it kept the write end of its own
  // input, it would not see end of file there should the parent go away.
  for (int end : {outputEnds[0], outputEnds[1], inputEnds[0], inputEnds[1]}) {
    posix_spawn_file_actions_addclose(&actions, end);
  }
  const std::string argument = kStationFlag + spec;
  char* arguments[] = {const_cast<char*>("station"), const_cast<char*>(argument.c_str()),
                       nullptr};
  StationRun run;
  if (posix_spawn(&run.pid, "/proc/self/exe", &actions, nullptr, arguments, environ) != 0) {
    fail("cannot start a station process");
  }
  posix_spawn_file_actions_destroy(&actions);
  // With this write end still open in the parent, fgets would wait forever on a station that died.
  close(outputEnds[1]);
  close(inputEnds[0]);
  run.output = fdopen(outputEnds[0], "r");
  run.go = inputEnds[1];
  return run;
}

}  // namespace

bool isStation(int argc, char** argv) {
  return argc == 2 && std::strncmp(argv[1], kStationFlag, sizeof kStationFlag - 1) == 0;
}

int stationMain(int argc, char** argv) {
  if (!isStation(argc, argv)) return 2;
  char file[128];
  unsigned long long count = 0;
  unsigned long long first = 0;
  int mode = 0;
  // The file name ends at the first comma and may have at most 127 characters.
  if (std::sscanf(argv[1] + sizeof kStationFlag - 1, "%127[^,],%llu,%llu,%d", file, &count,
                  &first, &mode) != 4) {
    return 2;
  }
  startSession();
  if (!useFile(1, file, kPeopleLayout, mode)) {
    std::printf("refused %lld\n", static_cast<long long>(lastError()));
    return 3;
  }
  std::printf("ready\n");
  // Output to a pipe is buffered in full; without the flush the parent and the station would wait
  // for each other.
  std::fflush(stdout);
  char go = 0;
  if (read(STDIN_FILENO, &go, 1) != 1) return 4;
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

void runStations(benchmark::State& state, const std::string& file, int processes,
                 uint64_t rounds, int mode) {
  uint64_t failures = 0;
  // With 8000 rounds and 8 processes each does 1000, and the station with p = 3 starts at 3000, so
  // no two insert the same record.
  const uint64_t share = rounds / static_cast<uint64_t>(processes);
  for (auto _ : state) {
    std::vector<StationRun> runs;
    for (int p = 0; p < processes; ++p) {
      runs.push_back(spawnStation(file + "," + std::to_string(share) + "," +
                                  std::to_string(static_cast<uint64_t>(p) * share) + "," +
                                  std::to_string(mode)));
    }
    for (StationRun& run : runs) {
      char line[64] = "";
      if (std::fgets(line, sizeof line, run.output) == nullptr ||
          std::strcmp(line, "ready\n") != 0) {
        state.SkipWithError(("a station did not open the file: " + std::string(line)).c_str());
      }
    }
    for (StationRun& run : runs) {
      const char go = 'g';
      if (write(run.go, &go, 1) != 1) failures += 1;
      close(run.go);
    }
    long long firstStart = 0, lastEnd = 0;
    for (StationRun& run : runs) {
      long long start = 0, end = 0;
      unsigned long long failed = 0;
      // A station that ended early prints no such line, so its whole share counts as failed.
      if (std::fscanf(run.output, "%lld %lld %llu", &start, &end, &failed) != 3) {
        failures += share;
      } else {
        failures += failed;
        // Zero means that no start has been seen yet.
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
  state.counters["rounds_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * rounds), benchmark::Counter::kIsRate);
}

}  // namespace korb::bench
