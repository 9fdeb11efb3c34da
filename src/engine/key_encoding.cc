/*
 * Rewrites the raw bytes of key segments so that comparing them byte by byte gives the order of
 * their values. encodeKey walks the segments of a key, and encodeSegment picks the encoder for
 * each type and then reverses descending ones. The encoders put the most significant byte first
 * and negative numbers below positive ones. The length they write depends on the segment's type
 * and length, never on its value, so a segment starts at the same offset in every encoding of a
 * key. Lengths are not checked here: they must come from a definition that validateDefinition
 * accepts.
 */
#include "engine/key_encoding.h"

#include <cstring>

namespace korb {

namespace {

// Folds only a to z; accented letters and other bytes keep their values.
uint8_t foldCase(uint8_t byte) { return (byte >= 'a' && byte <= 'z') ? byte - 32 : byte; }

// At most 8 bytes, the width of the value; 0x0102 in 4 bytes becomes 00 00 01 02.
void writeBigEndian(uint64_t value, size_t length, uint8_t* out) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
}

uint64_t readLittleEndian(const uint8_t* bytes, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// Two's complement integer: big-endian with the sign bit flipped.
size_t encodeSigned(const uint8_t* bytes, size_t length, uint8_t* out) {
  for (size_t i = 0; i < length; ++i) out[i] = bytes[length - 1 - i];
  // Without the flip, negative numbers would sort above positive ones. In two bytes -1 becomes 7F
  // FF, 0 becomes 80 00 and 1 becomes 80 01.
  out[0] ^= 0x80;
  return length;
}

// Works for any length, since it only reverses the bytes; the output must not overlap the input.
size_t encodeUnsigned(const uint8_t* bytes, size_t length, uint8_t* out) {
  for (size_t i = 0; i < length; ++i) out[i] = bytes[length - 1 - i];
  return length;
}

// IEEE float: big-endian; negative values have every bit inverted, positive ones the sign set.
size_t encodeIeee(const uint8_t* bytes, size_t length, uint8_t* out) {
  encodeUnsigned(bytes, length, out);
  // Inverting makes larger magnitudes sort lower: in 4 bytes -2.0 becomes 3F FF FF FF, -1.0
  // becomes 40 7F FF FF and 1.0 becomes BF 80 00 00.
  if (out[0] & 0x80) {
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  } else {
    out[0] |= 0x80;
  }
  return length;
}

// Binary float with the exponent in the last byte (bias 129, 0 = zero) and the sign in bit 7 of
// the byte before it: the magnitude is exponent then mantissa, so it orders as an unsigned
// number below the sign bit.
size_t encodeBfloat(const uint8_t* bytes, size_t length, uint8_t* out) {
  const unsigned mantissaBits = length == 4 ? 23 : 55;
  const uint64_t raw = readLittleEndian(bytes, length);
  const uint64_t exponent = bytes[length - 1];
  const bool negative = (bytes[length - 2] & 0x80) != 0;
  // The mask drops the sign bit, which lies between mantissa and exponent, so that the exponent
  // can be joined directly to the mantissa.
  const uint64_t mantissa = raw & ((uint64_t{1} << mantissaBits) - 1);
  // Exponent 0 means zero whatever the other bits hold, so all such values get the same key.
  const uint64_t magnitude = exponent == 0 ? 0 : (exponent << mantissaBits) | mantissa;
  const uint64_t signBit = uint64_t{1} << (8 * length - 1);
  // In 4 bytes 1.0 (exponent byte 0x81) has magnitude 0x40800000 and becomes 0xC0800000, while
  // -1.0 becomes 0x7FFFFFFF - 0x40800000 = 0x3F7FFFFF.
  const uint64_t ordered = (negative && magnitude != 0) ? (signBit - 1) - magnitude : signBit | magnitude;
  writeBigEndian(ordered, length, out);
  return length;
}

// Digits with a sign: a marker byte (0 negative, 1 positive or zero), then one nibble value per
// digit, nine's-complemented (fifteen's, so stray nibbles stay in order) when negative.
size_t encodeSignedDigits(const uint8_t* digits, size_t count, bool negative, uint8_t* out) {
  bool allZero = true;
  for (size_t i = 0; i < count; ++i) allZero = allZero && digits[i] == 0;
  // Minus zero becomes plain zero, so both give the same key.
  negative = negative && !allZero;
  out[0] = negative ? 0 : 1;
  // 12 becomes 01 01 02, -12 becomes 00 0E 0D and -13 becomes 00 0E 0C, just below it.
  for (size_t i = 0; i < count; ++i) out[1 + i] = negative ? 0x0F - digits[i] : digits[i];
  return count + 1;
}

size_t encodePacked(const uint8_t* bytes, size_t length, uint8_t* out) {
  uint8_t digits[2 * 255];
  // Every nibble is a digit except the last, which is the sign: 12 34 5D holds the five digits of
  // -12345.
  const size_t count = 2 * length - 1;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i / 2];
    digits[i] = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
  }
  // Any sign nibble other than D counts as positive.
  const bool negative = (bytes[length - 1] & 0x0F) == 0x0D;
  return encodeSignedDigits(digits, count, negative, out);
}

// Over-punched last character of a NUMERIC field: its digit and sign.
void decodeOverPunch(uint8_t character, uint8_t& digit, bool& negative) {
  negative = false;
  if (character >= '0' && character <= '9') {
    digit = character - '0';
  } else if (character == '{') {
    digit = 0;
  } else if (character >= 'A' && character <= 'I') {
    digit = character - 'A' + 1;
  } else if (character == '}') {
    digit = 0;
    negative = true;
  } else if (character >= 'J' && character <= 'R') {
    digit = character - 'J' + 1;
    negative = true;
  } else {
    // Any other character still yields a value from 0 to 15, which encodeSignedDigits can
    // complement without wrapping; a space gives 0.
    digit = character & 0x0F;
    negative = character >= 0x80;
  }
}

size_t encodeNumeric(const uint8_t* bytes, size_t length, uint8_t* out) {
  uint8_t digits[255];
  // Only the low nibble counts, so a leading space equals a zero. "12K" is -122 and becomes 00 0E
  // 0D 0D.
  for (size_t i = 0; i + 1 < length; ++i) digits[i] = bytes[i] & 0x0F;
  bool negative = false;
  decodeOverPunch(bytes[length - 1], digits[length - 1], negative);
  return encodeSignedDigits(digits, length, negative, out);
}

// The last byte is a separate sign, negative only for a minus. Other characters than digits count
// as 0, so " 12-" and "012-" give the same key.
size_t encodeNumericSts(const uint8_t* bytes, size_t length, uint8_t* out) {
  uint8_t digits[255];
  for (size_t i = 0; i + 1 < length; ++i) {
    const uint8_t character = bytes[i];
    digits[i] = (character >= '0' && character <= '9') ? character - '0' : 0;
  }
  return encodeSignedDigits(digits, length - 1, bytes[length - 1] == '-', out);
}

size_t encodeText(const uint8_t* text, size_t textLength, size_t fieldLength, bool fold,
                  uint8_t* out) {
  for (size_t i = 0; i < textLength; ++i) out[i] = fold ? foldCase(text[i]) : text[i];
  // Padding with zeros sorts "AB" before "ABC" and keeps the field's length constant.
  std::memset(out + textLength, 0, fieldLength - textLength);
  return fieldLength;
}

}  // namespace

size_t encodeSegment(const KeySegment& segment, const uint8_t* bytes, uint8_t* out) {
  const size_t length = segment.length;
  size_t written = 0;
  switch (segment.type) {
    case SegmentType::String:
      written = encodeText(bytes, length, length, segment.caseInsensitive, out);
      break;
    case SegmentType::Lstring: {
      // The length byte is limited to the room behind it: in a field of 10 bytes, 200 counts as 9.
      // It stays out of the key, where it would order strings by length before text.
      const size_t text = bytes[0] < length - 1 ? bytes[0] : length - 1;
      written = encodeText(bytes + 1, text, length - 1, segment.caseInsensitive, out);
      break;
    }
    case SegmentType::Zstring: {
      const void* zero = std::memchr(bytes, 0, length);
      // Without a zero byte the whole field is text. What follows a zero is left out, so remains
      // of an older value do not make equal strings differ.
      const size_t text = zero ? static_cast<const uint8_t*>(zero) - bytes : length;
      written = encodeText(bytes, text, length, segment.caseInsensitive, out);
      break;
    }
    case SegmentType::Integer:
    case SegmentType::Autoincrement:
      written = encodeSigned(bytes, length, out);
      break;
    case SegmentType::UnsignedBinary:
    case SegmentType::Logical:
      written = encodeUnsigned(bytes, length, out);
      break;
    case SegmentType::Float:
      written = encodeIeee(bytes, length, out);
      break;
    case SegmentType::Bfloat:
      written = encodeBfloat(bytes, length, out);
      break;
    case SegmentType::Date: {
      // day, month, 16-bit year: the year (signed) first, then month and day.
      const uint8_t year[2] = {bytes[2], bytes[3]};
      encodeSigned(year, 2, out);
      out[2] = bytes[1];
      out[3] = bytes[0];
      written = 4;
      break;
    }
    case SegmentType::Time:
      // hundredths, seconds, minutes, hours: reversed.
      written = encodeUnsigned(bytes, 4, out);
      break;
    case SegmentType::Decimal:
    case SegmentType::Money:
      written = encodePacked(bytes, length, out);
      break;
    case SegmentType::Numeric:
      written = encodeNumeric(bytes, length, out);
      break;
    case SegmentType::NumericSts:
      written = encodeNumericSts(bytes, length, out);
      break;
  }
  // Done last, over marker bytes and padding too. It reverses the order exactly because encodings
  // of one segment all have the same length.
  if (segment.descending) {
    for (size_t i = 0; i < written; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
  return written;
}

size_t encodeKey(const KeyDefinition& key, std::span<const uint8_t> record,
                 std::span<uint8_t, kMaxEncodedKeyLength> out) {
  size_t written = 0;
  for (const KeySegment& segment : key.segments) {
    // Segments follow each other without a separator, which their constant lengths allow: the
    // 2-byte integer 1 and the string "AB" give 80 01 41 42.
    written += encodeSegment(segment, record.data() + segment.position - 1, out.data() + written);
  }
  return written;
}

}  // namespace korb
