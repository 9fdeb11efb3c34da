/*
 * Runs the registered benchmarks, prints a table that sets our figures against their peers', and
 * optionally writes the same rows to a tab-separated summary. Comparisons and series points are
 * registered beforehand and name their runs; benchMain looks these names up in CollectingReporter
 * once the runs are over, so a run that was filtered out or failed simply has no figure.
 * CountedLoop serves a different purpose: under callgrind it limits the instruction counts to one
 * loop and labels the dump with the name and the number of items.
 */
#include "bench_summary.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KORB_HAVE_CALLGRIND 1
#endif

namespace korb::bench {
namespace {

struct SeriesPoint {
  std::string series;
  double records;
  std::string run;
};

// A static inside a function is created at the first call, so registering from another source
// file's static initialiser finds the list ready.
std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> all;
  return all;
}
std::vector<SeriesPoint>& seriesPoints() {
  static std::vector<SeriesPoint> all;
  return all;
}

struct Figures {
  double nsPerItem = 0;
  std::map<std::string, double> counters;
};

double nanosecondsPer(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return 1;
    case benchmark::kMicrosecond: return 1e3;
    case benchmark::kMillisecond: return 1e6;
    case benchmark::kSecond: return 1e9;
  }
  return 1;
}

// Shows every run as the console reporter does and keeps its figures by registered name.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the run; without, the single measurement does.
    for (const Run& run : runs) {
      // A failed run leaves no figures, so value() returns nothing for it and its comparison is
      // not printed.
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      // Once a median is stored, a single repetition reported later must not replace it.
      if (!median && medians_.count(run.run_name.function_name) != 0) continue;
      if (median) medians_.insert(run.run_name.function_name);
      Figures figures;
      for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
      // A rate of items, when reported, gives the time per item: 2000000 items per second make 500
      // ns. Without one the real time per iteration is used, converted from the run's own unit.
      auto items = figures.counters.find("items_per_second");
      figures.nsPerItem = items != figures.counters.end() && items->second > 0
                              ? 1e9 / items->second
                              : run.GetAdjustedRealTime() * nanosecondsPer(run.time_unit);
      figures_[run.run_name.function_name] = figures;
    }
  }

  // Empty both when the run is unknown and when it has no counter of that name. "ns" is no counter
  // but the derived time per item.
  std::optional<double> value(const std::string& run, const std::string& metric) const {
    auto found = figures_.find(run);
    if (found == figures_.end()) return std::nullopt;
    if (metric == "ns") return found->second.nsPerItem;
    auto counter = found->second.counters.find(metric);
    if (counter == found->second.counters.end()) return std::nullopt;
    return counter->second;
  }

 private:
  std::map<std::string, Figures> figures_;
  std::set<std::string> medians_;
};

std::string formatValue(double value) {
  char text[32];
  if (value >= 100) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.1f", value);
  }
  return text;
}

}  // namespace

// A positive KORB_BENCH_ITERATIONS overrides the minimum time, as the library accepts one or the
// other. The variable is read once, at the first call.
benchmark::internal::Benchmark* measured(benchmark::internal::Benchmark* benchmark,
                                         double minTime) {
  static const int64_t fixedIterations = [] {
    const char* text = std::getenv("KORB_BENCH_ITERATIONS");
    return text == nullptr ? 0 : std::atoll(text);
  }();
  if (fixedIterations > 0) return benchmark->Iterations(fixedIterations);
  return minTime > 0 ? benchmark->MinTime(minTime) : benchmark;
}

namespace {
// Whether the loops dump their counts: bench/callgrind.sh sets KORB_BENCH_COUNT=1. A profile of
// a whole run under callgrind leaves it unset and gets one dump at the end.
bool countingLoops() {
  static const bool counting = [] {
    const char* text = std::getenv("KORB_BENCH_COUNT");
    return text != nullptr && std::strcmp(text, "1") == 0;
  }();
  return counting;
}
}  // namespace

// The description is the name, a tab and the items: the name is placed once, the items written
// after the loop without a library call, so that nothing but the loop itself is counted.
CountedLoop::CountedLoop(const std::string& name) {
  if (!countingLoops()) return;
  // Long names are cut so that 24 bytes remain for what end() appends: a tab, at most 19 digits
  // and the closing null.
  nameLength_ = std::min(name.size(), sizeof description_ - 24);
  std::memcpy(description_, name.data(), nameLength_);
  description_[nameLength_] = '\0';
#ifdef KORB_HAVE_CALLGRIND
  // Comes last, so that the copying of the name is not part of the loop's count.
  CALLGRIND_ZERO_STATS;
#endif
}

void CountedLoop::end(int64_t items) {
  if (!countingLoops()) return;
  char digits[24];
  int count = 0;
  // A negative number of items is written as 0.
  uint64_t rest = items < 0 ? 0 : static_cast<uint64_t>(items);
  // The digits come out last first, 120 as '0', '2', '1', and are copied back in reverse. Testing
  // at the end makes zero still produce one digit.
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  char* out = description_ + nameLength_;
  *out++ = '\t';
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
#ifdef KORB_HAVE_CALLGRIND
  CALLGRIND_DUMP_STATS_AT(description_);
#endif
}

void addComparison(Comparison comparison) { comparisons().push_back(std::move(comparison)); }

void addSeriesPoint(const std::string& series, double records, const std::string& run) {
  seriesPoints().push_back({series, records, run});
}

// Takes out its own flag before the library sees the arguments, since an unknown flag would be
// reported and end the program with 1. The summary is opened only after the runs, so a refused
// argument leaves an earlier one untouched.
int benchMain(int argc, char** argv) {
  std::string summaryPath;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    constexpr const char kSummaryFlag[] = "--korb_summary=";
    if (std::strncmp(argv[i], kSummaryFlag, sizeof kSummaryFlag - 1) == 0) {
      summaryPath = argv[i] + sizeof kSummaryFlag - 1;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::FILE* summary = nullptr;
  if (!summaryPath.empty()) {
    summary = std::fopen(summaryPath.c_str(), "w");
    if (summary == nullptr) {
      std::fprintf(stderr, "bench: cannot write %s\n", summaryPath.c_str());
      return 1;
    }
  }
  std::printf("\n%-20s %-52s %12s %12s %8s  %-14s %s\n", "family", "comparison", "ours", "peer",
              "ratio", "target", "met");
  for (const Comparison& c : comparisons()) {
    const std::optional<double> ours = reporter.value(c.ours, c.metric);
    if (!ours) continue;  // filtered out of this run
    const std::optional<double> peer =
        c.peer.empty() ? std::nullopt : reporter.value(c.peer, c.metric);
    const bool hasPeer = peer.has_value();
    const double peerValue = peer.value_or(0.0);
    const std::optional<double> ratio =
        hasPeer && peerValue > 0 ? std::optional<double>(*ours / peerValue) : std::nullopt;
    std::string met = "-";
    // Without a ratio the two ratio checks leave "-". With ours 30, a peer of 20 and a limit of
    // 1.5 the ratio just meets kRatioAtMost.
    if (c.check == Check::kRatioAtMost && ratio) met = *ratio <= c.limit ? "yes" : "no";
    if (c.check == Check::kRatioAtLeast && ratio) met = *ratio >= c.limit ? "yes" : "no";
    if (c.check == Check::kOursAtMostNs) met = *ours <= c.limit ? "yes" : "no";
    char ratioText[32] = "-";
    // Small ratios keep two significant digits, so 0.034 is not flattened to "0.03"; 1.5 is
    // printed as "1.50".
    if (ratio) std::snprintf(ratioText, sizeof ratioText, *ratio < 0.1 ? "%.2g" : "%.2f", *ratio);
    const std::string unit = c.metric == "ns" ? " ns" : "";
    std::printf("%-20s %-52s %12s %12s %8s  %-14s %s\n", c.family.c_str(), c.label.c_str(),
                (formatValue(*ours) + unit).c_str(),
                hasPeer ? (formatValue(peerValue) + unit).c_str() : "-", ratioText, c.target.c_str(),
                met.c_str());
    if (summary != nullptr) {
      // Eleven fields, in the order in which bench_report reads them by position. A change here
      // needs the same change there, because lines with another number of fields are skipped or
      // read differently.
      std::fprintf(summary, "comparison\t%s\t%s\t%.6g\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
                   c.family.c_str(), c.label.c_str(), *ours,
                   hasPeer ? std::to_string(peerValue).c_str() : "-", ratioText, c.target.c_str(),
                   met.c_str(), c.metric.c_str(), c.ours.c_str(),
                   hasPeer ? c.peer.c_str() : "-");
    }
  }
  for (const SeriesPoint& point : seriesPoints()) {
    const std::optional<double> value = reporter.value(point.run, "ns");
    // A point whose run was not measured is left out, so the chart shows only measured sizes.
    if (value && summary != nullptr) {
      std::fprintf(summary, "series\t%s\t%.0f\t%.6g\n", point.series.c_str(), point.records,
                   *value);
    }
  }
  if (summary != nullptr) std::fclose(summary);
  return 0;
}

}  // namespace korb::bench
