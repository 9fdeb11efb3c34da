// Conversion of one field between the record buffer and a host value, through the library's one
// transfer value; N_XFETCH and N_XREPLACE drive it field by field (the blank value of each type is the
// movement core's, tables/movement_core.h).
//
// Every conversion reads and writes only its field's bytes (and, for NOTE and LVAR stores, the
// record's data length word), whatever the field's bytes claim. A store of a kind the field
// refuses reports error 249 once, at once, and writes the empty value of the field's kind: 0,
// an empty text, the empty date (TIME: 00:00:00), false.
#pragma once

#include <cstdint>

#include "tables/open_table.h"

namespace korb {

enum TransferKind : uint16_t {
  kKindNone = 0,
  kKindTime = 1,
  kKindInteger = 2,
  kKindDouble = 8,
  kKindDate = 32,
  kKindLogical = 128,
  kKindCharacter = 1024,
};

struct TransferValue {
  uint16_t kind = kKindNone;
  uint16_t length = 0;
  uint16_t decimals = 0;
  int32_t integer = 0;          // integer, date (day number), time (hhmmss)
  double number = 0.0;          // double
  bool logical = false;
  const char* text = nullptr;   // character: bytes that stay where they are; date taken from
                                // the host: its YYYYMMDD text when the date is not empty
};

extern TransferValue transferValue;

// The record buffer of one entry call's table, locked by the first conversion that needs it and
// floated again by release (or at the end of the scope): an entry converting several fields
// locks its buffer once. It must be released before the entry returns and before anything that
// may run host code, such as a report (the host's error handler may call entries that move or
// free the buffer, or release the table); a conversion that reports releases it itself.
class RecordBufferLock {
 public:
  RecordBufferLock() = default;
  ~RecordBufferLock() { release(); }
  RecordBufferLock(const RecordBufferLock&) = delete;
  RecordBufferLock& operator=(const RecordBufferLock&) = delete;

  // The table's record buffer, locked: the data length word, then the record (null when the
  // block cannot be had). Another table's buffer held so far is floated first.
  uint8_t* lock(OpenTable& table);
  void release();

 private:
  OpenTable* table_ = nullptr;
  uint8_t* bytes_ = nullptr;
};

// A TIME field's four bytes as they are stored: hundredths, seconds, minutes, hours. The fetch
// rounds the hundredths into the seconds; a tool that shows them reads them here.
struct TimeOfDay {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t hundredths = 0;
};
// `bytes` holds `width` bytes of a TIME field; bytes past the width read as 0.
TimeOfDay decodeTimeOfDay(const uint8_t* bytes, int width);

void clearTransferValue();
void takeArgument(int n);
// The transfer value to the host: as the entry's result when n is 0, else stored into by-reference
// argument n.
void deliverValue(int n);
// One conversion with the record buffer locked for it alone.
void fetchField(OpenTable& table, const FieldDescriptor& field);
void storeField(OpenTable& table, const FieldDescriptor& field);
// One conversion of an entry that converts several: the buffer stays locked in `record` after
// it, unless the conversion reported.
void fetchField(OpenTable& table, const FieldDescriptor& field, RecordBufferLock& record);
void storeField(OpenTable& table, const FieldDescriptor& field, RecordBufferLock& record);

}  // namespace korb
