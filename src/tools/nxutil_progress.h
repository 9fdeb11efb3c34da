// The progress bar of nxutil's export, import and copy: a line on standard error, redrawn in
// place as the work goes on, shown only where a person watches it (standard error a terminal)
// and only for work large enough to take a while. Used by nxutil_export, nxutil_import and
// nxutil_copy.
#pragma once

#include <cstdint>

namespace korb::nxutil {

// Work of at least this many bytes (records read, input read) shows a progress bar.
constexpr uint64_t kProgressThresholdBytes = 1 << 20;

// Whether standard error is a terminal, and standard output is not the same terminal: a bar
// between the rows of an export shown on the terminal would break them up.
bool progressWanted(bool outputToo);

class ProgressBar {
 public:
  // A bar for `total` units of work; nothing is drawn unless `shown`.
  ProgressBar(bool shown, uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // `done` units of work done; the bar is redrawn when its percentage changed.
  void update(uint64_t done);
  // Ends the bar's line: at 100% when the work is complete, where it stood otherwise.
  void finish(bool complete);

 private:
  void draw(int percent);

  bool shown_;
  bool finished_ = false;
  uint64_t total_;
  int drawn_ = -1;
};

}  // namespace korb::nxutil
