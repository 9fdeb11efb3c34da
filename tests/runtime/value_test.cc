/*
 * Checks the variant value type: number conversions, references to variables and array elements,
 * shared arrays, type letters and setting a value in place. References and arrays hold shared
 * ownership, so the tests build them from shared pointers and look at the target as well as at the
 * value. Reading a value as another kind gives an empty or zero result, not an error, and several
 * tests depend on that.
 */
#include "runtime/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/runtime.h"

namespace korb {
namespace {

// Conversion to an integer drops the fraction, so -3.99 gives -3. A double too large for 64 bits
// gives the largest integer, and not-a-number gives 0. Negative decimals count as 0, and a text is
// not parsed: "12" reads as 0.
TEST(ValueTest, NumbersTruncateTowardZeroAndKeepTheirDecimals) {
  struct Case {
    const char* name;
    Value value;
    int64_t integer;
    double number;
    int decimals;
  };
  const Case cases[] = {
      {"integer", Value::integer(-42), -42, -42.0, 0},
      {"positive double", Value::number(3.99, 2), 3, 3.99, 2},
      {"negative double", Value::number(-3.99, 1), -3, -3.99, 1},
      {"huge double", Value::number(1e300, 0), std::numeric_limits<int64_t>::max(), 1e300, 0},
      {"not a number", Value::number(std::nan(""), 0), 0, std::nan(""), 0},
      {"negative decimals", Value::number(1.5, -3), 1, 1.5, 0},
      {"a text", Value::character("12"), 0, 0.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.integerValue(), c.integer) << c.name;
    // Not-a-number is unequal even to itself, so EXPECT_EQ could not pass for that case.
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(c.value.numberValue())) << c.name;
    } else {
      EXPECT_EQ(c.value.numberValue(), c.number) << c.name;
    }
    EXPECT_EQ(c.value.decimals(), c.decimals) << c.name;
  }
}

TEST(ValueTest, ReferencesReadAndWriteWhatTheyReferTo) {
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"V", Value::character("old")});
  Value toVariable = Value::referenceTo(variable);
  EXPECT_EQ(toVariable.dereference().text(), "old");
  toVariable.assignThrough(Value::integer(5));
  EXPECT_EQ(variable->value.integerValue(), 5);
  // The type letter is that of the value referred to, not one for references.
  EXPECT_EQ(typeLetter(toVariable), 'N');

  auto elements = std::make_shared<ValueArray>(ValueArray{Value::logical(true), Value()});
  // Element numbers start at 1, so 2 means index 1 of the vector. Both 0 and 3 are outside this
  // array of two and read as NIL.
  Value second = Value::referenceTo(elements, 2);
  second.assignThrough(Value::character("x"));
  EXPECT_EQ((*elements)[1].text(), "x");
  Value outside = Value::referenceTo(elements, 3);
  outside.assignThrough(Value::integer(1));  // out of range: nothing written
  EXPECT_EQ(elements->size(), 2u);
  EXPECT_TRUE(outside.dereference().isNil());
  EXPECT_TRUE(Value::referenceTo(elements, 0).dereference().isNil());
}

TEST(ValueTest, ArraysAreSharedAndTypeLettersNameEveryKind) {
  Value array = Value::array(ValueArray{Value::integer(1)});
  // Copying the value copies a handle to the same elements, so a change made through the copy is
  // seen in the original.
  Value copy = array;
  (*copy.elements())[0] = Value::integer(2);
  EXPECT_EQ((*array.elements())[0].integerValue(), 2);

  struct Case {
    Value value;
    char letter;
  };
  const Case cases[] = {
      {Value(), 'U'},          {Value::character(""), 'C'}, {Value::integer(0), 'N'},
      {Value::logical(false), 'L'}, {Value::date(0), 'D'},  {array, 'A'},
  };
  for (const Case& c : cases) EXPECT_EQ(typeLetter(c.value), c.letter) << c.letter;

  // A variable that holds a reference to itself does not send typeLetter round in circles.
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"SELF", Value()});
  // The variable now owns a reference to itself, so its count could not reach zero until that
  // value is replaced.
  variable->value = Value::referenceTo(variable);
  EXPECT_EQ(typeLetter(variable->value), 'U');
  variable->value = Value();  // break the cycle
}

// Setting a value in place gives what building one gives, whatever the value held before.
TEST(ValueTest, SettingInPlaceGivesWhatBuildingGives) {
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"V", Value()});
  // One earlier value of each kind, so that each setter has to clear away text, numbers, shared
  // elements and a reference in turn.
  const Value before[] = {Value(),
                          Value::character(std::string(40, 'x')),
                          Value::integer(-7),
                          Value::number(2.5, 3),
                          Value::logical(true),
                          Value::date(2451545),
                          Value::array(ValueArray{Value::integer(1)}),
                          Value::referenceTo(variable)};
  struct Case {
    const char* name;
    void (*set)(Value&);
    Value built;
  };
  // The text contains a zero byte and is three characters long, so the given length must decide,
  // not the terminator. A null pointer gives an empty text even with length 5.
  const Case cases[] = {
      {"nil", [](Value& v) { v.setNil(); }, Value()},
      {"text", [](Value& v) { v.setCharacter("A\0B", 3); }, Value::character(std::string("A\0B", 3))},
      {"no text", [](Value& v) { v.setCharacter(nullptr, 5); }, Value::character("")},
      {"integer", [](Value& v) { v.setInteger(42); }, Value::integer(42)},
      {"number", [](Value& v) { v.setNumber(-1.25, -2); }, Value::number(-1.25, -2)},
      {"logical", [](Value& v) { v.setLogical(true); }, Value::logical(true)},
      {"date", [](Value& v) { v.setDate(-5); }, Value::date(-5)},
  };
  // Counted once the array above holds its own reference, so any rise after the loops comes from a
  // value that was set.
  const long held = variable.use_count();  // the reference in `before`
  for (const Case& c : cases) {
    for (const Value& earlier : before) {
      // Works on a copy, because the same earlier values serve all the setters; copying the
      // reference raises the variable's count for a while.
      Value value = earlier;
      c.set(value);
      const std::string label = std::string(c.name) + " over " + typeLetter(earlier);
      // Each accessor is compared, also those of other kinds, so anything left of the earlier
      // value shows up.
      EXPECT_EQ(value.kind(), c.built.kind()) << label;
      EXPECT_EQ(value.text(), c.built.text()) << label;
      EXPECT_EQ(value.isInteger(), c.built.isInteger()) << label;
      EXPECT_EQ(value.integerValue(), c.built.integerValue()) << label;
      EXPECT_EQ(value.numberValue(), c.built.numberValue()) << label;
      EXPECT_EQ(value.decimals(), c.built.decimals()) << label;
      EXPECT_EQ(value.logicalValue(), c.built.logicalValue()) << label;
      EXPECT_EQ(value.dayNumber(), c.built.dayNumber()) << label;
      EXPECT_EQ(value.elements(), nullptr) << label;
      EXPECT_EQ(typeLetter(value), typeLetter(c.built)) << label;
    }
  }
  EXPECT_EQ(variable.use_count(), held) << "no reference kept by a value set over it";
}

TEST(ValueTest, ReferredGivesTheValueInPlace) {
  auto variable = std::make_shared<MemoryVariable>(MemoryVariable{"V", Value::integer(3)});
  auto elements = std::make_shared<ValueArray>(ValueArray{Value::logical(true)});
  // The address is that of the stored value itself, not of a copy. It outlives the temporary
  // reference because the variable is still held here.
  EXPECT_EQ(Value::referenceTo(variable).referred(), &variable->value);
  EXPECT_EQ(Value::referenceTo(elements, 1).referred(), &(*elements)[0]);
  EXPECT_EQ(Value::referenceTo(elements, 2).referred(), nullptr);
  EXPECT_EQ(Value::referenceTo(elements, 0).referred(), nullptr);
  const Value plain = Value::integer(1);
  // A value that is no reference refers to itself, so callers need no separate case; null is what
  // an element number out of range gives.
  EXPECT_EQ(plain.referred(), &plain);
}

}  // namespace
}  // namespace korb
