// What `korb --help` and `korb --version` print, and the command line's reading of them. Called
// by korb's main before anything touches the terminal.
#pragma once

#include <string_view>

namespace korb {

// The whole help text: usage, the argument, files, environment and exit statuses.
std::string_view korbHelpText();
// "korb (Korb) VERSION" and a line on what it is.
std::string_view korbVersionText();

}  // namespace korb
