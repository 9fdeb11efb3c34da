// The summary every benchmark program ends with: each comparison pairs one of our runs with its
// peer's run from the same process, prints the ratio against the target, and writes the rows to
// the file given by --korb_summary=FILE, from which bench_report builds docs/performance.md.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace korb::bench {

enum class Check {
  kRatioAtMost,   // ours / peer must not exceed the limit
  kRatioAtLeast,  // ours / peer must reach the limit (throughputs: ours is the larger)
  kOursAtMostNs,  // ours alone must not exceed the limit (ns per item)
  kReportOnly,    // the figures are reported, no target
};

struct Comparison {
  std::string family;  // the family of the benchmark table ("forward navigation")
  std::string label;   // what is compared ("key 0: N_XSKIP / seek per read")
  std::string ours;    // registered benchmark names
  std::string peer;    // empty when ours stands alone
  Check check = Check::kReportOnly;
  double limit = 0;
  std::string target;  // the target as the table shows it
  // "ns": nanoseconds per item (from the items processed); otherwise the name of a user counter.
  std::string metric = "ns";
};

void addComparison(Comparison comparison);
// One point of a curve of the scaling picture: the run's ns per item at x records.
void addSeriesPoint(const std::string& series, double records, const std::string& run);

// Instruction counts (bench/callgrind.sh runs a program under callgrind with
// KORB_BENCH_ITERATIONS and KORB_BENCH_COUNT=1 set): a benchmark registered through `measured`
// then runs that fixed number of iterations instead of its minimum time, and the CountedLoop
// around its loop dumps the instructions of the loop alone, named for the benchmark and the items
// it processed. Without them (or without valgrind) a CountedLoop does nothing.
benchmark::internal::Benchmark* measured(benchmark::internal::Benchmark* benchmark,
                                         double minTime);

class CountedLoop {
 public:
  // Starts the count; `name` is the benchmark's registered name.
  explicit CountedLoop(const std::string& name);
  // Ends the count and dumps it with the items processed since the start.
  void end(int64_t items);
  CountedLoop(const CountedLoop&) = delete;
  CountedLoop& operator=(const CountedLoop&) = delete;

 private:
  char description_[256];
  size_t nameLength_ = 0;
};

// Runs the registered benchmarks, then prints and writes the summary. Returns the exit status.
int benchMain(int argc, char** argv);

}  // namespace korb::bench
