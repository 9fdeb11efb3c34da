/*
 * Calls the host functions by name through runtime().call and compares each result in a short text
 * form made by show(). The runtime is shared by the tests, so SetUp and TearDown put its tables,
 * work area and error handler into a known state. The handler collects host errors in a vector,
 * which lets a test check that good arguments raise none and that a bad call raises exactly one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace korb {
namespace {

// A value written so that kind, contents and decimals all show: C"abc", N3.14/2, L.T., D2451545,
// A2, NIL.
std::string show(const Value& value) {
  switch (value.kind()) {
    case ValueKind::kNil: return "NIL";
    case ValueKind::kCharacter: return "C\"" + value.text() + "\"";
    case ValueKind::kNumeric: {
      char text[64];
      // Integers are shown without decimals, so that VAL of "3.", a double with no decimals, reads
      // N3/0 and differs from the integer N3.
      if (value.isInteger()) {
        std::snprintf(text, sizeof text, "N%lld", static_cast<long long>(value.integerValue()));
      } else {
        std::snprintf(text, sizeof text, "N%g/%d", value.numberValue(), value.decimals());
      }
      return text;
    }
    case ValueKind::kLogical: return value.logicalValue() ? "L.T." : "L.F.";
    case ValueKind::kDate: return "D" + std::to_string(value.dayNumber());
    case ValueKind::kArray: return "A" + std::to_string(value.elements()->size());
    case ValueKind::kReference: return "R" + show(value.dereference());
  }
  // Reached only when no case above matched the kind.
  return "?";
}

class HostFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures this, so TearDown must pop the handler before the fixture is destroyed.
    runtime().pushErrorHandler([this](const HostError& error) { errors.push_back(error); });
    runtime().closeAllHostTables();
    runtime().selectArea(1);
    // SetReadsAndChangesSettings relies on this 2 as the first value it reads.
    runtime().setHostDecimals(2);
  }
  void TearDown() override {
    runtime().popErrorHandler();
    runtime().closeAllHostTables();
    runtime().selectArea(1);
  }

  std::string call(const char* name, std::vector<Value> arguments) {
    // An empty result means that no function has this name. It becomes a text that show() cannot
    // give, so a missing function fails the comparison.
    std::optional<Value> result = runtime().call(name, std::move(arguments));
    return result ? show(*result) : "not callable";
  }

  std::vector<HostError> errors;
};

Value C(const char* text) { return Value::character(text); }
Value N(int64_t number) { return Value::integer(number); }
Value D(double number, int decimals) { return Value::number(number, decimals); }

TEST_F(HostFunctionsTest, ValueOperations) {
  // Six characters with the blanks: LEN through the reference must give 6, and ALLTRIM "ref".
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"V", C("  ref ")});
  struct Case {
    const char* function;
    std::vector<Value> arguments;
    const char* expected;
  };
  // A negative SUBSTR start counts from the end: -2 in HELLO is position 4, giving "LO". Starts of
  // 0 and -9 are taken as 1. CHR keeps the low byte, so 256 + 66 gives "B". An impossible date
  // such as 20230230 becomes day 0, as a blank one does, and VAL takes its decimals from the
  // digits after the point: two for "12.50".
  const Case cases[] = {
      {"SPACE", {N(3)}, "C\"   \""},
      {"SPACE", {N(0)}, "C\"\""},
      {"SPACE", {N(-2)}, "C\"\""},
      {"REPLICATE", {C("ab"), N(3)}, "C\"ababab\""},
      {"REPLICATE", {C("ab"), N(0)}, "C\"\""},
      {"CHR", {N(65)}, "C\"A\""},
      {"CHR", {N(256 + 66)}, "C\"B\""},
      {"SUBSTR", {C("HELLO"), N(2), N(3)}, "C\"ELL\""},
      {"SUBSTR", {C("HELLO"), N(4)}, "C\"LO\""},
      {"SUBSTR", {C("HELLO"), N(-2)}, "C\"LO\""},
      {"SUBSTR", {C("HELLO"), N(-9), N(2)}, "C\"HE\""},
      {"SUBSTR", {C("HELLO"), N(0), N(2)}, "C\"HE\""},
      {"SUBSTR", {C("HELLO"), N(4), N(99)}, "C\"LO\""},
      {"SUBSTR", {C("HELLO"), N(6)}, "C\"\""},
      {"SUBSTR", {C("HELLO"), N(2), N(0)}, "C\"\""},
      {"SUBSTR", {C("HELLO"), N(2), N(-1)}, "C\"\""},
      {"LEN", {C("abc")}, "N3"},
      {"LEN", {Value::array(ValueArray{N(1), N(2)})}, "N2"},
      {"LEN", {Value::referenceTo(variable)}, "N6"},
      {"ALLTRIM", {C("  a b  ")}, "C\"a b\""},
      {"ALLTRIM", {C("   ")}, "C\"\""},
      {"ALLTRIM", {Value::referenceTo(variable)}, "C\"ref\""},
      {"VALTYPE", {C("")}, "C\"C\""},
      {"VALTYPE", {N(1)}, "C\"N\""},
      {"VALTYPE", {Value::logical(true)}, "C\"L\""},
      {"VALTYPE", {Value::date(0)}, "C\"D\""},
      {"VALTYPE", {Value::array(ValueArray{})}, "C\"A\""},
      {"VALTYPE", {Value()}, "C\"U\""},
      {"VALTYPE", {}, "C\"U\""},
      {"STOD", {C("20000101")}, "D2451545"},
      {"STOD", {C("        ")}, "D0"},
      {"STOD", {C("")}, "D0"},
      {"STOD", {C("20230230")}, "D0"},
      {"DTOS", {Value::date(2451545)}, "C\"20000101\""},
      {"DTOS", {Value::date(0)}, "C\"        \""},
      {"VAL", {C("12.50")}, "N12.5/2"},
      {"VAL", {C("  -7abc")}, "N-7"},
      {"VAL", {C(".5")}, "N0.5/1"},
      {"VAL", {C("3.")}, "N3/0"},
      {"VAL", {C("abc")}, "N0"},
      {"VAL", {C("")}, "N0"},
  };
  for (const Case& c : cases) {
    // VALTYPE has a row without arguments, so the label falls back to NIL there; reading element 0
    // of an empty vector would be undefined.
    EXPECT_EQ(call(c.function, c.arguments), c.expected) << c.function << " " << show(c.arguments.empty()
                                                                                     ? Value()
                                                                                     : c.arguments[0]);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(HostFunctionsTest, StrWritesNumbersRightAligned) {
  struct Case {
    const char* name;
    std::vector<Value> arguments;
    const char* expected;
  };
  // Without a width the whole part gets ten places, and decimals add the point and their digits:
  // 3.14159 with two decimals fills 10 + 1 + 2 = 13. A number that doesn't fit its width becomes
  // asterisks, and -0.001 rounded to two decimals loses its sign.
  const Case cases[] = {
      {"integer", {N(42)}, "C\"        42\""},
      {"negative integer", {N(-42)}, "C\"       -42\""},
      {"double with two decimals", {D(3.14159, 2)}, "C\"         3.14\""},
      {"rounds half away from zero", {D(2.5, 0)}, "C\"         3\""},
      {"negative rounds away", {D(-2.5, 0)}, "C\"        -3\""},
      {"width given, no decimals", {D(3.7, 2), N(3)}, "C\"  4\""},
      {"width and decimals", {D(-2.5, 1), N(6), N(1)}, "C\"  -2.5\""},
      {"integer with decimals", {N(7), N(6), N(2)}, "C\"  7.00\""},
      {"too wide for its width", {N(123456), N(3)}, "C\"***\""},
      {"shown zero has no sign", {D(-0.001, 3), N(5), N(2)}, "C\" 0.00\""},
      {"a double shows its own decimals", {D(12.5, 2)}, "C\"        12.50\""},
  };
  for (const Case& c : cases) EXPECT_EQ(call("STR", c.arguments), c.expected) << c.name;
  EXPECT_TRUE(errors.empty());
}

TEST_F(HostFunctionsTest, BadArgumentsRaiseTheArgumentErrorAndGiveNeutralResults) {
  struct Case {
    const char* function;
    std::vector<Value> arguments;
    const char* expected;
  };
  // Each result is the empty value of the function's own kind, so a caller can go on after the
  // error. Texts that would grow too long are refused whole: 70000 blanks, or 3 times 30000 =
  // 90000 bytes. Area 251 is one past the last.
  const Case cases[] = {
      {"SUBSTR", {N(1), N(1)}, "C\"\""},
      {"SPACE", {C("3")}, "C\"\""},
      {"SPACE", {N(70000)}, "C\"\""},
      {"REPLICATE", {C("abc"), N(30000)}, "C\"\""},
      {"LEN", {N(5)}, "N0"},
      {"STR", {C("5")}, "C\"\""},
      {"STR", {N(5), N(1000)}, "C\"\""},
      {"VAL", {N(5)}, "N0"},
      {"DTOS", {C("20000101")}, "C\"\""},
      {"STOD", {N(1)}, "D0"},
      {"CHR", {}, "C\"\""},
      {"ALLTRIM", {Value()}, "C\"\""},
      {"DBSELECTAR", {N(251)}, "NIL"},
      {"DBSELECTAR", {C("ALIAS")}, "NIL"},
      {"SET", {C("3")}, "NIL"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that the count below belongs to this call alone.
    errors.clear();
    EXPECT_EQ(call(c.function, c.arguments), c.expected) << c.function;
    ASSERT_EQ(errors.size(), 1u) << c.function;
    EXPECT_EQ(errors[0].generalCode, 1) << c.function;
    EXPECT_NE(errors[0].description.find(c.function), std::string::npos) << c.function;
  }
  // The refused DBSELECTAR calls must leave the area that SetUp selected.
  EXPECT_EQ(runtime().currentArea(), 1);
}

TEST_F(HostFunctionsTest, SelectAndDbSelectArea) {
  Runtime& host = runtime();
  EXPECT_EQ(call("DBSELECTAR", {N(5)}), "NIL");
  EXPECT_EQ(call("SELECT", {}), "N5");
  host.setHostTable(1, true);
  host.setHostTable(2, true);
  // Area 0 asks for the first area without a table. With 1 and 2 taken that is 3, whether the 0
  // comes as a text or as a number.
  call("DBSELECTAR", {C("0")});
  EXPECT_EQ(call("select", {}), "N3");
  // Moves away first, so that the next call has to come back to 3 by itself.
  call("DBSELECTAR", {N(7)});
  call("DBSELECTAR", {N(0)});
  EXPECT_EQ(host.currentArea(), 3);
  call("DBSELECTAR", {C("12")});
  EXPECT_EQ(host.currentArea(), 12);
  EXPECT_EQ(call("DBCLOSEALL", {}), "NIL");
  // Closing the tables freed areas 1 and 2, so the first free one is 1 again.
  call("DBSELECTAR", {C("0")});
  EXPECT_EQ(host.currentArea(), 1);
  EXPECT_TRUE(errors.empty());
}

TEST_F(HostFunctionsTest, SetReadsAndChangesSettings) {
  EXPECT_EQ(call("SET", {N(3)}), "N2");
  // A change returns the value from before it: 2 here, and 4 when the setting goes back to 2
  // below.
  EXPECT_EQ(call("SET", {N(3), N(4)}), "N2");
  EXPECT_EQ(runtime().hostDecimals(), 4);
  EXPECT_EQ(call("SET", {N(3), N(2)}), "N4");
  EXPECT_EQ(call("SET", {N(32), C("off")}), "L.T.");
  EXPECT_EQ(call("SET", {N(32)}), "L.F.");
  // Switched on again because the setting outlives this test in the shared runtime.
  call("SET", {N(32), C("on")});
}

TEST_F(HostFunctionsTest, PcountCountsTheCallersArguments) {
  // PCOUNT answers for the function that calls it and not for its own empty argument list. With 1,
  // 2 and NIL the count is 3: a NIL that is passed counts as an argument.
  runtime().registerFunction("T_COUNTER", [](std::vector<Value>&) {
    std::optional<Value> count = runtime().call("PCOUNT", {});
    return count ? *count : Value();
  });
  EXPECT_EQ(call("T_COUNTER", {N(1), N(2), Value()}), "N3");
  EXPECT_EQ(call("T_COUNTER", {}), "N0");
  EXPECT_EQ(call("PCOUNT", {}), "N0");  // no caller
}

}  // namespace
}  // namespace korb
