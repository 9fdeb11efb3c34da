/*
 * Checks that the bytes encoded from a record's key fields compare in the same order as the values
 * they hold. One helper runs a single segment through encodeSegment and returns just the bytes
 * written, so results compare as vectors; the other two build segments and field bytes for the
 * case tables. Two table-driven tests work on single segments, one for strict order and one for
 * values that must encode identically. The last two pass whole records to encodeKey and check how
 * segments are joined and how long a key can get.
 */
#include "engine/key_encoding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace korb::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The field must hold at least segment.length bytes, because only its address is passed on.
Bytes encoded(const KeySegment& segment, const Bytes& field) {
  // Packed types double in length, so 300 bytes take a packed field of up to 150; the tables here
  // stay at 5 or less.
  uint8_t out[300];
  const size_t length = encodeSegment(segment, field.data(), out);
  return Bytes(out, out + length);
}

KeySegment typed(SegmentType type, uint16_t length, bool descending = false,
                 bool caseInsensitive = false) {
  KeySegment segment;
  // Positions count from 1, so this is the start of the record; a later segment of a key needs its
  // own position set afterwards.
  segment.position = 1;
  segment.length = length;
  segment.type = type;
  segment.descending = descending;
  segment.caseInsensitive = caseInsensitive;
  return segment;
}

// Pads with zero bytes up to the length and cuts a longer value; a value that fills the length
// gets no terminator.
Bytes text(const char* value, size_t length) {
  Bytes bytes(length, 0);
  std::memcpy(bytes.data(), value, std::min(length, std::strlen(value)));
  return bytes;
}

// Field values listed in ascending order of their type: their encodings must sort the same way.
TEST(KeyEncodingTest, EncodingsSortAsTheirTypes) {
  struct Case {
    const char* name;
    KeySegment segment;
    // Listed in the order the encodings must take, so the descending case runs 5, 1, -1.
    std::vector<Bytes> ascending;
  };
  // Integers are stored low byte first: {0x00, 0x80} is -32768 and must come first, although its
  // raw bytes sort after {0x00, 0x00}. In the lstring case the leading count must not decide, nor
  // the bytes past it: "ab", "aba", "b" have counts 2, 3, 1.
  const Case cases[] = {
      {"integer 2", typed(SegmentType::Integer, 2),
       {{0x00, 0x80}, {0xFF, 0xFF}, {0x00, 0x00}, {0x01, 0x00}, {0xFF, 0x7F}}},
      {"integer 4", typed(SegmentType::Integer, 4),
       {{0x00, 0x00, 0x00, 0x80}, {0xFE, 0xFF, 0xFF, 0xFF}, {0x02, 0x00, 0x00, 0x00},
        {0x00, 0x01, 0x00, 0x00}}},
      {"unsigned 2", typed(SegmentType::UnsignedBinary, 2), {{0x01, 0x00}, {0xFF, 0x00}, {0x00, 0x01}}},
      // -2.5, -1.0, 0, 1.5, 3.0 as IEEE singles.
      {"float 4", typed(SegmentType::Float, 4),
       {{0x00, 0x00, 0x20, 0xC0}, {0x00, 0x00, 0x80, 0xBF}, {0, 0, 0, 0},
        {0x00, 0x00, 0xC0, 0x3F}, {0x00, 0x00, 0x40, 0x40}}},
      // -2.0, -1.0, 0 (exponent byte 0, whatever the rest), 1.0, 1.5 as 4-byte bfloats.
      {"bfloat 4", typed(SegmentType::Bfloat, 4),
       {{0x00, 0x00, 0x80, 0x82}, {0x00, 0x00, 0x80, 0x81}, {0x12, 0x34, 0x56, 0x00},
        {0x00, 0x00, 0x00, 0x81}, {0x00, 0x00, 0x40, 0x81}}},
      // 31.12.1999, 1.1.2000, 2.1.2000, 1.2.2000.
      {"date", typed(SegmentType::Date, 4),
       {{31, 12, 0xCF, 0x07}, {1, 1, 0xD0, 0x07}, {2, 1, 0xD0, 0x07}, {1, 2, 0xD0, 0x07}}},
      // hundredths, seconds, minutes, hours.
      {"time", typed(SegmentType::Time, 4),
       {{99, 59, 59, 9}, {0, 0, 0, 10}, {1, 0, 0, 10}, {0, 1, 0, 10}}},
      // -123.4, -1.0, 0 (blank value, sign C), 0 (sign D is still zero), 2.5, 12.3.
      {"decimal 3", typed(SegmentType::Decimal, 3),
       {{0x01, 0x23, 0x4D}, {0x00, 0x01, 0x0D}, {0x00, 0x00, 0x0C}, {0x00, 0x02, 0x5F},
        {0x00, 0x12, 0x3F}}},
      // -12 ("01K"), -1 ("00J"), 0, 1, 12, 120.
      {"numeric 3", typed(SegmentType::Numeric, 3),
       {text("01K", 3), text("00J", 3), text("000", 3), text("001", 3), text("012", 3),
        text("120", 3)}},
      {"numericsts 4", typed(SegmentType::NumericSts, 4),
       {text(" 42-", 4), text("  1-", 4), text("  0+", 4), text("  7+", 4), text(" 42+", 4)}},
      {"string", typed(SegmentType::String, 3), {text("ABC", 3), text("ABD", 3), text("abc", 3)}},
      {"lstring", typed(SegmentType::Lstring, 5),
       {{2, 'a', 'b', 'z', 'z'}, {3, 'a', 'b', 'a', 0}, {1, 'b', 0, 0, 0}}},
      {"zstring", typed(SegmentType::Zstring, 4), {text("a", 4), text("ab", 4), text("b", 4)}},
      {"descending integer", typed(SegmentType::Integer, 2, true),
       {{0x05, 0x00}, {0x01, 0x00}, {0xFF, 0xFF}}},
  };
  for (const Case& c : cases) {
    for (size_t i = 1; i < c.ascending.size(); ++i) {
      // Vectors compare byte by byte as unsigned values. Checking neighbours is enough, since the
      // order is transitive, and the strict comparison also fails when two different values encode
      // alike.
      EXPECT_LT(encoded(c.segment, c.ascending[i - 1]), encoded(c.segment, c.ascending[i]))
          << c.name << ": value " << i - 1 << " before value " << i;
    }
  }
}

TEST(KeyEncodingTest, EqualValuesEncodeEqually) {
  struct Case {
    const char* name;
    KeySegment segment;
    Bytes a, b;
  };
  // Each pair differs in raw bytes but not in value: letter case, leftovers past a string's end,
  // the sign of a zero, or a last digit that carries its sign, as in "1{" for 10.
  const Case cases[] = {
      {"case-insensitive string", typed(SegmentType::String, 3, false, true), text("aBc", 3),
       text("AbC", 3)},
      {"zstring after its end", typed(SegmentType::Zstring, 4), {'a', 0, 'x', 'y'}, {'a', 0, 0, 0}},
      {"lstring after its length", typed(SegmentType::Lstring, 4), {1, 'a', 'x', 'y'},
       {1, 'a', 0, 0}},
      {"negative and positive packed zero", typed(SegmentType::Money, 2), {0x00, 0x0D},
       {0x00, 0x0F}},
      {"numeric over-punch {", typed(SegmentType::Numeric, 2), text("1{", 2), text("10", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.segment, c.a), encoded(c.segment, c.b)) << c.name;
  }
}

TEST(KeyEncodingTest, KeysConcatenateTheirSegments) {
  KeyDefinition key;
  key.segments = {typed(SegmentType::String, 2), typed(SegmentType::Integer, 2)};
  // The string takes bytes 1 and 2, so the integer starts at 3; the trailing 'x' belongs to no
  // segment.
  key.segments[1].position = 3;
  const uint8_t recordA[] = {'a', 'a', 0xFF, 0xFF, 'x'};  // "aa", -1
  const uint8_t recordB[] = {'a', 'a', 0x01, 0x00, 'x'};  // "aa", 1
  const uint8_t recordC[] = {'a', 'b', 0x00, 0x80, 'x'};  // "ab", -32768
  std::array<uint8_t, kMaxEncodedKeyLength> a{}, b{}, c{};
  ASSERT_EQ(encodeKey(key, recordA, a), 4u);
  encodeKey(key, recordB, b);
  encodeKey(key, recordC, c);
  // The strings tie, so the integers decide: -1 before 1, though the raw 0xFF would sort after
  // 0x01.
  EXPECT_LT(std::memcmp(a.data(), b.data(), 4), 0);
  // The first segment outweighs the second: "ab" sorts after "aa" even with the smallest integer
  // behind it.
  EXPECT_LT(std::memcmp(b.data(), c.data(), 4), 0);
}

// A packed decimal field holds two digits a byte, so its encoding is twice its length: a key of
// the longest length in such segments must still fit the encoding buffer.
TEST(KeyEncodingTest, LongestPackedKeyFitsTheBuffer) {
  for (SegmentType type : {SegmentType::Decimal, SegmentType::Money}) {
    KeyDefinition key;
    // 200 + 55 = 255 bytes, which fill the record exactly.
    key.segments = {typed(type, 200), typed(type, 55)};
    key.segments[1].position = 201;
    Bytes record(kMaxKeyLength, 0x99);
    // The low half of a packed field's last byte is its sign, here D; index 199 ends the first
    // segment and 254 the second.
    record[199] = 0x9D;  // negative
    record[254] = 0x9C;
    std::array<uint8_t, kMaxEncodedKeyLength> out{};
    const size_t length = encodeKey(key, record, out);
    ASSERT_LE(length, kMaxEncodedKeyLength) << static_cast<int>(type);
    EXPECT_EQ(length, 2u * kMaxKeyLength) << static_cast<int>(type);
    EXPECT_EQ(out[0], 0) << "the first segment is negative";
    // The first segment's 200 bytes become 400, so the second one's encoding starts at index 400.
    EXPECT_EQ(out[400], 1) << "the second segment is positive";
  }
}

}  // namespace
}  // namespace korb::test
