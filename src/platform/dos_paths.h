// Mapping of DOS path names to POSIX ones, shared by the DOS services and the record manager.
// The rules are written in docs/dos-paths.md.
#pragma once

#include <string>
#include <string_view>

namespace korb {

// The POSIX path for a DOS path. Both "\" and "/" separate; a drive letter "X:" is mapped by the
// environment variable KORB_DRIVE_X when set (else "X:\" is the root "/" and "X:" without a
// separator is the current directory); a component that does not exist as written is looked up
// ignoring case (the first match in byte order); components that exist in neither form are kept
// as written, so new files are created with the name given.
std::string mapDosPath(std::string_view dosPath);

}  // namespace korb
