#include "tables/session.h"

#include <cstdlib>
#include <cstring>

#include "access/library_data.h"
#include "access/request_layer.h"
#include "errors/error_reporting.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"
#include "platform/data_segment.h"

namespace korb {

bool sessionOpen = false;
int16_t openMode = 0;

namespace {

constexpr uint16_t kVersionInfoLength = 6;
constexpr int kHighestOpenMode = 4;

// A character argument n replaces the directory: blanks trimmed on both sides, at most 63
// characters kept, case unchanged. Any other argument leaves it as it was.
void takeDirectory(int n, char directory[kDirectoryLength + 1]) {
  if ((paramType(n) & ~kHostByReference) != kHostCharacter) return;
  const char* text = paramString(n);
  if (text == nullptr) return;
  size_t length = strnlen(text, paramLength(n));
  size_t first = 0;
  while (first < length && text[first] == ' ') ++first;
  size_t last = length;
  while (last > first && text[last - 1] == ' ') --last;
  size_t kept = last - first;
  if (kept > static_cast<size_t>(kDirectoryLength)) kept = kDirectoryLength;
  std::memcpy(directory, text + first, kept);
  directory[kept] = '\0';
}

bool endsInSeparator(char last) { return last == ':' || last == '\\' || last == '/'; }

}  // namespace

int resetRecordManager() {
  prepareRequest(0);
  setRequest(kOpReset, 0, 0);
  return callRecordManager();
}

int readVersion() {
  prepareRequest(0);
  setRequest(kOpVersion, dataAddress(kVersionInfoOffset), kVersionInfoLength);
  return callRecordManager();
}

bool appendSeparator(char directory[kDirectoryLength + 1]) {
  size_t length = strnlen(directory, kDirectoryLength);
  if (length == 0 || endsInSeparator(directory[length - 1])) return true;
  if (length >= static_cast<size_t>(kDirectoryLength)) return false;
  directory[length] = '\\';
  directory[length + 1] = '\0';
  return true;
}

void startSession() {
  resetRecordManager();
  readVersion();
  // The separator is appended whatever Version answered. Only the Version answer decides; a
  // directory that cannot take its separator would join its last name with every file name,
  // so the session is refused instead.
  const bool separated = appendSeparator(dataDirectory);
  if (status <= 0 && !separated) setStatus(kStatusInvalidFileName);
}

void N_XLOGIN() {
  enterEntry();
  takeDirectory(3, messageDirectory);
  takeDirectory(4, dataDirectory);
  if (!sessionOpen) {
    resetRecordManager();
    setStatus(0);  // a failing first Reset is forgiven
    startSession();
    if (status <= 0) {
      sessionOpen = true;
      status = 0;
    }
  }
  finishEntry();
  leaveEntry();
}

void N_XOPENMOD() {
  enterEntry();
  if (paramCount() >= 1) {
    // The absolute value in full int arithmetic: -32768 is above 4 like any other large mode.
    int mode = (paramType(1) & kHostNumeric) ? std::abs(static_cast<int>(paramInt(1))) : 0;
    openMode = static_cast<int16_t>(mode > kHighestOpenMode ? 0 : mode);
  }
  returnInt(openMode);
  leaveEntry();
}

void N_XVERSION() {
  enterEntry();
  const uint8_t* reply = dataSegmentBytes().data() + kVersionInfoOffset;
  uint16_t version = readWord(reply);
  uint16_t revision = readWord(reply + 2);
  int16_t combined = static_cast<int16_t>(static_cast<uint16_t>(version * 1000u + revision));
  char text[7] = {};
  formatInteger(combined, 5, text);
  text[2] = '.';
  text[5] = static_cast<char>(reply[4]);
  returnStringLen(text, 6);
  leaveEntry();
}

void registerSessionEntries() {
  host().registerEntry("N_XLOGIN", N_XLOGIN);
  host().registerEntry("N_XOPENMOD", N_XOPENMOD);
  host().registerEntry("N_XVERSION", N_XVERSION);
}

}  // namespace korb
