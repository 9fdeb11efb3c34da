/*
 * Checks the conversions between doubles and the bytes of decimal and binary number fields, in
 * both directions. Tables of fixed byte vectors pin down each format and its edge cases, and loops
 * over random values compare the results with an independent calculation or convert them there and
 * back. Field bytes mostly live in heap blocks of exactly the field's width, so a conversion that
 * strays outside can be noticed by a memory checker. The random generators have fixed seeds, so a
 * failing value comes up again on the next run.
 */
#include "records/numeric_encodings.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A field of exactly `width` bytes on the heap, so that any access outside it is caught.
struct ExactField {
  // The bytes start out uninitialized, so a test must fill or encode the field before it reads
  // content().
  explicit ExactField(int size) : width(size), bytes(new uint8_t[static_cast<size_t>(size)]) {}
  // Not explicit, so a Bytes value can stand in for a field. The width check avoids calling memcpy
  // with the null pointer that an empty vector may return.
  ExactField(const Bytes& content) : ExactField(static_cast<int>(content.size())) {
    if (width > 0) std::memcpy(bytes.get(), content.data(), width);
  }
  Bytes content() const { return Bytes(bytes.get(), bytes.get() + width); }
  int width;
  std::unique_ptr<uint8_t[]> bytes;
};

// The double nearest to mantissa * 10^-decimals, read by the standard library.
double decimalValue(long long mantissa, int decimals) {
  // Mantissa 1234 with 2 decimals becomes the text "1234e-2" and is read as 12.34 with a single
  // rounding. The decimals must not be negative, or the exponent would get two minus signs.
  char text[48];
  std::snprintf(text, sizeof text, "%llde-%d", mantissa, decimals);
  double value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  return value;
}

TEST(FormatFixed, RoundsAndAlignsAsTheFixedTextForm) {
  struct Case {
    const char* name;
    double value;
    int width;
    int decimals;
    const char* text;
  };
  // Rounding happens twice. The double written as 2.675 lies slightly below that value, but 16
  // significant digits give 2.675000000000000, and the rounding to two decimals then gives 2.68.
  // Rounding the stored value directly would give 2.67. A text that does not fit is replaced by
  // asterisks over the whole width, and the sign counts as a position.
  const Case cases[] = {
      {"negative rounding to zero loses its sign", -0.001, 6, 2, "  0.00"},
      {"a negative zero has no sign either", -0.0, 6, 2, "  0.00"},
      {"16 significant digits first, then the decimals", 2.675, 5, 2, " 2.68"},
      {"too wide gives asterisks", 123456, 5, 0, "*****"},
      {"the sign needs a position too", -1234, 4, 0, "****"},
      {"exact fit", -123.45, 7, 2, "-123.45"},
      {"half away from zero at the decimals", -0.125, 6, 2, " -0.13"},
      {"carry into a new leading digit", 9.996, 6, 2, " 10.00"},
      {"integer part zero is written as 0", 0.5, 4, 1, " 0.5"},
      {"no decimals rounds half up", 2.5, 3, 0, "  3"},
      {"an exact half at the 17th digit rounds up", 1234567890123456.5, 17, 0,
       " 1234567890123457"},
      {"beyond 16 digits the places are zeros", 1e20, 22, 0, " 100000000000000000000"},
      {"small values round away", 0.0006, 5, 3, "0.001"},
      {"zero width", 5, 0, 0, ""},
      {"not a number fits nowhere", NAN, 4, 0, "****"},
      {"infinity fits nowhere", -INFINITY, 6, 1, "******"},
  };
  for (const Case& c : cases) {
    // The buffer has one character more than the field and is filled with marks, so the string
    // comparison succeeds only if formatFixed writes the closing zero right after the field, even
    // at width 0.
    std::vector<char> text(c.width + 1, '#');
    formatFixed(c.value, c.width, c.decimals, text.data());
    EXPECT_STREQ(text.data(), c.text) << c.name;
  }
}

// Adds one at the last digit of a decimal digit string, growing it when the carry runs out.
void incrementDecimal(std::string& digits) {
  // Walks from the last digit to the left, turning nines into zeros until a digit can take the
  // carry: 199 becomes 200. When all digits are nines the string grows, as from 999 to 1000.
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] < '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// The fixed text form worked out from the exact decimal expansion of `value` (which printf
// writes digit for digit when asked for enough of them): 16 significant digits rounded half up,
// then the decimals rounded half away from zero, right-aligned in `width`.
std::string exactFixed(double value, int width, int decimals) {
  char expansion[200];
  // Takes the absolute value, since the sign is added at the end, when it is known whether any
  // nonzero digit is left.
  std::snprintf(expansion, sizeof expansion, "%.150e", std::fabs(value));
  std::string digits;
  const char* p = expansion;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  // The loop stopped at the letter e, so the exponent starts one character further on.
  int exponent = std::atoi(p + 1);
  std::string significant = digits.substr(0, 16);
  // Index 16 is the 17th significant digit, the first one dropped.
  if (digits[16] >= '5') {
    incrementDecimal(significant);
    // Sixteen nines that round up become a one and sixteen zeros. Dropping the last zero and
    // raising the exponent keeps the value and returns to 16 digits.
    if (significant.size() > 16) {
      significant.pop_back();
      ++exponent;
    }
  }
  // The value in units of 10^-decimals: `keep` digits have a place of 10^-decimals or above.
  const int keep = exponent + decimals + 1;
  std::string units;
  if (keep >= 16) {
    // Places beyond the 16 digits are filled with zeros: 1e20 without decimals has keep 21 and
    // gets five of them.
    units = significant + std::string(keep - 16, '0');
  } else if (keep <= 0) {
    // At keep 0 the first significant digit stands just below the last wanted decimal and decides
    // the rounding: 0.006 with 2 decimals becomes one unit, 0.01. With a negative keep the value
    // is less than a tenth of a unit and becomes 0.
    units = keep == 0 && significant[0] >= '5' ? "1" : "0";
  } else {
    units = significant.substr(0, keep);
    if (significant[keep] >= '5') incrementDecimal(units);
  }
  const bool zero = units.find_first_not_of('0') == std::string::npos;
  // Makes sure there is a digit before the decimal point: one unit with 2 decimals is padded to
  // 001 and later written as 0.01.
  if (units.size() < static_cast<size_t>(decimals) + 1) {
    units.insert(0, decimals + 1 - units.size(), '0');
  }
  size_t lead = units.find_first_not_of('0');
  size_t integerLength = units.size() - decimals;
  // Drops leading zeros but keeps the last integer digit even when it is 0, so that 0.5 does not
  // turn into .5.
  size_t start = lead == std::string::npos || lead >= integerLength ? integerLength - 1 : lead;
  std::string text = units.substr(start, integerLength - start);
  if (decimals > 0) text += "." + units.substr(integerLength);
  // A value that rounded to zero gets no minus sign.
  if (value < 0 && !zero) text.insert(0, "-");
  // The text must fit in the width, because the subtraction is unsigned. The caller passes 40,
  // which is wide enough for the values it makes.
  return std::string(width - text.size(), ' ') + text;
}

TEST(FormatFixed, AgreesWithTheExactExpansionOfRandomValues) {
  std::mt19937_64 random(17);
  for (int i = 0; i < 30000; ++i) {
    double value = 0;
    switch (i % 4) {
      case 0:  // any mantissa, 2^-40 to 2^60
        // The shift leaves 53 bits, which a double holds exactly, so the scaling adds no rounding
        // of its own.
        value = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 101) - 92);
        break;
      case 1:  // short binary fractions, among them exact halves at the 17th digit
        value = std::ldexp(static_cast<double>(random() % (1u << 20)), -static_cast<int>(random() % 41));
        break;
      case 2: {  // up to 15 random digits at any place, often all nines or ending in 5
        const int count = 1 + static_cast<int>(random() % 15);
        std::string digits;
        for (int d = 0; d < count; ++d) {
          digits += random() % 3 == 0 ? '9' : static_cast<char>('0' + random() % 10);
        }
        if (random() % 3 == 0) digits.back() = '5';
        const int exponent = static_cast<int>(random() % 24) - 10;
        value = std::strtod(("0." + digits + "e" + std::to_string(exponent)).c_str(), nullptr);
        break;
      }
      default: {  // short decimal texts, the values just beside a half
        char text[40];
        // The last digit is always a 5 in the fourth decimal, so 3 decimals ask for a rounding at
        // the half. The nearest double usually lies a little above or below it, which is where the
        // first rounding to 16 digits matters.
        std::snprintf(text, sizeof text, "%llu.%03llu5", static_cast<unsigned long long>(random() % 100000000),
                      static_cast<unsigned long long>(random() % 1000));
        value = std::strtod(text, nullptr);
        break;
      }
    }
    if (value == 0) continue;  // the rounding of nonzero values is what is compared here
    if (random() % 2 == 0) value = -value;
    const int decimals = static_cast<int>(random() % 9);
    char text[41];
    formatFixed(value, 40, decimals, text);
    ASSERT_EQ(std::string(text), exactFixed(value, 40, decimals)) << value << " at " << decimals;
  }
}

TEST(ParseNumber, ReadsTheLongestNumberPrefix) {
  struct Case {
    const char* name;
    std::string text;
    int limit;
    double value;
  };
  // The texts are std::string values because one of them contains a zero byte. That literal is
  // split in two, since a 3 directly after the zero escape would be read as part of the escape.
  // The limit counts leading blanks, but the 64 characters of the number itself do not.
  const Case cases[] = {
      {"blanks, sign, fraction, junk", "  -12.5x", 8, -12.5},
      {"letters only", "abc", 3, 0},
      {"leading tabs and line ends", "\t\r\n 42", 6, 42},
      {"plus sign", "+7", 2, 7},
      {"fraction without integer digits", ".25", 3, 0.25},
      {"a point without digits ends the number", "5.x", 3, 5},
      {"no exponent form", "1e5", 3, 1},
      {"the limit cuts the text", "12345", 3, 123},
      {"a sign alone", "-", 1, 0},
      {"a zero byte ends it", std::string("12\0" "3", 4), 4, 12},
      {"at most 64 characters", std::string(70, '1'), 70,
       std::stod(std::string(64, '1'))},
      {"blanks do not count toward the 64", std::string(10, ' ') + std::string(64, '9') + "9", 75,
       std::stod(std::string(64, '9'))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNumber(c.text.data(), c.limit), c.value) << c.name;
  }
  // Needs signbit, because -0.0 compares equal to 0.0.
  EXPECT_FALSE(std::signbit(parseNumber("-0.00", 5))) << "no negative zero";
}

TEST(NumericEncoding, ByteVectors) {
  struct Case {
    const char* name;
    double value;
    int decimals;
    std::string field;
  };
  // A negative value has its sign merged into the last digit: the characters }JKLMNOPQR stand for
  // 0 to 9, so -12.34 is stored as 01234 with the 4 turned into M. When a value is too long the
  // leading digits are lost but the sign stays, unless the digits that are left are all zero.
  const Case cases[] = {
      {"positive", 12.34, 2, "01234"},
      {"negative over-punch", -12.34, 2, "0123M"},
      {"leading digit dropped", 123456, 0, "23456"},
      {"zero", 0, 2, "00000"},
      {"negative zero digit", -10, 0, "0001}"},
      {"negative nine", -9, 0, "0000R"},
      {"digits fill the field and the sign stays", -12345, 0, "1234N"},
      {"digits beyond the field, the sign stays", -123456, 0, "2345O"},
      {"only dropped digits: zero has no sign", -100000, 0, "00000"},
      {"beyond the fixed text width keeps the rightmost digits", 1234567890, 0, "67890"},
      {"more decimals than digits", 0.012, 6, "12000"},
      {"not a number stores zero", NAN, 0, "00000"},
  };
  for (const Case& c : cases) {
    ExactField field(5);
    encodeNumeric(c.value, field.bytes.get(), 5, c.decimals);
    EXPECT_EQ(textOf(field.content()), c.field) << c.name;
  }
}

TEST(NumericDecoding, ByteVectors) {
  struct Case {
    const char* name;
    std::string field;
    int decimals;
    double value;
  };
  const Case cases[] = {
      {"negative over-punch", "0123M", 2, -12.34},
      {"blanks read as zeros, { as positive 0", "  12{", 2, 1.2},
      {"plain digits", "01234", 2, 12.34},
      {"} is a negative 0", "0012}", 0, -120},
      {"A to I are positive", "0012A", 0, 121},
      {"I", "0012I", 0, 129},
      {"J", "0012J", 0, -121},
      {"R", "0012R", 0, -129},
      {"zero byte is a positive 0", std::string("0012\0", 5), 0, 120},
      {"another character: its low four bits", "0012" "\x25", 0, 125},
      {"a code of 128 and above is negative", "0012" "\xB3", 0, -123},
      {"a middle character that is no digit ends the number", "1?234", 0, 1},
      {"more decimals than digits", "00012", 7, 0.0000012},
      {"all zero", "00000", 3, 0},
  };
  for (const Case& c : cases) {
    ExactField field(bytesOf(c.field));
    EXPECT_DOUBLE_EQ(decodeNumeric(field.bytes.get(), field.width, c.decimals), c.value) << c.name;
  }
}

TEST(PackedEncoding, ByteVectors) {
  struct Case {
    const char* name;
    double value;
    int width;
    int decimals;
    Bytes field;
  };
  // Two digits share a byte and the last half byte holds the sign, so a field of w bytes has room
  // for 2w - 1 digits. The encoder writes F for positive and D for negative: -12.34 in three bytes
  // is 01 23 4D. Zero gets the positive sign even when it comes from a negative value.
  const Case cases[] = {
      {"positive", 12.34, 3, 2, {0x01, 0x23, 0x4F}},
      {"negative", -12.34, 3, 2, {0x01, 0x23, 0x4D}},
      {"zero", 0, 3, 2, {0x00, 0x00, 0x0F}},
      {"negative rounding to zero", -0.001, 3, 2, {0x00, 0x00, 0x0F}},
      {"leading digits dropped", 1234567, 3, 0, {0x34, 0x56, 0x7F}},
      {"digits fill the field and the sign stays", -12345, 3, 0, {0x12, 0x34, 0x5D}},
      {"one byte holds one digit", -7, 1, 0, {0x7D}},
      {"rounding at the decimals", 2.675, 2, 2, {0x26, 0x8F}},
  };
  for (const Case& c : cases) {
    ExactField field(c.width);
    encodePacked(c.value, field.bytes.get(), c.width, c.decimals);
    EXPECT_EQ(field.content(), c.field) << c.name;
  }
}

TEST(PackedDecoding, ByteVectors) {
  struct Case {
    const char* name;
    Bytes field;
    int decimals;
    double value;
  };
  // The sign C is read as positive just like F, which matters because the blank value of a packed
  // field ends in C. A half byte above 9 among the digits ends the number there, so 1A 23 4F is 1.
  const Case cases[] = {
      {"blank value", {0x00, 0x00, 0x0C}, 2, 0},
      {"sign nibble C is positive", {0x01, 0x23, 0x4C}, 2, 12.34},
      {"sign nibble D is negative", {0x01, 0x23, 0x4D}, 2, -12.34},
      {"sign nibble F is positive", {0x01, 0x23, 0x4F}, 0, 1234},
      {"a nibble above 9 ends the number", {0x1A, 0x23, 0x4F}, 0, 1},
      {"more decimals than digits", {0x5F}, 2, 0.05},
  };
  for (const Case& c : cases) {
    ExactField field(c.field);
    EXPECT_DOUBLE_EQ(decodePacked(field.bytes.get(), field.width, c.decimals), c.value) << c.name;
  }
}

// The decoders read a value of few digits with one exact operation and longer ones through its
// text: both must give the double nearest to the digits, as reading the text does, whatever the
// number of digits and decimals (15, 16 and 17 significant digits lie at the border).
TEST(Decoders, GiveTheNearestDoubleToTheDigitsOfRandomFields) {
  std::mt19937_64 random(20261225);
  for (int trial = 0; trial < 20000; ++trial) {
    const int width = 1 + static_cast<int>(random() % 24);
    const int significant = 1 + static_cast<int>(random() % 19);
    const int decimals = static_cast<int>(random() % 31);
    std::string digits(static_cast<size_t>(width), '0');
    for (int i = 0; i < width; ++i) {
      // Only the rightmost positions get random digits and the rest stay zero, so the number of
      // significant digits varies apart from the width.
      if (width - i <= significant) digits[static_cast<size_t>(i)] = static_cast<char>('0' + random() % 10);
    }
    const bool negative = random() % 2 == 0;
    const std::string text = digits + "e-" + std::to_string(decimals);
    double expected = 0;
    // The reference value comes from one correctly rounded reading of the digits together with
    // their exponent.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    if (negative) expected = -expected;
    if (expected == 0) expected = 0;  // no negative zero

    // NUMERIC: the digits as characters, the sign over-punched on the last one.
    Bytes numeric = bytesOf(digits);
    // The digit serves as an index into the ten negative characters, as in 4 giving M.
    if (negative) numeric.back() = static_cast<uint8_t>("}JKLMNOPQR"[numeric.back() - '0']);
    ExactField numericField(numeric);
    EXPECT_EQ(decodeNumeric(numericField.bytes.get(), width, decimals), expected)
        << "NUMERIC " << text << (negative ? " negative" : "");

    // Packed: the same digits, two to a byte, the sign in the last nibble (an odd number of
    // digit nibbles, so one leading zero when the count is even).
    std::string nibbles = digits.size() % 2 == 0 ? "0" + digits : digits;
    Bytes packed;
    // Stops before the last digit, which shares its byte with the sign.
    for (size_t i = 0; i + 1 < nibbles.size(); i += 2) {
      packed.push_back(static_cast<uint8_t>(((nibbles[i] - '0') << 4) | (nibbles[i + 1] - '0')));
    }
    packed.push_back(static_cast<uint8_t>(((nibbles.back() - '0') << 4) | (negative ? 0x0D : 0x0C)));
    ExactField packedField(packed);
    EXPECT_EQ(decodePacked(packedField.bytes.get(), packedField.width, decimals), expected)
        << "packed " << text << (negative ? " negative" : "");
  }
}

TEST(NumericStsEncoding, ByteVectorsBothWays) {
  struct Case {
    const char* name;
    double value;
    int width;
    int decimals;
    std::string field;
    double readBack;
  };
  // The sign has the last byte to itself and the digits stand right-aligned before it, filled with
  // blanks and without a decimal point: -12.34 in eight bytes with 2 decimals is three blanks,
  // 1234 and a minus. The value read back is listed separately because digits that do not fit are
  // lost.
  const Case cases[] = {
      {"positive", 42, 6, 0, "   42+", 42},
      {"negative", -42, 6, 0, "   42-", -42},
      {"decimals", -12.34, 8, 2, "   1234-", -12.34},
      {"zero", 0, 4, 0, "  0+", 0},
      {"negative rounding to zero", -0.2, 4, 0, "  0+", 0},
      {"digits fill all positions, the sign stays", -12345, 6, 0, "12345-", -12345},
      {"too many digits keep the rightmost", 1234567, 6, 0, "34567+", 34567},
      {"one byte holds the sign only", 5, 1, 0, "+", 0},
  };
  for (const Case& c : cases) {
    ExactField field(c.width);
    encodeNumericSts(c.value, field.bytes.get(), c.width, c.decimals);
    EXPECT_EQ(textOf(field.content()), c.field) << c.name;
    EXPECT_DOUBLE_EQ(decodeNumericSts(field.bytes.get(), c.width, c.decimals), c.readBack)
        << c.name;
  }
}

TEST(SingleAndBfloat, ByteVectors) {
  ExactField single(4);
  encodeSingle(1.5, single.bytes.get());
  // 1.5 is 3FC00000 in the IEEE single format, stored with the lowest byte first.
  EXPECT_EQ(single.content(), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  EXPECT_EQ(decodeSingle(single.bytes.get()), 1.5);
  ExactField zero(Bytes{0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(decodeSingle(zero.bytes.get()), 0.0);
  // A negative subnormal: the mantissa is not zero, but the exponent is, and that alone decides.
  ExactField subnormal(Bytes{0x01, 0x00, 0x00, 0x80});
  EXPECT_EQ(decodeSingle(subnormal.bytes.get()), 0.0) << "exponent 0 reads as 0";

  ExactField bfloat(4);
  encodeBfloat(1.0, bfloat.bytes.get(), 4);
  // The last byte is the exponent with 129 standing for 2^0, so 1.0 has 0x81 there. The byte
  // before it carries the sign in its top bit, as -0.5 shows with exponent byte 0x80.
  EXPECT_EQ(bfloat.content(), (Bytes{0x00, 0x00, 0x00, 0x81}));
  encodeBfloat(-0.5, bfloat.bytes.get(), 4);
  EXPECT_EQ(bfloat.content(), (Bytes{0x00, 0x00, 0x80, 0x80}));
  ExactField exponentZero(Bytes{0xFF, 0xFF, 0xFF, 0x00});
  EXPECT_EQ(decodeBfloat(exponentZero.bytes.get(), 4), 0.0);
  // The 0x40 is the highest mantissa bit and adds one half, and exponent byte 0x82 is 130, so the
  // value is 1.5 * 2^(130 - 129) = 3.
  ExactField longOne(Bytes{0, 0, 0, 0, 0, 0, 0x40, 0x82});
  EXPECT_EQ(decodeBfloat(longOne.bytes.get(), 8), 3.0);
}

TEST(SingleAndBfloat, OutOfRangeValuesStayInTheFormat) {
  struct Case {
    const char* name;
    double value;
    double single;  // what the stored single reads back as
    double bfloat;
  };
  const double largestSingle = static_cast<double>(std::numeric_limits<float>::max());
  // The largest exponent byte, 255, stands for 2^(255 - 129) = 2^126. The factor just below 2 is
  // the largest that a double's 52 mantissa bits can give.
  const double largestBfloat = std::ldexp(2.0 - std::ldexp(1.0, -52), 126);
  // Values beyond the range, infinity included, are stored as the largest number with their sign.
  // Values too small and not-a-number are stored as zero.
  const Case cases[] = {
      {"too large", 1e300, largestSingle, largestBfloat},
      {"too large, negative", -1e300, -largestSingle, -largestBfloat},
      {"infinity", INFINITY, largestSingle, largestBfloat},
      {"too small", 1e-300, 0.0, 0.0},
      {"not a number", NAN, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    ExactField single(4);
    encodeSingle(c.value, single.bytes.get());
    EXPECT_EQ(decodeSingle(single.bytes.get()), c.single) << c.name;
    ExactField bfloat(8);
    encodeBfloat(c.value, bfloat.bytes.get(), 8);
    EXPECT_EQ(decodeBfloat(bfloat.bytes.get(), 8), c.bfloat) << c.name;
  }
}

// Only widths 4 and 8 are BFLOATs. For the others decoding gives 0 and encoding leaves the field
// as it was, which the 0x41 filling makes visible.
TEST(SingleAndBfloat, OtherWidthsAreNotConverted) {
  for (int width : {0, 1, 2, 3, 5, 6, 7, 9}) {
    ExactField field(Bytes(width, 0x41));
    EXPECT_EQ(decodeBfloat(field.bytes.get(), width), 0.0) << width;
    encodeBfloat(1.0, field.bytes.get(), width);
    EXPECT_EQ(field.content(), Bytes(width, 0x41)) << width;
  }
}

TEST(RoundTrip, DecimalFormatsGiveBackTheValue) {
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 3000; ++i) {
    // A double keeps any decimal number of up to 15 significant digits apart from its neighbors,
    // so exact equality can be asked for after the round trip.
    int digits = 1 + static_cast<int>(random() % 15);
    int decimals = static_cast<int>(random() % (digits + 1));
    long long limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    long long mantissa = static_cast<long long>(random() % limit);
    if (random() % 2) mantissa = -mantissa;
    double value = decimalValue(mantissa, decimals);
    std::string name = std::to_string(mantissa) + "e-" + std::to_string(decimals);

    ExactField numeric(digits);
    encodeNumeric(value, numeric.bytes.get(), digits, decimals);
    EXPECT_EQ(decodeNumeric(numeric.bytes.get(), digits, decimals), value) << "NUMERIC " << name;

    // Room for the digits plus the sign half byte, rounded up to whole bytes: 4 and 5 digits both
    // take 3 bytes.
    int packedWidth = digits / 2 + 1;
    ExactField packed(packedWidth);
    encodePacked(value, packed.bytes.get(), packedWidth, decimals);
    EXPECT_EQ(decodePacked(packed.bytes.get(), packedWidth, decimals), value) << "DECIMAL " << name;

    ExactField sts(digits + 1);
    encodeNumericSts(value, sts.bytes.get(), digits + 1, decimals);
    // The expected value is the whole number divided by a power of ten, such as 1234 / 100.
    double expected = decimalValue(mantissa, 0);
    if (decimals > 0) expected /= std::pow(10.0, decimals);
    EXPECT_EQ(decodeNumericSts(sts.bytes.get(), digits + 1, decimals), expected)
        << "NUMERICSTS " << name;
  }
}

TEST(RoundTrip, SinglesAndBfloatsGiveBackTheirBits) {
  std::mt19937 random(4);
  for (int i = 0; i < 3000; ++i) {
    uint32_t bits = static_cast<uint32_t>(random());
    uint32_t exponent = (bits >> 23) & 0xFF;
    // These bit patterns cannot come back: exponent 0 reads as zero, and exponent 255 means
    // infinity or not-a-number, which the encoder replaces.
    if (exponent == 0 || exponent == 0xFF) continue;
    float single = std::bit_cast<float>(bits);
    ExactField field(4);
    encodeSingle(single, field.bytes.get());
    EXPECT_EQ(field.content(), (Bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                                      static_cast<uint8_t>(bits >> 16),
                                      static_cast<uint8_t>(bits >> 24)}))
        << bits;
    EXPECT_EQ(decodeSingle(field.bytes.get()), static_cast<double>(single)) << bits;

    // A 4-byte BFLOAT: value = (1 + mantissa / 2^23) * 2^(exponent - 129), sign in bit 23.
    Bytes bfloat{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                 static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(1 + bits % 255)};
    // The exponent byte was made as 1 + bits % 255 and so lies between 1 and 255, because 0 would
    // read as zero whatever the mantissa.
    ExactField stored(bfloat);
    double magnitude = std::ldexp(1.0 + (bits & 0x7FFFFF) / 8388608.0, bfloat[3] - 129);
    double expected = (bits & 0x800000) ? -magnitude : magnitude;
    EXPECT_EQ(decodeBfloat(stored.bytes.get(), 4), expected) << bits;
    ExactField again(4);
    encodeBfloat(expected, again.bytes.get(), 4);
    EXPECT_EQ(again.content(), bfloat) << bits;
  }
}

// The seven bytes below the exponent hold a sign and 55 mantissa bits, while a double has 52, so
// three bits cannot survive.
TEST(RoundTrip, LongBfloatsLoseOnlyTheirLowestThreeBits) {
  std::mt19937_64 random(8);
  for (int i = 0; i < 2000; ++i) {
    Bytes bytes(8);
    uint64_t bits = random();
    for (int b = 0; b < 7; ++b) bytes[b] = static_cast<uint8_t>(bits >> (8 * b));
    bytes[7] = static_cast<uint8_t>(1 + random() % 255);
    ExactField field(bytes);
    ExactField again(8);
    encodeBfloat(decodeBfloat(field.bytes.get(), 8), again.bytes.get(), 8);
    // Clears the three lost bits in the lowest byte. The comparison expects them to be cut off,
    // not rounded into the bits above.
    bytes[0] &= 0xF8;
    EXPECT_EQ(again.content(), bytes) << bits;
  }
}

TEST(WideFields, HoldTheirValueModuloTheDigitLimit) {
  // A NUMERIC field converts its rightmost 29 digits, a packed one its rightmost 61 nibbles.
  ExactField numeric(35);
  // 1.5e29 has 30 digits, so the leading 1 falls away and 5 followed by 28 zeros remains. The six
  // positions to the left are filled with zeros.
  encodeNumeric(1.5e29, numeric.bytes.get(), 35, 0);
  EXPECT_EQ(textOf(numeric.content()), "000000" "5" + std::string(28, '0'));
  EXPECT_EQ(decodeNumeric(numeric.bytes.get(), 35, 0), 5e28);
  encodeNumeric(-42, numeric.bytes.get(), 35, 0);
  EXPECT_EQ(decodeNumeric(numeric.bytes.get(), 35, 0), -42);

  // The field has 31 positions, so the 9 and the first zero lie to the left of the 29 that are
  // read.
  ExactField ignored(bytesOf("9" + std::string(28, '0') + "12"));
  EXPECT_EQ(decodeNumeric(ignored.bytes.get(), 31, 0), 12) << "leading positions beyond 29";

  ExactField packed(40);
  encodePacked(-123.45, packed.bytes.get(), 40, 2);
  EXPECT_EQ(decodePacked(packed.bytes.get(), 40, 2), -123.45);
  // The converted half bytes fit in the last 31 bytes, so the first nine of the forty must be
  // zero.
  for (int i = 0; i < 40 - 31; ++i) EXPECT_EQ(packed.bytes[i], 0) << i;
  // Puts digits into the leading part to show that decoding passes over them.
  packed.bytes[0] = 0x99;
  EXPECT_EQ(decodePacked(packed.bytes.get(), 40, 2), -123.45) << "leading nibbles beyond 61";

  ExactField sts(80);
  encodeNumericSts(-7.5, sts.bytes.get(), 80, 1);
  EXPECT_EQ(decodeNumericSts(sts.bytes.get(), 80, 1), -7.5);
}

// Random bytes seldom form a proper number, so no particular value is expected. What counts is
// that each decoder stays within the block, including at width 0, never gives not-a-number and
// leaves the field unchanged.
TEST(Decoders, StayInsideRandomFieldsOfAnyWidth) {
  std::mt19937 random(16);
  for (int i = 0; i < 4000; ++i) {
    int width = static_cast<int>(random() % 70);
    int decimals = static_cast<int>(random() % 40);
    ExactField field(width);
    for (int b = 0; b < width; ++b) field.bytes[b] = static_cast<uint8_t>(random());
    Bytes before = field.content();
    double values[] = {
        decodePacked(field.bytes.get(), width, decimals),
        decodeNumeric(field.bytes.get(), width, decimals),
        decodeNumericSts(field.bytes.get(), width, decimals),
        decodeBfloat(field.bytes.get(), width),
        parseNumber(reinterpret_cast<const char*>(field.bytes.get()), width),
    };
    for (double value : values) EXPECT_FALSE(std::isnan(value)) << width;
    if (width >= 4) {
      // A single is four bytes whatever the field's width. Taking the last four puts its end at
      // the end of the block, where reading too far would show.
      EXPECT_FALSE(std::isnan(decodeSingle(field.bytes.get() + width - 4)));
    }
    EXPECT_EQ(field.content(), before) << "decoders never write";
  }
}

TEST(Encoders, ExtremeDecimalsStayWellDefined) {
  for (int decimals : {-5, 400, std::numeric_limits<int>::max()}) {
    ExactField field(6);
    std::vector<char> text(7);
    formatFixed(-12.5, 6, decimals, text.data());
    // Negative decimals act like 0, and -12.5 rounds away from zero to -13. With a huge number of
    // decimals the text cannot fit, so it becomes asterisks.
    EXPECT_STREQ(text.data(), decimals < 0 ? "   -13" : "******") << decimals;
    encodeNumeric(-12.5, field.bytes.get(), 6, decimals);
    // With a huge number of decimals the digits that fall within the six positions are all zeros,
    // so the field reads back as 0.
    EXPECT_EQ(decodeNumeric(field.bytes.get(), 6, decimals), decimals < 0 ? -13 : 0) << decimals;
    encodePacked(-12.5, field.bytes.get(), 6, decimals);
    EXPECT_EQ(decodePacked(field.bytes.get(), 6, decimals), decimals < 0 ? -13 : 0) << decimals;
    encodeNumericSts(-12.5, field.bytes.get(), 6, decimals);
    EXPECT_EQ(decodeNumericSts(field.bytes.get(), 6, decimals), decimals < 0 ? -13 : 0)
        << decimals;
  }
}

TEST(Encoders, WriteExactlyTheFieldForAnyValueAndWidth) {
  std::mt19937_64 random(32);
  for (int i = 0; i < 4000; ++i) {
    int width = static_cast<int>(random() % 70);
    int decimals = static_cast<int>(random() % 40);
    // Random bit patterns cover the whole range of doubles, with very large and very small
    // magnitudes and now and then an infinity or not-a-number.
    double value = std::bit_cast<double>(random());
    ExactField packed(width), numeric(width), sts(width), bfloat(width);
    encodePacked(value, packed.bytes.get(), width, decimals);
    encodeNumeric(value, numeric.bytes.get(), width, decimals);
    encodeNumericSts(value, sts.bytes.get(), width, decimals);
    encodeBfloat(value, bfloat.bytes.get(), width);
    for (int b = 0; b < width; ++b) {
      uint8_t c = numeric.bytes[b];
      bool numericCharacter = (c >= '0' && c <= '9') || std::strchr("}JKLMNOPQR", c) != nullptr;
      EXPECT_TRUE(numericCharacter) << width << " " << value;
    }
    std::vector<char> text(width + 1);
    formatFixed(value, width, decimals, text.data());
    // Whether it holds a number or asterisks, the text must fill the width exactly.
    EXPECT_EQ(std::strlen(text.data()), static_cast<size_t>(width)) << value;
  }
}

}  // namespace
}  // namespace korb
