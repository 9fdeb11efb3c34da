#include "tables/table_files.h"

#include <cstring>
#include <new>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/request_layer.h"
#include "tables/session.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"
#include "platform/data_segment.h"
#include "tables/movement_core.h"
#include "tables/field_layout.h"

namespace korb {

namespace {

// N_XUSE (file, layout): two arguments, a character file name and a character or array layout.
constexpr uint8_t kUseArguments[] = {0x02, kArgCharacter, kArgCharacter | kArgArray};
constexpr int kUseMaximum = 2;

constexpr int kAliasLength = 8;
constexpr size_t kAliasQueryLength = 20;

// Statuses of Open that N_XUSE records without reporting them.
bool openStatusIsQuiet(int code) {
  return code == kStatusFileLocked || code == kStatusIncompatibleMode || code == kStatusPermissionError;
}

// The Stat reply: record length, page size, number of indexes (low byte), number of records.
constexpr uint16_t kStatRecordLength = 0;
constexpr uint16_t kStatIndexCount = 4;
constexpr uint16_t kStatRecordCount = 6;
constexpr uint16_t kStatHeaderLength = 10;
constexpr int32_t kUnknownRecordCount = 2147483647;
constexpr uint16_t kUnknownKeyCount = 127;

bool validArea(int area) { return area >= 1 && area <= kAreaCount; }

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The base name of a file name as given: after the last "\", "/" or ":", up to the first "."
// or the end, at most 8 characters, a-z upper-cased.
void takeAlias(const char* fileName, char alias[22]) {
  const char* base = fileName;
  for (const char* c = fileName; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') base = c + 1;
  }
  int length = 0;
  while (length < kAliasLength && base[length] != '\0' && base[length] != '.') {
    alias[length] = upperAscii(base[length]);
    ++length;
  }
  alias[length] = '\0';
}

// dataDirectory followed by the file name into `path`; false when the whole does not fit.
bool buildPath(const char* fileName, char path[kMaxPathLength + 1]) {
  size_t directoryLength = strnlen(dataDirectory, kDirectoryLength);
  size_t nameLength = strnlen(fileName, kMaxPathLength + 1);
  if (directoryLength + nameLength > kMaxPathLength) return false;
  std::memcpy(path, dataDirectory, directoryLength);
  std::memcpy(path + directoryLength, fileName, nameLength);
  path[directoryLength + nameLength] = '\0';
  return true;
}

// Movable memory that cannot be had: the memory layer has raised host error 11 for it, and the
// open fails with that code, so the entry's result and N_XERROR both tell of the failure.
int failForMemory() {
  setStatus(kHostErrorMemory);
  return kHostErrorMemory;
}

// Issues Open for `handle` with a fresh control block; on any failure the block is freed and
// the handle keeps no control block. Returns the status.
int openFile(int handle, const char* path, int mode) {
  BlockReference block = _VGRAB(kFileControlBlockSize);
  uint8_t* bytes = block == 0 ? nullptr : blockBytes(block, kFileControlBlockSize);
  if (bytes == nullptr) {
    if (block != 0) _VFREE(block);
    return failForMemory();
  }
  fileControlBlocks[handle] = block;
  std::memcpy(bytes + kFcbKeyBuffer, path, std::strlen(path) + 1);
  prepareRequest(handle);
  setRequest(kOpOpen, 0, 0);
  parameterBlock()[kPbKeyNumber] = static_cast<uint8_t>(openModeKeyNumber(mode));
  int answer = callRecordManager();
  unlockControlBlock(handle);
  if (answer != kStatusSuccess) {
    _VFREE(fileControlBlocks[handle]);
    fileControlBlocks[handle] = 0;
  }
  return answer;
}

// Issues Close on the handle, then frees its control block whatever Close answered.
void closeFile(int handle) {
  if (fileControlBlocks[handle] == 0) return;
  lockControlBlock(handle);
  prepareRequest(handle);
  setRequest(kOpClose, 0, 0);
  callRecordManager();
  unlockControlBlock(handle);
  _VFREE(fileControlBlocks[handle]);
  fileControlBlocks[handle] = 0;
}

OpenTable* newOpenTable() {
  void* block = fixedAllocZeroed(sizeof(OpenTable));
  return block == nullptr ? nullptr : new (block) OpenTable();
}

// The record length check failed: the area is released and error 22 reported.
bool refuseRecordLength(int area) {
  closeArea(area);
  setStatus(kErrorRecordLength);
  reportError();
  return false;
}

// The lowest area where neither the host's own driver nor the library has a table; 0 if none.
int firstFreeArea() {
  for (int area = 1; area <= kAreaCount; ++area) {
    if (!host().hostTableInArea(area) && areaTables[area] == nullptr) return area;
  }
  return 0;
}

// Copies at most `room` of a host text's `length` bytes; returns how many were copied.
uint32_t copyText(char* target, const char* text, uint32_t length, uint32_t room) {
  if (text == nullptr || length == 0 || room == 0) return 0;
  const uint32_t count = length < room ? length : room;
  std::memcpy(target, text, count);
  return count;
}

}  // namespace

bool openTable(const char* fileName, const char* layout, uint32_t layoutLength, int mode) {
  if (!sessionOpen) {
    setStatus(kErrorNoSession);
    return false;
  }
  const int area = hostCurrentArea();
  if (!validArea(area)) {
    setStatus(kErrorNoTable);
    return false;
  }
  if (areaTables[area] != nullptr) closeArea(area);

  // A path the record manager could not take whole is refused before anything is opened.
  char path[kMaxPathLength + 1];
  if (!buildPath(fileName, path)) {
    setStatus(kStatusInvalidFileName);
    reportError();
    return false;
  }

  const int answer = openFile(area, path, mode);
  if (answer != kStatusSuccess) {
    if (!openStatusIsQuiet(answer)) reportError();
    return false;
  }

  OpenTable* table = newOpenTable();
  if (table == nullptr) {
    closeFile(area);
    return false;
  }
  areaTables[area] = table;
  areaHandles[area] = static_cast<uint16_t>(area);
  selectCurrentArea();
  table->handle = static_cast<uint16_t>(area);
  table->area = static_cast<uint16_t>(area);

  parseLayout(*table, layout, layoutLength);
  if (table->fixedLength == 0) table->fixedLength = table->recordLength;
  // The 16-bit sums wrap; a layout longer than any record could pass the check below with
  // fields lying outside the record buffer.
  if (layoutRecordLength(*table) > kMaxRecordLength) return refuseRecordLength(area);

  takeAlias(fileName, table->alias);

  table->recordBuffer = _VGRAB(recordBufferSize(*table));
  if (table->recordBuffer == 0) {
    closeArea(area);
    failForMemory();
    reportError();
    return false;
  }
  floatBlock(table->recordBuffer);

  if (statTable(*table) != table->fixedLength) return refuseRecordLength(area);
  if (table->keyCount > 0) setKeyNumber(area, 1);
  return true;
}

uint16_t statTable(OpenTable& table) {
  if (table.handle == 0) return 0;
  uint8_t* reply = dataSegmentBytes().data() + kStatBufferOffset;
  // A reply shorter than its header must not leave an earlier file's figures behind.
  std::memset(reply, 0, kStatHeaderLength);
  lockControlBlock(table.handle);
  prepareRequest(table.handle);
  setRequest(kOpStat, dataAddress(kStatBufferOffset), kStatBufferLength);
  const int answer = callRecordManager();
  unlockControlBlock(table.handle);

  if (answer == kStatusSuccess) {
    table.keyCount = reply[kStatIndexCount];
    table.recordCount = static_cast<int32_t>(readLong(reply + kStatRecordCount));
    return readWord(reply + kStatRecordLength);
  }
  if (answer == kStatusIncompatibleMode) {
    setStatus(0);
    table.recordCount = kUnknownRecordCount;
    table.keyCount = kUnknownKeyCount;
    return 0;
  }
  table.recordCount = 0;
  table.keyCount = 0;
  return 0;
}

void closeArea(int area) {
  if (!validArea(area) || areaTables[area] == nullptr) {
    setStatus(0);
    return;
  }
  OpenTable* table = areaTables[area];
  releaseLayout(*table);
  if (table->recordBuffer != 0) _VFREE(table->recordBuffer);
  table->recordBuffer = 0;

  closeFile(table->handle);

  areaHandles[area] = 0;
  areaTables[area] = nullptr;
  // Slot 0 caches the current area's table; it must never reach a released one.
  if (areaTables[0] == table) {
    areaTables[0] = nullptr;
    areaHandles[0] = 0;
  }
  table->~OpenTable();
  fixedRelease(table);
}

int findAreaByAlias(const char* name) {
  if (name == nullptr) return 0;
  char wanted[kAliasQueryLength + 1];
  size_t length = strnlen(name, kAliasQueryLength);
  while (length > 0 && name[length - 1] == ' ') --length;
  for (size_t i = 0; i < length; ++i) wanted[i] = upperAscii(name[i]);
  wanted[length] = '\0';
  for (int area = 1; area <= kAreaCount; ++area) {
    const OpenTable* table = areaTables[area];
    if (table != nullptr && std::strcmp(table->alias, wanted) == 0) return area;
  }
  return 0;
}

void N_XUSE() {
  enterEntry();
  if (checkArgs(kUseArguments, kUseMaximum) != 0) {
    leaveEntry();
    return;
  }

  // The layout text: the character argument, or the concatenation of the array's character
  // elements in order (cut again into 32-character entries wherever the elements end).
  uint32_t length = 0;
  const bool fromArray = (paramType(2) & kHostArray) != 0;
  const uint32_t elements = fromArray ? paramArrayLength(2) : 0;
  if (fromArray) {
    for (uint32_t i = 1; i <= elements; ++i) {
      if (paramType(2, static_cast<int>(i)) & kHostCharacter) length += paramLength(2, static_cast<int>(i));
    }
  } else {
    length = paramLength(2);
  }
  char* layout = static_cast<char*>(fixedAllocZeroed(length + 1));
  if (fromArray) {
    uint32_t filled = 0;
    for (uint32_t i = 1; i <= elements; ++i) {
      const int element = static_cast<int>(i);
      if (!(paramType(2, element) & kHostCharacter)) continue;
      filled += copyText(layout + filled, paramString(2, element), paramLength(2, element), length - filled);
    }
  } else {
    copyText(layout, paramString(2), length, length);
  }

  const char* fileName = paramString(1);
  const bool opened = openTable(fileName == nullptr ? "" : fileName, layout, length, openMode);
  if (opened) moveRecord(kMoveFirst, hostCurrentArea());
  fixedRelease(layout);
  returnLogical(opened);
  leaveEntry();
}

void N_XCLOSE() {
  enterEntry();
  status = 0;
  if (paramCount() >= 1 && paramFlag(1)) {
    for (int area = 1; area <= kAreaCount; ++area) closeArea(area);
  } else {
    closeArea(hostCurrentArea());
  }
  finishEntry();
  leaveEntry();
}

void N_XLOGOUT() {
  enterEntry();
  if (!sessionOpen) {
    leaveEntry();
    return;
  }
  for (int area = 1; area <= kAreaCount; ++area) closeArea(area);
  resetRecordManager();
  sessionOpen = false;
  closeMessageFile();
  finishEntry();
  leaveEntry();
}

void N__XSELECT() {
  enterEntry();
  if (paramCount() == 0) {
    returnInt(0);
    leaveEntry();
    return;
  }
  const uint16_t type = paramType(1) & ~kHostByReference;
  if (type == kHostCharacter) {
    const int area = findAreaByAlias(paramString(1));
    if (area == 0) setStatus(kErrorNameNotFound);
    returnInt(static_cast<int16_t>(area));
  } else {
    const int number = type == kHostNumeric ? paramInt(1) : 0;
    if (number == 0) {
      returnInt(static_cast<int16_t>(firstFreeArea()));
    } else if (validArea(number) && areaTables[number] != nullptr) {
      returnString(areaTables[number]->alias);
    } else {
      returnString("");
    }
  }
  leaveEntry();
}

void registerTableEntries() {
  host().registerEntry("N_XUSE", N_XUSE);
  host().registerEntry("N_XCLOSE", N_XCLOSE);
  host().registerEntry("N_XLOGOUT", N_XLOGOUT);
  host().registerEntry("N__XSELECT", N__XSELECT);
}

}  // namespace korb
