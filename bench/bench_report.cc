// bench_report: builds docs/performance.md and the scaling picture from the summaries that the
// benchmark programs write (--korb_summary=FILE) and the instruction counts of bench/callgrind.sh,
// with a description of the machine and the notes kept in bench/performance_notes.md.
//   bench_report --markdown OUT.md --svg OUT.svg --notes NOTES.md SUMMARY...
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One comparison line of a summary, filled by position from its tab-separated fields, so the order
// of the members must follow the order of the fields. The figures stay text because "-" stands for
// a missing one.
struct Row {
  std::string family, label, ours, peer, ratio, target, met, metric;
  std::string oursRun, peerRun;  // the benchmarks' names, for their instruction counts
};

// One measurement of a series. Points are stored in the order in which the summaries give them, so
// every user that needs them ascending sorts a copy first.
struct Point {
  double records;
  double ns;
};

// An empty field in the middle is kept but one at the very end is lost: "a", tab, tab, "b" gives
// three fields, while "a", tab gives one. This matters because main tells the kinds of line apart
// by their number of fields.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  return fields;
}

// Returns what follows the first colon of the first line that starts with the prefix, without its
// leading blanks: "MemTotal:   16384 kB" gives "16384 kB". A matching line without a colon is
// returned whole. A file that cannot be opened yields no lines and so ends in "unknown" as well.
std::string firstLineWith(const char* path, const std::string& prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      const size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "unknown";
}

// The metric picks the unit: any metric but "ns" is printed as a whole rate per second. Times are
// scaled by size, so 1234567 becomes "1.23 ms", 25300 becomes "25.3 µs", 9999 stays "9999 ns" and
// 3.14 becomes "3.1 ns". The test for "-" has to come first, since std::stod throws on text that
// holds no number.
std::string formatFigure(const std::string& text, const std::string& metric) {
  if (text == "-") return "-";
  const double value = std::stod(text);
  char out[64];
  if (metric != "ns") {
    std::snprintf(out, sizeof out, "%.0f /s", value);
  } else if (value >= 1e6) {
    std::snprintf(out, sizeof out, "%.2f ms", value / 1e6);
  } else if (value >= 1e4) {
    std::snprintf(out, sizeof out, "%.1f µs", value / 1e3);
  } else if (value >= 10) {
    std::snprintf(out, sizeof out, "%.0f ns", value);
  } else {
    std::snprintf(out, sizeof out, "%.1f ns", value);
  }
  return out;
}

// Instructions per call of ours and of the peer, as callgrind counted them; "-" when uncounted.
std::string instructionsOf(const std::map<std::string, double>& counts, const std::string& ours,
                           const std::string& peer) {
  auto figure = [&](const std::string& run) -> std::string {
    auto found = counts.find(run);
    if (found == counts.end()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", found->second);
    return text;
  };
  const std::string oursText = figure(ours);
  // A peer's count is not shown without ours. Counts of 1200 and 800 give "1200 / 800", and 1200
  // without a counted peer gives "1200" alone.
  if (oursText == "-") return "-";
  const std::string peerText = figure(peer);
  return peerText == "-" ? oursText : oursText + " / " + peerText;
}

// The facts are gathered while the report is being built and not taken from the summaries, so they
// describe the machine that runs bench_report.
std::string machine() {
  std::ostringstream text;
  utsname name{};
  uname(&name);
  const std::string memory = firstLineWith("/proc/meminfo", "MemTotal");
  // Stays 0 when the memory line was not found, because sscanf then matches no number; the report
  // shows "0.0 GiB" in that case.
  long kilobytes = 0;
  std::sscanf(memory.c_str(), "%ld", &kilobytes);
  char gigabytes[32];
  // /proc/meminfo counts in units of 1024 bytes, and 1048576 of them make one GiB: 16777216 is
  // printed as "16.0 GiB".
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f GiB", static_cast<double>(kilobytes) / 1048576);
  text << "- CPU: " << firstLineWith("/proc/cpuinfo", "model name") << ", "
       << std::thread::hardware_concurrency() << " logical processors (nproc)\n"
       << "- Memory: " << gigabytes << "\n"
       << "- System: " << name.sysname << " " << name.release << " " << name.machine << "\n"
       << "- SQLite " << sqlite3_libversion() << "; Release build (-O3)\n";
  return text.str();
}

// A line chart with a logarithmic x axis (records) and a linear y axis (ns per call).
std::string scalingSvg(const std::map<std::string, std::vector<Point>>& series) {
  // The margins leave a plot 440 wide (720 - 80 - 200) and 320 high (420 - 40 - 60). The wide
  // right margin holds the legend.
  const double width = 720, height = 420, left = 80, right = 200, top = 40, bottom = 60;
  double minX = 1e18, maxX = 0, maxY = 0;
  for (const auto& [name, points] : series) {
    for (const Point& p : points) {
      minX = std::min(minX, p.records);
      maxX = std::max(maxX, p.records);
      maxY = std::max(maxY, p.ns);
    }
    // The dashed bound drawn further down can lie above every measured point, so it takes part in
    // the maximum; otherwise it could leave the plot. With 100 ns at 1000 records, the bound at
    // 1000000 records is 200 ns, as the logarithm doubles.
    if (name.find("Get Next") != std::string::npos && !points.empty()) {
      // The points are still unsorted here, so the smallest file has to be searched for.
      const Point& first = *std::min_element(
          points.begin(), points.end(),
          [](const Point& a, const Point& b) { return a.records < b.records; });
      for (const Point& p : points) {
        maxY = std::max(maxY, first.ns * std::log(p.records) / std::log(first.records));
      }
    }
  }
  // With no series or a single record count the x scale would divide by zero. The empty result
  // makes main write an empty picture file.
  if (series.empty() || maxX <= minX) return "";
  // The top of the y axis is the maximum plus a tenth, rounded up to a multiple of the maximum's
  // power of ten. For 370 the step is 100, 407 / 100 rounds up to 5, and the axis ends at 500.
  const double step = std::pow(10, std::floor(std::log10(maxY)));
  const double topY = std::ceil(maxY * 1.1 / step) * step;
  // Maps minX to 80 and maxX to 520 by logarithm, so equal factors take equal widths. From 1000 to
  // 1000000 records, 10000 lies one third of the way, at about 227.
  auto x = [&](double records) {
    return left + (std::log10(records) - std::log10(minX)) /
                      (std::log10(maxX) - std::log10(minX)) * (width - left - right);
  };
  // SVG counts y downwards, hence the subtraction: 0 ns lands at 360 and topY at 40.
  auto y = [&](double ns) { return height - bottom - ns / topY * (height - top - bottom); };
  const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"24\" font-size=\"15\">Time per call against the number "
         "of records</text>\n";
  for (int i = 0; i <= 5; ++i) {  // y grid
    const double value = topY * i / 5;
    svg << "<line x1=\"" << left << "\" x2=\"" << width - right << "\" y1=\"" << y(value)
        << "\" y2=\"" << y(value) << "\" stroke=\"#ddd\"/>\n"
        << "<text x=\"" << left - 6 << "\" y=\"" << y(value) + 4 << "\" text-anchor=\"end\">"
        << static_cast<long>(value) << "</text>\n";
  }
  // The factor 1.001 keeps the last line when repeated multiplication ends a hair above maxX.
  // Lines stand at minX times powers of ten, so a largest count off that ladder gets no line of
  // its own.
  for (double records = minX; records <= maxX * 1.001; records *= 10) {  // x grid
    svg << "<line x1=\"" << x(records) << "\" x2=\"" << x(records) << "\" y1=\"" << top
        << "\" y2=\"" << height - bottom << "\" stroke=\"#ddd\"/>\n"
        << "<text x=\"" << x(records) << "\" y=\"" << height - bottom + 18
        << "\" text-anchor=\"middle\">" << static_cast<long>(records) << "</text>\n";
  }
  svg << "<text x=\"" << (left + width - right) / 2 << "\" y=\"" << height - 16
      << "\" text-anchor=\"middle\">records in the file (logarithmic)</text>\n"
      << "<text x=\"20\" y=\"" << (top + height - bottom) / 2
      << "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " << (top + height - bottom) / 2
      << ")\">ns per call</text>\n";
  int index = 0;
  for (const auto& [name, unsorted] : series) {
    // A polyline joins its points in the order given, so they must ascend by records or the line
    // would run back and forth. The map is const, hence the copy.
    std::vector<Point> points = unsorted;
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.records < b.records; });
    // The palette has five colours; a sixth series starts again with the first.
    const char* colour = colours[index % 5];
    svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
    for (const Point& p : points) svg << x(p.records) << "," << y(p.ns) << " ";
    svg << "\"/>\n";
    for (const Point& p : points) {
      svg << "<circle cx=\"" << x(p.records) << "\" cy=\"" << y(p.ns) << "\" r=\"3.5\" fill=\""
          << colour << "\"/>\n";
    }
    // The logarithmic bound of Get Next: its time at the smallest file times log n / log n0.
    if (name.find("Get Next") != std::string::npos && !points.empty()) {
      // After the sort the front point is the smallest file. The formula must stay the same as the
      // one used for maxY above, or the dashed line may no longer fit the axis.
      const Point& first = points.front();
      svg << "<polyline fill=\"none\" stroke=\"" << colour
          << "\" stroke-dasharray=\"5,4\" stroke-width=\"1\" points=\"";
      for (const Point& p : points) {
        svg << x(p.records) << "," << y(first.ns * std::log(p.records) / std::log(first.records))
            << " ";
      }
      svg << "\"/>\n";
    }
    // Legend rows are 20 apart and start at 60, so the third series (index 2) sits at 100.
    const double legendY = top + 20 + index * 20;
    svg << "<line x1=\"" << width - right + 15 << "\" x2=\"" << width - right + 35 << "\" y1=\""
        << legendY << "\" y2=\"" << legendY << "\" stroke=\"" << colour
        << "\" stroke-width=\"2\"/>\n<text x=\"" << width - right + 40 << "\" y=\"" << legendY + 4
        << "\">" << name << "</text>\n";
    ++index;
  }
  // The index now equals the number of series, which puts this note one row below the last legend
  // entry.
  svg << "<text x=\"" << width - right + 15 << "\" y=\"" << top + 20 + index * 20 + 4
      << "\" fill=\"#555\">dashed: log bound of Get Next</text>\n";
  svg << "</svg>\n";
  return svg.str();
}

// The families measured on the server by server_bench: their names begin with "server: ".
constexpr char kServerPrefix[] = "server: ";
// Searching backwards from position 0 can match only at the start, which makes this a plain prefix
// test.
bool onServer(const Row& row) { return row.family.rfind(kServerPrefix, 0) == 0; }

// The stations' throughputs by storage ("local", "server") and number of stations, from the
// runs named server/stations/STORAGE/COUNT.
std::map<std::string, std::map<int, std::string>> stationFigures(const std::vector<Row>& rows) {
  std::map<std::string, std::map<int, std::string>> figures;
  // Files a figure under its storage and station count: the run server/stations/local/8 is kept as
  // figures["local"][8]. A missing value is dropped here, so serverSection can pass what it finds
  // to std::stod. A run met again replaces the earlier figure.
  auto keep = [&](const std::string& run, const std::string& value) {
    constexpr char kStations[] = "server/stations/";
    if (run.rfind(kStations, 0) != 0 || value == "-") return;
    const std::string rest = run.substr(sizeof kStations - 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return;
    figures[rest.substr(0, slash)][std::atoi(rest.c_str() + slash + 1)] = value;
  };
  // A comparison may set two station runs against each other, so the peer's side is filed just
  // like ours.
  for (const Row& r : rows) {
    if (r.family != std::string(kServerPrefix) + "stations") continue;
    keep(r.oursRun, r.ours);
    keep(r.peerRun, r.peer);
  }
  return figures;
}

// "On the server": the families of server_bench beside their libpq peer, and the stations of
// both storages.
std::string serverSection(const std::vector<Row>& rows, const std::string& server,
                          const std::string& date) {
  std::ostringstream md;
  bool any = false;
  // Without a single server row the whole section is left out, heading included.
  for (const Row& r : rows) any = any || onServer(r);
  if (!any) return "";
  md << "## On the server\n\n"
     << "Measured by `bench/server_bench` on " << date << ", against " << server
     << ". Times are by the clock, not the processor: most of each is the wait for the server. "
        "Ours is the library with `KORB_SERVER` set, its data files on the server behind the "
        "multi-user interface; the peer is raw libpq over the same connection string: a table "
        "`bench_peer.peopleN(pos bigserial primary key, name bytea, data bytea)` with an index "
        "on `(name, pos)`, prepared statements with binary parameters and results, run "
        "synchronously (`PQexecPrepared`): one keyset SELECT `WHERE (name, pos) > ($1, $2) ORDER "
        "BY name, pos LIMIT 1` per Get Next, one SELECT by pos per positioning, one INSERT per "
        "record (inside one transaction for posting, in autocommit for single inserts).\n\n"
     << "| family | comparison | ours | peer | ratio | target | met |\n"
     << "|---|---|---|---|---|---|---|\n";
  for (const Row& r : rows) {
    if (!onServer(r)) continue;
    // The prefix only marks where a row was measured; "server: posting" is shown as "posting".
    md << "| " << r.family.substr(sizeof kServerPrefix - 1) << " | " << r.label << " | "
       << formatFigure(r.ours, r.metric) << " | " << formatFigure(r.peer, r.metric) << " | "
       << r.ratio << " | " << r.target << " | " << r.met << " |\n";
  }
  const auto stations = stationFigures(rows);
  if (!stations.empty()) {
    md << "\nStations (processes) inserting, locking and unlocking distinct records of one file "
          "in normal mode, all started at once; rounds per second of all the stations "
          "together:\n\n"
       << "| storage | one station | two | eight | two / one | eight / one |\n"
       << "|---|---|---|---|---|---|\n";
    // The fixed list sets the order of the lines. A storage without figures gets no line.
    for (const char* storage : {"server", "local"}) {
      auto found = stations.find(storage);
      if (found == stations.end()) continue;
      const std::map<int, std::string>& by = found->second;
      // "rounds" only has to differ from "ns" here, which makes formatFigure print a rate per
      // second.
      auto figure = [&](int count) {
        auto at = by.find(count);
        return at == by.end() ? std::string("-") : formatFigure(at->second, "rounds");
      };
      // Throughput of count stations over that of one: 1500 against 1000 rounds per second gives
      // "1.50". It is "-" when either figure is missing or the one-station figure is not above
      // zero, which would make the division meaningless.
      auto ratio = [&](int count) {
        auto at = by.find(count);
        auto one = by.find(1);
        if (at == by.end() || one == by.end() || std::stod(one->second) <= 0) return std::string("-");
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", std::stod(at->second) / std::stod(one->second));
        return std::string(text);
      };
      md << "| " << (std::string(storage) == "server" ? "server" : "local (SQLite)") << " | "
         << figure(1) << " | " << figure(2) << " | " << figure(8) << " | " << ratio(2) << " | "
         << ratio(8) << " |\n";
    }
  }
  md << "\n";
  return md.str();
}

}  // namespace

// Reads all the summaries into rows, series and instruction counts, sorts the rows, then writes
// the Markdown and last the picture. Usage errors and unreadable summaries return 1 before an
// output file is opened, so an existing report is not truncated by them.
int main(int argc, char** argv) {
  std::string markdownPath, svgPath, notesPath;
  std::vector<std::string> summaries;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // The test on argc keeps argv[++i] within the arguments; an option in last place is therefore
    // taken as a summary path.
    if ((argument == "--markdown" || argument == "--svg" || argument == "--notes") && i + 1 < argc) {
      (argument == "--markdown" ? markdownPath : argument == "--svg" ? svgPath : notesPath) =
          argv[++i];
    } else {
      summaries.push_back(argument);
    }
  }
  if (markdownPath.empty() || svgPath.empty() || summaries.empty()) {
    std::cerr << "usage: bench_report --markdown OUT.md --svg OUT.svg [--notes NOTES.md] SUMMARY...\n";
    return 1;
  }
  std::vector<Row> rows;
  std::map<std::string, std::vector<Point>> series;
  std::map<std::string, double> instructions;  // per item, by benchmark
  std::string server = "a PostgreSQL server";  // scripts/bench.sh says which
  std::vector<std::string> serverSummaries;     // those that hold rows measured on the server
  for (const std::string& path : summaries) {
    std::ifstream in(path);
    if (!in) {
      std::cerr << "bench_report: cannot read " << path << "\n";
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      const std::vector<std::string> f = splitTabs(line);
      // The first word and the number of fields together select the kind of line, and a line that
      // fits none is skipped without a message. Comparisons of nine fields carry no run names; "-"
      // fills both places.
      if (f.size() == 11 && f[0] == "comparison") {
        rows.push_back({f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
        // A path is added once for each server row it holds. The repeats do no harm, because only
        // the newest modification time among them is used.
        if (onServer(rows.back())) serverSummaries.push_back(path);
      } else if (f.size() == 9 && f[0] == "comparison") {
        rows.push_back({f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], "-", "-"});
      } else if (f.size() == 3 && f[0] == "instructions") {
        instructions[f[1]] = std::stod(f[2]);
      } else if (f.size() == 2 && f[0] == "server") {
        server = f[1];
      } else if (f.size() == 4 && f[0] == "series") {
        // Points of the same series from several summaries are gathered under one name and become
        // one line of the chart.
        series[f[1]].push_back({std::stod(f[2]), std::stod(f[3])});
      }
    }
  }

  // The families in the order of the benchmark table; a family not listed goes last.
  const std::vector<std::string> order = {"forward navigation", "random positioning",
                                          "field calls", "field conversion", "posting",
                                          "single inserts",
                                          "record count", "scaling", "entry overhead",
                                          "two stations"};
  // The position in the list is the sort key: "forward navigation" gives 0 and "posting" 4. For an
  // unlisted family std::find returns the end, which gives 10 and so places it after all the
  // listed ones.
  auto rank = [&](const Row& row) {
    return std::find(order.begin(), order.end(), row.family) - order.begin();
  };
  // The sort must be stable, so that rows of one family stay in the order in which the summaries
  // gave them.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return rank(a) < rank(b); });

  std::ofstream md(markdownPath);
  char date[32];
  // The time of the measurement: the newest summary's.
  std::time_t measured = 0;
  for (const std::string& path : summaries) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) measured = std::max(measured, info.st_mtime);
  }
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&measured));
  // The section on the server says when its own summary was written (it may be run alone).
  std::time_t serverMeasured = 0;
  // Without server summaries the time stays 0 and the date below is that of the epoch, but it is
  // not shown, since serverSection then returns nothing.
  for (const std::string& path : serverSummaries) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) serverMeasured = std::max(serverMeasured, info.st_mtime);
  }
  char serverDate[32];
  std::strftime(serverDate, sizeof serverDate, "%Y-%m-%d %H:%M UTC", std::gmtime(&serverMeasured));
  md << "# Performance\n\n"
     << "Measured by `scripts/bench.sh` on " << date << ". Every figure of ours was measured in "
        "the same process and the same run as its peer, so only the ratios are worth comparing "
        "between machines. Times are per record, per call or per field (items processed); "
        "the two-station rows are throughputs.\n\n"
     << "## Machine\n\n" << machine() << "\n"
     << "## Results\n\n"
     << "| family | comparison | ours | peer | ratio | target | met | instructions (ours / peer) |\n"
     << "|---|---|---|---|---|---|---|---|\n";
  // The field calls and the conversion alone: one line per type, one column per way of
  // converting. The calls have a row each in the table of results as well; the conversion alone
  // is summed up there in one line.
  const std::string kFields = "field conversion";
  const std::string kFieldCalls = "field calls";
  // These vectors keep types and ways in the order of their first appearance, which becomes the
  // order of lines and columns. The maps beside them hold just the cells, as their own order would
  // be alphabetical.
  std::vector<std::string> fieldTypes, fieldWays;
  std::map<std::string, std::map<std::string, std::string>> fieldCells;
  std::map<std::string, std::string> fieldPeers;
  for (const Row& r : rows) {
    if (r.family != kFields && r.family != kFieldCalls) continue;
    // A label such as "T: fetchField / memcpy" is cut into the type "T" and the way "fetchField".
    // Without ": " the whole label serves as the type, and its part before " / " as the way.
    const size_t colon = r.label.find(": ");
    const std::string type = r.label.substr(0, colon);
    std::string way = colon == std::string::npos ? r.label : r.label.substr(colon + 2);
    way = way.substr(0, way.find(" / "));
    if (std::find(fieldTypes.begin(), fieldTypes.end(), type) == fieldTypes.end()) {
      fieldTypes.push_back(type);
    }
    if (std::find(fieldWays.begin(), fieldWays.end(), way) == fieldWays.end()) {
      fieldWays.push_back(way);
    }
    fieldCells[type][way] = formatFigure(r.ours, r.metric) + (r.met == "no" ? " (over)" : "");
    // The memcpy column is filled from the conversion rows alone; the peer of a field call is an
    // empty entry and belongs in the table of results.
    if (r.family == kFields) fieldPeers[type] = formatFigure(r.peer, r.metric);
  }
  // The rows of the conversion shrink to one line, printed where the first of them stands; the
  // flag makes the others pass silently.
  bool fieldLineDone = false;
  for (const Row& r : rows) {
    if (onServer(r)) continue;  // their own section
    if (r.family == kFields) {
      if (!fieldLineDone) {
        // A row counts as over when its met is "no". With two such rows out of eighteen the line
        // reads "no (16 of 18 within)".
        int over = 0, total = 0;
        for (const Row& f : rows) {
          if (f.family != kFields) continue;
          ++total;
          over += f.met == "no";
        }
        md << "| field conversion | the conversion alone, the eighteen types: see the table "
              "below | | memcpy | | <= 200 ns per field | "
           << (over == 0 ? "yes" : "no") << " (" << total - over << " of " << total
           << " within) | - |\n";
        fieldLineDone = true;
      }
      continue;
    }
    md << "| " << r.family << " | " << r.label << " | " << formatFigure(r.ours, r.metric) << " | "
       << formatFigure(r.peer, r.metric) << " | " << r.ratio << " | " << r.target << " | "
       << r.met << " | " << instructionsOf(instructions, r.oursRun, r.peerRun) << " |\n";
  }
  md << "\nRatios are ours / peer, except where the comparison names two of our own runs (record "
        "count and scaling: the large file / the small one) or two throughputs (two stations: "
        "two processes / one process). Field calls, field conversion and entry overhead are "
        "judged on our time alone (ns per field, ns per entry). The instructions are callgrind's "
        "count per call (per item) of the same loops, run by `bench/callgrind.sh` with a small "
        "fixed number of iterations; \"-\" where a benchmark is not counted.\n\n";
  if (!fieldTypes.empty()) {
    md << "## Field conversion, ns per field\n\nN_XFETCH and N_XREPLACE are whole entry calls "
          "by name with one field (their peer, an empty entry called by name, is in the table "
          "above); fetchField and storeField are the library's conversion alone (the selector "
          "already resolved). The target is 200 ns per field; \"(over)\" marks a figure above "
          "it.\n\n| type |";
    for (const std::string& way : fieldWays) md << " " << way << " |";
    md << " memcpy (peer) |\n|---|";
    // The loop runs once more than there are ways, for the memcpy column; the type column's part
    // is already in the text before it.
    for (size_t i = 0; i <= fieldWays.size(); ++i) md << "---|";
    md << "\n";
    for (const std::string& type : fieldTypes) {
      md << "| " << type << " |";
      // Looking up a way that a type lacks creates an empty cell, which keeps the number of
      // columns equal in every line.
      for (const std::string& way : fieldWays) md << " " << fieldCells[type][way] << " |";
      md << " " << fieldPeers[type] << " |\n";
    }
    md << "\n";
  }
  md << "## Scaling\n\n![Time per call against the number of records](scaling.svg)\n\n";
  for (const auto& [name, points] : series) {
    md << "- " << name << ":";
    std::vector<Point> sorted = points;
    std::sort(sorted.begin(), sorted.end(),
              [](const Point& a, const Point& b) { return a.records < b.records; });
    for (const Point& p : sorted) {
      md << " " << static_cast<long>(p.records) << " records " << formatFigure(std::to_string(p.ns), "ns") << ";";
    }
    md << "\n";
  }
  md << "\n";
  md << serverSection(rows, server, serverDate);
  if (!notesPath.empty()) {
    // This has to remain the last write to md: inserting a buffer that yields no characters, as an
    // empty or unreadable notes file does, sets the stream's failbit and later output would be
    // lost.
    std::ifstream notes(notesPath);
    md << notes.rdbuf();
  }
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(svgPath) << scalingSvg(series);
  return 0;
}
