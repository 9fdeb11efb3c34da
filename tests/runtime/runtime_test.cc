/*
 * Tests the runtime that the host language's functions and the C-style entries run in: calls and
 * their frames, arguments, results, variables, movable memory blocks, errors, settings, dates and
 * work areas. Entries take no parameters and return nothing; they fetch arguments from the current
 * frame and report to the tests through globals. The runtime is shared and keeps registrations and
 * variables from test to test, so tests use names of their own and put back what they change.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/far_address.h"

namespace korb {
namespace {

// What the probe entry read of its first argument.
struct ArgumentReading {
  uint16_t type = 0;
  std::string text;
  uint32_t length = 0;
  int16_t asInt = 0;
  int32_t asLong = 0;
  double asDouble = 0;
  bool asLogical = false;
  bool asFlag = false;
  std::string dateText;
  uint32_t arrayLength = 0;
};
// Global because an entry has no other way to hand its findings to the test. probe() clears it
// before a call, so nothing from an earlier reading can pass for a new one.
ArgumentReading reading;

// Reads argument 1 in each way, whatever its kind is, since a reading that doesn't fit must give
// an empty value and not fail. Arguments count from 1.
void probeEntry() {
  Runtime& host = runtime();
  reading.type = host.paramType(1);
  reading.text = host.paramString(1);
  reading.length = host.paramLength(1);
  reading.asInt = host.paramInt(1);
  reading.asLong = host.paramLong(1);
  reading.asDouble = host.paramDouble(1);
  reading.asLogical = host.paramLogical(1);
  reading.asFlag = host.paramFlag(1);
  // Eight digits and the ending NUL.
  char date[9];
  host.paramDateText(1, date);
  reading.dateText = std::string(date, 8);
  reading.arrayLength = host.paramArrayLength(1);
}

void twoResultsEntry() {
  runtime().returnInt(1);
  runtime().returnString("second");
}

void noResultEntry() {}

void doubleResultEntry() { runtime().returnDouble(2.5); }

// Stores argument 2's number into argument 1 (element argument 3, when given).
bool storeOutcome = false;
void storeEntry() {
  Runtime& host = runtime();
  // Element 0 means the variable itself; 1 and up mean an element of the array it holds.
  storeOutcome = host.storeLong(host.paramLong(2), 1, host.paramInt(3));
}

// The number comes without decimals; the stored value takes them from the setting in force at the
// time of the store.
void storeDoubleEntry() { storeOutcome = runtime().storeDouble(1.25, 1, 0); }

// The length is passed because the text holds a zero byte: counted up to the NUL it would be 2 and
// not 4.
void storeTextEntry() { storeOutcome = runtime().storeString("AB\0C", 4, 1, runtime().paramInt(2)); }

// Reads element texts of argument 1 while a nested call runs in between.
std::vector<std::string> elementTexts;
void elementEntry() {
  Runtime& host = runtime();
  elementTexts.clear();
  // Kept as a bare pointer across the nested call, which reads a text of its own. It must stay
  // valid until this entry returns, so it is copied only afterwards.
  const char* first = host.paramString(1, 1);
  runtime().call("T_PROBE", {Value::character("nested")});
  elementTexts.push_back(first);
  elementTexts.push_back(host.paramString(1, 2));
  elementTexts.push_back(std::to_string(host.paramType(1, 2)));
  elementTexts.push_back(host.paramString(1, 3));  // past the end
  elementTexts.push_back(std::to_string(host.paramType(1, 3)));
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Once for the suite is enough, as registrations stay in the shared runtime.
  static void SetUpTestSuite() {
    Runtime& host = runtime();
    host.registerEntry("T_PROBE", probeEntry);
    host.registerEntry("T_TWO", twoResultsEntry);
    host.registerEntry("T_NONE", noResultEntry);
    host.registerEntry("T_DOUBLE", doubleResultEntry);
    host.registerEntry("T_STORE", storeEntry);
    host.registerEntry("T_STOREDBL", storeDoubleEntry);
    host.registerEntry("T_STORETXT", storeTextEntry);
    host.registerEntry("T_ELEMENTS", elementEntry);
  }
  void SetUp() override {
    // Some tests leave block moving switched on, so each test starts by setting both to their
    // usual values.
    runtime().setMoveOnEveryLock(false);
    runtime().setHostDecimals(2);
  }

  ArgumentReading probe(Value argument) {
    reading = ArgumentReading{};
    // Even an entry that returns nothing gives a value, NIL; an empty optional would mean that the
    // name was not found. The small letters check the search without regard to case as well.
    EXPECT_TRUE(runtime().call("t_probe", {std::move(argument)}).has_value());
    return reading;
  }
};

TEST_F(RuntimeTest, LastResultWinsAndNoResultIsNil) {
  std::optional<Value> two = runtime().call("T_TWO", {});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->text(), "second");
  // NIL and "not found" must stay apart: this call succeeds without a result, while T_NOSUCH below
  // gives no value at all.
  std::optional<Value> none = runtime().call("t_None", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isNil());
  EXPECT_FALSE(runtime().call("T_NOSUCH", {}).has_value());
  EXPECT_TRUE(runtime().isCallable("t_two"));
  EXPECT_FALSE(runtime().isCallable("T_NOSUCH"));
}

TEST_F(RuntimeTest, AFunctionLeavingByAnExceptionEndsItsFrameAndScope) {
  Runtime& host = runtime();
  // The return type is written out because a body that only throws would be deduced as void.
  host.registerFunction("T_THROWS", [&host](std::vector<Value>&) -> Value {
    host.declarePrivate("T_LEAKED");
    throw std::runtime_error("stop");
  });
  EXPECT_THROW(host.call("T_THROWS", {Value::integer(1), Value::integer(2)}), std::runtime_error);
  // A count of 2 here would mean that the frame of the failed call is still the current one.
  EXPECT_EQ(host.paramCount(), 0);
  EXPECT_EQ(host.findVariable("T_LEAKED"), nullptr);
}

TEST_F(RuntimeTest, AFunctionMayReplaceItselfWhileItRuns) {
  Runtime& host = runtime();
  const std::string greeting(40, 'g');  // held by the running function, beyond any short buffer
  host.registerFunction("T_SELF", [&host, greeting](std::vector<Value>&) -> Value {
    // Replaces the function that is running. Its captured greeting is still needed for the return
    // below, so the runtime has to keep the old function alive until the call ends.
    host.registerFunction("T_SELF", [](std::vector<Value>&) { return Value::character("new"); });
    return Value::character(greeting);
  });
  std::optional<Value> first = host.call("T_SELF", {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text(), greeting);
  std::optional<Value> second = host.call("t_self", {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text(), "new");
}

TEST_F(RuntimeTest, LongNamesAreFoundWithoutRegardToCase) {
  Runtime& host = runtime();
  const std::string name = "T_" + std::string(100, 'L');
  host.registerFunction(name, [](std::vector<Value>&) { return Value::integer(5); });
  std::string lower = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<Value> result = host.call(lower, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->integerValue(), 5);
  EXPECT_TRUE(host.isCallable(lower));
  // One character more must not match: the whole name counts, however long it is.
  EXPECT_FALSE(host.isCallable(lower + "X"));
  // Variable names follow the same rule: assigned in small letters, found and released in
  // capitals.
  host.assign(lower, Value::integer(9));
  ASSERT_NE(host.findVariable(name), nullptr);
  EXPECT_EQ(host.findVariable(name)->value.integerValue(), 9);
  host.release(name);
  EXPECT_EQ(host.findVariable(lower), nullptr);
}

// Names are hashed a word at a time with bit 5 of each byte cleared, so that a-z hash as A-Z:
// names that differ only in that bit elsewhere ("@" and "`", "[" and "{", "0" and a control
// character) share a hash and must still be told apart, at every length around the word size.
TEST_F(RuntimeTest, NamesThatHashAlikeAreToldApart) {
  Runtime& host = runtime();
  // Each pair differs only in bit 5: '@' is 0x40 and '`' 0x60, '0' is 0x30 and its partner 0x10.
  const std::pair<char, char> twins[] = {{'@', '`'}, {'[', '{'}, {'0', '\x10'}, {'_', '\x7F'}};
  int registered = 0;
  std::vector<std::pair<std::string, int>> names;
  // With "T_" in front and the last character behind, the names are 4 to 36 bytes long, so the
  // differing byte falls at different places within a word.
  for (size_t length : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 33u}) {
    for (const auto& [one, other] : twins) {
      for (char last : {one, other}) {
        std::string name = "T_" + std::string(length, 'H') + last;
        const int number = ++registered;
        // Each function returns its own number, so an answer from the twin shows up as a wrong
        // number.
        host.registerFunction(name, [number](std::vector<Value>&) { return Value::integer(number); });
        names.emplace_back(name, number);
      }
    }
  }
  // Looked up only after all are registered; otherwise a twin that overwrote an earlier entry
  // could go unseen.
  for (const auto& [name, number] : names) {
    // Lowering changes the letters but neither twin, so the lowered name must still lead to the
    // same function.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& asked : {name, lower}) {
      std::optional<Value> result = host.call(asked, {});
      ASSERT_TRUE(result.has_value()) << asked;
      EXPECT_EQ(result->integerValue(), number) << asked;
    }
  }
  // As long as the registered names with two H, but with a last character that none of them has.
  EXPECT_FALSE(host.isCallable("T_HH^"));
  EXPECT_FALSE(host.isCallable(""));
}

TEST_F(RuntimeTest, AnEntryWinsOverAFunctionOfItsName) {
  Runtime& host = runtime();
  // T_BOTH gets its function first and T_BOTH2 its entry first: the entry must win in either
  // order.
  host.registerFunction("T_BOTH", [](std::vector<Value>&) { return Value::character("function"); });
  host.registerEntry("T_BOTH", twoResultsEntry);
  host.registerEntry("T_BOTH2", twoResultsEntry);
  host.registerFunction("t_both2", [](std::vector<Value>&) { return Value::character("function"); });
  for (const char* name : {"T_BOTH", "t_Both2"}) {
    std::optional<Value> result = host.call(name, {});
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_EQ(result->text(), "second") << name;
  }
}

// A call's frame is kept for the next call at its depth: nothing of one call may reach the next.
TEST_F(RuntimeTest, ACallLeavesNothingInItsFrameForTheNext) {
  Runtime& host = runtime();
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"HELD", Value::character("x")});
  std::optional<Value> two = host.call("T_TWO", {Value::referenceTo(variable), Value::integer(3)});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->text(), "second");
  // Only the test's own pointer may be left. An argument still held in the kept frame would make
  // this 2, and the variable would live on unnoticed.
  EXPECT_EQ(variable.use_count(), 1) << "the arguments end with the call";
  std::optional<Value> none = host.call("T_NONE", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->isNil()) << "no result of the call before";
  // Leaves a long text in the frame, so that the NIL arguments after it would show any remains of
  // its type or characters.
  EXPECT_EQ(probe(Value::character(std::string(40, 'a'))).length, 40u);
  EXPECT_EQ(probe(Value()).type, kHostNone);
  EXPECT_EQ(probe(Value()).text, "");
  EXPECT_EQ(host.paramCount(), 0);
}

TEST_F(RuntimeTest, StoresReplaceWhatTheVariableHeldWhateverItWas) {
  Runtime& host = runtime();
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"V", Value()});
  // The last of these makes the variable refer to itself. A store has to replace that reference;
  // following it would lead back to the same variable without end.
  const Value earlier[] = {Value::array(ValueArray{Value::integer(1)}), Value::character(std::string(50, 'z')),
                           Value::number(1.5, 3), Value::referenceTo(variable)};
  for (const Value& before : earlier) {
    variable->value = before;
    // The text store meets each earlier value, and the number store then replaces that text, so
    // both directions between text and number are covered.
    host.call("T_STORETXT", {Value::referenceTo(variable), Value::integer(0)});
    EXPECT_TRUE(storeOutcome);
    EXPECT_EQ(variable->value.kind(), ValueKind::kCharacter);
    EXPECT_EQ(variable->value.text(), std::string("AB\0C", 4));
    // The array must be gone altogether, not merely hidden behind the new kind.
    EXPECT_EQ(variable->value.elements(), nullptr);
    host.call("T_STORE", {Value::referenceTo(variable), Value::integer(12), Value::integer(0)});
    EXPECT_EQ(variable->value.kind(), ValueKind::kNumeric);
    EXPECT_TRUE(variable->value.isInteger());
    EXPECT_EQ(variable->value.integerValue(), 12);
    EXPECT_EQ(variable->value.decimals(), 0);
  }
}

TEST_F(RuntimeTest, ReturnedDoublesCarryTheDecimalsSetting) {
  runtime().setHostDecimals(4);
  std::optional<Value> result = runtime().call("T_DOUBLE", {});
  // Set back before the first ASSERT, because a failing one leaves the test at once.
  runtime().setHostDecimals(2);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->numberValue(), 2.5);
  EXPECT_EQ(result->decimals(), 4);
  EXPECT_FALSE(result->isInteger());
}

TEST_F(RuntimeTest, ArgumentsReadAsEachKind) {
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"X", Value::character("ref")});
  struct Case {
    const char* name;
    Value argument;
    uint16_t type;
    const char* text;
    int16_t asInt;
    int32_t asLong;
    double asDouble;
    bool asLogical, asFlag;
    const char* date;
    uint32_t arrayLength;
  };
  // The int reading keeps 16 bits: 70000 - 65536 = 4464. Doubles are cut toward zero, so -3.7
  // reads as -3. Any number but zero counts as a flag, while the logical reading takes only a
  // logical. A reference adds its bit to the type of what it refers to, and the text is read
  // through it.
  const Case cases[] = {
      {"text", Value::character("abc"), kHostCharacter, "abc", 0, 0, 0, false, false, "        ", 0},
      {"integer", Value::integer(-7), kHostNumeric, "", -7, -7, -7, false, true, "        ", 0},
      {"double truncates", Value::number(-3.7, 1), kHostNumeric, "", -3, -3, -3.7, false, true, "        ", 0},
      {"int keeps the low word", Value::integer(70000), kHostNumeric, "", 4464, 70000, 70000, false, true,
       "        ", 0},
      {"zero is no flag", Value::integer(0), kHostNumeric, "", 0, 0, 0, false, false, "        ", 0},
      {"logical", Value::logical(true), kHostLogical, "", 0, 0, 0, true, true, "        ", 0},
      {"date", Value::date(2451545), kHostDate, "", 0, 0, 0, false, false, "20000101", 0},
      {"empty date", Value::date(0), kHostDate, "", 0, 0, 0, false, false, "        ", 0},
      {"nil", Value(), kHostNone, "", 0, 0, 0, false, false, "        ", 0},
      {"array", Value::array(ValueArray{Value(), Value()}), kHostArray, "", 0, 0, 0, false, false, "        ", 2},
      {"reference", Value::referenceTo(variable), kHostCharacter | kHostByReference, "ref", 0, 0, 0, false,
       false, "        ", 0},
  };
  for (const Case& c : cases) {
    ArgumentReading got = probe(c.argument);
    EXPECT_EQ(got.type, c.type) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
    // Only texts have a length here; an array's two elements are counted by paramArrayLength
    // instead.
    EXPECT_EQ(got.length, std::strlen(c.text)) << c.name;
    EXPECT_EQ(got.asInt, c.asInt) << c.name;
    EXPECT_EQ(got.asLong, c.asLong) << c.name;
    EXPECT_EQ(got.asDouble, c.asDouble) << c.name;
    EXPECT_EQ(got.asLogical, c.asLogical) << c.name;
    EXPECT_EQ(got.asFlag, c.asFlag) << c.name;
    EXPECT_EQ(got.dateText, c.date) << c.name;
    EXPECT_EQ(got.arrayLength, c.arrayLength) << c.name;
  }
}

TEST_F(RuntimeTest, AbsentArgumentsReadAsNothing) {
  reading = ArgumentReading{};
  // A value no reading gives, so that the type below proves the entry ran and wrote it.
  reading.type = 99;
  runtime().call("T_PROBE", {});
  EXPECT_EQ(reading.type, kHostNone);
  EXPECT_EQ(reading.text, "");
  EXPECT_EQ(reading.dateText, "        ");
  EXPECT_EQ(runtime().paramCount(), 0);  // outside every call
}

TEST_F(RuntimeTest, TextsWithZeroBytesKeepTheirLength) {
  // The explicit 3 is needed: built from the literal alone, the string would end before the zero
  // byte.
  ArgumentReading got = probe(Value::character(std::string("A\0B", 3)));
  EXPECT_EQ(got.length, 3u);
  EXPECT_EQ(got.text, "A");  // read as a NUL-terminated text
}

TEST_F(RuntimeTest, ArrayElementsReadDirectlyAndThroughAReference) {
  auto elements = std::make_shared<ValueArray>(ValueArray{Value::character("first"), Value::character("xy")});
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"A", Value::array(elements)});
  // Both arguments lead to the same elements, so the entry must read the same texts either way.
  for (const Value& argument : {Value::array(elements), Value::referenceTo(variable)}) {
    runtime().call("T_ELEMENTS", {argument});
    ASSERT_EQ(elementTexts.size(), 5u);
    EXPECT_EQ(elementTexts[0], "first");  // still valid after the nested call
    EXPECT_EQ(elementTexts[1], "xy");
    // An element read through a reference has the plain type, without the by-reference bit.
    EXPECT_EQ(elementTexts[2], std::to_string(kHostCharacter));
    EXPECT_EQ(elementTexts[3], "");
    EXPECT_EQ(elementTexts[4], "0");
  }
}

TEST_F(RuntimeTest, StoresGoThroughReferencesAndIntoArrayElements) {
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"N", Value()});
  // Shared by the array passed by value and by the array variable, so stores through either one
  // land here.
  auto elements = std::make_shared<ValueArray>(ValueArray{Value(), Value()});
  auto arrayVariable = std::make_shared<MemoryVariable>(MemoryVariable{"ARR", Value::array(elements)});
  struct Case {
    const char* name;
    Value target;
    int element;
    bool stored;
  };
  const Case cases[] = {
      {"variable by reference", Value::referenceTo(variable), 0, true},
      {"element of an array by value", Value::array(elements), 1, true},
      {"element of a referenced array", Value::referenceTo(arrayVariable), 2, true},
      {"element past the end", Value::array(elements), 3, false},
      {"value argument", Value::integer(3), 0, false},
      {"element of a non-array", Value::referenceTo(variable), 1, false},
  };
  int64_t number = 100;
  for (const Case& c : cases) {
    // Preset to the opposite of what is expected, so that a store entry that never ran fails the
    // row.
    storeOutcome = !c.stored;
    runtime().call("T_STORE", {c.target, Value::integer(++number), Value::integer(c.element)});
    EXPECT_EQ(storeOutcome, c.stored) << c.name;
  }
  // Rows are numbered from 101. The first three stores keep 101, 102 and 103, while 104 to 106 are
  // refused; the last of those aimed at this variable and must not have changed it.
  EXPECT_EQ(variable->value.integerValue(), 101);
  EXPECT_EQ((*elements)[0].integerValue(), 102);
  EXPECT_EQ((*elements)[1].integerValue(), 103);
  // A store past the end is refused and doesn't make the array grow.
  EXPECT_EQ(elements->size(), 2u);
}

TEST_F(RuntimeTest, StoredDoublesAndTextsKeepDecimalsAndBytes) {
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"D", Value()});
  runtime().setHostDecimals(3);
  runtime().call("T_STOREDBL", {Value::referenceTo(variable)});
  // The variable must keep the three decimals it was stored with after the setting changes.
  runtime().setHostDecimals(2);
  EXPECT_TRUE(storeOutcome);
  EXPECT_EQ(variable->value.numberValue(), 1.25);
  EXPECT_EQ(variable->value.decimals(), 3);

  runtime().call("T_STORETXT", {Value::referenceTo(variable), Value::integer(0)});
  EXPECT_TRUE(storeOutcome);
  EXPECT_EQ(variable->value.text(), std::string("AB\0C", 4));
}

TEST_F(RuntimeTest, PrivateHidesPublicUntilItsScopeEnds) {
  Runtime& host = runtime();
  host.declarePublic("SHADOWED");
  host.assign("shadowed", Value::integer(1));
  {
    // Privates declared from here on end with this object, so the closing brace is what brings the
    // public variable back.
    Runtime::ProcedureScope scope(host);
    // A new variable that starts as NIL; the public one keeps its 1 underneath.
    std::shared_ptr<MemoryVariable> hidden = host.declarePrivate("SHADOWED");
    EXPECT_TRUE(hidden->value.isNil());
    host.assign("SHADOWED", Value::integer(2));
    EXPECT_EQ(host.findVariable("Shadowed")->value.integerValue(), 2);
    {
      Runtime::ProcedureScope inner(host);
      EXPECT_EQ(host.findVariable("SHADOWED")->value.integerValue(), 2);  // dynamic scope
      host.declarePrivate("SHADOWED");
      host.assign("SHADOWED", Value::integer(3));
    }
    // The inner scope has ended and taken its 3 along, so the outer private shows again.
    EXPECT_EQ(host.findVariable("SHADOWED")->value.integerValue(), 2);
  }
  EXPECT_EQ(host.findVariable("SHADOWED")->value.integerValue(), 1);
  host.release("SHADOWED");
  EXPECT_EQ(host.findVariable("SHADOWED"), nullptr);
}

TEST_F(RuntimeTest, ReleaseUncoversTheHiddenVariableAndDeclarePublicKeepsValues) {
  Runtime& host = runtime();
  // Assigning to a name that nobody declared creates the variable; declaring it public afterwards
  // returns the same one with its value.
  host.assign("UNCOVER", Value::character("public"));
  EXPECT_EQ(host.declarePublic("UNCOVER")->value.text(), "public");
  {
    Runtime::ProcedureScope scope(host);
    host.declarePrivate("UNCOVER");
    // Removes only the private one on top. The scope is still open, and its end must cope with a
    // variable that is already gone.
    host.release("UNCOVER");
    EXPECT_EQ(host.findVariable("UNCOVER")->value.text(), "public");
  }
  // A new public variable starts as logical false, unlike a private one, which starts as NIL.
  EXPECT_FALSE(host.declarePublic("FRESHPUB")->value.logicalValue());
  EXPECT_EQ(host.findVariable("FRESHPUB")->value.kind(), ValueKind::kLogical);
  host.release("UNCOVER");
  host.release("FRESHPUB");
}

TEST_F(RuntimeTest, FindMemvarReportsTypesAndValues) {
  Runtime& host = runtime();
  struct Case {
    const char* name;
    Value value;
    uint16_t type;
    bool isDouble;
    int32_t longValue;
    double doubleValue;
  };
  // An integer beyond 32 bits, such as 5000000000, is reported as a double because it doesn't fit
  // longValue. Logicals come as 1 or 0 and dates as their day number, also in longValue.
  const Case cases[] = {
      {"MV_INT", Value::integer(7), kHostNumeric, false, 7, 0},
      {"MV_DBL", Value::number(2.5, 1), kHostNumeric, true, 0, 2.5},
      {"MV_BIG", Value::integer(5000000000), kHostNumeric, true, 0, 5e9},
      {"MV_TRUE", Value::logical(true), kHostLogical, false, 1, 0},
      {"MV_FALSE", Value::logical(false), kHostLogical, false, 0, 0},
      {"MV_TEXT", Value::character("x"), kHostCharacter, false, 0, 0},
      {"MV_DATE", Value::date(2451545), kHostDate, false, 2451545, 0},
      {"MV_NIL", Value(), kHostNone, false, 0, 0},
  };
  for (const Case& c : cases) {
    host.assign(c.name, c.value);
    MemvarInfo info = host.findMemvar(c.name);
    EXPECT_TRUE(info.exists) << c.name;
    EXPECT_EQ(info.type, c.type) << c.name;
    EXPECT_EQ(info.numericIsDouble, c.isDouble) << c.name;
    EXPECT_EQ(info.longValue, c.longValue) << c.name;
    EXPECT_EQ(info.doubleValue, c.doubleValue) << c.name;
    host.release(c.name);
    EXPECT_FALSE(host.findMemvar(c.name).exists) << c.name;
  }
  EXPECT_FALSE(host.findMemvar(nullptr).exists);
}

TEST_F(RuntimeTest, BlocksMoveOnEveryLockInTestMode) {
  Runtime& host = runtime();
  host.setMoveOnEveryLock(true);
  uint16_t handle = host.vmAlloc(64);
  ASSERT_NE(handle, 0);
  FarAddress first = host.vmLock(handle);
  ASSERT_NE(first, 0u);
  // A mark in the contents, looked for again after the block has moved.
  resolve(first, 64)[10] = 0x42;
  host.vmUnlock(handle);
  EXPECT_EQ(resolve(first, 1).data(), nullptr);  // floating: no address
  FarAddress second = host.vmLock(handle);
  ASSERT_NE(second, 0u);
  // The new lock must give another segment, so that code which kept the old address across an
  // unlock is caught.
  EXPECT_NE(segmentOf(second), segmentOf(first));
  EXPECT_EQ(offsetOf(second), 0);
  // The old address stays dead even while the block is locked elsewhere.
  EXPECT_EQ(resolve(first, 1).data(), nullptr);
  ASSERT_NE(resolve(second, 64).data(), nullptr);
  EXPECT_EQ(resolve(second, 64)[10], 0x42);
  // The range is checked against the size of 64: one byte more and no address is given.
  EXPECT_EQ(resolve(second, 65).data(), nullptr);
  host.vmFree(handle);
  EXPECT_EQ(resolve(second, 1).data(), nullptr);
}

TEST_F(RuntimeTest, LockedBlocksKeepTheirAddressAndCountLocks) {
  Runtime& host = runtime();
  host.setMoveOnEveryLock(true);
  uint16_t handle = host.vmAlloc(16);
  FarAddress address = host.vmLock(handle);
  EXPECT_EQ(host.vmLock(handle), address);  // a second lock does not move it
  EXPECT_EQ(host.vmLockCount(handle), 2);
  host.vmUnlock(handle);
  EXPECT_EQ(host.vmLockCount(handle), 1);
  // One of the two locks remains, so the block may not float yet.
  EXPECT_NE(resolve(address, 16).data(), nullptr);
  host.vmUnlock(handle);
  host.vmUnlock(handle);  // at 0 nothing happens
  EXPECT_EQ(host.vmLockCount(handle), 0);
  host.vmFree(handle);
  // A freed handle answers with 0 locks and address 0 instead of reaching into memory that is
  // gone.
  EXPECT_EQ(host.vmLockCount(handle), 0);
  EXPECT_EQ(host.vmLock(handle), 0u);
}

TEST_F(RuntimeTest, BlocksMoveNowAndThenInNormalMode) {
  Runtime& host = runtime();
  uint16_t handle = host.vmAlloc(8);
  FarAddress previous = host.vmLock(handle);
  resolve(previous, 8)[0] = 7;
  int moves = 0;
  // Two whole intervals of unlocking and locking, so at least one move has to fall among them.
  // Moving at each lock would bring the count up to the limit checked below.
  for (uint32_t i = 0; i < 2 * Runtime::kMoveInterval; ++i) {
    host.vmUnlock(handle);
    FarAddress next = host.vmLock(handle);
    ASSERT_NE(next, 0u);
    if (segmentOf(next) != segmentOf(previous)) {
      ++moves;
      // After a move the former address must be dead, as in test mode.
      EXPECT_EQ(resolve(previous, 1).data(), nullptr);
    }
    EXPECT_EQ(resolve(next, 8)[0], 7);
    previous = next;
  }
  EXPECT_GE(moves, 1);
  EXPECT_LT(moves, static_cast<int>(2 * Runtime::kMoveInterval));
  host.vmFree(handle);
}

TEST_F(RuntimeTest, AllocationSizesAndHandles) {
  Runtime& host = runtime();
  // Handle 0 stands for a refused request, and locking it gives address 0.
  EXPECT_EQ(host.vmAlloc(kMaxSegmentSize + 1), 0);
  uint16_t largest = host.vmAlloc(kMaxSegmentSize);
  ASSERT_NE(largest, 0);
  FarAddress address = host.vmLock(largest);
  // The largest block must reach the last offset that 16 bits can hold.
  EXPECT_NE(resolve(makeFarAddress(segmentOf(address), 0xFFFF), 1).data(), nullptr);
  uint16_t other = host.vmAlloc(4);
  EXPECT_NE(other, largest);
  host.vmFree(largest);
  EXPECT_NE(host.vmAlloc(4), largest);  // a freed handle is not given again at once
  EXPECT_EQ(host.vmLock(0), 0u);
  host.vmFree(other);

  auto* fixed = static_cast<uint8_t*>(host.fixedAlloc(32));
  ASSERT_NE(fixed, nullptr);
  // Fixed memory comes as a plain pointer, needs no lock and starts filled with zeros.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fixed[i], 0) << i;
  host.fixedFree(fixed);
}

TEST_F(RuntimeTest, ErrorsGoToTheInnermostHandlerAndReRaisesGoOutward) {
  Runtime& host = runtime();
  std::vector<std::string> seen;
  // Both handlers refer to locals of this test, so both must be popped before it ends. This one
  // reports subCode and the inner one generalCode; a raised error carries its number in each.
  host.pushErrorHandler([&seen](const HostError& e) { seen.push_back("outer " + std::to_string(e.subCode)); });
  host.pushErrorHandler([&seen, &host](const HostError& e) {
    seen.push_back("inner " + std::to_string(e.generalCode) + " " + e.description);
    EXPECT_EQ(e.severity, kSeverityError);
    // Raised while the inner handler is still at work, so it goes to the outer one: after "inner
    // 11 _VGRAB" comes "outer 12".
    if (e.generalCode == 11) host.raiseHostError(12, nullptr);
  });
  host.raiseHostError(11, "_VGRAB");
  // The inner handler is in charge again once it has returned. A null description arrives as an
  // empty text, hence the blank at the end of "inner 13 ".
  host.raiseHostError(13, nullptr);
  host.popErrorHandler();
  host.raiseHostError(14, "x");
  host.popErrorHandler();
  const std::vector<std::string> expected = {"inner 11 _VGRAB", "outer 12", "inner 13 ", "outer 14"};
  EXPECT_EQ(seen, expected);
}

// No handler is pushed here, so both errors fall through to the standard error output; a null
// description leaves nothing after the colon.
TEST_F(RuntimeTest, ErrorsWithoutAHandlerAreWrittenToStandardError) {
  testing::internal::CaptureStderr();
  runtime().raiseHostError(33, "no table");
  runtime().raiseHostError(1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "host error 33: no table\nhost error 1: \n");
}

TEST_F(RuntimeTest, SettingsReturnTheirOldValue) {
  Runtime& host = runtime();
  EXPECT_EQ(host.set(3, Value::integer(4)).integerValue(), 2);
  EXPECT_EQ(host.hostDecimals(), 4);
  // Without a value the setting is only read: it gives the 4 just set and stays as it is.
  EXPECT_EQ(host.set(3, std::nullopt).integerValue(), 4);
  EXPECT_EQ(host.set(3, Value::character("x")).integerValue(), 4);  // refused
  EXPECT_EQ(host.hostDecimals(), 4);
  host.setHostDecimals(2);
  EXPECT_EQ(host.set(3, std::nullopt).integerValue(), 2);

  struct Case {
    int setting;
    Value value;
    bool expected;
  };
  // Switches take a logical or the words on and off, in either case and with blanks around them,
  // as " ON " shows.
  const Case cases[] = {
      {32, Value::character("off"), false},
      {27, Value::character(" ON "), true},
      {1, Value::logical(false), false},
      {35, Value::character("on"), true},
      {37, Value::logical(true), true},
  };
  for (const Case& c : cases) {
    // The first call sets the value and returns the old one. The second puts the old one back and
    // returns what the first had set, so one pair both checks and restores.
    Value old = host.set(c.setting, c.value);
    Value now = host.set(c.setting, old);  // leaves the setting as it was for other tests
    EXPECT_EQ(now.kind(), ValueKind::kLogical) << c.setting;
    EXPECT_EQ(now.logicalValue(), c.expected) << c.setting;
  }
  Value oldRow = host.set(36, Value::integer(24));
  EXPECT_EQ(host.set(36, oldRow).integerValue(), 24);
  // Numbers that are no known setting give NIL, whether a value comes along or not.
  EXPECT_TRUE(host.set(48, Value::integer(1)).isNil());
  EXPECT_TRUE(host.set(-1, std::nullopt).isNil());
}

TEST_F(RuntimeTest, DayNumbersAndDateTextsBothWays) {
  Runtime& host = runtime();
  struct Case {
    const char* text;
    int32_t day;
  };
  // From 19700101 to 20000101 are 30 years of 365 days and 7 leap days, 10957 in all, which is
  // 2451545 - 2440588. The last two rows are the first and last days that can be written.
  const Case cases[] = {
      {"20000101", 2451545}, {"19700101", 2440588}, {"20240229", 2460370},
      {"19000228", 2415079}, {"00010101", 1721426}, {"99991231", 5373484},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.textToDayNumber(c.text), c.day) << c.text;
    char text[9];
    host.dayNumberToText(c.day, text);
    EXPECT_EQ(std::string(text), c.text) << c.day;
  }
  // 1900 was no leap year, though 2000 was. Month 13, day 0 and year 0 are refused, and so are
  // texts that are too short or hold anything but digits.
  const char* invalid[] = {"        ", "20230229", "19000229", "20231301", "20230100", "00000101",
                           "2023011",  "2023-1-1", "abcdefgh", ""};
  for (const char* text : invalid) EXPECT_EQ(host.textToDayNumber(text), 0) << text;
  EXPECT_EQ(host.textToDayNumber(nullptr), 0);
  // 1721425 and 5373485 lie one day outside the range at either end, and give eight blanks just as
  // 0 does.
  for (int32_t day : {0, -5, 1721425, 5373485}) {
    char text[9];
    host.dayNumberToText(day, text);
    EXPECT_EQ(std::string(text), "        ") << day;
  }
}

TEST_F(RuntimeTest, WorkAreasAndHostTables) {
  Runtime& host = runtime();
  host.closeAllHostTables();
  host.selectArea(250);
  EXPECT_EQ(host.hostCurrentArea(), 250);
  // Areas run from 1 to 250. Selecting one outside that range is ignored, so 250 stays current.
  host.selectArea(251);
  host.selectArea(0);
  EXPECT_EQ(host.hostCurrentArea(), 250);
  EXPECT_EQ(host.firstFreeHostArea(), 1);
  host.setHostTable(1, true);
  host.setHostTable(2, true);
  EXPECT_TRUE(host.hostTableInArea(2));
  EXPECT_FALSE(host.hostTableInArea(3));
  EXPECT_FALSE(host.hostTableInArea(251));
  EXPECT_EQ(host.firstFreeHostArea(), 3);
  for (int area = 3; area <= 250; ++area) host.setHostTable(area, true);
  // With all 250 taken, 0 says that none is free.
  EXPECT_EQ(host.firstFreeHostArea(), 0);
  host.closeAllHostTables();
  EXPECT_EQ(host.firstFreeHostArea(), 1);
  host.selectArea(1);
}

TEST_F(RuntimeTest, DosStateIsKept) {
  Runtime& host = runtime();
  EXPECT_EQ(host.dosVersion() & 0xFF, 5);  // the reported DOS 5.00, major in the low byte
  host.setFileError(2);
  EXPECT_EQ(host.fileError(), 2);
  host.setExtendedError(2, 8, 3, 2);
  Runtime::ExtendedErrorRecord record = host.extendedError();
  EXPECT_EQ(record.code, 2);
  EXPECT_EQ(record.errorClass, 8);
  EXPECT_EQ(record.action, 3);
  EXPECT_EQ(record.locus, 2);
  // Cleared again, as the file error would otherwise last into other tests.
  host.setFileError(0);
}

// Code that works through host() must reach this same runtime. The cast gives the address of the
// base part, which is the one host() refers to.
TEST_F(RuntimeTest, BoundAsTheLibrarysHost) { EXPECT_EQ(&host(), static_cast<HostRuntime*>(&runtime())); }

TEST(RuntimeDeathTest, FatalErrorRunsTheHookAndExitsWithThree) {
  // This style starts the test program anew for the child process, so the hook and the exit touch
  // only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime().setFatalHook([] { std::fputs("restored\n", stderr); });
        runtime().fatalError("cannot lock a block");
      },
      testing::ExitedWithCode(3), "restored\nfatal: cannot lock a block");
}

}  // namespace
}  // namespace korb
