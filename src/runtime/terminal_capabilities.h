// What korb asks of the terminal before curses starts on it: a terminal type that terminfo
// knows, which can place the cursor anywhere on the screen. Called by the curses front end.
#pragma once

#include <string>

namespace korb {

// Whether the terminal on standard output, as TERM names it, can show korb's screen; when not,
// `problem` says why and what to do.
[[nodiscard]] bool terminalCanDrawScreen(std::string& problem);

}  // namespace korb
