/*
 * Draws a percentage bar on standard error. The caller asks progressWanted first, then calls
 * update as work proceeds and finish once at the end; after that the bar stays silent.
 */
#include "tools/nxutil_progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace korb::nxutil {

namespace {

// The string of # in draw must be at least this long.
constexpr int kBarWidth = 40;

bool sameTerminal(int first, int second) {
  struct stat a {};
  struct stat b {};
  return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

}  // namespace

bool progressWanted(bool outputToo) {
  if (!::isatty(STDERR_FILENO)) return false;
  return !(outputToo && ::isatty(STDOUT_FILENO) && sameTerminal(STDOUT_FILENO, STDERR_FILENO));
}

ProgressBar::ProgressBar(bool shown, uint64_t total) : shown_(shown), total_(total) {}

// Ends the line when an exception leaves the work early; after an explicit finish it does nothing.
ProgressBar::~ProgressBar() { finish(false); }

void ProgressBar::update(uint64_t done) {
  if (!shown_ || finished_) return;
  const uint64_t bounded = done > total_ ? total_ : done;
  // A total of 0 counts as complete, which also avoids dividing by it.
  draw(total_ == 0 ? 100 : static_cast<int>(bounded * 100 / total_));
}

void ProgressBar::finish(bool complete) {
  if (!shown_ || finished_) return;
  if (complete) draw(100);
  if (drawn_ >= 0) std::fputc('\n', stderr);
  finished_ = true;
}

void ProgressBar::draw(int percent) {
  if (percent == drawn_) return;
  drawn_ = percent;
  // Rounded down: 37% gives 14 marks and 26 blanks.
  const int filled = percent * kBarWidth / 100;
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
               kBarWidth - filled, "", percent);
  std::fflush(stderr);
}

}  // namespace korb::nxutil
