#include "tables/movement_core.h"

#include <algorithm>
#include <cstring>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/request_layer.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"

namespace korb {

namespace {

// The sign nibble of a blank packed decimal (DECIMAL, MONEY): positive.
constexpr uint8_t kPackedBlankSign = 0x0C;


bool validArea(int area) { return area >= 0 && area <= kAreaCount; }

// The operation of a move kind, keyed or by Step; 0xFFFF for the kinds not in use.
uint16_t operationFor(uint16_t kind, bool keyed) {
  switch (kind) {
    case kMoveReread: return kOpGetDirect;
    case kMoveFirst: return keyed ? kOpGetFirst : kOpStepFirst;
    case kMoveNext: return keyed ? kOpGetNext : kOpStepNext;
    case kMovePrevious: return keyed ? kOpGetPrevious : kOpStepPrevious;
    case kMoveLast: return keyed ? kOpGetLast : kOpStepLast;
    case kMovePosition: return kOpGetPosition;
    case kMoveUnlock: return kOpUnlock;
    default: return 0xFFFF;
  }
}

// The fields that are not all zero bytes when blank.
bool hasBlankValue(uint8_t type) {
  return type == kTypeString || type == kTypeNumericSts || type == kTypeDecimal ||
         type == kTypeMoney || type == kTypeNumeric;
}

}  // namespace

int issueMove(int area, uint16_t move, FarAddress buffer, uint16_t length) {
  if (!validArea(area) || areaHandles[area] == 0) {
    setStatus(kErrorNoTable);
    return status;
  }
  const uint16_t kind = move & kMoveKindMask;
  const uint16_t handle = areaHandles[area];
  const FarAddress dataBuffer = buffer + 2;
  const uint16_t dataLength = length >= 2 ? static_cast<uint16_t>(length - 2) : 0;

  lockControlBlock(handle);
  prepareRequest(handle);
  uint8_t* block = parameterBlock();
  // prepareRequest leaves -1 (FFh) when the file's key-number word says "no index".
  const bool keyed = static_cast<int8_t>(block[kPbKeyNumber]) != -1;
  uint16_t operation = operationFor(kind, keyed);
  if (operation == 0xFFFF) {
    unlockControlBlock(handle);
    setStatus(kStatusInvalidOperation);
    return status;
  }
  if (kind == kMoveUnlock) {
    block[kPbKeyNumber] = static_cast<uint8_t>(kUnlockAllMultiple);
  } else if (!keyed) {
    block[kPbKeyNumber] = 0;
  }

  if (kind == kMoveReread && !(move & kMovePositionGiven)) {
    // The position of the current record lands in the first four bytes of the data buffer,
    // where Get Direct takes it from; a failing Get Position is asked once more, and its answer
    // is the answer of the move.
    setRequest(kOpGetPosition, dataBuffer, dataLength);
    operation = callRecordManager() <= kStatusSuccess ? kOpGetDirect : kOpGetPosition;
  }
  if (move & kMoveLockBias) operation = static_cast<uint16_t>(operation + kLockBias);
  setRequest(operation, dataBuffer, dataLength);
  const int answer = callRecordManager();

  std::span<uint8_t> lengthWord = resolve(buffer, 2);
  if (lengthWord.data() != nullptr) writeWord(lengthWord.data(), returnedDataLength());
  unlockControlBlock(handle);
  return answer;
}

void writeBlankValue(uint8_t* recordBuffer, const FieldDescriptor& field) {
  if (recordBuffer == nullptr || field.width == 0) return;
  uint8_t* bytes = recordBuffer + field.offset;
  switch (field.type) {
    case kTypeString:
    case kTypeNumericSts:
      std::memset(bytes, ' ', field.width);
      break;
    case kTypeDecimal:
    case kTypeMoney:
      std::memset(bytes, 0, field.width);
      bytes[field.width - 1] = kPackedBlankSign;
      break;
    case kTypeNumeric:
      std::memset(bytes, '0', field.width);
      break;
    default:
      std::memset(bytes, 0, field.width);
      break;
  }
}


void blankRecord(OpenTable& table) {
  refreshBlock(table.recordBuffer);
  uint8_t* bytes = blockBytes(table.recordBuffer, table.recordLength + 4u);
  if (bytes != nullptr) {
    for (uint32_t i = 2; i < table.recordLength + 4u; ++i) bytes[i] = 0;
    writeWord(bytes, table.fixedLength);
    for (uint16_t i = 0; i < table.fieldCount; ++i) {
      if (hasBlankValue(table.fields[i].type)) writeBlankValue(bytes, table.fields[i]);
    }
  }
  floatBlock(table.recordBuffer);
}

bool moveRecord(uint16_t move, int area) {
  if (!validArea(area) || areaTables[area] == nullptr) {
    setStatus(kErrorNoTable);
    return false;
  }
  OpenTable& table = *areaTables[area];
  refreshBlock(table.recordBuffer);
  const uint32_t bufferSize = recordBufferSize(table);
  uint8_t* bytes = blockBytes(table.recordBuffer, bufferSize);
  // The length word and the first record bytes, which a reread's Get Position overwrites with
  // the position before Get Direct brings the record.
  uint8_t before[kRecordPositionLength + 2] = {};
  const uint32_t beforeLength = std::min<uint32_t>(sizeof before, bufferSize);
  if (bytes != nullptr) std::memcpy(before, bytes, beforeLength);
  if (bytes != nullptr) writeWord(bytes, static_cast<uint16_t>(bufferSize - 2));
  const int answer = issueMove(area, move, table.recordBuffer, static_cast<uint16_t>(bufferSize));
  if (bytes != nullptr) {
    if (answer > 0 && answer != kStatusDataBufferTooShort) {
      // No record came: the buffer keeps the record it held, with that record's length, so a
      // refused lock neither shows the position in the first field nor makes the next Update
      // send nothing.
      std::memcpy(bytes, before, beforeLength);
    } else if ((move & kMoveKindMask) == kMoveUnlock) {
      // Unlock reads nothing: the buffer still holds the record last read, and its length must
      // stay that record's, or the next Update or Insert would send the offered length instead.
      std::memcpy(bytes, before, 2);
    }
  }
  floatBlock(table.recordBuffer);

  table.recordValid = status == kStatusSuccess ? 1 : 0;
  if (status == kStatusEndOfFile) status = kStatusNoRecord;
  if (status > 0) return false;

  table.eof = 0;
  table.bof = 0;
  if (status == kStatusNoRecord) {
    switch (move & kMoveKindMask) {
      case kMoveReread:
      case kMoveFirst:
      case kMoveLast:
        table.eof = 1;
        table.bof = 1;
        break;
      case kMoveNext: table.eof = 1; break;
      case kMovePrevious: table.bof = 1; break;
      default: break;
    }
  }
  if (table.eof) blankRecord(table);
  return true;
}

}  // namespace korb
