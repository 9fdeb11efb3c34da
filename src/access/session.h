// The session with the record manager and the open mode: N_XLOGIN, N_XOPENMOD, N_XVERSION, the
// two directories (kept across sessions) and the Reset that N_XLOGOUT also issues.
#pragma once

#include <cstdint>

namespace korb {

constexpr int kDirectoryLength = 63;

extern bool sessionOpen;
extern char messageDirectory[kDirectoryLength + 1];
extern char dataDirectory[kDirectoryLength + 1];
extern int16_t openMode;  // 0 NORMAL .. 4 EXCLUSIVE

// Reset (28) without a file.
int resetRecordManager();

void N_XLOGIN();
void N_XOPENMOD();
void N_XVERSION();

void registerSessionEntries();

}  // namespace korb
