/*
 * Feeds layout texts to parseLayout and checks the descriptors that come out, then looks fields up
 * in them by number and by name. lookupField is called directly, while resolveFieldSelector and
 * resolveKnownSelector take a host argument and so run inside registered entries that leave their
 * answer in file-level variables. The fixture puts the parsed table into area 1 and selects that
 * area. Area tables, error handler and host setting 3 outlive a test, so TearDown resets them.
 */
#include "tables/field_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "runtime/runtime.h"

namespace korb {
namespace {

// One 32-character layout entry from its three parts; the width and decimals columns are given
// as the text of columns 23-28 and 29-32.
std::string entry(const std::string& name, const std::string& type, const std::string& width,
                  const std::string& decimals = "0  ;") {
  // resize pads and cuts, so a long name cannot shift the later columns. The type is appended as
  // given and must be exactly two characters, such as "C ".
  std::string text = name;
  text.resize(20, ' ');
  text += type;
  std::string widthColumns = width;
  widthColumns.resize(6, ' ');
  std::string decimalsColumns = decimals;
  decimalsColumns.resize(4, ' ');
  return text + widthColumns + decimalsColumns;
}

// The entry that runs resolveFieldSelector on argument 1 inside a real host call.
int selectedField = -1;
// Field numbers count from 1, leaving 0 for no field: the second descriptor lies 1 after the first
// and is reported as 2.
void selectorEntry() {
  selectCurrentArea();
  const FieldDescriptor* field = resolveFieldSelector(1);
  const OpenTable* table = currentTable();
  selectedField = field == nullptr || table == nullptr ? 0 : static_cast<int>(field - table->fields) + 1;
}

// The entry that runs resolveKnownSelector on argument 1: the field (0 for none) and whether it
// was found without a report.
int knownField = -1;
bool knownFound = false;
void knownSelectorEntry() {
  selectCurrentArea();
  const FieldDescriptor* field = resolveKnownSelector(1, &knownFound);
  const OpenTable* table = currentTable();
  knownField = field == nullptr || table == nullptr ? 0 : static_cast<int>(field - table->fields) + 1;
}

class FieldLayoutTest : public ::testing::Test {
 protected:
  // With N_XERRLVL at 1 a report reaches the handler; tests that set it to 0 keep the report away
  // and can read errorDetail afterwards.
  void SetUp() override {
    runtime().registerEntry("TABLES_SELECTOR", selectorEntry);
    runtime().registerEntry("TABLES_KNOWN", knownSelectorEntry);
    runtime().assign("N_XERRLVL", Value::integer(1));
    runtime().pushErrorHandler([this](const HostError& error) { hostErrors.push_back(error.subCode); });
    runtime().selectArea(1);
    errorDetail[0] = '\0';
  }
  // The area pointers go before the descriptors they lead to. The handler captures this and has to
  // be popped before the fixture dies, and setting 3 returns to 2 because the decimals test
  // changes it.
  void TearDown() override {
    areaTables[1] = nullptr;
    areaTables[0] = nullptr;
    for (OpenTable& table : tables) fixedRelease(table.fields);
    runtime().popErrorHandler();
    runtime().set(3, Value::integer(2));
    errorDetail[0] = '\0';
  }

  // The length travels beside the text, so a layout with a zero byte inside arrives whole and the
  // parser has to find the earlier end.
  OpenTable& parse(const std::string& layout) {
    tables.emplace_back();
    OpenTable& table = tables.back();
    parseLayout(table, layout.c_str(), static_cast<uint32_t>(layout.size()));
    return table;
  }

  // Parses the layout into the table of area 1 for the selector and lookup tests.
  void useLayout(const std::string& layout) {
    areaTables[1] = &parse(layout);
    selectCurrentArea();
  }

  // The -1 set first tells an entry that did not run from one that found no field, which gives 0.
  int select(const Value& selector) {
    selectedField = -1;
    runtime().call("TABLES_SELECTOR", {selector});
    return selectedField;
  }

  std::deque<OpenTable> tables;  // stable references while tests add tables
  std::vector<uint16_t> hostErrors;
};

const std::string kTwoFields = "NAME                C    30.0  ;PHONE               C    14.0  ;";

// An entry counts when all its 32 characters are there: 95 characters hold two, and the last 31
// are dropped. A zero byte after 40 characters leaves one entry. No entries leave fields null.
TEST_F(FieldLayoutTest, FieldCountIsWholeEntriesOfTheText) {
  struct Case {
    const char* name;
    std::string layout;
    int fields;
  };
  const Case cases[] = {
      {"64 characters", kTwoFields, 2},
      {"95 characters", kTwoFields + std::string(31, 'X'), 2},
      {"31 characters", kTwoFields.substr(0, 31), 0},
      {"empty", "", 0},
      {"zero byte ends the text", kTwoFields.substr(0, 40) + std::string(1, '\0') + kTwoFields, 1},
  };
  for (const Case& c : cases) {
    OpenTable& table = parse(c.layout);
    EXPECT_EQ(table.fieldCount, c.fields) << c.name;
    EXPECT_EQ(table.fields == nullptr, c.fields == 0) << c.name;
  }
}

// Offsets begin at 2 because a two-byte length word stands in front of the record. PHONE therefore
// starts at 2 + 30 = 32, while the record length of 30 + 14 = 44 leaves the length word out.
// Without a note or lvar the fixed length equals the record length.
TEST_F(FieldLayoutTest, TheBaseFileLayoutGivesTwoStringFields) {
  OpenTable& table = parse(kTwoFields);
  ASSERT_EQ(table.fieldCount, 2);
  EXPECT_STREQ(table.fields[0].name, "NAME");
  EXPECT_EQ(table.fields[0].type, kTypeString);
  EXPECT_EQ(table.fields[0].offset, 2);
  EXPECT_EQ(table.fields[0].width, 30);
  EXPECT_EQ(table.fields[0].hostWidth, 30);
  EXPECT_STREQ(table.fields[1].name, "PHONE");
  EXPECT_EQ(table.fields[1].offset, 32);
  EXPECT_EQ(table.fields[1].width, 14);
  EXPECT_EQ(table.fields[1].decimals, 0);
  EXPECT_EQ(table.fields[1].qualifier[0], '\0');
  EXPECT_EQ(table.recordLength, 44);
  EXPECT_EQ(table.fixedLength, 44);
}

// Reading skips leading blanks, accepts a plus sign and stops at the first character that is no
// digit, so "30.0" gives 30. Six digits fill the width columns, and the reading must not run on
// into the decimals. The width is kept in 16 bits, which turns 999999 into 16959.
TEST_F(FieldLayoutTest, WidthAndDecimalColumnsAreReadAsNumbers) {
  struct Case {
    const char* name;
    std::string width;
    std::string decimals;
    int expectedWidth;
    int expectedDecimals;
  };
  const Case cases[] = {
      {"blanks before", "    30", "0  ;", 30, 0},
      {"with a point", "30.0", "0", 30, 0},
      {"plus and a letter", "+30x", "", 30, 0},
      {"only blanks", "      ", "    ", 0, 0},
      {"decimals", "   12.", "3  ;", 12, 3},
      {"decimals after blanks", "8", "  4;", 8, 4},
      {"digits end at the column", "999999", "1  ;", 999999 & 0xFFFF, 1},
  };
  for (const Case& c : cases) {
    OpenTable& table = parse(entry("F", "N ", c.width, c.decimals));
    ASSERT_EQ(table.fieldCount, 1) << c.name;
    EXPECT_EQ(table.fields[0].width, c.expectedWidth) << c.name;
    EXPECT_EQ(table.fields[0].decimals, c.expectedDecimals) << c.name;
  }
}

// hostWidth follows from the type and the stored width: a decimal doubles it (5 gives 10), an
// lstring loses one (11 gives 10), an lvar loses four (100 gives 96), and a result below zero
// becomes 0, as for an lvar of 2. Codes are matched with their case, so "c " is unknown and keeps
// its width.
TEST_F(FieldLayoutTest, TypeCodesAndHostWidths) {
  struct Case {
    const char* code;
    int width;
    int type;
    int hostWidth;
  };
  const Case cases[] = {
      {"C ", 30, kTypeString, 30},         {"NI", 2, kTypeInteger, 7},
      {"NI", 4, kTypeInteger, 13},         {"NF", 8, kTypeFloat, 16},
      {"D ", 4, kTypeDate, 8},             {"CT", 4, kTypeTime, 8},
      {"NP", 5, kTypeDecimal, 10},         {"N$", 6, kTypeMoney, 12},
      {"L ", 1, kTypeLogical, 1},          {"N ", 9, kTypeNumeric, 9},
      {"NB", 8, kTypeBfloat, 16},          {"CL", 11, kTypeLstring, 10},
      {"CZ", 11, kTypeZstring, 10},        {"M ", 100, kTypeNote, 99},
      {"ML", 100, kTypeLvar, 96},          {"U ", 2, kTypeUnsignedBinary, 2},
      {"N+", 4, kTypeAutoincrement, 13},   {"LB", 1, kTypeBit, 1},
      {"NC", 7, kTypeNumericSts, 7},       {"c ", 5, kTypeUnknown, 5},
      {"XX", 3, kTypeUnknown, 3},          {"CL", 0, kTypeLstring, 0},
      {"ML", 2, kTypeLvar, 0},
  };
  for (const Case& c : cases) {
    OpenTable& table = parse(entry("F", c.code, std::to_string(c.width), "3  ;"));
    ASSERT_EQ(table.fieldCount, 1) << c.code;
    EXPECT_EQ(table.fields[0].type, c.type) << c.code;
    EXPECT_EQ(table.fields[0].hostWidth, c.hostWidth) << c.code << " width " << c.width;
  }
  // A zero byte in the second position counts like the blank of "U ".
  const char unsignedCode[2] = {'U', '\0'};
  EXPECT_EQ(typeCodeIndex(unsignedCode), kTypeUnsignedBinary);
}

// An unknown field must still take up its space, or the fields after it would be misplaced: five
// bytes from offset 2 put B at 7.
TEST_F(FieldLayoutTest, UnknownTypeKeepsItsDecimalsAndOccupiesItsWidth) {
  OpenTable& table = parse(entry("A", "c ", "5", "3") + entry("B", "C ", "4"));
  ASSERT_EQ(table.fieldCount, 2);
  EXPECT_EQ(table.fields[0].decimals, 3);
  EXPECT_EQ(table.fields[1].offset, 7);
  EXPECT_EQ(table.recordLength, 9);
}

// Setting 3 is copied into the descriptor during the parse, so it has to be set first. It replaces
// a 0 for float and bfloat; a decimal field keeps its 0 even with the setting at 4.
TEST_F(FieldLayoutTest, FloatDecimalsZeroTakeTheHostSettingAtParse) {
  struct Case {
    const char* name;
    const char* code;
    const char* decimals;
    int hostDecimals;
    int expected;
  };
  const Case cases[] = {
      {"float, default setting", "NF", "0", 2, 2},
      {"float, own decimals", "NF", "3", 2, 3},
      {"bfloat, setting 4", "NB", "0", 4, 4},
      {"decimal keeps 0", "NP", "0", 4, 0},
  };
  for (const Case& c : cases) {
    runtime().set(3, Value::integer(c.hostDecimals));
    OpenTable& table = parse(entry("F", c.code, "8", c.decimals));
    ASSERT_EQ(table.fieldCount, 1) << c.name;
    EXPECT_EQ(table.fields[0].decimals, c.expected) << c.name;
  }
}

// For note and lvar the decimals columns carry the terminator, which moves to the table while the
// field's own decimals become 0. The fixed part ends where the last such field begins: 10 + 20 =
// 30 in the third case, with terminator 2 replacing 1. A note with nothing before it gives its
// whole width of 100 as fixed length, not 0.
TEST_F(FieldLayoutTest, NoteAndLvarStartTheVariablePart) {
  struct Case {
    const char* name;
    std::string layout;
    int fixedLength;
    int recordLength;
    int terminator;
  };
  const Case cases[] = {
      {"note after 50 bytes", entry("A", "C ", "20") + entry("B", "C ", "30") + entry("N", "M ", "100", "13"),
       50, 150, 13},
      {"note alone", entry("N", "M ", "100", "10"), 100, 100, 10},
      {"last of two decides", entry("A", "C ", "10") + entry("N", "M ", "20", "1") + entry("L", "ML", "30", "2"),
       30, 60, 2},
  };
  for (const Case& c : cases) {
    OpenTable& table = parse(c.layout);
    EXPECT_EQ(table.fixedLength, c.fixedLength) << c.name;
    EXPECT_EQ(table.recordLength, c.recordLength) << c.name;
    EXPECT_EQ(table.variableTerminator, c.terminator) << c.name;
    EXPECT_EQ(table.fields[table.fieldCount - 1].decimals, 0) << c.name;
  }
  OpenTable& note = parse(entry("A", "C ", "20") + entry("B", "C ", "30") + entry("N", "M ", "100", "13"));
  EXPECT_EQ(note.fields[2].hostWidth, 99);
}

// Trailing blanks go and leading ones stay, but a name of blanks alone keeps one. Byte 0xE4 lies
// outside a to z and passes unchanged.
TEST_F(FieldLayoutTest, NamesAreUpperCasedAndTrimmed) {
  struct Case {
    const char* written;
    const char* name;
  };
  const Case cases[] = {
      {"name", "NAME"}, {"Cust-no", "CUST-NO"}, {"", " "}, {"  x y", "  X Y"},
      {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOPQRST"}, {"\xe4z", "\xe4Z"},
  };
  for (const Case& c : cases) {
    OpenTable& table = parse(entry(c.written, "C ", "1"));
    ASSERT_EQ(table.fieldCount, 1) << c.written;
    EXPECT_STREQ(table.fields[0].name, c.name) << c.written;
  }
}

// Several types share a first letter, so the way back from a letter to a type is not unique.
TEST_F(FieldLayoutTest, FirstTypeLetters) {
  struct Case {
    int type;
    char letter;
  };
  const Case cases[] = {{kTypeString, 'C'}, {kTypeInteger, 'N'}, {kTypeDate, 'D'}, {kTypeTime, 'C'},
                        {kTypeLogical, 'L'}, {kTypeNote, 'M'}, {kTypeLvar, 'M'},
                        {kTypeUnsignedBinary, 'U'}, {kTypeBit, 'L'}, {kTypeNumericSts, 'N'},
                        {kTypeUnknown, '\0'}};
  for (const Case& c : cases) EXPECT_EQ(typeFirstLetter(static_cast<uint8_t>(c.type)), c.letter) << c.type;
}

// PHONE stands in the layout twice, as fields 2 and 4, and the later one wins. The text 4294967299
// is 2 to the power 32 plus 3 and would select field 3 if it were cut to 32 bits. Nothing is
// reported, since out-of-range numbers, blanks and other kinds of value do not count as unknown
// names.
TEST_F(FieldLayoutTest, SelectorsByNumberTextAndName) {
  useLayout(kTwoFields + entry("CUST-NO", "C ", "5") + entry("PHONE", "C ", "3"));
  struct Case {
    const char* name;
    Value selector;
    int field;
  };
  const Case cases[] = {
      {"number 3", Value::integer(3), 3},
      {"text 3", Value::character("3"), 3},
      {"text 3 after blanks", Value::character(" \t\n3"), 3},
      {"text 0", Value::character("0"), 0},
      {"number 99", Value::integer(99), 0},
      {"number 0", Value::integer(0), 0},
      {"number -1", Value::integer(-1), 0},
      {"huge text number", Value::character("4294967299"), 0},
      {"name", Value::character("name"), 1},
      {"name with trailing blanks", Value::character("NAME   "), 1},
      {"alias arrow", Value::character("KORB->PHONE"), 4},
      {"alias dot", Value::character("X.PHONE"), 4},
      {"second pass", Value::character("cust_no"), 3},
      {"later duplicate", Value::character("PHONE"), 4},
      {"logical", Value::logical(true), 0},
      {"nil", Value(), 0},
      {"blank text", Value::character("   "), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.selector), c.field) << c.name;
  EXPECT_TRUE(hostErrors.empty());
}

// At level 0 the detail stays readable: the name without its alias, cut from 20 characters to 19.
// At level 1 the handler is called, which is why hostErrors holds the report for FAX alone.
TEST_F(FieldLayoutTest, UnknownNameSetsErrorWithDetail) {
  useLayout(kTwoFields);
  runtime().assign("N_XERRLVL", Value::integer(0));
  EXPECT_EQ(select(Value::character("KORB->NOSUCHFIELDATALLHERE")), 0);
  EXPECT_EQ(status, kErrorNameNotFound);
  EXPECT_EQ(lastError, kErrorNameNotFound);
  EXPECT_STREQ(errorDetail, "NOSUCHFIELDATALLHER");

  runtime().assign("N_XERRLVL", Value::integer(1));
  EXPECT_EQ(lookupField("FAX"), 0);
  EXPECT_EQ(hostErrors, (std::vector<uint16_t>{10000 + kErrorNameNotFound}));
  EXPECT_EQ(errorDetail[0], '\0') << "the report shows and empties the detail";
}

// The second pass lets an underscore in the text match a hyphen or point in the field name. Short
// names must still match in full: AB_CD goes on after AB-C has ended, and AB_ ends too early.
TEST_F(FieldLayoutTest, SecondPassComparesAtLeastTenCharacters) {
  useLayout(entry("AB-C", "C ", "1") + entry("ORDER.DATE", "C ", "1"));
  runtime().assign("N_XERRLVL", Value::integer(0));
  struct Case {
    const char* text;
    int field;
  };
  const Case cases[] = {{"AB_C", 1}, {"ab_c", 1}, {"AB_CD", 0}, {"AB_", 0}, {"X.ORDER_DATE", 2}};
  for (const Case& c : cases) EXPECT_EQ(lookupField(c.text), c.field) << c.text;
}

// Success has to overwrite the 12 left in status, or a caller would take the lookup for failed.
// Blank text finds no field either, yet leaves lastError at 0.
TEST_F(FieldLayoutTest, SuccessfulLookupReportsNothingAndClearsStatus) {
  useLayout(kTwoFields);
  status = 12;
  lastError = 0;
  EXPECT_EQ(lookupField("PHONE"), 2);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(hostErrors.empty());
  EXPECT_EQ(lookupField(" \t "), 0);
  EXPECT_EQ(lastError, 0);
}

TEST_F(FieldLayoutTest, EverySelectorTextFindsItsFieldHoweverManyAreKept) {
  // Three fields keep 8 cached texts: these are many more, some too long to be kept at all.
  useLayout(kTwoFields + entry("CUST-NO", "C ", "5"));
  struct Text {
    std::string text;
    int field;
  };
  std::vector<Text> texts;
  // Eleven tails with four spellings make 44 texts, so they cannot all be kept at once.
  for (int blanks : {0, 1, 2, 5, 20, 33, 34, 35, 36, 50, 100}) {
    const std::string tail(static_cast<size_t>(blanks), ' ');
    texts.push_back({"name" + tail, 1});
    texts.push_back({"Phone" + tail, 2});
    texts.push_back({"cust_no" + tail, 3});
    texts.push_back({"\t x.PHONE" + tail, 2});
  }
  for (int round = 0; round < 3; ++round) {
    for (const Text& t : texts) {
      EXPECT_EQ(lookupField(t.text.c_str()), t.field) << "\"" << t.text << "\" round " << round;
      EXPECT_EQ(select(Value::character(t.text)), t.field) << "\"" << t.text << "\" round " << round;
    }
  }
  EXPECT_TRUE(hostErrors.empty());
}

// A miss must not be answered silently from the cache: three lookups and one selector call give
// four reports.
TEST_F(FieldLayoutTest, AnUnknownNameIsReportedEachTimeItIsAsked) {
  useLayout(kTwoFields);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lookupField("FAX"), 0);
  EXPECT_EQ(select(Value::character("FAX")), 0);
  EXPECT_EQ(hostErrors, std::vector<uint16_t>(4, 10000 + kErrorNameNotFound));
}

// PHONE is field 2 in the first layout and field 1 in the second, so an answer kept from the
// earlier one would show up as 2. Between the two the table has no fields, and asking for PHONE is
// reported.
TEST_F(FieldLayoutTest, TheSelectorCacheEndsWithItsLayout) {
  // One table given two layouts in turn: the second block may well take the first one's place.
  tables.emplace_back();
  OpenTable& table = tables.back();
  const std::string phoneFirst = entry("PHONE", "C ", "14") + entry("NAME", "C ", "30");
  areaTables[1] = &table;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    parseLayout(table, kTwoFields.c_str(), static_cast<uint32_t>(kTwoFields.size()));
    selectCurrentArea();
    EXPECT_NE(table.selectors, nullptr);
    EXPECT_EQ(lookupField("PHONE"), 2);
    EXPECT_EQ(select(Value::character("PHONE")), 2);
    releaseLayout(table);
    EXPECT_EQ(table.fields, nullptr);
    EXPECT_EQ(table.selectors, nullptr);
    EXPECT_EQ(table.fieldCount, 0);
    EXPECT_EQ(select(Value::character("PHONE")), 0);
    parseLayout(table, phoneFirst.c_str(), static_cast<uint32_t>(phoneFirst.size()));
    EXPECT_EQ(select(Value::character("PHONE")), 1);
    EXPECT_EQ(lookupField("NAME"), 2);
    releaseLayout(table);
  }
  EXPECT_EQ(hostErrors.size(), 3u) << "PHONE asked once in each round of a table without fields";
}

// These descriptors live on the stack and their table stands outside tables, so TearDown does not
// release them. Without a layout no selector cache exists, and lookups must not create one.
TEST_F(FieldLayoutTest, DescriptorsNotMadeByALayoutAreSearchedEachTime) {
  FieldDescriptor fields[2];
  std::strcpy(fields[0].name, "NAME");
  std::strcpy(fields[1].name, "PHONE");
  OpenTable table;
  table.fields = fields;
  table.fieldCount = 2;
  areaTables[1] = &table;
  selectCurrentArea();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lookupField("PHONE"), 2);
    EXPECT_EQ(select(Value::character("name")), 1);
  }
  EXPECT_EQ(table.selectors, nullptr);
}

// found is false just for a name that matches no field. The text "9" counts as found although it
// gives field 0, so a caller has to look at both values.
TEST_F(FieldLayoutTest, KnownSelectorsAreAllButTheNamesNoFieldHas) {
  useLayout(kTwoFields);
  struct Case {
    const char* name;
    Value selector;
    bool found;
    int field;
  };
  auto known = [](const Value& selector) {
    knownField = -1;
    runtime().call("TABLES_KNOWN", {selector});
    return std::pair<bool, int>(knownFound, knownField);
  };
  const Case before[] = {
      {"number", Value::integer(2), true, 2},      {"digits", Value::character(" 2"), true, 2},
      {"digits beyond", Value::character("9"), true, 0}, {"blank", Value::character("  "), true, 0},
      {"logical", Value::logical(true), true, 0},  {"name", Value::character("PHONE"), true, 2},
      {"name again, now from the cache", Value::character("PHONE"), true, 2},
      {"second pass", Value::character("x.name"), true, 1},
      {"unknown name", Value::character("FAX"), false, 0},
  };
  for (const Case& c : before) {
    EXPECT_EQ(known(c.selector), std::make_pair(c.found, c.field)) << c.name;
  }
  EXPECT_TRUE(hostErrors.empty()) << "nothing is reported by the known selectors";
  EXPECT_EQ(select(Value::character("FAX")), 0);
  EXPECT_EQ(known(Value::character("FAX")), std::make_pair(false, 0)) << "unknown name after its report";
  EXPECT_EQ(hostErrors.size(), 1u);
}

}  // namespace
}  // namespace korb
