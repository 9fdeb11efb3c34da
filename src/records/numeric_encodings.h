// The byte formats of the numeric field types that are not plain binary integers, each to and
// from an IEEE double: 4-byte FLOAT, BFLOAT, packed DECIMAL/MONEY, NUMERIC (over-punched sign)
// and NUMERICSTS (trailing sign), and the two text rules they are built on. Pure functions of the
// field bytes, width and decimals; no allocation. Called by the field conversions.
//
// The decimal encoders store the rounded value's rightmost digits: digits that do not fit the
// field are lost from the left, also when the fixed text form would not hold the value at all
// (it gives asterisks), and a negative value keeps its sign even when its digits fill the field
// (the over-punch and the sign nibble or character need no digit position). Zero is never
// negative. A NUMERIC field converts at most its rightmost 29 positions and a packed field its
// rightmost 61 digit nibbles; positions beyond are written as zeros and not read. A value beyond
// a binary format's range is stored as its largest value (of the same sign), one below it as
// zero; not a number as zero. Other widths than 4 and 8 are not BFLOAT fields: 0, nothing written.
#pragma once

#include <cstdint>

namespace korb {

// W characters then a zero byte into `text` (room for W + 1 bytes).
void formatFixed(double value, int width, int decimals, char* text);
double parseNumber(const char* text, int limit);

double decodeSingle(const uint8_t bytes[4]);
void encodeSingle(double value, uint8_t bytes[4]);
double decodeBfloat(const uint8_t* bytes, int width);            // width 4 or 8
void encodeBfloat(double value, uint8_t* bytes, int width);
double decodePacked(const uint8_t* bytes, int width, int decimals);
void encodePacked(double value, uint8_t* bytes, int width, int decimals);
double decodeNumeric(const uint8_t* bytes, int width, int decimals);
void encodeNumeric(double value, uint8_t* bytes, int width, int decimals);
double decodeNumericSts(const uint8_t* bytes, int width, int decimals);
void encodeNumericSts(double value, uint8_t* bytes, int width, int decimals);

}  // namespace korb
