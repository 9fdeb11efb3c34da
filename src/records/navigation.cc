#include "records/navigation.h"

#include <cmath>
#include <cstring>

#include "access/library_data.h"
#include "access/request_layer.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"
#include "tables/movement_core.h"
#include "tables/table_files.h"

namespace korb {

namespace {

// Argument descriptors: flags, then one type mask per argument.
constexpr uint8_t kGoTopBottomArgs[] = {kArgsNeedOpenTable};
constexpr uint8_t kSkipArgs[] = {kArgsNeedOpenTable, kArgNumeric};
constexpr uint8_t kGotoArgs[] = {kArgsNeedOpenTable | 1, kArgCharacter | kArgNumeric};
constexpr uint8_t kRecnoArgs[] = {kArgsNeedOpenTable | kArgsNoTableSilent | kArgsFailReturnsZero};

// The work buffer of N_XGOTO and N_XRECNO: a length word, then 32 bytes of position.
constexpr uint16_t kPositionBytes = 32;
constexpr uint16_t kPositionBufferLength = kPositionBytes + 2;
// Statuses of the positioning Get Direct that still leave the file on the record: the work
// buffer is shorter than the record (the usual case), and 210.
constexpr int kStatusPositionedElsewhere = 210;

uint8_t* positionBuffer() { return dataSegmentBytes().data() + kPositionBufferOffset; }

void moveAndFinish(uint16_t kind, const uint8_t* descriptor, int maximum) {
  enterEntry();
  if (checkArgs(descriptor, maximum) == 0) {
    moveRecord(kind, 0);
    finishEntry();
  }
  leaveEntry();
}

// The count of N_XSKIP: a 32-bit number, 1 when none is given. A larger number clamps to the
// largest count either way instead of wrapping round to another; a count that is no number
// (NaN) moves nowhere, as 0 does.
int32_t skipCount() {
  constexpr double kLargestCount = 2147483647.0;
  if (!(paramType(1) & kHostNumeric)) return 1;
  const double count = paramDouble(1);
  if (std::isnan(count)) return 0;
  if (count >= kLargestCount) return static_cast<int32_t>(kLargestCount);
  if (count <= -kLargestCount) return static_cast<int32_t>(-kLargestCount);
  return static_cast<int32_t>(count);
}

void skipForward(int32_t count) {
  OpenTable& table = *currentTable();
  while (count > 0 && !table.eof) {
    moveRecord(kMoveNext, 0);
    --count;
  }
}

void skipBackward(int32_t count) {
  OpenTable& table = *currentTable();
  while (count < 0) {
    moveRecord(table.eof ? kMoveLast : kMovePrevious, 0);
    if (table.bof) {
      // A table never stays before its beginning: it stands on the first record, bof kept.
      moveRecord(kMoveFirst, 0);
      table.bof = 1;
      return;
    }
    ++count;
  }
}

}  // namespace

void N_XGOTOTOP() { moveAndFinish(kMoveFirst, kGoTopBottomArgs, 0); }

void N_XGOTOBOT() { moveAndFinish(kMoveLast, kGoTopBottomArgs, 0); }

void N_XSKIP() {
  enterEntry();
  if (checkArgs(kSkipArgs, 1) != 0) {
    leaveEntry();
    return;
  }
  const int32_t count = skipCount();
  if (count == 0) {
    // Rereading shows what another station has changed; at end of file nothing is there.
    if (!currentTable()->eof) moveRecord(kMoveReread, 0);
  } else if (count > 0) {
    skipForward(count);
  } else {
    skipBackward(count);
  }
  finishEntry();
  leaveEntry();
}

void N_XGOTO() {
  enterEntry();
  if (checkArgs(kGotoArgs, 1) != 0) {
    leaveEntry();
    return;
  }
  uint8_t* buffer = positionBuffer();
  std::memset(buffer, 0, kPositionBufferLength);
  uint8_t* position = buffer + 2;
  if (paramType(1) & kHostCharacter) {
    // Longer texts cannot be a position the record manager gave; their first 32 bytes are used.
    uint32_t length = paramLength(1);
    if (length > kPositionBytes) length = kPositionBytes;
    std::memcpy(position, paramString(1), length);
  } else {
    writeLong(position, static_cast<uint32_t>(paramLong(1)));
  }
  bool anySet = false;
  for (uint16_t i = 0; i < kPositionBytes; ++i) anySet = anySet || position[i] != 0;
  if (anySet) {
    const int answer = issueMove(0, kMoveReread | kMovePositionGiven,
                                 dataAddress(kPositionBufferOffset), kPositionBufferLength);
    if (answer <= 0 || answer == kStatusDataBufferTooShort || answer == kStatusPositionedElsewhere) {
      setStatus(kStatusSuccess);
      moveRecord(kMoveReread, 0);
    } else {
      OpenTable& table = *currentTable();
      table.eof = 1;
      blankRecord(table);
    }
  }
  finishEntry();
  leaveEntry();
}

void N_XRECNO() {
  enterEntry();
  if (checkArgs(kRecnoArgs, 0) != 0) {
    leaveEntry();
    return;
  }
  uint8_t* buffer = positionBuffer();
  std::memset(buffer, 0, kPositionBufferLength);
  const int answer =
      issueMove(0, kMovePosition, dataAddress(kPositionBufferOffset), kPositionBufferLength);
  uint16_t length = readWord(buffer);
  if (length > kPositionBytes) length = kPositionBytes;
  if (answer > 0 || length == 0) {
    returnLong(0);
  } else if (length == 4) {
    returnLong(static_cast<int32_t>(readLong(buffer + 2)));
  } else {
    returnStringLen(reinterpret_cast<const char*>(buffer + 2), length);
  }
  leaveEntry();
}

// Without a table the area has no record to stand on: both flags answer true, so a loop that
// runs until end of file ends.
void N_XEOF() {
  enterEntry();
  returnLogical(selectCurrentArea() ? currentTable()->eof != 0 : true);
  leaveEntry();
}

void N_XBOF() {
  enterEntry();
  returnLogical(selectCurrentArea() ? currentTable()->bof != 0 : true);
  leaveEntry();
}

void N_XLASTREC() {
  enterEntry();
  if (requireOpenTable()) {
    OpenTable& table = *currentTable();
    statTable(table);
    returnLong(table.recordCount);
  } else {
    returnLong(0);
  }
  leaveEntry();
}

void registerNavigationEntries() {
  HostRuntime& runtime = host();
  runtime.registerEntry("N_XGOTOTOP", N_XGOTOTOP);
  runtime.registerEntry("N_XGOTOBOT", N_XGOTOBOT);
  runtime.registerEntry("N_XSKIP", N_XSKIP);
  runtime.registerEntry("N_XGOTO", N_XGOTO);
  runtime.registerEntry("N_XRECNO", N_XRECNO);
  runtime.registerEntry("N_XEOF", N_XEOF);
  runtime.registerEntry("N_XBOF", N_XBOF);
  runtime.registerEntry("N_XLASTREC", N_XLASTREC);
}

}  // namespace korb
