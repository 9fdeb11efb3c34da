// Error reporting: the library's codes, the error level (N_XERRLVL), the message file QELVA.ERR,
// the report line on standard output and the host error, finishEntry, and the entries that read
// and set the error state (N_XERROR, N_XSETLVL, N_XERRLO, N_XERRHI).
#pragma once

#include <cstdint>

#include "access/library_codes.h"

namespace korb {

// A reported code raised as a host error becomes this base plus the code.
constexpr uint16_t kReportedHostErrorBase = 10000;

extern uint16_t errorLevel;       // bit 0: host error; bit 1: line on standard output
extern bool reportsSuppressed;    // set while N_XRLOCK rereads under a lock
extern char errorDetail[20];      // name attached to 207 and 249, up to 19 characters

// Sets errorDetail from a name (its first 19 characters).
void setErrorDetail(const char* name);

void reportError();
// reportError, then returnLogical(status <= 0).
void finishEntry();
// The text for a code (at most 79 characters) into `text` (room for 80 bytes).
void lookupMessage(uint16_t code, char text[80]);
// Closes the message file when it is open (N_XLOGOUT).
void closeMessageFile();
// formatInteger: value right-aligned in `width` columns into text (width + 1 bytes).
void formatInteger(int value, int width, char* text);

void N_XERROR();
void N_XSETLVL();
void N_XERRLO();
void N_XERRHI();

void registerErrorEntries();

}  // namespace korb
