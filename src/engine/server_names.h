// The names of data files on the server: a DOS path written one way, so that every station that
// means the same file by any spelling of its name finds the same row of korb.file. Used by
// ServerStorage (its fileName) and by nxutil for files on the server.
#pragma once

#include <string>
#include <string_view>

namespace korb {

// The server's name for `dosName`: the path made absolute, its ASCII letters upper-cased, "/" and
// "\" both taken as separators and written "\", repeated separators collapsed, "." dropped, ".."
// stopped at the root. A drive letter is kept as written (upper-cased) and never mapped to a
// folder; a name without a leading separator is taken against the current directory (getcwd,
// its "/" written "\"), or, after a drive letter, against that drive's root ("F:REL" is
// "F:\REL"). "" stays "" (an Open or Create of it answers 11).
std::string serverFileName(std::string_view dosName);

// The longest name korb.file keeps; a longer one answers 11.
constexpr size_t kMaxServerFileName = 255;

}  // namespace korb
