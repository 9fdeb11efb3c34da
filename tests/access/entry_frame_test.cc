/*
 * Sends calls through the runtime to a small registered entry, so that the argument check runs
 * inside a real entry frame. Each row of one table gives the descriptor bytes, the arguments and
 * the state of work area 4, and predicts three results: the value returned, the host error raised
 * and the library's last error. The descriptor and its maximum reach the entry through two
 * file-level variables, which must be set before each call. The fixture records host errors and
 * empties the work area afterwards.
 */
#include "access/entry_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/work_areas.h"
#include "host/host_contract.h"
#include "runtime/runtime.h"
#include "tables/open_table.h"

namespace korb {
namespace {

// The descriptor the test entry checks its arguments against.
std::vector<uint8_t> checkedDescriptor;
int checkedMaximum = 0;

// An entry whose whole work is the shared check: true when the call may go on.
void checkingEntry() {
  // The check has to stand between enterEntry and leaveEntry. When it fails, this entry returns no
  // value of its own, so whatever the caller then receives comes from the check or the frame.
  enterEntry();
  if (checkArgs(checkedDescriptor.data(), checkedMaximum) == 0) returnLogical(true);
  leaveEntry();
}

// Only kGoesOn comes from the entry itself, as .T.; the other three are the values a failed check
// can leave.
enum class Outcome { kGoesOn, kNil, kZero, kEmptyString };

// libraryTable and hostTable are separate because the rows treat them separately: 40h asks for a
// table in the library's own slots, 80h for one known to the host.
struct Case {
  const char* name;
  std::vector<uint8_t> descriptor;
  int maximum;
  std::vector<Value> arguments;
  bool libraryTable;
  bool hostTable;
  uint16_t hostError;  // 0: none raised
  Outcome outcome;
  uint16_t lastError;
};

class EntryFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime().registerEntry("T_CHECK", checkingEntry);
    runtime().pushErrorHandler([this](const HostError& error) { errors.push_back(error); });
    runtime().selectArea(kArea);
    // The variable is numeric, so a reference to it meets mask 22h (by reference, numeric) and
    // fails mask 21h (by reference, character) with error 33.
    numericVariable = runtime().declarePublic("T_BYREF");
    numericVariable->value = Value::integer(3);
  }
  void TearDown() override {
    runtime().popErrorHandler();
    runtime().setHostTable(kArea, false);
    // The slot points at a member of this fixture and the array outlives it, so it must be emptied
    // before the fixture is destroyed.
    areaTables[kArea] = nullptr;
    areaHandles[kArea] = 0;
    runtime().release("T_BYREF");
  }
  static constexpr int kArea = 4;
  std::vector<HostError> errors;
  std::shared_ptr<MemoryVariable> numericVariable;
  OpenTable table;
};

// Puts the kind in front of the content, so that one string comparison tells a numeric zero ("N
// 0") from NIL, .F. or an empty string.
std::string describe(const Value& value) {
  switch (value.kind()) {
    case ValueKind::kNil: return "NIL";
    case ValueKind::kLogical: return value.logicalValue() ? ".T." : ".F.";
    case ValueKind::kNumeric: return "N " + std::to_string(value.integerValue());
    case ValueKind::kCharacter: return "C \"" + value.text() + "\"";
    default: return "other";
  }
}

std::string expected(Outcome outcome) {
  switch (outcome) {
    case Outcome::kGoesOn: return ".T.";
    case Outcome::kNil: return "NIL";
    case Outcome::kZero: return "N 0";
    case Outcome::kEmptyString: return "C \"\"";
  }
  return "";
}

TEST_F(EntryFrameTest, CheckArgsAgainstDescriptors) {
  const Value c = Value::character("A");
  const Value n = Value::integer(5);
  const Value l = Value::logical(true);
  const Value d = Value::date(2451545);
  const Value a = Value::array(ValueArray{n});
  const Value nil;
  const Value byReference = Value::referenceTo(numericVariable);
  // The low three bits of the first byte match the arguments required; the following bytes are
  // type masks, one per argument. With {02h, 01h, 11h} two are needed, the first character and the
  // second character or array: one argument gives error 1, a numeric second gives 33. The first
  // byte's high bits select behaviour: 58h is 40h + 10h + 08h, so a missing table raises nothing,
  // returns zero and still leaves 202, whereas 40h alone raises 35 and returns NIL.
  const Case cases[] = {
      {"use: one argument", {0x02, 0x01, 0x11}, 2, {c}, false, false, 1, Outcome::kNil, 0},
      {"use: three arguments", {0x02, 0x01, 0x11}, 2, {c, c, c}, false, false, 1, Outcome::kNil, 0},
      {"use: numeric second", {0x02, 0x01, 0x11}, 2, {c, n}, false, false, 33, Outcome::kNil, 0},
      {"use: numeric first", {0x02, 0x01, 0x11}, 2, {n, c}, false, false, 33, Outcome::kNil, 0},
      {"use: array second", {0x02, 0x01, 0x11}, 2, {c, a}, false, false, 0, Outcome::kGoesOn, 0},
      {"use: character second", {0x02, 0x01, 0x11}, 2, {c, c}, false, false, 0, Outcome::kGoesOn, 0},
      {"update: numeric for logical", {0x40, 0x04}, 1, {n}, true, false, 0, Outcome::kGoesOn, 0},
      {"update: logical", {0x40, 0x04}, 1, {l}, true, false, 0, Outcome::kGoesOn, 0},
      {"update: character for logical", {0x40, 0x04}, 1, {c}, true, false, 33, Outcome::kNil, 0},
      {"update: without table", {0x40, 0x04}, 1, {l}, false, false, 35, Outcome::kNil, 202},
      {"goto: no argument", {0x41, 0x03}, 1, {}, true, false, 1, Outcome::kNil, 0},
      {"date where date asked", {0x01, 0x08}, 1, {d}, false, false, 0, Outcome::kGoesOn, 0},
      {"logical where date asked", {0x01, 0x08}, 1, {l}, false, false, 33, Outcome::kNil, 0},
      {"no type bits accept any", {0x01, 0x00}, 1, {d}, false, false, 0, Outcome::kGoesOn, 0},
      {"NIL passes a type mask", {0x01, 0x02}, 1, {nil}, false, false, 0, Outcome::kGoesOn, 0},
      {"by reference given", {0x01, 0x22}, 1, {byReference}, false, false, 0, Outcome::kGoesOn, 0},
      {"by reference of wrong type", {0x01, 0x21}, 1, {byReference}, false, false, 33, Outcome::kNil, 0},
      {"by reference missing", {0x01, 0x22}, 1, {n}, false, false, 33, Outcome::kNil, 0},
      {"by reference absent", {0x01, 0x20}, 1, {nil}, false, false, 33, Outcome::kNil, 0},
      {"array counts as by reference", {0x01, 0x20}, 1, {a}, false, false, 0, Outcome::kGoesOn, 0},
      {"recno: no table is silent", {0x58}, 0, {}, false, false, 0, Outcome::kZero, 202},
      {"08h: zero on count failure", {0x08}, 0, {n}, false, false, 1, Outcome::kZero, 0},
      {"20h: empty string on type failure", {0x21, 0x02}, 1, {c}, false, false, 33, Outcome::kEmptyString, 0},
      {"08h before 20h", {0x28}, 0, {n}, false, false, 1, Outcome::kZero, 0},
      {"10h silences only the table", {0x10}, 0, {n}, false, false, 1, Outcome::kNil, 0},
      {"80h without host table", {0x80}, 0, {}, false, false, 35, Outcome::kNil, 0},
      {"80h with host table", {0x80}, 0, {}, false, true, 0, Outcome::kGoesOn, 0},
  };
  for (const Case& k : cases) {
    checkedDescriptor = k.descriptor;
    checkedMaximum = k.maximum;
    areaTables[kArea] = k.libraryTable ? &table : nullptr;
    // Table pointer and handle are set or cleared as a pair; the area number 4 serves as a handle
    // that is not 0.
    areaHandles[kArea] = k.libraryTable ? kArea : 0;
    runtime().setHostTable(kArea, k.hostTable);
    errors.clear();
    lastError = 9;  // the frame clears it on entry

    std::optional<Value> result = runtime().call("T_CHECK", k.arguments);

    // Must stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << k.name;
    EXPECT_EQ(describe(*result), expected(k.outcome)) << k.name;
    if (k.hostError == 0) {
      // The streamed text is evaluated only when the expectation fails, so front() is never called
      // on an empty list.
      EXPECT_TRUE(errors.empty()) << k.name << ": raised " << errors.front().generalCode;
    } else {
      ASSERT_EQ(errors.size(), 1u) << k.name;
      EXPECT_EQ(errors[0].generalCode, k.hostError) << k.name;
      EXPECT_EQ(errors[0].subCode, k.hostError) << k.name;
      EXPECT_EQ(errors[0].severity, 2) << k.name;
      EXPECT_TRUE(errors[0].description.empty()) << k.name;
    }
    EXPECT_EQ(lastError, k.lastError) << k.name;
  }
}

}  // namespace
}  // namespace korb
