// The curses front end: shows the 80x25 cells on the process's terminal (code page 437 as
// Unicode, the sixteen colours with bright ones bright, underline) and reads keys as host key
// codes. The terminal is restored on every exit: normal end, exit(), and SIGINT, SIGTERM, SIGHUP
// and SIGQUIT. A terminal smaller than 80x25 is refused at the start and, when it shrinks later,
// told so on the screen until it is large enough again.
#pragma once

#include <memory>
#include <string>

#include "runtime/terminal.h"

namespace korb {

class CursesFrontEnd : public FrontEnd {
 public:
  // Starts curses; null with `problem` set when standard input/output is no terminal or the
  // terminal is smaller than 80 columns by 25 rows.
  [[nodiscard]] static std::unique_ptr<CursesFrontEnd> start(std::string& problem);
  ~CursesFrontEnd() override;

  void show(const Screen& screen, bool cursorVisible) override;
  int readKey() override;

 private:
  CursesFrontEnd() = default;
  void draw();
  bool tooSmall() const;
  void showTooSmall();

  Screen shown_;
  bool cursorVisible_ = false;
};

// Ends curses and gives the terminal back as it was; harmless when curses is not running.
void restoreTerminal();

}  // namespace korb
