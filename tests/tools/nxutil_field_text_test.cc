// The text forms of export and import without a data file: which form each field type has, texts
// in code page 437 and as their bytes, hex, numbers, ISO dates, times and logicals, each written
// and read back, and every malformed text refused with its reason.
#include "tools/nxutil_field_text.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "tables/open_table.h"

namespace korb::nxutil {
namespace {

TEST(NxutilFieldText, EveryTypeHasTheFormOfWhatItsFetchGives) {
  struct Case {
    uint8_t type;
    FieldForm form;
  };
  // The form follows the value and not the storage: decimal, money and the numeric types share
  // kNumber with the floats, while an autoincrement is an integer. Unsigned binary and bit fields
  // are hex, and so is an unknown type, whose bytes can be shown without being interpreted.
  const Case cases[] = {
      {kTypeString, FieldForm::kText},       {kTypeInteger, FieldForm::kInteger},
      {kTypeFloat, FieldForm::kNumber},      {kTypeDate, FieldForm::kDate},
      {kTypeTime, FieldForm::kTime},         {kTypeDecimal, FieldForm::kNumber},
      {kTypeMoney, FieldForm::kNumber},      {kTypeLogical, FieldForm::kLogical},
      {kTypeNumeric, FieldForm::kNumber},    {kTypeBfloat, FieldForm::kNumber},
      {kTypeLstring, FieldForm::kText},      {kTypeZstring, FieldForm::kText},
      {kTypeNote, FieldForm::kText},         {kTypeLvar, FieldForm::kText},
      {kTypeUnsignedBinary, FieldForm::kHex}, {kTypeAutoincrement, FieldForm::kInteger},
      {kTypeBit, FieldForm::kHex},           {kTypeNumericSts, FieldForm::kNumber},
      {kTypeUnknown, FieldForm::kHex},
  };
  // The braces turn the uint8_t into an int; streamed as it is, it would print as a character.
  for (const Case& c : cases) EXPECT_EQ(fieldFormOf(c.type), c.form) << "type " << int{c.type};
}

TEST(NxutilFieldText, EveryByteOfCodePage437ComesBackFromItsCharacter) {
  // The round trip must hold in each coding, otherwise an export followed by an import would
  // change data.
  for (const TextCoding coding : {TextCoding::kCodePage437, TextCoding::kBytes, TextCoding::kLatin1}) {
    std::string all;
    // Byte 0 is part of the text, so both directions have to go by the string's length and not
    // stop at a terminator.
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    const std::string written = encodeText(all, coding);
    std::string read;
    std::string why;
    ASSERT_TRUE(decodeText(written, coding, read, why)) << static_cast<int>(coding) << ": " << why;
    EXPECT_EQ(read, all) << static_cast<int>(coding);
  }
}

TEST(NxutilFieldText, TextsAreWrittenInTheCharactersOfTheirCoding) {
  struct Case {
    const char* name;
    std::string bytes;
    TextCoding coding;
    std::string written;
  };
  // The same byte gives different characters by coding: 81 is U+00FC in code page 437, written C3
  // BC, but U+0081 in Latin-1, written C2 81. The text with a zero byte is built with its length
  // of 5, since a plain literal would end at the zero.
  const Case cases[] = {
      {"ASCII stays", "Smith, 12", TextCoding::kCodePage437, "Smith, 12"},
      {"accented letters", "\x81\x94\xE1", TextCoding::kCodePage437, "\xC3\xBC\xC3\xB6\xC3\x9F"},
      {"box drawing", "\xC9\xCD", TextCoding::kCodePage437, "\xE2\x95\x94\xE2\x95\x90"},
      {"controls stay controls", std::string("a\nb\0\x7F", 5), TextCoding::kCodePage437,
       std::string("a\nb\0\x7F", 5)},
      {"bytes as they are", "\x81\xFF", TextCoding::kBytes, "\x81\xFF"},
      {"Latin-1", "\x81\xFF", TextCoding::kLatin1, "\xC2\x81\xC3\xBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeText(c.bytes, c.coding), c.written) << c.name;
    // needsEncoding has to agree with encodeText exactly: true when the written text differs from
    // the bytes, false when they could be written as they are.
    EXPECT_EQ(needsEncoding(c.bytes, c.coding), c.written != c.bytes) << c.name;
  }
}

TEST(NxutilFieldText, ReadingTakesTheScreensPicturesAndRefusesWhatHasNoByte) {
  struct Case {
    const char* name;
    std::string characters;
    TextCoding coding;
    std::string bytes;  // when read
    const char* why;    // "" when read
  };
  // Reading accepts more than writing produces. Bytes 01 and 7F are written as control characters,
  // yet their screen pictures U+263A and U+2302 also read back to them. The malformed texts are a
  // cut-off sequence, C0 AF as a two-byte form of the slash, and ED A0 80, which would be the
  // surrogate U+D800; kBytes skips such checks and accepts even a lone C3.
  const Case cases[] = {
      {"smiley is 01", "\xE2\x98\xBA", TextCoding::kCodePage437, "\x01", ""},
      {"house is 7F", "\xE2\x8C\x82", TextCoding::kCodePage437, "\x7F", ""},
      {"tab is a tab", "\t", TextCoding::kCodePage437, "\t", ""},
      {"euro sign", "\xE2\x82\xAC", TextCoding::kCodePage437, "",
       "the character U+20AC is not in code page 437"},
      {"emoji", "\xF0\x9F\x98\x80", TextCoding::kCodePage437, "",
       "the character U+1F600 is not in code page 437"},
      {"not UTF-8", "\xC3", TextCoding::kCodePage437, "", "the text is not UTF-8"},
      {"overlong", "\xC0\xAF", TextCoding::kCodePage437, "", "the text is not UTF-8"},
      {"surrogate", "\xED\xA0\x80", TextCoding::kLatin1, "", "the text is not UTF-8"},
      {"Latin-1 byte", "\xC3\xBF", TextCoding::kLatin1, "\xFF", ""},
      {"above Latin-1", "\xC4\x80", TextCoding::kLatin1, "",
       "the character U+0100 is no byte (above U+00FF)"},
      {"bytes take anything", "\xC3", TextCoding::kBytes, "\xC3", ""},
  };
  for (const Case& c : cases) {
    std::string bytes;
    std::string why;
    EXPECT_EQ(decodeText(c.characters, c.coding, bytes, why), *c.why == '\0') << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    if (*c.why == '\0') {
      // The bytes are compared only after a successful read; what a refused text leaves in them is
      // not fixed here.
      EXPECT_EQ(bytes, c.bytes) << c.name;
    }
  }
}

TEST(NxutilFieldText, HexHasTwoDigitsForEveryByteOfTheField) {
  const std::vector<uint8_t> bytes = {0x00, 0x7F, 0xA5, 0xFF};
  EXPECT_EQ(hexText(bytes), "007fa5ff");
  struct Case {
    const char* text;
    size_t width;
    std::vector<uint8_t> bytes;
    const char* why;
  };
  // Writing gives lower case, reading takes either case. The texts with bad digits have the right
  // length, so the digits alone cause the refusal; "-1" has the two characters a one-byte field
  // needs, but a sign is no digit. An empty text is right only for a width of 0.
  const Case cases[] = {
      {"007fa5ff", 4, {0x00, 0x7F, 0xA5, 0xFF}, ""},
      {"A5Ff", 2, {0xA5, 0xFF}, ""},
      {"", 0, {}, ""},
      {"a5", 2, {}, "hex of 2 digits for a field of 2 bytes (4 digits)"},
      {"a5ff00", 2, {}, "hex of 6 digits for a field of 2 bytes (4 digits)"},
      {"a5gg", 2, {}, "'a5gg' is not hex"},
      {"-1", 1, {}, "'-1' is not hex"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> read;
    std::string why;
    EXPECT_EQ(parseHex(c.text, c.width, read, why), *c.why == '\0') << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    if (*c.why == '\0') {
      EXPECT_EQ(read, c.bytes) << c.text;
    }
  }
}

TEST(NxutilFieldText, NumbersAreWrittenWithTheirDecimalsAsTheLibraryRoundsThem) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // The double nearest 2.675 lies slightly below it, so rounding its exact value would give 2.67.
  // Taken to 16 digits first it is 2.675000000000000, and half up makes that 2.68. A value that
  // rounds to zero loses its sign, as -0.001 does.
  const Case cases[] = {
      {1234.5, 2, "1234.50"},
      {-12.34, 2, "-12.34"},
      {2.675, 2, "2.68"},  // the library rounds its 16 digits half up
      {-0.001, 2, "0.00"},
      {42, 0, "42"},
      {1e22, 1, "10000000000000000000000.0"},
      {NAN, 2, "nan"},
      {INFINITY, 2, "inf"},
      {-INFINITY, 0, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numberText(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
  }
  // The largest double needs the wide text: 16 digits, then zeros to its 309 places.
  EXPECT_EQ(numberText(-1.7976931348623157e308, 1), "-1797693134862316" + std::string(293, '0') + ".0");
  // The values are chosen for what a short text could lose: the many digits of a third, the sign
  // of negative zero, and the smallest and largest doubles.
  for (const double value : {0.1, 1.0 / 3, -0.0, 5e-324, 1.7976931348623157e308, 123.0}) {
    double read = 0;
    ASSERT_TRUE(parseNumberText(shortestNumberText(value), read)) << shortestNumberText(value);
    // Negative zero compares equal to zero, so the equality below would not notice a lost sign.
    EXPECT_EQ(std::signbit(read), std::signbit(value)) << value;
    EXPECT_EQ(read, value) << "the shortest text reads back as the same double";
  }
}

TEST(NxutilFieldText, ANumberMustBeTheWholeText) {
  struct Case {
    const char* text;
    bool read;
    double value;
  };
  // Blanks around the number, hexadecimal and a decimal comma are refused, though a C library
  // parser would accept some of these or stop partway. Infinity may be given by name, but 1e400,
  // which overflows a double, is refused and not turned into infinity.
  const Case cases[] = {
      {"12", true, 12},       {"-12.50", true, -12.5}, {"+3", true, 3},
      {".5", true, 0.5},      {"5.", true, 5},         {"1e3", true, 1000},
      {"-2.5E-1", true, -0.25}, {"inf", true, INFINITY}, {"-Infinity", true, -INFINITY},
      {"", false, 0},         {"-", false, 0},         {"12x", false, 0},
      {" 12", false, 0},      {"12 ", false, 0},       {"1,5", false, 0},
      {"0x10", false, 0},     {"1e", false, 0},        {"e5", false, 0},
      {"1e400", false, 0},    {"--1", false, 0},       {".", false, 0},
  };
  for (const Case& c : cases) {
    double value = 0;
    EXPECT_EQ(parseNumberText(c.text, value), c.read) << "'" << c.text << "'";
    if (c.read) {
      EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    }
  }
  // A NaN is unequal even to itself, so it cannot stand in the table, which compares with
  // EXPECT_EQ.
  double value = 0;
  EXPECT_TRUE(parseNumberText("nan", value));
  EXPECT_TRUE(std::isnan(value));
}

TEST(NxutilFieldText, DatesAreIsoDatesOfTheHostsDayNumbers) {
  runtime();  // the host that turns day numbers into dates
  struct Case {
    const char* text;
    int32_t dayNumber;
    const char* why;
  };
  // The empty text is a valid date with day number 0 and is written back as empty. A text of the
  // wrong shape and a well-formed date missing from the calendar have separate reasons: 2023-02-29
  // has the form, but 2023 is no leap year.
  const Case cases[] = {
      {"2000-01-01", 2451545, ""},
      {"2024-02-29", 2460370, ""},
      {"0001-01-01", 1721426, ""},
      {"9999-12-31", 5373484, ""},
      {"", 0, ""},
      {"2023-02-29", 0, "there is no date 2023-02-29"},
      {"2000-13-01", 0, "there is no date 2000-13-01"},
      {"0000-01-01", 0, "there is no date 0000-01-01"},
      {"2000-00-10", 0, "there is no date 2000-00-10"},
      {"20000101", 0, "'20000101' is no date of the form YYYY-MM-DD"},
      {"2000-1-01", 0, "'2000-1-01' is no date of the form YYYY-MM-DD"},
      {"2000/01/01", 0, "'2000/01/01' is no date of the form YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    // No case expects -1, so a successful parse that forgot to set the day would show, also for
    // the empty date's 0.
    int32_t day = -1;
    std::string why;
    EXPECT_EQ(parseIsoDate(c.text, day, why), *c.why == '\0') << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    if (*c.why != '\0') continue;
    EXPECT_EQ(day, c.dayNumber) << c.text;
    EXPECT_EQ(isoDate(day), c.text) << c.text;
  }
  EXPECT_EQ(isoDate(1), "") << "a day the host cannot write is the empty date";
}

TEST(NxutilFieldText, TimesAreWholeSecondsOfADay) {
  struct Case {
    const char* text;
    const char* hhmmss;
    const char* why;
  };
  // 24:00:00 is the upper end, and one second more is refused. Hundredths are cut and not rounded:
  // 23:59:59.50 stays 23:59:59, where rounding would move it to 24:00:00. They need two digits, so
  // .5 fails on form. Unlike a date, a time may not be empty.
  const Case cases[] = {
      {"12:34:56", "12:34:56", ""},
      {"12:34:56.00", "12:34:56", ""},
      {"00:00:00", "00:00:00", ""},
      {"24:00:00", "24:00:00", ""},
      {"23:59:59.50", "23:59:59", ""},  // the store writes no hundredths: they are dropped
      {"24:00:01", "", "there is no time 24:00:01"},
      {"12:60:00", "", "there is no time 12:60:00"},
      {"12:00:60", "", "there is no time 12:00:60"},
      {"1:02:03", "", "'1:02:03' is no time of the form HH:MM:SS or HH:MM:SS.hh"},
      {"12:34", "", "'12:34' is no time of the form HH:MM:SS or HH:MM:SS.hh"},
      {"12:34:56.5", "", "'12:34:56.5' is no time of the form HH:MM:SS or HH:MM:SS.hh"},
      {"", "", "'' is no time of the form HH:MM:SS or HH:MM:SS.hh"},
  };
  for (const Case& c : cases) {
    std::string hhmmss;
    std::string why;
    EXPECT_EQ(parseTimeText(c.text, hhmmss, why), *c.why == '\0') << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    // This is checked for refused texts too: a failed parse has to leave the result empty.
    EXPECT_EQ(hhmmss, c.hhmmss) << c.text;
  }
}

TEST(NxutilFieldText, LogicalsAreTrueOrFalse) {
  struct Case {
    const char* text;
    bool read;
    bool value;
  };
  // Only the two whole words count, in upper, lower or mixed case. Abbreviations, digits and a
  // trailing blank are refused, so a caller with padded text has to trim it first.
  const Case cases[] = {{"true", true, true},   {"FALSE", true, false}, {"True", true, true},
                        {"T", false, false},    {"1", false, false},    {"", false, false},
                        {"yes", false, false},  {"true ", false, false}};
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value makes a parse that succeeds without setting
    // the result fail the test.
    bool value = !c.value;
    EXPECT_EQ(parseLogicalText(c.text, value), c.read) << "'" << c.text << "'";
    if (c.read) {
      EXPECT_EQ(value, c.value) << "'" << c.text << "'";
    }
  }
}

TEST(NxutilFieldText, QuotedTextsAreCutForMessages) {
  EXPECT_EQ(quotedText("abc"), "'abc'");
  // Of 41 characters the first 40 are kept, and the dots stand inside the closing quote.
  EXPECT_EQ(quotedText(std::string(41, 'x')), "'" + std::string(40, 'x') + "...'");
  EXPECT_EQ(withoutTrailingBlanks("ab  "), "ab");
  EXPECT_EQ(withoutTrailingBlanks("   "), "");
  // Only blanks at the end are removed: a leading blank stays, and so does a final tab.
  EXPECT_EQ(withoutTrailingBlanks(" a\t"), " a\t");
}

}  // namespace
}  // namespace korb::nxutil
