// nxutil's upgrade command, and how nxutil names the format of a data file: a file of the
// earlier format (format 1, key tables) is converted in place to the current one. Called by
// nxutil's commands.
#pragma once

#include <string>

namespace korb::nxutil {

// Upgrades the data file at the DOS or POSIX path `file`: prints "FILE: upgraded to format N"
// or "FILE: format N already"; throws a Failure with the status's text otherwise.
int upgrade(const std::string& file);

// How check names a file's format: "format 2", or "format 1, earlier: run nxutil upgrade".
std::string formatDescription(int format);

}  // namespace korb::nxutil
