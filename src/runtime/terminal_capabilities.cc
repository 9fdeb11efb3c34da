#include "runtime/terminal_capabilities.h"

// term.h defines macros named after capabilities (columns, lines, ...), so it is kept to this
// file.
#include <ncursesw/curses.h>
#include <ncursesw/term.h>
#include <unistd.h>

#include <cstdlib>

namespace korb {

namespace {

std::string terminalName() {
  const char* term = std::getenv("TERM");
  return term == nullptr || *term == '\0' ? std::string("(none)") : std::string(term);
}

}  // namespace

bool terminalCanDrawScreen(std::string& problem) {
  int error = 0;
  // Read only: the description is freed again before curses reads it for itself.
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
    problem = "korb does not know the terminal type TERM=" + terminalName() +
              "; set TERM to the type of this terminal (for example xterm-256color).";
    return false;
  }
  char* cursorAddress = tigetstr("cup");
  const bool addressable = cursorAddress != nullptr && cursorAddress != reinterpret_cast<char*>(-1);
  del_curterm(cur_term);
  cur_term = nullptr;
  if (!addressable) {
    problem = "korb needs a terminal that can place the cursor; TERM=" + terminalName() +
              " cannot. Run it in a terminal emulator such as xterm, or set TERM to its type.";
    return false;
  }
  return true;
}

}  // namespace korb
