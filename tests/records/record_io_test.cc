/*
 * Exercises the entries that fetch, replace, update, insert and delete the current record of an
 * open table, calling them by name with Value arguments as a program would. Fetch and replace work
 * on the record buffer of the selected area. Update, insert and delete carry that buffer or its
 * position through to the file, so tests often move away and back to tell buffered data from
 * stored data. Results are checked through return values, the last error number and the hostErrors
 * list, which several tests clear before the call they measure.
 */
#include "records/record_io.h"

#include "support/library_world.h"

namespace korb::testing {
namespace {

// Each test starts on ALICE, the first by key of three people, with KORB.DAT open and indexed.
class RecordIoTest : public LibraryWorld {
 protected:
  // The base set-up must come first because makeFile and useFile work on the world it prepares. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    LibraryWorld::SetUp();
    makeFile("KORB.DAT", true, threePeople());
    ASSERT_TRUE(useFile("KORB.DAT"));
  }

  // Every name in key order, read through the entries.
  std::vector<std::string> allNames() {
    // Moves the current record: the walk starts at the top and normally ends at end of file, so
    // call it after any check of position. The limit of 100 names ends the loop if a skip should
    // fail to advance.
    std::vector<std::string> names;
    EXPECT_TRUE(logical(call("N_XGOTOTOP")));
    while (!logical(call("N_XEOF")) && names.size() < 100) {
      std::string name = fetchName();
      // Cuts the padding. For an all-blank name find_last_not_of gives npos, and npos + 1 wraps to
      // 0, so the result is an empty string.
      names.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
      call("N_XSKIP");
    }
    return names;
  }

  // Assigns before looking up, so that the variable exists. The returned pointer shares the
  // variable with the runtime, which lets a test see what an entry stored through a reference.
  std::shared_ptr<MemoryVariable> variable(const char* name, Value value) {
    runtime().assign(name, value);
    return runtime().findVariable(name);
  }
};

TEST_F(RecordIoTest, FetchGivesTheFieldWithItsBlanks) {
  EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));
  // A selector may be a number counted from 1, so 2 is PHONE, or a name. The next call shows that
  // lower case and a prefix ending in "->" make no difference.
  EXPECT_EQ(text(call("N_XFETCH", {Value::integer(2)})), padded("555-0001", kPhoneWidth));
  EXPECT_EQ(text(call("N_XFETCH", {Value::character("korb->phone")})), padded("555-0001", kPhoneWidth));
  EXPECT_TRUE(hostErrors.empty());
}

// A selector followed by a reference stores the field there, and the call returns the last field
// fetched: PHONE for two pairs, NAME when no reference follows.
TEST_F(RecordIoTest, FetchPairsStoreIntoVariablesPassedByReference) {
  auto name = variable("VNAME", Value::integer(1));
  auto phone = variable("VPHONE", Value::integer(2));
  struct Case {
    const char* label;
    std::vector<Value> arguments;
    std::string result;
    Value nameAfter;
    Value phoneAfter;
  };
  const std::string alice = padded("ALICE", kNameWidth);
  const std::string aliceFone = padded("555-0001", kPhoneWidth);
  const Case cases[] = {
      {"two pairs",
       {Value::character("NAME"), Value::referenceTo(name), Value::character("PHONE"), Value::referenceTo(phone)},
       aliceFone, Value::character(alice), Value::character(aliceFone)},
      // "PHONE" stands where the variable goes: it is neither fetched nor changed.
      {"no reference", {Value::character("NAME"), Value::character("PHONE")}, alice, Value::integer(1),
       Value::integer(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes the previous case. The pointers were taken once, so this relies on assign() writing
    // into the existing variable instead of making another.
    runtime().assign("VNAME", Value::integer(1));
    runtime().assign("VPHONE", Value::integer(2));
    EXPECT_EQ(text(call("N_XFETCH", c.arguments)), c.result);
    // The kind is compared first, since an untouched variable is still an integer and has no text
    // to compare.
    EXPECT_EQ(typeLetter(name->value), typeLetter(c.nameAfter));
    EXPECT_EQ(typeLetter(phone->value), typeLetter(c.phoneAfter));
    if (c.nameAfter.kind() == ValueKind::kCharacter) { EXPECT_EQ(name->value.text(), c.nameAfter.text()); }
    if (c.phoneAfter.kind() == ValueKind::kCharacter) { EXPECT_EQ(phone->value.text(), c.phoneAfter.text()); }
  }
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(RecordIoTest, FetchOfAnUnknownNameReportsAndLeavesTheVariable) {
  auto kept = variable("KEPT", Value::integer(7));
  const Value result = call("N_XFETCH", {Value::character("ADDRESS"), Value::referenceTo(kept)});
  EXPECT_TRUE(result.isNil());
  // Error 207 is expected with the reported base added, and exactly once.
  EXPECT_EQ(hostErrors, std::vector<uint16_t>{kReportedHostErrorBase + 207});
  EXPECT_EQ(kept->value.integerValue(), 7);
  EXPECT_TRUE(call("N_XFETCH").isNil());
}

// Going to the last record and skipping one reaches end of file. The skip itself still returns
// true, and the fields then read as blanks of full width.
TEST_F(RecordIoTest, FetchAtEndOfFileGivesBlanks) {
  ASSERT_TRUE(logical(call("N_XGOTOBOT")));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
  EXPECT_EQ(fetchPhone(), std::string(kPhoneWidth, ' '));
}

TEST_F(RecordIoTest, FetchWithoutATableRaisesAndGivesNothing) {
  // Nothing was opened in area 9.
  runtime().selectArea(9);
  EXPECT_TRUE(call("N_XFETCH", {Value::character("NAME")}).isNil());
  // Two numbers describe the same failure: the handler sees 35 without the reported base, while
  // the last error is 202.
  EXPECT_EQ(hostErrors, std::vector<uint16_t>{35});
  EXPECT_EQ(lastError(), 202);
}

// The result tells whether something was handled, not whether each pair succeeded: a NIL value
// gives false, yet a refused number gives true. PHONE must stay unchanged throughout.
TEST_F(RecordIoTest, ReplaceResults) {
  struct Case {
    const char* label;
    std::vector<Value> arguments;
    bool result;
    std::string name;
    std::vector<uint16_t> reported;
  };
  const Case cases[] = {
      {"trailing selector ignored", {Value::character("NAME"), Value::character("x"), Value::character("PHONE")},
       true, "x", {}},
      {"NIL stores nothing", {Value::character("NAME"), Value()}, false, "ALICE", {}},
      {"field out of range skipped", {Value::character("NAME"), Value::character("y"), Value::integer(9),
                                      Value::character("z")}, true, "y", {}},
      // A number refused by a character field: reported, the field emptied, still true.
      {"refused kind", {Value::character("NAME"), Value::integer(5)}, true, "",
       {kReportedHostErrorBase + 249}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Going to the top rereads ALICE, which drops what the previous case left in the buffer. No
    // case calls N_XUPDATE, so the file keeps its values.
    ASSERT_TRUE(logical(call("N_XGOTOTOP")));
    hostErrors.clear();
    EXPECT_EQ(logical(call("N_XREPLACE", c.arguments)), c.result);
    EXPECT_EQ(fetchName(), padded(c.name, kNameWidth));
    EXPECT_EQ(fetchPhone(), padded("555-0001", kPhoneWidth));
    EXPECT_EQ(hostErrors, c.reported);
  }
}

TEST_F(RecordIoTest, ReplaceAloneChangesNothingInTheFile) {
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("ZED")})));
  EXPECT_EQ(fetchName(), padded("ZED", kNameWidth));
  // Stepping to BOB and back fills the buffer from the file again. The old name returns because
  // N_XUPDATE was not called.
  ASSERT_TRUE(logical(call("N_XSKIP")));
  ASSERT_TRUE(logical(call("N_XSKIP", {Value::integer(-1)})));
  EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));
}

// Unlike fetch, replace reports nothing to the handler here; only the last error, 202, shows the
// reason for the false result.
TEST_F(RecordIoTest, ReplaceWithoutATableIsFalseAndSilent) {
  runtime().selectArea(9);
  EXPECT_FALSE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("x")})));
  EXPECT_TRUE(hostErrors.empty());
  EXPECT_EQ(lastError(), 202);
}

TEST_F(RecordIoTest, UpdateWritesAndRereads) {
  ASSERT_TRUE(logical(call("N_XSKIP")));  // BOB
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("PHONE"), Value::character("555-7777")})));
  EXPECT_TRUE(logical(call("N_XUPDATE")));
  EXPECT_EQ(fetchName(), padded("BOB", kNameWidth));
  // The first two bytes of the record buffer hold a length word, hence the size check before it is
  // read.
  std::vector<uint8_t> buffer = recordBufferBytes();
  ASSERT_GE(buffer.size(), 2u);
  EXPECT_EQ(readWord(buffer.data()), 44);  // the length the reread returned

  // Leaves BOB and comes back, so that the phone is read from the file and not from the buffer
  // that was just written.
  ASSERT_TRUE(logical(call("N_XGOTOTOP")));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  EXPECT_EQ(fetchPhone(), padded("555-7777", kPhoneWidth));
  EXPECT_EQ(number(call("N_XLASTREC")), 3);
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(RecordIoTest, UpdateWithoutRereadLeavesTheFixedLength) {
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("AARON")})));
  // Logical true and integer 1 both suppress the reread. The second pass writes the same record
  // again, and the length word stays at the table's fixed length.
  for (const Value& flag : {Value::logical(true), Value::integer(1)}) {
    EXPECT_TRUE(logical(call("N_XUPDATE", {flag})));
    std::vector<uint8_t> buffer = recordBufferBytes();
    ASSERT_GE(buffer.size(), 2u);
    EXPECT_EQ(readWord(buffer.data()), currentTable()->fixedLength);
  }
  // The changed key takes ALICE's place in the index, and the record count is still three.
  EXPECT_EQ(allNames(), (std::vector<std::string>{"AARON", "BOB", "CAROL"}));
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(RecordIoTest, UpdateAndDeleteAtEndOfFileAreRefusedWithNine) {
  for (const char* entry : {"N_XUPDATE", "N_XDELETE"}) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(logical(call("N_XGOTOBOT")));
    ASSERT_TRUE(logical(call("N_XSKIP")));
    // Clears what moving to end of file may have left, so that the list holds only the refusal by
    // the entry under test.
    hostErrors.clear();
    EXPECT_FALSE(logical(call(entry)));
    EXPECT_EQ(lastError(), 9);
    EXPECT_EQ(hostErrors, std::vector<uint16_t>{kReportedHostErrorBase + 9});
  }
  EXPECT_EQ(allNames(), (std::vector<std::string>{"ALICE", "BOB", "CAROL"}));
}

// The replaced name exists only in the buffer when the insert runs. BOB's stored record therefore
// stays as it was, and BOBBY is added with BOB's phone, making four records.
TEST_F(RecordIoTest, InsertACopyMakesItCurrent) {
  ASSERT_TRUE(logical(call("N_XSKIP")));  // BOB
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("BOBBY")})));
  EXPECT_TRUE(logical(call("N_XINSERT")));
  EXPECT_EQ(fetchName(), padded("BOBBY", kNameWidth));
  EXPECT_EQ(fetchPhone(), padded("555-0002", kPhoneWidth));
  // Current in the file as well: the next record by key follows the copy.
  EXPECT_TRUE(logical(call("N_XSKIP")));
  EXPECT_EQ(fetchName(), padded("CAROL", kNameWidth));
  EXPECT_EQ(number(call("N_XLASTREC")), 4);
  EXPECT_EQ(allNames(), (std::vector<std::string>{"ALICE", "BOB", "BOBBY", "CAROL"}));
  EXPECT_TRUE(hostErrors.empty());
}

// The buffer is blank at end of file, so only the replaced NAME has content and PHONE is stored as
// blanks. The new record becomes current, which ends the end-of-file state.
TEST_F(RecordIoTest, InsertAtEndOfFileTakesBlankValues) {
  ASSERT_TRUE(logical(call("N_XGOTOBOT")));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("ED")})));
  EXPECT_TRUE(logical(call("N_XINSERT")));
  EXPECT_FALSE(logical(call("N_XEOF")));
  EXPECT_EQ(fetchName(), padded("ED", kNameWidth));
  EXPECT_EQ(fetchPhone(), std::string(kPhoneWidth, ' '));
  EXPECT_EQ(number(call("N_XLASTREC")), 4);
}

// After a delete the following record becomes current, in key order with an index and in file
// order without one. Deleting the last record leaves end of file, with a blank name and no error.
TEST_F(RecordIoTest, DeleteRepositions) {
  struct Case {
    const char* label;
    // Also selects the order in which the skips count: one skip from the top is BOB by key but
    // ALICE physically.
    bool indexed;
    int skips;          // from the first record
    bool eof;
    std::string after;  // the current name afterwards
    std::string back;   // the name after one step back
    std::vector<std::string> left;
  };
  // Key order ALICE, BOB, CAROL; physical order CAROL, ALICE, BOB.
  const Case cases[] = {
      {"middle", true, 1, false, "CAROL", "ALICE", {"ALICE", "CAROL"}},
      {"last", true, 2, true, "", "BOB", {"ALICE", "BOB"}},
      {"first", true, 0, false, "BOB", "BOB", {"BOB", "CAROL"}},
      {"physical middle", false, 1, false, "BOB", "CAROL", {"CAROL", "BOB"}},
      {"physical last", false, 2, true, "", "ALICE", {"CAROL", "ALICE"}},
      {"physical first", false, 0, false, "ALICE", "ALICE", {"ALICE", "BOB"}},
  };
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new file for each case, D1.DAT to D6.DAT, keeps one deletion from affecting the next.
    const std::string file = "D" + std::to_string(++fileNumber) + ".DAT";
    makeFile(file, c.indexed, threePeople());
    ASSERT_TRUE(useFile(file));
    ASSERT_TRUE(logical(call("N_XSKIP", {Value::integer(c.skips)})));
    EXPECT_TRUE(logical(call("N_XDELETE")));
    EXPECT_EQ(logical(call("N_XEOF")), c.eof);
    EXPECT_FALSE(logical(call("N_XBOF")));
    EXPECT_EQ(fetchName(), padded(c.after, kNameWidth));
    EXPECT_EQ(lastError(), 0);
    // From end of file this reaches the last remaining record. When the first record was deleted
    // there is nothing before the current one, so the step still returns true and stays there:
    // BOB, then BOB again.
    EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(-1)})));
    EXPECT_EQ(fetchName(), padded(c.back, kNameWidth));
    // Runs after the position checks because the walk moves the current record.
    EXPECT_EQ(allNames(), c.left);
    EXPECT_EQ(number(call("N_XLASTREC")), 2);
  }
  EXPECT_TRUE(hostErrors.empty());
}

// With no record left, beginning and end of file hold together, and the last error is still 0.
TEST_F(RecordIoTest, DeleteTheOnlyRecordLeavesBothEnds) {
  makeFile("ONE.DAT", false, {{"SOLO", "555-0000"}});
  ASSERT_TRUE(useFile("ONE.DAT"));
  EXPECT_TRUE(logical(call("N_XDELETE")));
  EXPECT_TRUE(logical(call("N_XEOF")));
  EXPECT_TRUE(logical(call("N_XBOF")));
  EXPECT_EQ(number(call("N_XLASTREC")), 0);
  EXPECT_EQ(lastError(), 0);
  EXPECT_TRUE(hostErrors.empty());
}

// One argument too many for delete and update, and a character where insert takes none. Each call
// must give NIL with exactly one error and leave the three records alone.
TEST_F(RecordIoTest, ArgumentsAreChecked) {
  struct Case {
    const char* entry;
    std::vector<Value> arguments;
  };
  const Case cases[] = {
      {"N_XDELETE", {Value::integer(1)}},
      {"N_XUPDATE", {Value::logical(true), Value::logical(true)}},
      {"N_XINSERT", {Value::character("yes")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    hostErrors.clear();
    EXPECT_TRUE(call(c.entry, c.arguments).isNil());
    EXPECT_EQ(hostErrors.size(), 1u);
  }
  EXPECT_EQ(number(call("N_XLASTREC")), 3);
  EXPECT_EQ(allNames(), (std::vector<std::string>{"ALICE", "BOB", "CAROL"}));
}

// The same 44-byte records read with the fields the other way round: PHONE is the first 14 bytes.
const char kReversedLayout[] = "PHONE               C    14.0  ;NAME                C    30.0  ;";

// Asks for the same names after each change of table, layout or area, because a field position
// kept from an earlier lookup would read the wrong bytes. PHONE begins at offset 30 in the normal
// layout and at 0 in the reversed one.
TEST_F(RecordIoTest, ANameIsFoundInTheLayoutOfTheTableAskedNeverInAnEarlierOne) {
  makeFile("OTHER.DAT", false, {{"DAVE", "555-0004"}});
  const std::string alicePhone = padded("555-0001", kPhoneWidth);
  // In the reversed layout PHONE covers the first 14 bytes, which hold the start of DAVE's name.
  const std::string davePhoneColumns = padded("DAVE", kPhoneWidth);
  auto use = [this](int area, const char* file, const char* layout) {
    runtime().selectArea(area);
    return logical(call("N_XUSE", {Value::character(file), Value::character(layout)}));
  };
  EXPECT_EQ(fetchPhone(), alicePhone);
  EXPECT_EQ(fetchPhone(), alicePhone);  // the name as its layout keeps it

  ASSERT_TRUE(use(1, "OTHER.DAT", kReversedLayout));  // another table in the area
  EXPECT_EQ(fetchPhone(), davePhoneColumns);
  ASSERT_TRUE(use(1, "KORB.DAT", kReversedLayout));  // the same file with another layout
  EXPECT_EQ(fetchPhone(), padded("ALICE", kPhoneWidth));
  // NAME now covers offsets 14 to 43: the last 30 - 14 = 16 blanks of the stored name, then the 14
  // bytes of the phone.
  EXPECT_EQ(text(call("N_XFETCH", {Value::character("NAME")})), padded("", 16) + padded("555-0001", 14));
  ASSERT_TRUE(use(1, "KORB.DAT", kLayout));
  EXPECT_EQ(fetchPhone(), alicePhone);

  // Two areas, one table of each layout, asked in turn.
  ASSERT_TRUE(use(2, "OTHER.DAT", kReversedLayout));
  // Alternating the areas makes each lookup follow one made in the other layout.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    runtime().selectArea(1);
    EXPECT_EQ(fetchPhone(), alicePhone);
    runtime().selectArea(2);
    EXPECT_EQ(fetchPhone(), davePhoneColumns);
  }

  // A released area has no fields; opened again, the new layout alone counts.
  runtime().selectArea(2);
  call("N_XCLOSE");
  hostErrors.clear();
  EXPECT_TRUE(call("N_XFETCH", {Value::character("PHONE")}).isNil());
  EXPECT_EQ(hostErrors, std::vector<uint16_t>{35});
  ASSERT_TRUE(use(2, "OTHER.DAT", kLayout));
  EXPECT_EQ(fetchPhone(), padded("555-0004", kPhoneWidth));
  // Still the single error from the closed area, so the fetch after reopening added none.
  EXPECT_EQ(hostErrors, std::vector<uint16_t>{35});
}

// However many fields one call handles, the lock count may rise by only 1. The replace names field
// 1 twice, as NAME and as 1, and the later value, ZOE, wins.
TEST_F(RecordIoTest, AnEntryLocksTheRecordBufferOnceForAllItsFields) {
  auto name = variable("VNAME", Value());
  auto phone = variable("VPHONE", Value());
  struct Case {
    const char* entry;
    std::vector<Value> arguments;
  };
  const Case cases[] = {
      {"N_XFETCH", {Value::character("NAME"), Value::referenceTo(name), Value::character("PHONE"),
                    Value::referenceTo(phone), Value::integer(1)}},
      {"N_XREPLACE", {Value::character("NAME"), Value::character("ZED"), Value::character("PHONE"),
                      Value::character("555-9"), Value::integer(1), Value::character("ZOE")}},
  };
  for (const Case& c : cases) {
    // Sampled right before the call, so the difference belongs to this entry alone.
    const uint64_t before = runtime().firstLockCount();
    call(c.entry, c.arguments);
    EXPECT_EQ(runtime().firstLockCount() - before, 1u) << c.entry;
  }
  // The variables still hold the fetched values although the replace has since changed the buffer.
  EXPECT_EQ(name->value.text(), padded("ALICE", kNameWidth));
  EXPECT_EQ(phone->value.text(), padded("555-0001", kPhoneWidth));
  EXPECT_EQ(fetchName(), padded("ZOE", kNameWidth));
  EXPECT_EQ(fetchPhone(), padded("555-9", kPhoneWidth));
  EXPECT_TRUE(hostErrors.empty());
}

// An error in the middle of a list of fields calls the handler with the buffer unlocked, since the
// handler may close the table. Fields after the error are still handled if the table remains open,
// and left alone if it was closed.
TEST_F(RecordIoTest, AHostErrorHandlerRunsWhileTheRecordBufferFloats) {
  auto name = variable("VNAME", Value());
  auto kept = variable("VKEPT", Value::integer(7));
  auto phone = variable("VPHONE", Value());
  struct Case {
    const char* label;
    const char* entry;
    std::vector<Value> arguments;
    bool handlerCloses;
    std::string name;   // the NAME field afterwards (fetched or as replaced); "-": no table
    std::string phone;  // VPHONE for a fetch, the PHONE field for a replace
  };
  const std::string alice = padded("ALICE", kNameWidth);
  const std::string alicePhone = padded("555-0001", kPhoneWidth);
  const Case cases[] = {
      {"fetch, unknown name between two fields", "N_XFETCH",
       {Value::character("NAME"), Value::referenceTo(name), Value::character("NOSUCH"),
        Value::referenceTo(kept), Value::character("PHONE"), Value::referenceTo(phone)},
       false, alice, alicePhone},
      {"fetch, the handler releases the table", "N_XFETCH",
       {Value::character("NAME"), Value::referenceTo(name), Value::character("NOSUCH"),
        Value::referenceTo(kept), Value::character("PHONE"), Value::referenceTo(phone)},
       true, "-", ""},
      {"replace, refused kind between two fields", "N_XREPLACE",
       {Value::character("PHONE"), Value::character("555-7"), Value::character("NAME"),
        Value::integer(5), Value::character("PHONE"), Value::character("555-8")},
       false, "", padded("555-8", kPhoneWidth)},
      {"replace, the handler releases the table", "N_XREPLACE",
       {Value::character("NAME"), Value::integer(5), Value::character("PHONE"),
        Value::character("555-8")},
       true, "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Opens the table again because an earlier case may have closed it, and starts from ALICE with
    // an unmodified buffer.
    ASSERT_TRUE(useFile("KORB.DAT"));
    runtime().assign("VNAME", Value());
    runtime().assign("VKEPT", Value::integer(7));
    runtime().assign("VPHONE", Value());
    std::vector<bool> lockedInHandler;
    // The handler refers to locals of this iteration, so it must be popped before they go out of
    // scope.
    runtime().pushErrorHandler([&](const HostError&) {
      const OpenTable* table = areaTables[1];
      // A segment of 0 means that the buffer is not locked at this moment.
      lockedInHandler.push_back(table != nullptr && segmentOf(table->recordBuffer) != 0);
      if (c.handlerCloses) call("N_XCLOSE");
    });
    call(c.entry, c.arguments);
    runtime().popErrorHandler();
    // A single false shows both that the handler ran exactly once and that the buffer was unlocked
    // when it did.
    EXPECT_EQ(lockedInHandler, std::vector<bool>{false});
    EXPECT_EQ(kept->value.integerValue(), 7);
    const bool fetch = std::string(c.entry) == "N_XFETCH";
    if (c.name == "-") {
      EXPECT_EQ(areaTables[1], nullptr);
      if (fetch) {
        // NAME was stored before the error, so closing the table does not take it back.
        EXPECT_EQ(name->value.text(), alice);
      }
      EXPECT_TRUE(phone->value.isNil());
      continue;
    }
    // A fetch is judged by its variables and a replace by the buffer. The refused number empties
    // NAME, so "" is compared as blanks, and the pair after it still turns 555-7 into 555-8.
    EXPECT_EQ(fetch ? name->value.text() : fetchName(), padded(c.name, kNameWidth));
    EXPECT_EQ(fetch ? phone->value.text() : fetchPhone(), c.phone);
  }
  // The pushed handler received the errors, so none reached the fixture's list.
  EXPECT_TRUE(hostErrors.empty());
}

}  // namespace
}  // namespace korb::testing
