/*
 * Drives the navigation entries the way a calling program does and checks where each one leaves
 * the file. After a move the tests read the name field and the end and beginning flags, then the
 * last error and the list of host errors, which tell a normal stop at an end from a reported
 * failure. Most tests use the same three people, with or without an index. Where a particular
 * status is needed, the first station's record manager is scripted for a single call and released
 * straight after it.
 */
#include "records/navigation.h"

#include "access/request_layer.h"
#include "support/library_world.h"

namespace korb::testing {
namespace {

class NavigationTest : public LibraryWorld {};

// Names expected at fixed places of the three-person file in one order, so that the same test body
// runs for key order and physical order.
struct OrderCase {
  const char* name;
  bool indexed;
  const char* first;
  const char* second;
  const char* last;
};
// With an index the order is the key's; without one it is physical (the load order).
constexpr OrderCase kOrders[] = {
    {"indexed", true, "ALICE", "BOB", "CAROL"},
    {"physical", false, "CAROL", "ALICE", "BOB"},
};

TEST_F(NavigationTest, SkipPastTheEndStandsOnABlankRecordAndStepsBackToTheLast) {
  for (const OrderCase& c : kOrders) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".DAT";
    makeFile(file, c.indexed, threePeople());
    ASSERT_TRUE(useFile(file));
    EXPECT_EQ(fetchName(), padded(c.first, kNameWidth));

    // Five steps in a file of three records. Running off the end is a normal result: the entry
    // returns true and lastError stays 0.
    EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(5)})));
    EXPECT_TRUE(logical(call("N_XEOF")));
    EXPECT_FALSE(logical(call("N_XBOF")));
    EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
    EXPECT_EQ(lastError(), 0);

    // The position past the end counts as a place of its own, so one step back reaches the last
    // record and not the one before it.
    EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(-1)})));
    EXPECT_FALSE(logical(call("N_XEOF")));
    EXPECT_EQ(fetchName(), padded(c.last, kNameWidth));
    EXPECT_TRUE(hostErrors.empty());
  }
}

TEST_F(NavigationTest, SkipBeforeTheBeginningStandsOnTheFirstRecordWithBof) {
  for (const OrderCase& c : kOrders) {
    SCOPED_TRACE(c.name);
    const std::string file = std::string(c.name) + ".DAT";
    makeFile(file, c.indexed, threePeople());
    ASSERT_TRUE(useFile(file));
    EXPECT_TRUE(logical(call("N_XSKIP")));  // one forward by default
    EXPECT_EQ(fetchName(), padded(c.second, kNameWidth));

    // Ten back from the second record. Unlike the end of the file, the beginning leaves a real
    // record in the buffer, with only the flag telling that the skip was cut short.
    EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(-10)})));
    EXPECT_TRUE(logical(call("N_XBOF")));
    EXPECT_FALSE(logical(call("N_XEOF")));
    EXPECT_EQ(fetchName(), padded(c.first, kNameWidth));

    EXPECT_TRUE(logical(call("N_XGOTOBOT")));
    EXPECT_EQ(fetchName(), padded(c.last, kNameWidth));
    // A successful move to another record clears the flag that the skip had set.
    EXPECT_FALSE(logical(call("N_XBOF")));
    EXPECT_TRUE(logical(call("N_XGOTOTOP")));
    EXPECT_EQ(fetchName(), padded(c.first, kNameWidth));
    EXPECT_TRUE(hostErrors.empty());
  }
}

// With no record to stand on, both flags are set at once and the buffer is blank. Going to either
// end still returns true and reports no error, and the record count and position both read as 0.
TEST_F(NavigationTest, EmptyFileIsAtBothEnds) {
  makeFile("EMPTY.DAT", true, {});
  ASSERT_TRUE(useFile("EMPTY.DAT"));
  for (const char* entry : {"N_XGOTOTOP", "N_XGOTOBOT"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(logical(call(entry)));
    EXPECT_TRUE(logical(call("N_XEOF")));
    EXPECT_TRUE(logical(call("N_XBOF")));
    EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
  }
  EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(-1)})));
  EXPECT_TRUE(logical(call("N_XBOF")));
  EXPECT_EQ(number(call("N_XLASTREC")), 0);
  EXPECT_EQ(number(call("N_XRECNO")), 0);
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(NavigationTest, GotoASavedPositionAsNumberOrBytes) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  const Value saved = call("N_XRECNO");
  ASSERT_EQ(saved.kind(), ValueKind::kNumeric);
  ASSERT_NE(saved.integerValue(), 0);
  // The same position once more, now as the four raw bytes instead of a number.
  std::string bytes(4, '\0');
  writeLong(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(saved.integerValue()));

  // A text longer than the 32 bytes a position may have: its first 32 bytes are the position.
  const std::string longText = bytes + std::string(28, '\0') + "and more";
  for (const Value& position : {saved, Value::character(bytes), Value::character(longText)}) {
    // Leaves the saved record first, so that finding BOB again can only come from the goto.
    ASSERT_TRUE(logical(call("N_XGOTOTOP")));
    EXPECT_TRUE(logical(call("N_XGOTO", {position})));
    EXPECT_EQ(fetchName(), padded("BOB", kNameWidth));
    EXPECT_EQ(number(call("N_XRECNO")), saved.integerValue());
    // The file is positioned on the record too: the next record follows it in key order.
    EXPECT_TRUE(logical(call("N_XSKIP")));
    EXPECT_EQ(fetchName(), padded("CAROL", kNameWidth));
  }
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(NavigationTest, GotoZeroDoesNothingAndABadPositionEndsAtEndOfFile) {
  makeFile("KORB.DAT", false, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  // A zero position is accepted and ignored, whether given as the number 0 or as eight zero bytes.
  // The file stays on ALICE, the second record in physical order.
  EXPECT_TRUE(logical(call("N_XGOTO", {Value::integer(0)})));
  EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));
  EXPECT_TRUE(logical(call("N_XGOTO", {Value::character(std::string(8, '\0'))})));
  EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));

  EXPECT_FALSE(logical(call("N_XGOTO", {Value::integer(987654)})));
  // Kept from the refused goto, because the host error must be the reporting base plus this same
  // status.
  const int64_t refused = lastError();
  EXPECT_GT(refused, 0);
  ASSERT_EQ(hostErrors.size(), 1u);  // reported
  EXPECT_EQ(hostErrors[0], kReportedHostErrorBase + refused);
  EXPECT_TRUE(logical(call("N_XEOF")));
  EXPECT_FALSE(logical(call("N_XBOF")));
  EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
}

TEST_F(NavigationTest, RecordNumberIsANumberOnlyForFourBytes) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  struct Case {
    const char* label;
    uint16_t answerStatus;
    std::string position;
    Value expected;
  };
  // Four bytes are read as a signed number with the lowest byte first: 01 02 00 00 gives 1 + 2 *
  // 256 = 513, and four FF bytes give -1. Other lengths come back as text, even a single zero
  // byte. An empty or refused answer gives the number 0. The explicit lengths keep the zero bytes,
  // at which a plain literal would end.
  const Case cases[] = {
      {"four bytes", 0, std::string("\x01\x02\x00\x00", 4), Value::integer(0x0201)},
      {"negative", 0, std::string("\xFF\xFF\xFF\xFF", 4), Value::integer(-1)},
      {"six bytes", 0, "ABCDEF", Value::character("ABCDEF")},
      {"one byte", 0, std::string("\0", 1), Value::character(std::string("\0", 1))},
      {"nothing returned", 0, "", Value::integer(0)},
      {"refused", 8, "", Value::integer(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scriptFirstStation().standingAnswers[kOpGetPosition] = Answer::returning(c.answerStatus, c.position);
    const Value result = call("N_XRECNO");
    // Ends the scripting before the first assertion, since a failing ASSERT leaves the test at
    // once.
    stopScripting();
    ASSERT_EQ(result.kind(), c.expected.kind());
    if (result.kind() == ValueKind::kNumeric) {
      EXPECT_EQ(result.integerValue(), c.expected.integerValue());
    } else {
      EXPECT_EQ(result.text(), c.expected.text());
    }
  }
  EXPECT_TRUE(hostErrors.empty());  // N_XRECNO reports nothing
}

TEST_F(NavigationTest, GotoAcceptsTheStatusesThatStillPosition) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  ASSERT_TRUE(logical(call("N_XGOTOBOT")));
  const Value last = call("N_XRECNO");
  struct Case {
    uint16_t answerStatus;
    bool result;
  };
  // Statuses 22 and 210 count as success along with 0. The others must end in the end-of-file
  // state with the status reported.
  const Case cases[] = {{0, true}, {22, true}, {210, true}, {43, false}, {8, false}, {84, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answerStatus);
    // Starts each case away from the saved last record, so that CAROL in the buffer proves a move.
    ASSERT_TRUE(logical(call("N_XGOTOTOP")));
    hostErrors.clear();
    // The positioning Get Direct is answered with the case's status; for the accepted ones the
    // station has really positioned the file, as a record manager answering them does.
    ScriptedRecordManager& manager = scriptFirstStation();
    if (c.result) {
      manager.answersFor[kOpGetDirect] = {Answer::overBehind(c.answerStatus)};
    } else {
      manager.standingAnswers[kOpGetDirect] = Answer::returning(c.answerStatus, "");
    }
    EXPECT_EQ(logical(call("N_XGOTO", {last})), c.result);
    stopScripting();
    if (c.result) {
      // An accepted goto takes three requests: the positioning Get Direct, a Get Position and a
      // second Get Direct.
      EXPECT_EQ(requests(), (std::vector<RecordedRequest>{{kOpGetDirect, 0}, {kOpGetPosition, 0}, {kOpGetDirect, 0}}));
      EXPECT_EQ(fetchName(), padded("CAROL", kNameWidth));
      EXPECT_EQ(lastError(), 0);
      EXPECT_TRUE(hostErrors.empty());
    } else {
      EXPECT_TRUE(logical(call("N_XEOF")));
      EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
      EXPECT_EQ(hostErrors, std::vector<uint16_t>{static_cast<uint16_t>(kReportedHostErrorBase + c.answerStatus)});
    }
  }
}

TEST_F(NavigationTest, EntriesWithoutATable) {
  // Selects a work area in which no file is in use.
  runtime().selectArea(7);
  struct Case {
    const char* entry;
    ValueKind kind;
    bool raises;
  };
  // The moves raise host error 35 and return nil, while the two queries quietly answer 0. All of
  // them leave 202 as the last error.
  const Case cases[] = {
      {"N_XGOTOTOP", ValueKind::kNil, true}, {"N_XGOTOBOT", ValueKind::kNil, true},
      {"N_XSKIP", ValueKind::kNil, true},    {"N_XRECNO", ValueKind::kNumeric, false},
      {"N_XLASTREC", ValueKind::kNumeric, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    hostErrors.clear();
    const Value result = call(c.entry);
    EXPECT_EQ(result.kind(), c.kind);
    if (c.kind == ValueKind::kNumeric) { EXPECT_EQ(result.integerValue(), 0); }
    EXPECT_EQ(hostErrors, c.raises ? std::vector<uint16_t>{35} : std::vector<uint16_t>{});
    EXPECT_EQ(lastError(), 202);
  }
  // No table, no record to stand on: both ends at once, so a loop until end of file ends.
  EXPECT_TRUE(logical(call("N_XEOF")));
  EXPECT_TRUE(logical(call("N_XBOF")));
}

TEST_F(NavigationTest, ArgumentsAreChecked) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  struct Case {
    const char* entry;
    std::vector<Value> arguments;
    uint16_t hostError;
  };
  // A wrong number of arguments raises 1 and a wrong type raises 33. The check comes before any
  // movement, so the first record stays in the buffer.
  const Case cases[] = {
      {"N_XRECNO", {Value::integer(1)}, 1},
      {"N_XGOTOTOP", {Value::integer(1)}, 1},
      {"N_XSKIP", {Value::character("1")}, 33},
      {"N_XSKIP", {Value::integer(1), Value::integer(1)}, 1},
      {"N_XGOTO", {}, 1},
      {"N_XGOTO", {Value::logical(true)}, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    hostErrors.clear();
    call(c.entry, c.arguments);
    EXPECT_EQ(hostErrors, std::vector<uint16_t>{c.hostError});
    EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));  // nothing moved
  }
}

TEST_F(NavigationTest, AnotherStationsChangesShow) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  EXPECT_EQ(number(call("N_XLASTREC")), 3);

  asSecondStation();
  ASSERT_TRUE(useFile("KORB.DAT"));
  // The second station changes the phone of ALICE, then inserts the same buffer under the name
  // DORA, which makes a fourth record.
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("PHONE"), Value::character("555-9999")})));
  ASSERT_TRUE(logical(call("N_XUPDATE")));
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("DORA")})));
  ASSERT_TRUE(logical(call("N_XINSERT")));

  asFirstStation();
  EXPECT_EQ(fetchPhone(), padded("555-0001", kPhoneWidth));  // the buffer as last read
  // A skip of zero reads the current record again, which is how the first station gets to see the
  // new phone number.
  EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(0)})));
  EXPECT_EQ(fetchPhone(), padded("555-9999", kPhoneWidth));
  EXPECT_EQ(number(call("N_XLASTREC")), 4);
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(NavigationTest, SkipZeroAtEndOfFileStaysThere) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  ASSERT_TRUE(logical(call("N_XGOTOBOT")));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  ASSERT_TRUE(logical(call("N_XEOF")));
  // At end of file there is no current record to read again, so a skip of zero must neither fail
  // nor fall back to the last record.
  EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(0)})));
  EXPECT_TRUE(logical(call("N_XEOF")));
  EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
  EXPECT_TRUE(hostErrors.empty());
}

}  // namespace
}  // namespace korb::testing
