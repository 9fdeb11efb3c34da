// The session with the record manager and the open mode: N_XLOGIN (which sets the two
// directories of access/library_data.h, kept across sessions), N_XOPENMOD, N_XVERSION and the
// Reset that N_XLOGOUT also issues.
#pragma once

#include <cstdint>

#include "access/library_data.h"

namespace korb {

extern bool sessionOpen;
extern int16_t openMode;  // 0 NORMAL .. 4 EXCLUSIVE

// Reset (28) without a file.
int resetRecordManager();
// Reset again, Version into versionInfo, then appendSeparator on dataDirectory.
void startSession();
// Version (26) without a file, its 6-byte reply into versionInfo in the data segment.
int readVersion();
// Appends "\" to a directory that is not empty and does not end in ":", "\" or "/". A
// directory already holding 63 characters has no room for it: it is left as it is and the
// result is false (N_XLOGIN then refuses the session with status 11, an invalid file name).
[[nodiscard]] bool appendSeparator(char directory[kDirectoryLength + 1]);

void N_XLOGIN();
void N_XOPENMOD();
void N_XVERSION();

void registerSessionEntries();

}  // namespace korb
