// The movement core: turns a move request on one table into record-manager operations (keyed
// along key 0, or Step operations for a file without index) and keeps the table's eof, bof and
// recordValid flags and its record buffer.
#pragma once

#include <cstdint>

#include "tables/open_table.h"

namespace korb {

enum MoveKind : uint16_t {
  kMoveReread = 0,
  kMoveFirst = 1,
  kMoveNext = 2,
  kMovePrevious = 3,
  kMoveLast = 4,
  kMovePosition = 5,
  kMoveUnlock = 7,
};
constexpr uint16_t kMoveKindMask = 0x000F;
constexpr uint16_t kMovePositionGiven = 0x0100;
constexpr uint16_t kMoveLockBias = 0x1000;

// `buffer` is a far address of a 16-bit length word followed by the data buffer of `length` - 2
// bytes; the returned data length is stored in that word.
int issueMove(int area, uint16_t move, FarAddress buffer, uint16_t length);
bool moveRecord(uint16_t move, int area);
// Writes the blank value of the field into the record bytes (buffer starts with the length word).
void writeBlankValue(uint8_t* recordBuffer, const FieldDescriptor& field);
// Blanks the record buffer of a table as at end of file.
void blankRecord(OpenTable& table);

}  // namespace korb
