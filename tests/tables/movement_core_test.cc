/*
 * Opens small files through the host entries and checks what record moves do to the position
 * flags, the record buffer and the requests sent to the record manager. Most tests build a file
 * with makeFile, open it with useFile, which makes the first record current, and then call entries
 * by name or moveRecord directly. Where requests matter, scriptFirstStation starts the recording
 * once the scene is set, and requests() gives back what was issued since.
 */
#include "tables/movement_core.h"

#include "access/request_layer.h"
#include "support/library_world.h"

namespace korb::testing {
namespace {

class MovementCoreTest : public LibraryWorld {};

// One 32-character layout entry.
std::string layoutEntry(const std::string& name, const char* type, int width, int decimals) {
  // Width and point fill six columns, decimals and semicolon four: 30 with 2 decimals gives "
  // 30.2  ;". The width may have five digits at most, because the number of blanks is an unsigned
  // difference.
  std::string entry = padded(name, 20) + type;
  std::string widthText = std::to_string(width);
  entry += std::string(5 - widthText.size(), ' ') + widthText + ".";
  entry += padded(std::to_string(decimals), 3) + ";";
  return entry;
}

// The file is created empty, so opening it leaves the table at end of file with the blank record
// in the buffer. What blank means depends on the type: C and NC fields hold blanks, N fields the
// digit 0, packed ones zeros ending in 0x0C, integers and logicals zero bytes.
TEST_F(MovementCoreTest, BlankRecordHoldsEachTypesBlankValue) {
  struct Field {
    const char* name;
    const char* type;
    int width;
    std::vector<uint8_t> blank;
  };
  const std::vector<Field> fields = {
      {"TEXT", "C ", 5, {' ', ' ', ' ', ' ', ' '}},
      {"DIGITS", "N ", 4, {'0', '0', '0', '0'}},
      {"PACKED", "NP", 3, {0x00, 0x00, 0x0C}},
      {"COUNT", "NI", 2, {0x00, 0x00}},
      {"SIGNED", "NC", 4, {' ', ' ', ' ', ' '}},
      {"PRICE", "N$", 3, {0x00, 0x00, 0x0C}},
      {"FLAG", "L ", 1, {0x00}},
  };
  std::string layout;
  std::vector<uint8_t> expected = {0, 0};  // the length word, checked apart
  for (const Field& f : fields) {
    layout += layoutEntry(f.name, f.type, f.width, f.type[0] == 'N' && f.type[1] != 'I' ? 2 : 0);
    expected.insert(expected.end(), f.blank.begin(), f.blank.end());
  }
  // The widths add up to 22; the two bytes of the length word do not count towards the record
  // length.
  const int recordLength = static_cast<int>(expected.size()) - 2;
  expected.resize(expected.size() + 2, 0);  // room for a longer record, cleared as well

  const std::string path = directory + "/TYPES.DAT";
  ASSERT_EQ(std::system((nxutilPath() + " create '" + path + "' --record-length " +
                         std::to_string(recordLength) + " >/dev/null").c_str()), 0);
  ASSERT_TRUE(logical(call("N_XUSE", {Value::character("TYPES.DAT"), Value::character(layout)})));
  ASSERT_TRUE(logical(call("N_XEOF")));

  std::vector<uint8_t> buffer = recordBufferBytes();
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_EQ(readWord(buffer.data()), recordLength);  // fixedLength
  for (size_t i = 2; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], expected[i]) << "byte " << i;
  EXPECT_EQ(number(call("N_XFETCH", {Value::character("DIGITS")})), 0);
  EXPECT_TRUE(hostErrors.empty());
}

// The cases build on each other: one without a file goes on from the state the case before it
// left, so their order matters. Running off either end is a success with a flag set and no valid
// record. Unlock clears both flags and sets recordValid even in the empty file.
TEST_F(MovementCoreTest, MovesReportTheirFlagsAndValidity) {
  makeFile("KORB.DAT", false, threePeople());
  makeFile("EMPTY.DAT", false, {});
  struct Case {
    const char* label;
    const char* file;  // opened first when set
    uint16_t move;
    bool result;
    uint16_t eof, bof, recordValid;
  };
  const Case cases[] = {
      {"first", "KORB.DAT", kMoveFirst, true, 0, 0, 1},
      {"previous before the first", nullptr, kMovePrevious, true, 0, 1, 0},
      {"last", nullptr, kMoveLast, true, 0, 0, 1},
      {"reread", nullptr, kMoveReread, true, 0, 0, 1},
      {"next after the last", nullptr, kMoveNext, true, 1, 0, 0},
      {"first of an empty file", "EMPTY.DAT", kMoveFirst, true, 1, 1, 0},
      {"last of an empty file", nullptr, kMoveLast, true, 1, 1, 0},
      // Nothing to reread: a real error, which leaves the flags as they were.
      {"reread in an empty file", nullptr, kMoveReread, false, 1, 1, 0},
      {"unlock", nullptr, kMoveUnlock, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.file != nullptr) { ASSERT_TRUE(useFile(c.file)); }
    OpenTable& table = *currentTable();
    EXPECT_EQ(moveRecord(c.move, 0), c.result);
    EXPECT_EQ(table.eof, c.eof);
    EXPECT_EQ(table.bof, c.bof);
    EXPECT_EQ(table.recordValid, c.recordValid);
    EXPECT_EQ(status > 0, !c.result);
  }
}

// Three steps from the first of three records lead past the end. After the unlock N_XEOF no longer
// tells that no record is current, while the name still comes out as blanks.
TEST_F(MovementCoreTest, UnlockAtEndOfFileClearsEofButKeepsTheBlankRecord) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  ASSERT_TRUE(logical(call("N_XSKIP", {Value::integer(3)})));
  ASSERT_TRUE(logical(call("N_XEOF")));
  EXPECT_TRUE(logical(call("N_XUNLOCK")));
  EXPECT_FALSE(logical(call("N_XEOF")));
  EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
}

// A refused kind returns false with a status above 0 and must leave the record in place, so ALICE,
// current since the file was opened, can still be fetched.
TEST_F(MovementCoreTest, AMoveKindOutOfUseIssuesNothing) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  for (uint16_t kind : {uint16_t{6}, uint16_t{8}, uint16_t{15}}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(moveRecord(kind, 0));
    EXPECT_GT(status, 0);
    EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));
  }
}

// A reread whose Get Direct brings no record leaves the buffer as it was: the position that
// Get Position put in front of it and the returned length of 0 do not stay there.
TEST_F(MovementCoreTest, AFailedRereadKeepsTheRecordBuffer) {
  struct Case {
    const char* label;
    const char* entry;
    std::vector<Value> arguments;
    uint16_t refusedOperation;
    uint16_t answerStatus;
  };
  const Case cases[] = {
      {"lock held elsewhere", "N_XRLOCK", {}, kOpGetDirect + kLockBias, 84},
      {"refresh of a vanished record", "N_XREFRESH", {}, kOpGetDirect, 43},
      {"reread by a skip of 0", "N_XSKIP", {Value::integer(0)}, kOpGetDirect, 43},
  };
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  ASSERT_TRUE(logical(call("N_XSKIP")));  // BOB
  // The copy includes the length word, so a length of 0 left behind would show up in the
  // comparison.
  const std::vector<uint8_t> before = recordBufferBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Just the Get Direct is refused. The Get Position before it goes through and writes into the
    // buffer, which then has to be restored.
    scriptFirstStation().standingAnswers[c.refusedOperation] = Answer::returning(c.answerStatus, "");
    call(c.entry, c.arguments);
    stopScripting();
    EXPECT_EQ(lastError(), c.answerStatus);
    EXPECT_EQ(recordBufferBytes(), before);
    EXPECT_EQ(fetchName(), padded("BOB", kNameWidth));
  }
}

using Requests = std::vector<RecordedRequest>;

// The calls in before run ahead of the recording, so their requests do not belong in expected,
// which pairs each operation with its key number.
struct RequestCase {
  const char* label;
  bool indexed;
  std::vector<std::pair<const char*, std::vector<Value>>> before;  // calls that set the scene
  const char* entry;
  std::vector<Value> arguments;
  Requests expected;
};

// The operations each entry issues, in order, with the key number each carries: keyed reads
// along key 0, Step reads with key 0 on a file without index, the reread as Get Position then
// Get Direct, the lock bias on the last operation, Unlock with -2, no file -1.
const std::vector<RequestCase>& requestCases() {
  // Some lists follow from the three records in each file. Nine steps forward stop at the third
  // Get Next, which meets the end; three steps back from the first record stop after one Get
  // Previous, and Get First reads the first record again. After deleting the last record Get Next
  // finds nothing, so Get Last and another Get Next follow.
  static const std::vector<RequestCase> cases = {
      {"top", true, {}, "N_XGOTOTOP", {}, {{kOpGetFirst, 0}}},
      {"top by step", false, {}, "N_XGOTOTOP", {}, {{kOpStepFirst, 0}}},
      {"bottom", true, {}, "N_XGOTOBOT", {}, {{kOpGetLast, 0}}},
      {"bottom by step", false, {}, "N_XGOTOBOT", {}, {{kOpStepLast, 0}}},
      {"next", true, {}, "N_XSKIP", {Value::integer(2)}, {{kOpGetNext, 0}, {kOpGetNext, 0}}},
      {"next by step", false, {}, "N_XSKIP", {}, {{kOpStepNext, 0}}},
      {"past the end stops", true, {}, "N_XSKIP", {Value::integer(9)},
       {{kOpGetNext, 0}, {kOpGetNext, 0}, {kOpGetNext, 0}}},
      {"previous", true, {{"N_XGOTOBOT", {}}}, "N_XSKIP", {Value::integer(-1)}, {{kOpGetPrevious, 0}}},
      {"previous by step", false, {{"N_XGOTOBOT", {}}}, "N_XSKIP", {Value::integer(-1)},
       {{kOpStepPrevious, 0}}},
      {"back past the beginning reads the first", true, {}, "N_XSKIP", {Value::integer(-3)},
       {{kOpGetPrevious, 0}, {kOpGetFirst, 0}}},
      {"back from end of file starts at the last", false, {{"N_XSKIP", {Value::integer(3)}}}, "N_XSKIP",
       {Value::integer(-1)}, {{kOpStepLast, 0}}},
      {"reread", true, {}, "N_XSKIP", {Value::integer(0)}, {{kOpGetPosition, 0}, {kOpGetDirect, 0}}},
      {"reread by step", false, {}, "N_XREFRESH", {}, {{kOpGetPosition, 0}, {kOpGetDirect, 0}}},
      {"no reread at end of file", true, {{"N_XSKIP", {Value::integer(3)}}}, "N_XSKIP",
       {Value::integer(0)}, {}},
      {"lock", true, {}, "N_XRLOCK", {}, {{kOpGetPosition, 0}, {kOpGetDirect + kLockBias, 0}}},
      {"no lock at end of file", true, {{"N_XSKIP", {Value::integer(3)}}}, "N_XRLOCK", {}, {}},
      {"unlock", true, {}, "N_XUNLOCK", {}, {{kOpUnlock, -2}}},
      {"unlock by step", false, {}, "N_XUNLOCK", {}, {{kOpUnlock, -2}}},
      {"position", false, {}, "N_XRECNO", {}, {{kOpGetPosition, 0}}},
      {"goto", true, {}, "N_XGOTO", {Value::integer(1)},
       {{kOpGetDirect, 0}, {kOpGetPosition, 0}, {kOpGetDirect, 0}}},
      {"goto zero", true, {}, "N_XGOTO", {Value::integer(0)}, {}},
      {"record count", true, {}, "N_XLASTREC", {}, {{kOpStat, 0}}},
      {"update", false, {}, "N_XUPDATE", {}, {{kOpUpdate, 0}, {kOpGetPosition, 0}, {kOpGetDirect, 0}}},
      {"update without reread", true, {}, "N_XUPDATE", {Value::logical(true)}, {{kOpUpdate, 0}}},
      {"no update at end of file", true, {{"N_XSKIP", {Value::integer(3)}}}, "N_XUPDATE", {}, {}},
      {"insert", false, {}, "N_XINSERT", {}, {{kOpInsert, 0}, {kOpGetPosition, 0}, {kOpGetDirect, 0}}},
      {"insert without reread", true, {}, "N_XINSERT", {Value::integer(1)}, {{kOpInsert, 0}}},
      {"delete", true, {}, "N_XDELETE", {}, {{kOpDelete, 0}, {kOpGetNext, 0}}},
      {"delete the last", true, {{"N_XGOTOBOT", {}}}, "N_XDELETE", {},
       {{kOpDelete, 0}, {kOpGetNext, 0}, {kOpGetLast, 0}, {kOpGetNext, 0}}},
      {"delete by step", false, {}, "N_XDELETE", {}, {{kOpDelete, -1}, {kOpStepNext, 0}}},
      {"begin", true, {}, "N_XTRANON", {}, {{kOpBeginTransaction, -1}}},
      {"end by flag", true, {{"N_XTRANON", {}}}, "N_XTRANSET", {}, {{kOpEndTransaction, -1}}},
      {"abort", true, {{"N_XTRANSET", {Value::logical(true)}}}, "N_XTRANABT", {},
       {{kOpAbortTransaction, -1}}},
  };
  return cases;
}

TEST_F(MovementCoreTest, EachEntryIssuesItsOperations) {
  int fileNumber = 0;
  for (const RequestCase& c : requestCases()) {
    SCOPED_TRACE(c.label);
    // A file of its own keeps the updates, inserts and deletes of one case from changing the
    // records the next one counts on.
    const std::string file = "R" + std::to_string(++fileNumber) + ".DAT";
    makeFile(file, c.indexed, threePeople());
    ASSERT_TRUE(useFile(file));
    for (const auto& [entry, arguments] : c.before) call(entry, arguments);
    scriptFirstStation();
    call(c.entry, c.arguments);
    EXPECT_EQ(requests(), c.expected);
    // Ends a transaction that a case such as "begin" leaves open, before the next case makes its
    // file.
    call("N_XTRANABT");
  }
}

// An empty file has no current record, so Get Position fails and is issued again with the lock
// bias added. For N_XRLOCK that changes the operation code; N_XREFRESH has no bias, so its second
// request looks the same as the first.
TEST_F(MovementCoreTest, AFailingGetPositionIsAskedOnceMoreWithTheBias) {
  makeFile("EMPTY.DAT", true, {});
  ASSERT_TRUE(useFile("EMPTY.DAT"));
  ASSERT_TRUE(logical(call("N_XUNLOCK")));  // clears eof: the lock is asked for, and fails
  scriptFirstStation();
  EXPECT_FALSE(logical(call("N_XRLOCK")));
  EXPECT_EQ(requests(), (Requests{{kOpGetPosition, 0}, {kOpGetPosition + kLockBias, 0}}));
  EXPECT_EQ(hostErrors.size(), 1u);  // not one of the statuses a lock keeps silent
  clearRequests();
  EXPECT_FALSE(logical(call("N_XREFRESH")));
  EXPECT_EQ(requests(), (Requests{{kOpGetPosition, 0}, {kOpGetPosition, 0}}));
}

}  // namespace
}  // namespace korb::testing
