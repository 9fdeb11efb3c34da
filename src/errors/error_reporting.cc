#include "errors/error_reporting.h"

#include <cmath>
#include <cstring>

#include "access/library_data.h"
#include "access/request_layer.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/data_segment.h"
#include "platform/dos_services.h"
#include "platform/interrupts.h"

namespace korb {

uint16_t errorLevel = 1;
bool reportsSuppressed = false;
char errorDetail[20] = {};

namespace {

// DOS handle of the open message file; 0 or negative (the failure) while it is not open. Opened
// by the first report, kept open for later ones, closed at logout.
int messageFileHandle = 0;

constexpr uint16_t kLevelHostError = 0x0001;
constexpr uint16_t kLevelStandardOutput = 0x0002;
constexpr uint16_t kStandardOutputHandle = 1;

constexpr const char kMessageFileName[] = "QELVA.ERR";
constexpr const char kTextNoFile[] = "Error opening file QELVA.ERR";
constexpr const char kTextNoCode[] = "No text for error code";
constexpr uint16_t kMessageRecordLength = 88;
constexpr int kMessageTextOffset = 6;
constexpr int kMessageTextLength = 79;
constexpr int kDetailColumn = 30;
constexpr int kDetailShown = 9;
// The records read for one lookup: 1 MiB of message file, far above any real one (the shipped
// file holds fewer than a hundred records). A longer file gives "No text for error code" for a
// code it holds beyond that, and costs no more than that to search.
constexpr int kMessageRecordsRead = (1 << 20) / kMessageRecordLength;

// DOS functions of INT 21h used here.
constexpr uint8_t kDosOpen = 0x3D;
constexpr uint8_t kDosClose = 0x3E;
constexpr uint8_t kDosRead = 0x3F;
constexpr uint8_t kDosWrite = 0x40;
constexpr uint8_t kDosSeek = 0x42;
constexpr uint8_t kDosExtendedError = 0x59;
constexpr uint16_t kDosDeviceInformation = 0x4400;
constexpr uint8_t kOpenReadDenyNone = 0x40;

uint8_t* dataBytes(uint16_t offset) { return dataSegmentBytes().data() + offset; }

// One DOS call on the message file or standard output. The host's file-error word takes the
// call's DOS error code, or 0 on success. lastError is the code being reported and is kept:
// the interrupt routine would otherwise leave the DOS code in it.
bool dosCall(Registers& registers) {
  uint16_t reported = lastError;
  bool succeeded = issueInterrupt(kDosServicesVector, registers) != 0;
  lastError = reported;
  host().setFileError(succeeded ? 0 : registers.ax);
  return succeeded;
}

// The codes network redirectors give, mapped to the ordinary DOS codes.
uint16_t mapOpenError(uint16_t code) {
  switch (code) {
    case 0x80: case 0x84: case 0x85: case 0x86: return 5;
    case 0x81: return 4;
    case 0x87: return 3;
    case 0x88: return 6;
    default: return (code & 0x80) ? 2 : code;
  }
}

void recordOpenFailure(uint16_t code) {
  uint16_t mapped = mapOpenError(code);
  host().setFileError(mapped);
  if ((host().dosVersion() & 0xFF) >= 3) {
    Registers extended;
    extended.ax = static_cast<uint16_t>(kDosExtendedError << 8);
    uint16_t reported = lastError;
    issueInterrupt(kDosServicesVector, extended);
    lastError = reported;
    host().setExtendedError(extended.ax, static_cast<uint8_t>(extended.bx >> 8),
                            static_cast<uint8_t>(extended.bx & 0xFF),
                            static_cast<uint8_t>(extended.cx >> 8));
  } else {
    host().setExtendedError(mapped, 0, 0, 0);
  }
  messageFileHandle = -static_cast<int>(mapped);
}

// Whether an open handle is a device rather than a file (4400h); a handle that cannot tell
// counts as a device.
bool isDevice(uint16_t handle) {
  Registers registers;
  registers.ax = kDosDeviceInformation;
  registers.bx = handle;
  return !dosCall(registers) || (registers.dx & kDosDeviceBit) != 0;
}

void closeHandle(uint16_t handle) {
  Registers registers;
  registers.ax = static_cast<uint16_t>(kDosClose << 8);
  registers.bx = handle;
  dosCall(registers);
}

// Opens `directory` joined with the file name (one backslash between them); true when open. Only
// a file is a message file: a device of that name (a FIFO, /dev/zero) could block every report
// or never end, so it is closed again and counts as a refused open.
bool tryOpen(const char* directory) {
  char* path = reinterpret_cast<char*>(dataBytes(kDosBufferOffset));
  size_t length = strnlen(directory, kDirectoryLength);
  std::memcpy(path, directory, length);
  if (length > 0 && path[length - 1] != '\\') path[length++] = '\\';
  std::memcpy(path + length, kMessageFileName, sizeof kMessageFileName);

  Registers registers;
  registers.ax = static_cast<uint16_t>((kDosOpen << 8) | kOpenReadDenyNone);
  registers.ds = dataSegment();
  registers.dx = kDosBufferOffset;
  if (!dosCall(registers)) {
    recordOpenFailure(registers.ax);
    return false;
  }
  const uint16_t handle = registers.ax;
  if (isDevice(handle)) {
    closeHandle(handle);
    recordOpenFailure(kDosAccessDenied);
    return false;
  }
  messageFileHandle = handle;
  return true;
}

// A directory is tried only when its first byte, as a signed value, is above a blank.
bool worthTrying(const char* directory) { return static_cast<signed char>(directory[0]) > 0x20; }

void openMessageFile() {
  if (tryOpen("")) return;
  if (worthTrying(messageDirectory) && tryOpen(messageDirectory)) return;
  if (worthTrying(dataDirectory) && tryOpen(dataDirectory)) return;
}

bool seekMessageFile() {
  Registers registers;
  registers.ax = static_cast<uint16_t>(kDosSeek << 8);  // from the start
  registers.bx = static_cast<uint16_t>(messageFileHandle);
  return dosCall(registers);
}

// Reads the next record into the DOS buffer; false at a short or failing read.
bool readRecord() {
  Registers registers;
  registers.ax = static_cast<uint16_t>(kDosRead << 8);
  registers.bx = static_cast<uint16_t>(messageFileHandle);
  registers.cx = kMessageRecordLength;
  registers.ds = dataSegment();
  registers.dx = kDosBufferOffset;
  return dosCall(registers) && registers.ax >= kMessageRecordLength;
}

// Whether a record carries `code`: the decimal number at its start (leading spaces, an optional
// sign, digits) compared in its low 16 bits. Comments and records without digits carry none.
bool recordHasCode(const uint8_t* record, uint16_t code) {
  if (record[0] == '#' || record[0] == '*') return false;
  int i = 0;
  while (i < kMessageRecordLength && record[i] == ' ') ++i;
  bool negative = false;
  if (i < kMessageRecordLength && (record[i] == '+' || record[i] == '-')) {
    negative = record[i] == '-';
    ++i;
  }
  uint16_t value = 0;
  int digits = 0;
  while (i < kMessageRecordLength && record[i] >= '0' && record[i] <= '9') {
    value = static_cast<uint16_t>(value * 10u + (record[i] - '0'));
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  if (negative) value = static_cast<uint16_t>(0u - value);
  return value == code;
}

void copyText(const char* from, char text[80]) {
  std::strncpy(text, from, kMessageTextLength);
  text[kMessageTextLength] = '\0';
}

// errorLevel takes N_XERRLVL when it holds a number (fraction dropped) or a logical; low 16 bits.
void readErrorLevel() {
  MemvarInfo variable = host().findMemvar("N_XERRLVL");
  if (!variable.exists) return;
  if (variable.type & kHostLogical) {
    errorLevel = variable.longValue != 0 ? 1 : 0;
  } else if (variable.type & kHostNumeric) {
    if (!variable.numericIsDouble) {
      errorLevel = static_cast<uint16_t>(variable.longValue);
    } else if (std::isfinite(variable.doubleValue)) {
      double whole = std::fmod(std::trunc(variable.doubleValue), 65536.0);
      errorLevel = static_cast<uint16_t>(static_cast<int32_t>(whole));
    }
  }
}

// Builds CR LF and the report line in the data segment; returns the line's length without CR LF.
size_t composeLine(uint16_t code) {
  char* buffer = reinterpret_cast<char*>(dataBytes(kErrorLineOffset));
  char* line = buffer + 2;
  buffer[0] = '\r';
  buffer[1] = '\n';
  formatInteger(static_cast<int16_t>(code), 4, line);
  line[4] = ':';
  char text[80];
  lookupMessage(code, text);
  size_t length = 5;
  size_t textLength = std::strlen(text);
  if (errorDetail[0] == '\0') {
    std::memcpy(line + length, text, textLength);
    length += textLength;
  } else {
    size_t shown = textLength < static_cast<size_t>(kDetailColumn) ? textLength : kDetailColumn;
    std::memcpy(line + length, text, shown);
    std::memset(line + length + shown, ' ', kDetailColumn - shown);
    length += kDetailColumn;
    line[length++] = ':';
    size_t detail = strnlen(errorDetail, kDetailShown);
    std::memcpy(line + length, errorDetail, detail);
    length += detail;
    errorDetail[0] = '\0';
  }
  line[length] = '\0';
  return length;
}

void writeLine(size_t length) {
  Registers registers;
  registers.ax = static_cast<uint16_t>(kDosWrite << 8);
  registers.bx = kStandardOutputHandle;
  registers.cx = static_cast<uint16_t>(length + 2);
  registers.ds = dataSegment();
  registers.dx = kErrorLineOffset;
  dosCall(registers);  // a failing write is ignored
}

}  // namespace

void setErrorDetail(const char* name) {
  if (name == nullptr) name = "";
  size_t length = strnlen(name, sizeof errorDetail - 1);
  std::memcpy(errorDetail, name, length);
  errorDetail[length] = '\0';
}

void formatInteger(int value, int width, char* text) {
  if (width <= 0) {
    if (text != nullptr) text[0] = '\0';
    return;
  }
  bool negative = value < 0;
  long long magnitude = negative ? -static_cast<long long>(value) : value;
  int position = width;
  text[width] = '\0';
  // Digits fill from the right; the sign keeps its column when the number is too long, so a
  // negative value never shows as a positive one.
  int digitColumns = negative ? width - 1 : width;
  do {
    if (digitColumns == 0) break;
    text[--position] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    --digitColumns;
  } while (magnitude != 0);
  if (negative) text[--position] = '-';
  while (position > 0) text[--position] = ' ';
}

void lookupMessage(uint16_t code, char text[80]) {
  if (messageFileHandle <= 0) openMessageFile();
  if (messageFileHandle <= 0) {
    copyText(kTextNoFile, text);
    return;
  }
  if (!seekMessageFile()) {
    copyText(kTextNoCode, text);
    return;
  }
  const uint8_t* record = dataBytes(kDosBufferOffset);
  for (int read = 0; read < kMessageRecordsRead && readRecord(); ++read) {
    if (!recordHasCode(record, code)) continue;
    size_t length = strnlen(reinterpret_cast<const char*>(record + kMessageTextOffset),
                            kMessageTextLength);
    std::memcpy(text, record + kMessageTextOffset, length);
    text[length] = '\0';
    return;
  }
  copyText(kTextNoCode, text);
}

void closeMessageFile() {
  if (messageFileHandle > 0) closeHandle(static_cast<uint16_t>(messageFileHandle));
  messageFileHandle = 0;
}

void reportError() {
  if (reportsSuppressed) {
    setStatus(0);
    return;
  }
  if (lastError == 0) return;
  readErrorLevel();
  if (errorLevel == 0) return;
  uint16_t code = lastError;
  size_t length = composeLine(code);
  if (errorLevel & kLevelStandardOutput) writeLine(length);
  if (errorLevel & kLevelHostError) {
    // The line may be overwritten by a report made from the host's error handler; hand over a copy.
    char description[kErrorLineLength];
    std::memcpy(description, dataBytes(kErrorLineOffset) + 2, length + 1);
    // The handler may call library entries; the failing entry still ends with its own status
    // and error, so its result and a later N_XERROR tell what happened to it.
    int16_t statusBefore = status;
    raiseHostError(static_cast<uint16_t>(kReportedHostErrorBase + code), description);
    status = statusBefore;
    lastError = code;
  }
}

void finishEntry() {
  reportError();
  returnLogical(status <= 0);
}

void N_XERROR() {
  if (paramCount() == 1) setStatus((paramType(1) & kHostNumeric) ? paramInt(1) : 0);
  returnInt(static_cast<int16_t>(lastError));
  leaveEntry();
}

void N_XSETLVL() {
  enterEntry();
  if (paramCount() >= 1) errorLevel = static_cast<uint16_t>(paramInt(1));
  returnInt(static_cast<int16_t>(errorLevel));
  leaveEntry();
}

void N_XERRLO() {
  uint16_t low = lastError & 0x00FF;
  if (paramCount() >= 1) lastError = static_cast<uint16_t>(paramInt(1));
  returnLong(low);
  leaveEntry();
}

void N_XERRHI() {
  uint16_t high = lastError & 0xFF00;
  if (paramCount() >= 1) lastError = static_cast<uint16_t>(paramInt(1));
  returnLong(high);
  leaveEntry();
}

void registerErrorEntries() {
  host().registerEntry("N_XERROR", N_XERROR);
  host().registerEntry("N_XSETLVL", N_XSETLVL);
  host().registerEntry("N_XERRLO", N_XERRLO);
  host().registerEntry("N_XERRHI", N_XERRHI);
}

}  // namespace korb
