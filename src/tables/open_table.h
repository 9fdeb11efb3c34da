// The state of an open table (OpenTable) and of each of its fields (FieldDescriptor), and the
// type codes of the field layout. An OpenTable lives in fixed memory from a successful open until
// its area is released; its areaTables slot owns it, and it owns its descriptor table and record
// buffer.
#pragma once

#include <cstdint>

#include "access/memory_blocks.h"

namespace korb {

// Rows of the type-code table (the record manager's data type codes).
enum FieldType : uint8_t {
  kTypeString = 0,
  kTypeInteger = 1,
  kTypeFloat = 2,
  kTypeDate = 3,
  kTypeTime = 4,
  kTypeDecimal = 5,
  kTypeMoney = 6,
  kTypeLogical = 7,
  kTypeNumeric = 8,
  kTypeBfloat = 9,
  kTypeLstring = 10,
  kTypeZstring = 11,
  kTypeNote = 12,
  kTypeLvar = 13,
  kTypeUnsignedBinary = 14,
  kTypeAutoincrement = 15,
  kTypeBit = 16,
  kTypeNumericSts = 17,
  kTypeUnknown = 255,
};

struct FieldDescriptor {
  uint16_t offset = 0;     // first byte within recordBuffer (which starts with the length word)
  uint8_t type = 0;        // FieldType
  uint8_t decimals = 0;
  uint16_t width = 0;      // storage width in the record
  uint16_t hostWidth = 0;
  char qualifier[22] = {};
  char name[22] = {};      // upper case, trimmed, at most 20 characters, zero-terminated
};

// The selector cache of a layout (tables/field_layout.h): in the block of the descriptor table,
// made and dropped with it.
struct FieldSelectorCache;

struct OpenTable {
  char alias[22] = {};
  uint16_t handle = 0;
  uint16_t area = 0;
  uint16_t fieldCount = 0;
  uint16_t recordLength = 0;
  int32_t recordCount = 0;
  uint16_t keyCount = 0;
  uint16_t fixedLength = 0;
  FieldDescriptor* fields = nullptr;
  FieldSelectorCache* selectors = nullptr;  // null when the descriptors are not parseLayout's
  BlockReference recordBuffer = 0;  // recordLength + 4 bytes: data length word, then the record
  uint16_t eof = 0;
  uint16_t bof = 0;
  uint16_t recordValid = 0;
  uint16_t variableTerminator = 0;
};

// A record position as Get Position returns it: four bytes.
constexpr uint32_t kRecordPositionLength = 4;

// The size of a table's record buffer: the data length word, then room for the recordLength + 2
// bytes the record manager may return, and never less than a record position, which a reread
// places at the front of the data buffer before Get Direct brings the record.
inline uint32_t recordBufferSize(const OpenTable& table) {
  const uint32_t size = table.recordLength + 4u;
  return size < 2 + kRecordPositionLength ? 2 + kRecordPositionLength : size;
}

// The two type letters of a field type (as in the layout), for the kind checks of stores.
char typeFirstLetter(uint8_t type);

}  // namespace korb
