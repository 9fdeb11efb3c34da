/*
 * Checks the conversions between the bytes of a record field and the transfer value, the one
 * global slot through which values pass. The first fixture builds a two-field table by hand, sets
 * bytes, fetches or stores, and compares both the field and the canary bytes around it. The second
 * runs small entries through the host runtime to test taking arguments and delivering results. The
 * third goes through the library's entries on a real data file. Faults are seen in two places, the
 * sticky lastError and the errors handed to the host, and the tests watch both.
 */
#include "records/field_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "errors/error_reporting.h"
#include "platform/byte_order.h"
#include "platform/dos_services.h"
#include "runtime/runtime.h"
#include "tables/movement_core.h"
#include "tables/open_table.h"
#include "support/host_binding.h"
#include "support/library_world.h"

namespace korb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Fills the bytes around the field. A store that writes too far replaces it, which
// expectOnlyFieldTouched notices.
constexpr uint8_t kCanary = 0xA5;
constexpr uint8_t kTerminator = 0x0D;

// One field behind a two-byte guard field, in a record buffer grabbed from the host's movable
// memory and floating between conversions, as an open table keeps it.
class FieldValues : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::bindHostRuntime();
    // Makes the host move memory blocks at each lock, so a conversion that keeps a pointer from an
    // earlier lock works on the wrong place and fails the test.
    runtime().setMoveOnEveryLock(true);
    // Collects the errors instead of letting them stop the call. The handler captures the fixture,
    // so TearDown has to pop it.
    runtime().pushErrorHandler([this](const HostError& error) { hostErrors.push_back(error); });
    runtime().assign("N_XERRLVL", Value::integer(1));
    lastError = 0;
    status = 0;
    // The transfer value and the error variables are globals, so whatever the previous test left
    // must go before this one starts.
    clearTransferValue();
  }

  void TearDown() override {
    release();
    runtime().popErrorHandler();
    runtime().setMoveOnEveryLock(false);
  }

  void release() {
    // A zero handle means there is no buffer. Setting it back to zero lets makeTable and TearDown
    // both call this without freeing a block twice.
    if (table.recordBuffer != 0) _VFREE(table.recordBuffer);
    table.recordBuffer = 0;
  }

  // A table of a guard STRING of 2 bytes followed by the field; the whole record holds the canary.
  FieldDescriptor& makeTable(uint8_t type, int width, int decimals = 0, int hostWidth = -1) {
    release();
    guard = FieldDescriptor{};
    // Offsets count from the start of the buffer, whose first two bytes hold the data length. The
    // guard is therefore at 2 and the tested field at 4, which is record offset 2.
    guard.offset = 2;
    guard.type = kTypeString;
    guard.width = 2;
    field = FieldDescriptor{};
    field.offset = 4;
    field.type = type;
    field.width = static_cast<uint16_t>(width);
    field.decimals = static_cast<uint8_t>(decimals);
    // A negative hostWidth stands for "same as the width". The two differ for types whose bytes
    // hold more than the text, such as a length prefix or a closing zero.
    field.hostWidth = static_cast<uint16_t>(hostWidth >= 0 ? hostWidth : width);
    std::strcpy(field.name, "AMOUNT_OF_THE_FIELD");
    fields[0] = guard;
    fields[1] = field;
    table = OpenTable{};
    table.fieldCount = 2;
    // The table points at the fixture's array, which holds copies. Changing guard or field later
    // does not change what the table sees.
    table.fields = fields;
    table.recordLength = static_cast<uint16_t>(2 + width);
    table.fixedLength = table.recordLength;
    table.variableTerminator = kTerminator;
    // Four bytes more than the record: the length word in front and two spare bytes behind. With a
    // field of width 5 the record is 7 bytes and the buffer 11.
    table.recordBuffer = _VGRAB(table.recordLength + 4);
    floatBlock(table.recordBuffer);
    Bytes all(table.recordLength + 4, kCanary);
    // The length word goes in last, over the canary, since the fill covers the whole buffer.
    writeWord(all.data(), table.recordLength);
    setBuffer(all);
    return field;
  }

  // The field starts the variable part: the fixed part is the guard.
  void makeVariablePart(uint8_t type, int width, int hostWidth) {
    makeTable(type, width, 0, hostWidth);
    // Only the guard is fixed now, so the data length decides how much of the field is in use.
    table.fixedLength = 2;
  }

  // The block is locked, copied and left floating again, so the tests compare a copy and hold no
  // pointer into memory that may move.
  Bytes buffer() {
    refreshBlock(table.recordBuffer);
    uint8_t* bytes = blockBytes(table.recordBuffer, table.recordLength + 4);
    Bytes copy(bytes, bytes + table.recordLength + 4);
    floatBlock(table.recordBuffer);
    return copy;
  }
  // Expects a full image of recordLength + 4 bytes, as buffer() returns it. Callers change such a
  // copy and write it back whole.
  void setBuffer(const Bytes& all) {
    refreshBlock(table.recordBuffer);
    std::memcpy(blockBytes(table.recordBuffer, table.recordLength + 4), all.data(), all.size());
    floatBlock(table.recordBuffer);
  }
  Bytes fieldBytes() {
    Bytes all = buffer();
    return Bytes(all.begin() + field.offset, all.begin() + field.offset + field.width);
  }
  // Bytes shorter than the field leave the rest of it as it was; longer ones would run over the
  // bytes behind it.
  void setFieldBytes(const Bytes& bytes) {
    Bytes all = buffer();
    std::copy(bytes.begin(), bytes.end(), all.begin() + field.offset);
    setBuffer(all);
  }
  int dataLength() { return readWord(buffer().data()); }
  void setDataLength(int length) {
    Bytes all = buffer();
    writeWord(all.data(), static_cast<uint16_t>(length));
    setBuffer(all);
  }

  // Everything outside the field (the guard and the room after the record) is still the canary.
  void expectOnlyFieldTouched(const std::string& name) {
    // Bytes 2 and 3 are the guard field and the last two lie behind the record. The length word at
    // 0 is left out, because stores into the variable part change it.
    Bytes all = buffer();
    EXPECT_EQ(all[2], kCanary) << name;
    EXPECT_EQ(all[3], kCanary) << name;
    EXPECT_EQ(all[all.size() - 2], kCanary) << name;
    EXPECT_EQ(all[all.size() - 1], kCanary) << name;
  }

  TransferValue fetch(const Bytes& bytes) {
    setFieldBytes(bytes);
    // Clearing first means that a value found afterwards comes from this fetch and not from an
    // earlier one.
    clearTransferValue();
    fetchField(table, field);
    return transferValue;
  }

  void store(const TransferValue& value) {
    // Stores take their input from the global slot, which is why the value is copied there first.
    transferValue = value;
    storeField(table, field);
  }

  OpenTable table;
  FieldDescriptor guard;
  FieldDescriptor field;
  FieldDescriptor fields[2];
  std::vector<HostError> hostErrors;
};

// The value keeps a pointer to the caller's bytes and copies nothing, so they must live until the
// store is done. The explicit length allows zero bytes inside the text.
TransferValue text(const char* bytes, size_t length) {
  TransferValue value;
  value.kind = kKindCharacter;
  value.text = bytes;
  value.length = static_cast<uint16_t>(length);
  return value;
}
TransferValue text(const char* bytes) { return text(bytes, std::strlen(bytes)); }
TransferValue number(double x) {
  TransferValue value;
  value.kind = kKindDouble;
  value.number = x;
  return value;
}
TransferValue integer(int32_t x) {
  TransferValue value;
  value.kind = kKindInteger;
  value.integer = x;
  return value;
}
TransferValue logical(bool flag) {
  TransferValue value;
  value.kind = kKindLogical;
  value.logical = flag;
  return value;
}
// Dates share the integer member with whole numbers and are told apart by the kind alone. Day
// number 0 is the empty date.
TransferValue date(int32_t dayNumber) {
  TransferValue value;
  value.kind = kKindDate;
  value.integer = dayNumber;
  return value;
}

// Returns a marker for other kinds, because text and length mean nothing there and must not be
// read.
std::string textOf(const TransferValue& value) {
  return value.kind == kKindCharacter ? std::string(value.text, value.length) : "<not a text>";
}

TEST_F(FieldValues, FetchGivesEachTypeItsValue) {
  struct Case {
    const char* name;
    uint8_t type;
    int width;
    int decimals;
    int hostWidth;
    Bytes bytes;
    uint16_t kind;
    double number;       // integer, double, date, time, logical
    std::string text;    // character
    int fetchedDecimals; // double
  };
  // Numbers are stored low byte first: 70 11 is 0x1170 = 4464, and the year bytes D0 07 are 2000.
  // A time holds hundredths, seconds, minutes and hours, so {50, 59, 4, 3} is 03:04:59.50 and
  // rounds to 03:05:00. In "0123M" the last letter carries both the digit 4 and the minus sign.
  // Length prefixes are not believed beyond the field: {200, 'a', 'b', 'c'} gives three
  // characters.
  const Case cases[] = {
      {"STRING keeps trailing blanks", kTypeString, 5, 0, 5, bytesOf("ab   "), kKindCharacter, 0,
       "ab   ", 0},
      {"INTEGER 1 byte sign-extended", kTypeInteger, 1, 0, 4, {0xFF}, kKindInteger, -1, "", 0},
      {"INTEGER 2 bytes", kTypeInteger, 2, 0, 7, {0x70, 0x11}, kKindInteger, 4464, "", 0},
      {"INTEGER 4 bytes", kTypeInteger, 4, 0, 13, {0xFE, 0xFF, 0xFF, 0xFF}, kKindInteger, -2, "",
       0},
      {"INTEGER of another width is 0", kTypeInteger, 3, 0, 10, {1, 2, 3}, kKindInteger, 0, "", 0},
      {"AUTOINCREMENT", kTypeAutoincrement, 4, 0, 13, {7, 0, 0, 0}, kKindInteger, 7, "", 0},
      {"FLOAT single", kTypeFloat, 4, 3, 8, {0x00, 0x00, 0xC0, 0x3F}, kKindDouble, 1.5, "", 3},
      {"FLOAT double", kTypeFloat, 8, 1, 16, {0, 0, 0, 0, 0, 0, 0x02, 0x40}, kKindDouble, 2.25, "",
       1},
      {"FLOAT of another width is 0", kTypeFloat, 6, 1, 12, Bytes(6, 0x40), kKindDouble, 0, "", 1},
      {"DATE empty", kTypeDate, 4, 0, 8, {0, 0, 0, 0}, kKindDate, 0, "", 0},
      {"DATE 1 January 2000", kTypeDate, 4, 0, 8, {1, 1, 0xD0, 0x07}, kKindDate, 2451545, "", 0},
      {"TIME below half a second", kTypeTime, 4, 0, 8, {49, 5, 4, 3}, kKindTime, 30405, "", 0},
      {"TIME rounds at half a second", kTypeTime, 4, 0, 8, {50, 5, 4, 3}, kKindTime, 30406, "", 0},
      {"TIME rounding carries into the minutes", kTypeTime, 4, 0, 8, {50, 59, 4, 3}, kKindTime,
       30500, "", 0},
      {"TIME rounding carries into the hours", kTypeTime, 4, 0, 8, {99, 59, 59, 23}, kKindTime,
       240000, "", 0},
      {"DECIMAL", kTypeDecimal, 3, 2, 6, {0x01, 0x23, 0x4D}, kKindDouble, -12.34, "", 2},
      {"MONEY", kTypeMoney, 3, 2, 6, {0x01, 0x23, 0x4C}, kKindDouble, 12.34, "", 2},
      {"LOGICAL any nonzero byte is true", kTypeLogical, 1, 0, 1, {0x40}, kKindLogical, 1, "", 0},
      {"LOGICAL zero is false", kTypeLogical, 2, 0, 1, {0x00, 0x01}, kKindLogical, 0, "", 0},
      {"NUMERIC", kTypeNumeric, 5, 2, 5, bytesOf("0123M"), kKindDouble, -12.34, "", 2},
      {"NUMERIC with 0 decimals carries 0", kTypeNumeric, 3, 0, 3, bytesOf("042"), kKindDouble,
       42, "", 0},
      {"BFLOAT", kTypeBfloat, 4, 2, 8, {0, 0, 0, 0x81}, kKindDouble, 1, "", 2},
      {"NUMERICSTS", kTypeNumericSts, 6, 1, 6, bytesOf("  425-"), kKindDouble, -42.5, "", 1},
      {"LSTRING", kTypeLstring, 6, 0, 5, {3, 'a', 'b', 'c', 'd', 'e'}, kKindCharacter, 0, "abc",
       0},
      {"LSTRING longer than the host width", kTypeLstring, 6, 0, 5, {9, 'a', 'b', 'c', 'd', 'e'},
       kKindCharacter, 0, "abcde", 0},
      {"LSTRING length byte beyond the field", kTypeLstring, 4, 0, 200, {200, 'a', 'b', 'c'},
       kKindCharacter, 0, "abc", 0},
      {"ZSTRING", kTypeZstring, 5, 0, 4, {'a', 'b', 0, 'c', 'd'}, kKindCharacter, 0, "ab", 0},
      {"ZSTRING without zero byte ends at the field", kTypeZstring, 3, 0, 2, bytesOf("xyz"),
       kKindCharacter, 0, "xyz", 0},
      {"LVAR", kTypeLvar, 8, 0, 4, {3, 0, 'a', 'b', 'c', 'd', 'e', 'f'}, kKindCharacter, 0, "abc",
       0},
      {"LVAR prefix beyond the field", kTypeLvar, 5, 0, 1, {0xFF, 0x7F, 'a', 'b', 'c'},
       kKindCharacter, 0, "abc", 0},
  };
  for (const Case& c : cases) {
    makeTable(c.type, c.width, c.decimals, c.hostWidth);
    TransferValue value = fetch(c.bytes);
    EXPECT_EQ(status, 0) << c.name;
    ASSERT_EQ(value.kind, c.kind) << c.name;
    switch (c.kind) {
      case kKindCharacter:
        EXPECT_EQ(textOf(value), c.text) << c.name;
        break;
      case kKindDouble:
        EXPECT_DOUBLE_EQ(value.number, c.number) << c.name;
        // Decimals are checked for doubles only, the one kind for which the cases give an expected
        // count.
        EXPECT_EQ(value.decimals, c.fetchedDecimals) << c.name;
        break;
      case kKindLogical:
        EXPECT_EQ(value.logical, c.number != 0) << c.name;
        break;
      // Integers, dates and times all arrive in the integer member.
      default:
        EXPECT_EQ(value.integer, static_cast<int32_t>(c.number)) << c.name;
    }
    EXPECT_EQ(fieldBytes(), c.bytes) << c.name << ": a fetch changes nothing";
  }
  EXPECT_TRUE(hostErrors.empty());
}

// A floating type declared with 0 decimals has no count of its own and takes the host's current
// setting, here 4. A packed decimal with 0 decimals really means none and keeps 0.
TEST_F(FieldValues, FetchedDoublesWithoutDecimalsCarryTheHostDecimals) {
  int saved = runtime().hostDecimals();
  runtime().setHostDecimals(4);
  for (uint8_t type : {kTypeFloat, kTypeBfloat}) {
    makeTable(type, 4, 0);
    EXPECT_EQ(fetch({0, 0, 0, 0}).decimals, 4) << int(type);
  }
  makeTable(kTypeDecimal, 2, 0);
  EXPECT_EQ(fetch({0, 0x0C}).decimals, 0);
  // The setting belongs to the shared runtime, so it goes back for the tests that follow.
  runtime().setHostDecimals(saved);
}

TEST_F(FieldValues, DateDayNumbersAgreeWithTheHostCalendar) {
  makeTable(kTypeDate, 4);
  // The fixed seed gives the same dates on each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (int i = 0; i < 500; ++i) {
    int year = 1 + static_cast<int>(random() % 9999);
    int month = 1 + static_cast<int>(random() % 12);
    // Days stop at 28 so that each random date exists in any month.
    int day = 1 + static_cast<int>(random() % 28);
    char yyyymmdd[9];
    std::snprintf(yyyymmdd, sizeof yyyymmdd, "%04d%02d%02d", year, month, day);
    TransferValue value = fetch({static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                                 static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8)});
    EXPECT_EQ(value.integer, runtime().textToDayNumber(yyyymmdd)) << yyyymmdd;
    // The same date stored as text must lead back to the same day number, which ties the text path
    // to the binary one.
    store(text(yyyymmdd));
    EXPECT_EQ(fetch(fieldBytes()).integer, value.integer) << yyyymmdd << " stored as text";
  }
  EXPECT_EQ(fetch({1, 1, 0, 0}).integer, fetch({1, 1, 1, 0}).integer) << "year 0 reads as year 1";
  // The bytes 9C FF are -100 as a signed 16-bit year, and it is raised to year 1 just like year 0.
  EXPECT_EQ(fetch({1, 1, 0x9C, 0xFF}).integer, fetch({1, 1, 1, 0}).integer) << "negative year";
}

TEST_F(FieldValues, TypesWithoutValueLeaveTheTransferValue) {
  for (uint8_t type : {kTypeUnsignedBinary, kTypeBit, kTypeUnknown}) {
    makeTable(type, 2);
    setFieldBytes({1, 1});
    // Puts a known value in the slot and calls fetchField directly, since the fetch() helper would
    // clear it. Finding 99 afterwards shows that these types write nothing.
    transferValue = integer(99);
    fetchField(table, field);
    EXPECT_EQ(transferValue.kind, kKindInteger) << int(type);
    EXPECT_EQ(transferValue.integer, 99) << int(type);
  }
}

TEST_F(FieldValues, NoteFetchRunsToTheDataLengthWithoutTerminators) {
  // The record manager may return up to two bytes more than the record length: the note runs
  // into the two bytes the buffer keeps after the record, and never past them.
  const uint8_t t = kTerminator;
  struct Case {
    const char* name;
    int dataLength;
    Bytes tail;  // the two bytes after the field
    std::string expected;
  };
  // The data length counts record bytes after the length word, so 2 + 6 is the guard, "hello" and
  // one terminator. Only terminators at the very end are dropped: with "!?" behind the field, the
  // five inside stay part of the text. A length of 400 is held to the 12 bytes that exist, and a
  // length of 1, below the fixed part, gives an empty note.
  const Case cases[] = {
      {"text and terminator", 2 + 6, {t, t}, "hello"},
      {"terminators dropped", 2 + 8, {t, t}, "hello"},
      {"empty variable part", 2, {t, t}, ""},
      {"data length below the fixed part", 1, {t, t}, ""},
      {"text in the two bytes after the field", 2 + 12, {'!', '?'},
       std::string("hello") + std::string(5, static_cast<char>(t)) + "!?"},
      {"data length beyond the buffer", 400, {'!', '?'},
       std::string("hello") + std::string(5, static_cast<char>(t)) + "!?"},
      {"terminators after the field dropped", 400, {t, t}, "hello"},
  };
  for (const Case& c : cases) {
    makeVariablePart(kTypeNote, 10, 9);
    setFieldBytes(Bytes{'h', 'e', 'l', 'l', 'o', t, t, t, t, t});
    // The two spare bytes lie outside the field, so they are set through the whole image.
    Bytes all = buffer();
    all[all.size() - 2] = c.tail[0];
    all[all.size() - 1] = c.tail[1];
    setBuffer(all);
    setDataLength(c.dataLength);
    fetchField(table, field);
    EXPECT_EQ(textOf(transferValue), c.expected) << c.name;
  }
}

TEST_F(FieldValues, StoreWritesEachTypeAndNothingElse) {
  // Static, because the cases keep pointers to these bytes. Their zero bytes are why the lengths
  // are passed explicitly.
  static const char kWithZeros[] = {'a', 'b', 0, 0};
  static const char kZeroInside[] = {'a', 0, 'b', 'c'};
  struct Case {
    const char* name;
    uint8_t type;
    int width;
    int decimals;
    int hostWidth;
    TransferValue value;
    Bytes before;
    Bytes after;
  };
  // Integers keep their low bits: 70000 is 0x11170 and leaves 70 11 in two bytes, and 4294967301
  // is 2^32 + 5 and leaves 5 in four. A number too large to have any bits below 2^32 leaves 0. The
  // packed 12 with two decimals is 01 20 0F, with sign F where a double gave D for minus. "199912"
  // fills year and month and leaves the day 0. Types with an unsupported width or no conversion
  // keep the old bytes.
  const Case cases[] = {
      {"STRING padded", kTypeString, 5, 0, 5, text("ab"), Bytes(5, 'x'), bytesOf("ab   ")},
      {"STRING cut", kTypeString, 5, 0, 5, text("abcdefg"), Bytes(5, 'x'), bytesOf("abcde")},
      {"ZSTRING trailing blanks dropped", kTypeZstring, 5, 0, 4, text("ab  "), Bytes(5, 'x'),
       {'a', 'b', 0, 0, 0}},
      {"ZSTRING always ends with a zero byte", kTypeZstring, 5, 0, 4, text("abcdefg"),
       Bytes(5, 'x'), {'a', 'b', 'c', 'd', 0}},
      {"ZSTRING cut at a zero byte", kTypeZstring, 5, 0, 4, text(kZeroInside, 4), Bytes(5, 'x'),
       {'a', 0, 0, 0, 0}},
      {"LSTRING cut to the host width", kTypeLstring, 6, 0, 5, text("abcdefgh"), Bytes(6, 'x'),
       {5, 'a', 'b', 'c', 'd', 'e'}},
      {"LSTRING trailing zero bytes dropped", kTypeLstring, 6, 0, 5, text(kWithZeros, 4),
       Bytes(6, 'x'), {2, 'a', 'b', 0, 0, 0}},
      {"INTEGER keeps the low 16 bits", kTypeInteger, 2, 0, 7, number(70000), {0, 0},
       {0x70, 0x11}},
      {"INTEGER truncates toward zero", kTypeInteger, 2, 0, 7, number(-1.9), {0, 0}, {0xFF, 0xFF}},
      {"INTEGER from an integer value", kTypeInteger, 1, 0, 4, integer(300), {0}, {0x2C}},
      {"INTEGER beyond 32 bits keeps the low 32", kTypeInteger, 4, 0, 13, number(4294967301.0),
       {9, 9, 9, 9}, {5, 0, 0, 0}},
      {"INTEGER far beyond 32 bits", kTypeInteger, 4, 0, 13, number(-1e300), {9, 9, 9, 9},
       {0, 0, 0, 0}},
      {"INTEGER of another width", kTypeInteger, 3, 0, 10, number(5), {9, 9, 9}, {9, 9, 9}},
      {"INTEGER from not a number", kTypeInteger, 2, 0, 7, number(NAN), {9, 9}, {0, 0}},
      {"AUTOINCREMENT", kTypeAutoincrement, 4, 0, 13, number(-2), {0, 0, 0, 0},
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"FLOAT single", kTypeFloat, 4, 2, 8, number(1.5), {9, 9, 9, 9}, {0, 0, 0xC0, 0x3F}},
      {"FLOAT double", kTypeFloat, 8, 2, 16, integer(3), Bytes(8, 9),
       {0, 0, 0, 0, 0, 0, 0x08, 0x40}},
      {"FLOAT of another width", kTypeFloat, 2, 2, 4, number(3), {9, 9}, {9, 9}},
      {"BFLOAT", kTypeBfloat, 4, 2, 8, number(1), {9, 9, 9, 9}, {0, 0, 0, 0x81}},
      {"DATE from a text", kTypeDate, 4, 0, 8, text("20000101"), {9, 9, 9, 9},
       {1, 1, 0xD0, 0x07}},
      {"DATE from a blank text", kTypeDate, 4, 0, 8, text("        "), {9, 9, 9, 9},
       {0, 0, 0, 0}},
      {"DATE from a short text", kTypeDate, 4, 0, 8, text("199912"), {9, 9, 9, 9},
       {0, 12, 0xCF, 0x07}},
      {"DATE from the empty date", kTypeDate, 4, 0, 8, date(0), {9, 9, 9, 9}, {0, 0, 0, 0}},
      {"DATE from a date", kTypeDate, 4, 0, 8, date(2451545), {9, 9, 9, 9}, {1, 1, 0xD0, 0x07}},
      {"TIME", kTypeTime, 4, 0, 8, text("12:34:56"), {9, 9, 9, 9}, {0, 0x38, 0x22, 0x0C}},
      {"TIME from a short text", kTypeTime, 4, 0, 8, text("7:3"), {9, 9, 9, 9}, {0, 0, 0, 7}},
      {"DECIMAL", kTypeDecimal, 3, 2, 6, number(-12.34), {9, 9, 9}, {0x01, 0x23, 0x4D}},
      {"MONEY from an integer", kTypeMoney, 3, 2, 6, integer(12), {9, 9, 9}, {0x01, 0x20, 0x0F}},
      {"LOGICAL true, further bytes untouched", kTypeLogical, 2, 0, 1, logical(true), {7, 7},
       {1, 7}},
      {"LOGICAL false", kTypeLogical, 1, 0, 1, logical(false), {7}, {0}},
      {"NUMERIC", kTypeNumeric, 5, 2, 5, number(12.34), Bytes(5, 9), bytesOf("01234")},
      {"NUMERICSTS", kTypeNumericSts, 6, 0, 6, number(-42), Bytes(6, 9), bytesOf("   42-")},
      {"UNSIGNED BINARY is not written", kTypeUnsignedBinary, 2, 0, 2, text("ab"), {9, 9},
       {9, 9}},
      {"BIT is not written", kTypeBit, 1, 0, 1, logical(true), {9}, {9}},
      {"unknown types are not written", kTypeUnknown, 2, 0, 2, number(1), {9, 9}, {9, 9}},
  };
  for (const Case& c : cases) {
    makeTable(c.type, c.width, c.decimals, c.hostWidth);
    // The old contents differ from the expected result in most rows, so bytes that a store skips
    // show up, as in the second byte of the wide LOGICAL.
    setFieldBytes(c.before);
    store(c.value);
    EXPECT_EQ(fieldBytes(), c.after) << c.name;
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(dataLength(), table.recordLength) << c.name << ": fixed fields leave the length";
    expectOnlyFieldTouched(c.name);
  }
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(FieldValues, LstringLengthStaysWithinItsByte) {
  makeTable(kTypeLstring, 300, 0, 299);
  const std::string longText(280, 'a');
  store(text(longText.c_str()));
  Bytes expected(300, 0);
  // The prefix is a single byte, so 255 characters are the most it can count, although the host
  // width of 299 allows more. Of the 280 given, 25 are lost and the last 44 bytes of the field
  // become zero.
  expected[0] = 255;
  std::fill(expected.begin() + 1, expected.begin() + 256, 'a');
  EXPECT_EQ(fieldBytes(), expected);
  fetchField(table, field);
  // The prefix of 255 must be read back as unsigned.
  EXPECT_EQ(textOf(transferValue), longText.substr(0, 255));
}

TEST_F(FieldValues, VariablePartStoresSetTheDataLength) {
  struct Case {
    const char* name;
    uint8_t type;
    TransferValue value;
    Bytes after;
    // Fixed part plus what the field uses: "hello" as a note is 2 + 5 + 1 for the terminator, and
    // "ab" as LVAR is 2 + 2 for the prefix + 2.
    int dataLength;
  };
  // Field at buffer offset 4 (record offset 2), width 8.
  const Case cases[] = {
      {"NOTE text and terminator", kTypeNote, text("hello"),
       {'h', 'e', 'l', 'l', 'o', kTerminator, 0, 0}, 2 + 6},
      {"NOTE cut to the host width", kTypeNote, text("abcdefghijk"),
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', kTerminator}, 2 + 8},
      {"NOTE empty: no terminator", kTypeNote, text(""), Bytes(8, 0), 2},
      {"LVAR", kTypeLvar, text("ab"), {2, 0, 'a', 'b', 9, 9, 9, 9}, 4 + 2},
      {"LVAR cut to the host width", kTypeLvar, text("abcdefgh"),
       {4, 0, 'a', 'b', 'c', 'd', 9, 9}, 4 + 4},
  };
  for (const Case& c : cases) {
    // The host width leaves room for the overhead: 7 of 8 bytes for a note with its terminator, 4
    // for LVAR. A note clears the rest of its field, while LVAR leaves the old bytes behind its
    // text.
    makeVariablePart(c.type, 8, c.type == kTypeNote ? 7 : 4);
    setFieldBytes(Bytes(8, 9));
    store(c.value);
    EXPECT_EQ(fieldBytes(), c.after) << c.name;
    EXPECT_EQ(dataLength(), c.dataLength) << c.name;
    expectOnlyFieldTouched(c.name);
    fetchField(table, field);
    std::string written(c.value.text, c.value.length);
    // Whatever was stored must come back cut to the host width, without the terminator or the
    // prefix.
    EXPECT_EQ(textOf(transferValue), written.substr(0, c.type == kTypeNote ? 7 : 4))
        << c.name << " reads back";
  }
}

// A value of the wrong kind does not leave the old contents: the field gets its type's empty
// value, such as "00000" for NUMERIC or blanks for STRING. BIT is the exception, being reported
// without a write.
TEST_F(FieldValues, RefusedKindsAreReportedOnceAndStoreTheEmptyValue) {
  struct Case {
    const char* name;
    uint8_t type;
    int width;
    TransferValue value;
    Bytes after;
    int dataLength;  // -1: the fixed length
  };
  const Case cases[] = {
      {"text into NUMERIC stores 0", kTypeNumeric, 5, text("12"), bytesOf("00000"), -1},
      {"logical into INTEGER stores 0", kTypeInteger, 2, logical(true), {0, 0}, -1},
      {"date into DECIMAL stores 0", kTypeDecimal, 2, date(2451545), {0x00, 0x0F}, -1},
      {"number into STRING stores blanks", kTypeString, 3, number(5), bytesOf("   "), -1},
      {"date into STRING stores blanks", kTypeString, 3, date(2451545), bytesOf("   "), -1},
      {"number into LSTRING stores length 0", kTypeLstring, 3, number(5), {0, 0, 0}, -1},
      {"number into ZSTRING stores zeros", kTypeZstring, 3, number(5), {0, 0, 0}, -1},
      {"logical into DATE stores the empty date", kTypeDate, 4, logical(true), {0, 0, 0, 0}, -1},
      {"number into TIME stores midnight", kTypeTime, 4, number(123456), {0, 0, 0, 0}, -1},
      {"date into TIME", kTypeTime, 4, date(2451545), {0, 0, 0, 0}, -1},
      {"text into LOGICAL stores false", kTypeLogical, 1, text("T"), {0}, -1},
      {"text into BIT writes nothing", kTypeBit, 1, text("T"), {9}, -1},
      {"number into NOTE stores zeros", kTypeNote, 4, number(5), {0, 0, 0, 0}, 2},
      {"number into LVAR stores length 0", kTypeLvar, 4, number(5), {0, 0, 9, 9}, 4},
  };
  for (const Case& c : cases) {
    if (c.type == kTypeNote || c.type == kTypeLvar) {
      // One byte less than the width leaves a place for the note's terminator.
      makeVariablePart(c.type, c.width, c.width - 1);
    } else {
      makeTable(c.type, c.width);
    }
    // Nines are no type's empty value, so a field that was not written is easy to tell from one
    // that was emptied.
    setFieldBytes(Bytes(c.width, 9));
    hostErrors.clear();
    // lastError stays set until someone clears it, so without this a row could pass on the error
    // of the row before.
    lastError = 0;
    store(c.value);
    EXPECT_EQ(fieldBytes(), c.after) << c.name;
    // The empty LVAR still counts its two prefix bytes, giving 4, while the empty note ends at the
    // fixed part, giving 2.
    EXPECT_EQ(dataLength(), c.dataLength < 0 ? table.recordLength : c.dataLength) << c.name;
    EXPECT_EQ(lastError, kErrorWrongKind) << c.name;
    ASSERT_EQ(hostErrors.size(), 1u) << c.name << ": one fault, one report";
    EXPECT_EQ(hostErrors[0].subCode, kReportedHostErrorBase + kErrorWrongKind) << c.name;
    const std::string& line = hostErrors[0].description;
    // The name is cut for the message: ten characters are a colon and the first nine of
    // AMOUNT_OF_THE_FIELD.
    EXPECT_EQ(line.substr(line.size() - 10), ":AMOUNT_OF") << c.name << ": the field's name";
    expectOnlyFieldTouched(c.name);
  }
}

// The error handler runs in the middle of the host's call, so by then the empty value must be in
// place and the buffer unlocked.
TEST_F(FieldValues, TheHostSeesARefusedStoreOnlyWhenItIsComplete) {
  makeTable(kTypeNumeric, 3);
  setFieldBytes(bytesOf("123"));
  bool floating = false;
  Bytes seen;
  runtime().pushErrorHandler([&](const HostError&) {
    // A handler may call entries that lock, move or release the buffer.
    floating = (table.recordBuffer >> 16) == 0;
    // Reading the field here locks, moves and floats the buffer from inside the handler, which is
    // exactly what the store has to withstand.
    seen = fieldBytes();
  });
  // "123" was in the field before, so seeing "000" in the handler proves that the write came
  // first.
  store(text("x"));
  runtime().popErrorHandler();
  EXPECT_TRUE(floating);
  EXPECT_EQ(seen, bytesOf("000"));
}

TEST_F(FieldValues, ALaterConversionDoesNotReportAnEarlierFaultAgain) {
  makeTable(kTypeNumeric, 3);
  store(text("x"));
  ASSERT_EQ(hostErrors.size(), 1u);
  // A valid store and a fetch after the fault. Both must leave the report count at one, although
  // lastError is still set; a conversion that merely looked at lastError would report the old
  // fault again.
  store(number(7));
  fetchField(table, field);
  EXPECT_EQ(hostErrors.size(), 1u);
  EXPECT_EQ(lastError, kErrorWrongKind) << "the error stays for N_XERROR";
  EXPECT_EQ(transferValue.number, 7);
}

TEST_F(FieldValues, StoresAcceptTheKindsOfTheirFirstLetter) {
  // The order matters: each letter in the accepted strings belongs to the value at the same
  // position, namely text, integer, double, date and logical.
  const TransferValue values[] = {text("1"), integer(1), number(1), date(2451545), logical(true)};
  struct Case {
    uint8_t type;
    const char* accepted;  // one letter per value above: y accepted, n refused
  };
  // Types that are not written accept any kind without complaint, except BIT, which still insists
  // on a logical. DATE is the only type with two unrelated kinds, text and date.
  const Case cases[] = {
      {kTypeString, "ynnnn"},    {kTypeInteger, "nyynn"},       {kTypeFloat, "nyynn"},
      {kTypeDate, "ynnyn"},      {kTypeTime, "ynnnn"},          {kTypeDecimal, "nyynn"},
      {kTypeMoney, "nyynn"},     {kTypeLogical, "nnnny"},       {kTypeNumeric, "nyynn"},
      {kTypeBfloat, "nyynn"},    {kTypeLstring, "ynnnn"},       {kTypeZstring, "ynnnn"},
      {kTypeNote, "ynnnn"},      {kTypeLvar, "ynnnn"},          {kTypeUnsignedBinary, "yyyyy"},
      {kTypeAutoincrement, "nyynn"}, {kTypeBit, "nnnny"},       {kTypeNumericSts, "nyynn"},
      {kTypeUnknown, "yyyyy"},
  };
  for (const Case& c : cases) {
    makeTable(c.type, 8, 0, 4);
    for (int v = 0; v < 5; ++v) {
      lastError = 0;
      store(values[v]);
      // Only acceptance is checked here, not the bytes; a refused kind shows as a nonzero
      // lastError.
      EXPECT_EQ(lastError == 0, c.accepted[v] == 'y') << int(c.type) << " value " << v;
    }
  }
}

// Throws widths, decimals, host widths and data lengths at the conversions that no real layout
// would combine. The results are not compared with anything; what counts is that text lengths stay
// in range and the canaries survive.
TEST_F(FieldValues, RandomBytesAndWidthsStayInsideTheField) {
  std::mt19937 random(64);
  const TransferValue values[] = {text("12:34:56789"), number(-98765.4321), integer(-7),
                                  date(2451545), logical(true), number(1e300)};
  for (int i = 0; i < 1500; ++i) {
    uint8_t type = static_cast<uint8_t>(random() % 19);
    // Draws 0 to 17 are used as type codes directly, and 18 stands in for the unknown type.
    if (type == 18) type = kTypeUnknown;
    // Zero is a possible width, so conversions must cope with a field that has no bytes at all.
    int width = static_cast<int>(random() % 40);
    int hostWidth = static_cast<int>(random() % 70000);
    // The remainder keeps the host width within the 16 bits of its descriptor member.
    makeTable(type, width, static_cast<int>(random() % 30), hostWidth % 65536);
    // A note or LVAR is measured from the end of the fixed part, which here is just the guard.
    if (type == kTypeNote || type == kTypeLvar) table.fixedLength = 2;
    Bytes bytes(width);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    setFieldBytes(bytes);
    // The length word may claim up to 65535 bytes in a buffer of at most 45, as a damaged record
    // could.
    setDataLength(static_cast<int>(random() % 0x10000));
    std::string name = "type " + std::to_string(type) + " width " + std::to_string(width);
    TransferValue value = fetch(bytes);
    if (value.kind == kKindCharacter) {
      // A note may run into the two bytes the buffer keeps after the record.
      ASSERT_LE(value.length, type == kTypeNote ? width + 2 : width) << name;
      std::string copy(value.text, value.length);  // the text lies in the buffer
    }
    store(values[random() % 6]);
    expectOnlyFieldTouched(name);
  }
}

TEST_F(FieldValues, BlankValuesOfEachType) {
  struct Case {
    uint8_t type;
    Bytes blank;
  };
  const Case cases[] = {
      {kTypeString, bytesOf("   ")},     {kTypeNumericSts, bytesOf("   ")},
      {kTypeDecimal, {0, 0, 0x0C}},      {kTypeMoney, {0, 0, 0x0C}},
      {kTypeNumeric, bytesOf("000")},    {kTypeInteger, {0, 0, 0}},
      {kTypeDate, {0, 0, 0}},            {kTypeLvar, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    makeTable(c.type, 3);
    Bytes all = buffer();
    // Takes the start of the buffer and applies the field's own offset. It works on the test's
    // copy, so bytes 3 and 7, just outside the field, show whether it kept to its three bytes.
    writeBlankValue(all.data(), field);
    EXPECT_EQ(Bytes(all.begin() + 4, all.begin() + 7), c.blank) << int(c.type);
    EXPECT_EQ(all[3], kCanary) << int(c.type);
    EXPECT_EQ(all[7], kCanary) << int(c.type);
  }
  // The packed blank has to be a valid number too, not only the right bytes, so it is written back
  // and fetched.
  makeTable(kTypeDecimal, 3, 2);
  Bytes all = buffer();
  writeBlankValue(all.data(), field);
  setBuffer(all);
  fetchField(table, field);
  EXPECT_EQ(transferValue.number, 0.0) << "the packed blank reads as 0";
}

// --- Arguments and results, through a running call of the host ------------------------------

struct Taken {
  TransferValue value;
  // Copied while the entry is still running, since the transfer value only points at the
  // characters and the argument may be gone after the call.
  std::string text;
};
// Entries take no C++ parameters and return nothing, so the tests pass data to and from them
// through these globals.
Taken taken;
TransferValue toDeliver;
int deliverTo = 0;

void takeEntry() {
  // Arguments are counted from 1.
  takeArgument(1);
  taken.value = transferValue;
  taken.text = transferValue.kind == kKindCharacter
                   ? std::string(transferValue.text, transferValue.length)
                   : "";
}
void deliverEntry() {
  transferValue = toDeliver;
  // The number picks the destination: 0 makes the value the call's result, and 1 stores it in the
  // variable passed by reference as the first argument.
  deliverValue(deliverTo);
}

class FieldValuesCall : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime().registerEntry("T_TAKEARG", takeEntry);
    runtime().registerEntry("T_DELIVER", deliverEntry);
  }
};

TEST_F(FieldValuesCall, TakeArgumentLoadsEachKind) {
  auto variable = runtime().declarePublic("T_TAKEVAR");
  variable->value = Value::character("by reference");
  struct Case {
    const char* name;
    Value argument;
    uint16_t kind;
    double number;
    std::string text;
  };
  // Integers arrive as doubles, and the one decimal of 2.5 is not carried over. An array has no
  // transfer form and counts as no value, like NIL. A reference is followed to the variable's
  // value.
  const Case cases[] = {
      {"character, zero byte kept", Value::character(std::string("a\0b", 3)), kKindCharacter, 0,
       std::string("a\0b", 3)},
      {"integer becomes a double", Value::integer(5), kKindDouble, 5, ""},
      {"double", Value::number(2.5, 1), kKindDouble, 2.5, ""},
      {"date", Value::date(2451545), kKindDate, 2451545, ""},
      {"empty date", Value::date(0), kKindDate, 0, ""},
      {"logical", Value::logical(true), kKindLogical, 1, ""},
      {"NIL", Value(), kKindNone, 0, ""},
      {"array", Value::array(ValueArray{Value::character("x")}), kKindNone, 0, ""},
      {"by reference", Value::referenceTo(variable), kKindCharacter, 0, "by reference"},
  };
  for (const Case& c : cases) {
    taken = Taken{};
    // A kind that takeArgument would not produce, so the NIL and array rows pass only if it really
    // sets the kind to none.
    taken.value.kind = 0xFFFF;
    ASSERT_TRUE(runtime().call("T_TAKEARG", {c.argument}).has_value());
    ASSERT_EQ(taken.value.kind, c.kind) << c.name;
    EXPECT_EQ(taken.value.decimals, 0) << c.name;
    switch (c.kind) {
      case kKindCharacter:
        EXPECT_EQ(taken.text, c.text) << c.name;
        EXPECT_EQ(taken.value.length, c.text.size()) << c.name;
        break;
      case kKindDouble:
        EXPECT_EQ(taken.value.number, c.number) << c.name;
        break;
      case kKindDate:
        EXPECT_EQ(taken.value.integer, c.number) << c.name;
        break;
      case kKindLogical:
        EXPECT_TRUE(taken.value.logical) << c.name;
        break;
    }
  }
  // With no argument at all, the entry must see the same kind as for NIL instead of reading past
  // the list.
  runtime().call("T_TAKEARG", {});
  EXPECT_EQ(taken.value.kind, kKindNone) << "no argument";
  runtime().release("T_TAKEVAR");
}

TEST_F(FieldValuesCall, DeliverValueAsResultAndIntoAVariable) {
  TransferValue twoDecimals = number(2.5);
  twoDecimals.decimals = 3;
  TransferValue longTime;
  longTime.kind = kKindTime;
  // Seven digits: only the last six are shown, so 1234567 becomes "23:45:67" and the text keeps
  // its eight characters. 30405 is padded to "03:04:05".
  longTime.integer = 1234567;
  TransferValue time = longTime;
  time.integer = 30405;
  struct Case {
    const char* name;
    TransferValue value;
    Value expected;
  };
  const Case cases[] = {
      {"character", text("ab\0c", 4), Value::character(std::string("ab\0c", 4))},
      {"integer", integer(-7), Value::integer(-7)},
      {"double with the field's decimals", twoDecimals, Value::number(2.5, 3)},
      {"date", date(2451545), Value::date(2451545)},
      {"empty date", date(0), Value::date(0)},
      {"logical", logical(true), Value::logical(true)},
      {"time as HH:MM:SS", time, Value::character("03:04:05")},
      {"time beyond six digits", longTime, Value::character("23:45:67")},
  };
  auto variable = runtime().declarePublic("T_DELIVAR");
  int decimalsBefore = runtime().hostDecimals();
  for (const Case& c : cases) {
    // Each value goes out both ways, as the result and into a variable, and must look the same.
    for (int into : {0, 1}) {
      toDeliver = c.value;
      deliverTo = into;
      // A value different from the expected ones, so a delivery that did not reach the variable is
      // noticed.
      variable->value = Value::character("untouched");
      std::optional<Value> result =
          into == 0 ? runtime().call("T_DELIVER", {})
                    : runtime().call("T_DELIVER", {Value::referenceTo(variable)});
      ASSERT_TRUE(result.has_value());
      Value got = into == 0 ? *result : variable->value;
      std::string name = std::string(c.name) + (into == 0 ? " as result" : " into a variable");
      ASSERT_EQ(got.kind(), c.expected.kind()) << name;
      switch (got.kind()) {
        case ValueKind::kCharacter:
          EXPECT_EQ(got.text(), c.expected.text()) << name;
          break;
        case ValueKind::kNumeric:
          EXPECT_EQ(got.numberValue(), c.expected.numberValue()) << name;
          // Integers are numeric for the host too, but only the double row sets a count of
          // decimals to compare.
          if (c.value.kind == kKindDouble) {
            EXPECT_EQ(got.decimals(), 3) << name;
          }
          break;
        case ValueKind::kDate:
          EXPECT_EQ(got.dayNumber(), c.expected.dayNumber()) << name;
          break;
        case ValueKind::kLogical:
          EXPECT_EQ(got.logicalValue(), c.expected.logicalValue()) << name;
          break;
        default:
          break;
      }
      // Delivering a double with 3 decimals must not leave the host's own setting changed for the
      // rest of the program.
      EXPECT_EQ(runtime().hostDecimals(), decimalsBefore) << name << ": decimals restored";
    }
  }

  // With no value to give, the two ways differ: the result is NIL, but the variable is set to
  // false and does not keep its old contents.
  toDeliver = TransferValue{};
  deliverTo = 0;
  EXPECT_TRUE(runtime().call("T_DELIVER", {})->isNil()) << "no value gives NIL";
  deliverTo = 1;
  variable->value = Value::character("untouched");
  runtime().call("T_DELIVER", {Value::referenceTo(variable)});
  ASSERT_EQ(variable->value.kind(), ValueKind::kLogical) << "no value stores false";
  EXPECT_FALSE(variable->value.logicalValue());
  runtime().release("T_DELIVAR");
}


// --- Through the entries, on a data file of every numeric and date type ---------------------

// One 32-column layout entry: name, type code, width ending in ".", decimals and ";".
std::string layoutEntry(const char* name, const char* type, int width, int decimals) {
  char entry[40];
  // The parts add up to 20 + 2 + 5 + 1 + 3 + 1 = 32 characters. That holds as long as names stay
  // within 20 characters, widths within 5 digits and decimals within 3.
  std::snprintf(entry, sizeof entry, "%-20s%-2s%5d.%-3d;", name, type, width, decimals);
  return entry;
}

const std::string kTypedLayout =
    layoutEntry("AMOUNT", "NP", 5, 2) + layoutEntry("COUNT", "NI", 2, 0) +
    layoutEntry("PRICE", "N ", 7, 2) + layoutEntry("WHEN", "D ", 4, 0) +
    layoutEntry("AT", "CT", 4, 0) + layoutEntry("OK", "L ", 1, 0) +
    layoutEntry("RATE", "NF", 8, 0) + layoutEntry("TEMP", "NB", 4, 1) +
    layoutEntry("BALANCE", "NC", 8, 2) + layoutEntry("TAG", "CZ", 6, 0);
// The sum of the widths in the layout: 5 + 2 + 7 + 4 + 4 + 1 + 8 + 4 + 8 + 6. It must be changed
// together with the layout, since the file is created with this length.
constexpr int kTypedRecordLength = 49;

class FieldValuesThroughEntries : public testing::LibraryWorld {
 protected:
  void SetUp() override {
    // Must come first, as the file is created in the directory that the base class sets up.
    LibraryWorld::SetUp();
    // The external tool creates an empty data file; its exit code is checked before the file is
    // opened with the layout.
    const std::string command = testing::nxutilPath() + " create '" + directory +
                                "/TYPED.DAT' --record-length " +
                                std::to_string(kTypedRecordLength) + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(logical(call("N_XUSE", {Value::character("TYPED.DAT"),
                                        Value::character(kTypedLayout)})));
  }
};

TEST_F(FieldValuesThroughEntries, DatesStoreAsTheDayTheyName) {
  struct Case {
    const char* name;
    Value stored;
    int32_t day;  // what a fetch gives back
  };
  Runtime& host = runtime();
  // Includes both ends of the calendar, and a date right after a text stored in the same field, so
  // that nothing left from the text can affect the next day.
  const Case cases[] = {
      {"first day", Value::date(host.textToDayNumber("00010101")), host.textToDayNumber("00010101")},
      {"leap day", Value::date(host.textToDayNumber("20000229")), host.textToDayNumber("20000229")},
      {"last day", Value::date(host.textToDayNumber("99991231")), host.textToDayNumber("99991231")},
      {"empty date", Value::date(0), 0},
      {"a date text", Value::character("20240131"), host.textToDayNumber("20240131")},
      {"after a date text", Value::date(host.textToDayNumber("19991231")), host.textToDayNumber("19991231")},
  };
  for (const Case& c : cases) {
    // Each store also writes a text field after the date, which must keep its own text.
    ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("WHEN"), c.stored,
                                            Value::character("TAG"), Value::character("t")})))
        << c.name;
    // Read from the record buffer without an insert, so this covers the conversions and not the
    // file.
    const Value fetched = call("N_XFETCH", {Value::character("WHEN")});
    ASSERT_EQ(fetched.kind(), ValueKind::kDate) << c.name;
    EXPECT_EQ(fetched.dayNumber(), c.day) << c.name;
    EXPECT_EQ(text(call("N_XFETCH", {Value::character("TAG")})), "t") << c.name;
  }
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(FieldValuesThroughEntries, ValuesComeBackFromTheFileWithTheFieldsDecimals) {
  struct Case {
    const char* field;
    Value stored;
    Value fetched;
  };
  // What comes back follows the field, not the value: COUNT keeps the low 16 bits of 70000, RATE
  // has 0 decimals and so takes the host's 2, BALANCE returns 42.5 with its own 2, and TAG loses
  // its trailing blanks. PRICE needs all seven digits of 12345.67, so the minus sign has to share
  // a byte with the last one.
  const Case cases[] = {
      {"AMOUNT", Value::number(-123.45, 2), Value::number(-123.45, 2)},
      {"COUNT", Value::integer(70000), Value::integer(4464)},
      {"PRICE", Value::number(-12345.67, 2), Value::number(-12345.67, 2)},
      {"WHEN", Value::date(2451545), Value::date(2451545)},
      {"AT", Value::character("12:34:56"), Value::character("12:34:56")},
      {"OK", Value::logical(true), Value::logical(true)},
      {"RATE", Value::integer(3), Value::number(3, 2)},
      {"TEMP", Value::number(-1.5, 1), Value::number(-1.5, 1)},
      {"BALANCE", Value::number(-42.5, 1), Value::number(-42.5, 2)},
      {"TAG", Value::character("ab   "), Value::character("ab")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(logical(call("N_XREPLACE", {Value::character(c.field), c.stored}))) << c.field;
  }
  // Stores only change the record buffer. Inserting the record and then going to the top makes the
  // fetches below work on a record that has been through the file.
  ASSERT_TRUE(logical(call("N_XINSERT")));
  ASSERT_TRUE(logical(call("N_XGOTOTOP")));
  for (const Case& c : cases) {
    Value got = call("N_XFETCH", {Value::character(c.field)});
    ASSERT_EQ(got.kind(), c.fetched.kind()) << c.field;
    switch (got.kind()) {
      case ValueKind::kNumeric:
        EXPECT_DOUBLE_EQ(got.numberValue(), c.fetched.numberValue()) << c.field;
        EXPECT_EQ(got.decimals(), c.fetched.decimals()) << c.field;
        break;
      case ValueKind::kCharacter:
        EXPECT_EQ(got.text(), c.fetched.text()) << c.field;
        break;
      case ValueKind::kDate:
        EXPECT_EQ(got.dayNumber(), c.fetched.dayNumber()) << c.field;
        break;
      case ValueKind::kLogical:
        EXPECT_EQ(got.logicalValue(), c.fetched.logicalValue()) << c.field;
        break;
      default:
        // No field of the layout yields another kind, so arriving here is an error in itself.
        ADD_FAILURE() << c.field;
    }
  }
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(FieldValuesThroughEntries, ARefusedPairIsReportedOnceAndTheOthersStore) {
  // Puts 9 in the field first, so that the 0 fetched later shows the refused text replaced it with
  // the empty value.
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("COUNT"), Value::integer(9)})));
  // The call still succeeds although its first pair is refused, and the pairs after it must be
  // stored as usual.
  EXPECT_TRUE(logical(call("N_XREPLACE", {Value::character("COUNT"), Value::character("x"),
                                          Value::character("TAG"), Value::character("y"),
                                          Value::character("OK"), Value::logical(true)})));
  EXPECT_EQ(hostErrors, std::vector<uint16_t>{kReportedHostErrorBase + kErrorWrongKind});
  EXPECT_EQ(number(call("N_XERROR")), kErrorWrongKind);
  EXPECT_EQ(number(call("N_XFETCH", {Value::character("COUNT")})), 0);
  EXPECT_EQ(text(call("N_XFETCH", {Value::character("TAG")})), "y");
  EXPECT_TRUE(logical(call("N_XFETCH", {Value::character("OK")})));
  // The fetches and the N_XERROR call since then must not have reported the old fault again.
  EXPECT_EQ(hostErrors.size(), 1u);
}

}  // namespace
}  // namespace korb
