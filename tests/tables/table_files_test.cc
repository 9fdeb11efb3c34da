/*
 * Runs the library's entry points for opening, closing and selecting tables through the runtime,
 * as a host program calls them, and checks the outcome on three sides: the value answered, the
 * requests issued to the record manager, and the library's global tables and control blocks. The
 * first fixture scripts the record manager's answers, so failures can be forced at a chosen
 * request. The second runs the same entries on real data files, where record order and contents
 * matter. A session must be open before a table can be, and the runtime's current area decides
 * where a table goes.
 */
#include "tables/table_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/request_layer.h"
#include "tables/session.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "access/entry_frame.h"
#include "platform/byte_order.h"
#include "platform/dos_services.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "support/library_binding.h"
#include "support/library_world.h"
#include "support/scripted_record_manager.h"

namespace korb {
namespace {

using testing::ScriptedRecordManager;

// The field widths add up to 30 + 14 = 44 bytes, the record length the scripted Stat answers in
// SetUp. Change one without the other and the opens that should succeed are refused.
const char kLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";

// The library keeps its state in globals, so the fixture sets them to a known start before each
// test and undoes them after. hostErrors collects the sub-code of each error that reaches the
// host's handler, which lets a test tell an error that is only recorded from one that is also
// reported.
class TableFilesTest : public ::testing::Test {
 protected:
  // The scripted record manager has to be installed before the login. The login itself is a
  // precondition here: it opens the session and sets C:\DATA as the directory put before file
  // names.
  void SetUp() override {
    testing::bindLibraryToRuntime();
    setReportedDosVersion(5, 0);
    clearVector(kMultiplexVector);
    recordManagerDetection() = RecordManagerDetection{};
    // An indexed file of three 44-byte records, empty to its first read unless a test says
    // otherwise.
    files.statReply = ScriptedRecordManager::StatReply{.recordLength = 44, .keyCount = 1,
                                                       .recordCount = 3};
    // Both first moves answer end of file, one for files with an index and one for files without,
    // so a freshly opened table stands at both ends unless a test scripts another answer.
    files.standingAnswers[kOpGetFirst] = kStatusEndOfFile;
    files.standingAnswers[kOpStepFirst] = kStatusEndOfFile;
    files.install();
    sessionOpen = false;
    openMode = 0;
    runtime().assign("N_XERRLVL", Value::integer(1));
    // The handler captures the fixture, so TearDown has to pop it before the fixture is destroyed.
    runtime().pushErrorHandler([this](const HostError& error) { hostErrors.push_back(error.subCode); });
    runtime().selectArea(1);
    ASSERT_TRUE(logical(call("N_XLOGIN", {Value(), Value(), Value(), Value::character("C:\\DATA")})));
    // Requests made by the login are dropped, so the tests see only what their own calls issue.
    files.requests.clear();
  }
  // The logout comes first, while the scripted record manager is still installed to answer its
  // requests. It is skipped when a test has already ended the session, because N_XLOGOUT then
  // answers NIL.
  void TearDown() override {
    if (sessionOpen) call("N_XLOGOUT");
    for (int area = 1; area <= kAreaCount; ++area) runtime().setHostTable(area, false);
    runtime().popErrorHandler();
    ScriptedRecordManager::uninstall();
    recordManagerDetection() = RecordManagerDetection{};
    dataDirectory[0] = '\0';
    openMode = 0;
  }

  // A call that yields no value fails the test but gives NIL back, so the caller can go on without
  // reading an empty optional.
  static Value call(const char* name, std::vector<Value> arguments = {}) {
    std::optional<Value> result = runtime().call(name, std::move(arguments));
    EXPECT_TRUE(result.has_value()) << name;
    return result.value_or(Value());
  }
  // Checks the kind before reading the value: NIL, the answer to bad arguments, fails the test
  // here and is not taken for a plain false.
  static bool logical(const Value& value) {
    EXPECT_EQ(value.kind(), ValueKind::kLogical);
    return value.kind() == ValueKind::kLogical && value.logicalValue();
  }
  // Opens into the runtime's current area, so a test chooses the area with runtime().selectArea
  // beforehand.
  static bool use(const std::string& file, const char* layout = kLayout) {
    return logical(call("N_XUSE", {Value::character(file), Value::character(layout)}));
  }
  static int64_t lastErrorByEntry() { return call("N_XERROR").integerValue(); }
  static Value selectArea(const Value& selector) { return call("N__XSELECT", {selector}); }
  // Meant for area numbers from 1 up, which are answered with text. Number 0 asks for a free area
  // and is answered with a number.
  static std::string aliasOf(int area) { return selectArea(Value::integer(area)).text(); }

  ScriptedRecordManager files;
  std::vector<uint16_t> hostErrors;
};

// The mode travels in the key number of the Open request, negated: mode 3 arrives as -3.
TEST_F(TableFilesTest, OpenCarriesThePathAndTheNegatedMode) {
  for (int mode = 0; mode <= 4; ++mode) {
    call("N_XOPENMOD", {Value::integer(mode)});
    // Empties the area first. Otherwise the next open would begin by closing the old table, and
    // requests[0] would be that Close instead of the Open.
    call("N_XCLOSE");
    files.requests.clear();
    ASSERT_TRUE(use("KORB.DAT")) << mode;
    ASSERT_FALSE(files.requests.empty());
    EXPECT_EQ(files.requests[0].operation(), kOpOpen);
    EXPECT_EQ(files.requests[0].keyNumber(), -mode);
    EXPECT_EQ(files.requests[0].keyText, "C:\\DATA\\KORB.DAT");
  }
  EXPECT_TRUE(hostErrors.empty());
}

// The key count from Stat chooses the first move: with 2 keys the open goes to the first record
// along key 0, with none it steps to the first stored record.
TEST_F(TableFilesTest, GoodOpenStatsAndMovesToTheFirstRecord) {
  struct Case {
    const char* name;
    uint8_t keys;
    std::vector<uint16_t> operations;
    int keyNumberOfMove;
  };
  const Case cases[] = {
      {"indexed", 2, {kOpOpen, kOpStat, kOpGetFirst}, 0},
      {"without index", 0, {kOpOpen, kOpStat, kOpStepFirst}, 0},
  };
  for (const Case& c : cases) {
    files.statReply->keyCount = c.keys;
    call("N_XCLOSE");
    files.requests.clear();
    ASSERT_TRUE(use("KORB.DAT")) << c.name;
    EXPECT_EQ(files.operations(), c.operations) << c.name;
    EXPECT_EQ(files.requests.back().keyNumber(), c.keyNumberOfMove) << c.name;
    EXPECT_EQ(areaTables[1]->keyCount, c.keys) << c.name;
    EXPECT_EQ(areaTables[1]->recordCount, 3) << c.name;
    // The scripted move answers end of file, so the table is at its end and its beginning at once
    // although Stat counts 3 records.
    EXPECT_TRUE(logical(call("N_XEOF"))) << c.name;
    EXPECT_TRUE(logical(call("N_XBOF"))) << c.name;
  }
}

// Every failing status is kept as the last error, but the three named ones, which concern locks,
// modes and permissions, stay away from the host's handler. Statuses 12 and 46 reach it once each.
TEST_F(TableFilesTest, OpenFailuresAreRecordedAndReportedByStatus) {
  struct Case {
    int status;
    bool reported;
  };
  const Case cases[] = {{kStatusFileLocked, false}, {kStatusIncompatibleMode, false},
                        {kStatusPermissionError, false}, {12, true}, {46, true}};
  for (const Case& c : cases) {
    hostErrors.clear();
    files.answersFor[kOpOpen] = {c.status};
    EXPECT_FALSE(use("KORB.DAT")) << c.status;
    EXPECT_EQ(lastErrorByEntry(), c.status);
    EXPECT_EQ(hostErrors.size(), c.reported ? 1u : 0u) << c.status;
    EXPECT_EQ(areaTables[1], nullptr) << c.status;
    // The area must hold nothing after a failed open, neither table nor control block nor alias.
    EXPECT_EQ(fileControlBlocks[1], 0u) << "the control block is freed";
    EXPECT_EQ(aliasOf(1), "");
  }
}

// The record length from Stat must equal the layout's 44. A Stat that fails, or answers 88, leaves
// no length to trust, so both end in the same record length error and the Stat status is not the
// one recorded.
TEST_F(TableFilesTest, RecordLengthOtherThanTheLayoutsFailsAndReleasesTheArea) {
  struct Case {
    const char* name;
    uint16_t recordLength;
    int statStatus;
    bool opens;
  };
  const Case cases[] = {
      {"44 as the layout", 44, 0, true},
      {"46", 46, 0, false},
      {"Stat fails", 44, 12, false},
      {"Stat answers 88", 44, kStatusIncompatibleMode, false},
  };
  for (const Case& c : cases) {
    files.statReply->recordLength = c.recordLength;
    files.answersFor[kOpStat] = {c.statStatus};
    call("N_XCLOSE");
    hostErrors.clear();
    files.requests.clear();
    EXPECT_EQ(use("KORB.DAT"), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(aliasOf(1), "KORB") << c.name;
      // The table stays open here; the N_XCLOSE at the top of the next round releases it.
      continue;
    }
    EXPECT_EQ(lastErrorByEntry(), kErrorRecordLength) << c.name;
    // Errors the library reports itself reach the handler as 10000 plus the code, which keeps them
    // apart from the host's own codes such as 1, 33 or 11.
    EXPECT_EQ(hostErrors, (std::vector<uint16_t>{10000 + kErrorRecordLength})) << c.name;
    // The file was already open when the lengths were compared, so it has to be closed again, and
    // no first move is tried.
    EXPECT_EQ(files.operations(), (std::vector<uint16_t>{kOpOpen, kOpStat, kOpClose})) << c.name;
    EXPECT_EQ(aliasOf(1), "") << c.name;
    EXPECT_EQ(fileControlBlocks[1], 0u) << c.name;
  }
}

TEST_F(TableFilesTest, LayoutWiderThanAnyRecordIsRefusedThoughItsSumWraps) {
  // 65535 + 45 bytes wrap to 44 in 16 bits; the fields would lie outside the record buffer.
  const std::string layout = std::string("BIG                 C 65535.0  ;") + "TAIL                C    45.0  ;";
  EXPECT_FALSE(use("KORB.DAT", layout.c_str()));
  EXPECT_EQ(lastErrorByEntry(), kErrorRecordLength);
  EXPECT_EQ(areaTables[1], nullptr);
  // There is no Stat between Open and Close: the layout is refused on its own width, before the
  // wrapped 44 could be compared with the 44 that Stat would answer.
  EXPECT_EQ(files.operations(), (std::vector<uint16_t>{kOpOpen, kOpClose}));
}

// Status 88 from Stat on an open table is no error: the counts are taken as the largest their
// fields hold, 2147483647 records and 127 keys, and the status is cleared. Another failing status
// such as 12 sets both counts to 0.
TEST_F(TableFilesTest, StatAnswering88GivesTheLargestCounts) {
  ASSERT_TRUE(use("KORB.DAT"));
  files.answersFor[kOpStat] = {kStatusIncompatibleMode};
  Value count = call("N_XLASTREC");
  EXPECT_EQ(count.integerValue(), 2147483647);
  EXPECT_EQ(areaTables[1]->keyCount, 127);
  EXPECT_EQ(status, 0);
  files.answersFor[kOpStat] = {12};
  EXPECT_EQ(statTable(*areaTables[1]), 0);
  EXPECT_EQ(areaTables[1]->recordCount, 0);
  EXPECT_EQ(areaTables[1]->keyCount, 0);
}

// The missing session is recorded as the last error only; neither the record manager nor the
// host's handler hears of it.
TEST_F(TableFilesTest, WithoutSessionNothingIsIssued) {
  call("N_XLOGOUT");
  files.requests.clear();
  hostErrors.clear();
  EXPECT_FALSE(use("KORB.DAT"));
  EXPECT_EQ(lastErrorByEntry(), kErrorNoSession);
  EXPECT_TRUE(files.requests.empty());
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(TableFilesTest, PathLongerThan65CharactersIsRefusedBeforeOpen) {
  struct Case {
    size_t nameLength;
    bool opens;
  };
  // The directory takes 8 characters, so a name of 57 makes a path of exactly 65 and opens, while
  // 58 makes 66 and is refused. The 300 checks a name that is far too long by itself.
  const size_t directoryLength = std::strlen("C:\\DATA\\");
  const Case cases[] = {{65 - directoryLength, true}, {66 - directoryLength, false}, {300, false}};
  for (const Case& c : cases) {
    call("N_XCLOSE");
    files.requests.clear();
    hostErrors.clear();
    std::string name(c.nameLength, 'K');
    EXPECT_EQ(use(name), c.opens) << c.nameLength;
    if (c.opens) continue;
    EXPECT_EQ(lastErrorByEntry(), kStatusInvalidFileName);
    EXPECT_EQ(hostErrors, (std::vector<uint16_t>{10000 + kStatusInvalidFileName}));
    EXPECT_TRUE(files.requests.empty());
  }
}

// The old table is closed before the new Open is tried, so a failing open leaves the area empty
// and does not bring the first table back.
TEST_F(TableFilesTest, OpeningIntoAnOccupiedAreaClosesTheFirstEvenWhenTheSecondFails) {
  ASSERT_TRUE(use("KORB.DAT"));
  files.requests.clear();
  files.answersFor[kOpOpen] = {12};
  EXPECT_FALSE(use("KORB2.DAT"));
  EXPECT_EQ(files.operations(), (std::vector<uint16_t>{kOpClose, kOpOpen}));
  EXPECT_EQ(areaTables[1], nullptr);
  EXPECT_EQ(areaTables[0], nullptr);
}

// An open needs two movable blocks in turn: the control block before any request, then the record
// buffer once the file is open. With one block left the Open is issued and must be followed by a
// Close.
TEST_F(TableFilesTest, OpenWithoutMovableMemoryFailsWith11AndLeavesTheAreaEmpty) {
  struct Case {
    const char* name;
    size_t blocksLeft;  // movable blocks the host can still give
    std::vector<uint16_t> operations;
  };
  const Case cases[] = {
      {"no control block", 0, {}},
      {"no record buffer", 1, {kOpOpen, kOpClose}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> taken;
    // Takes blocks until the host answers handle 0, so that exactly blocksLeft are free after the
    // loop below gives some back.
    for (uint16_t handle; (handle = runtime().vmAlloc(1)) != 0;) taken.push_back(handle);
    ASSERT_GE(taken.size(), c.blocksLeft) << c.name;
    for (size_t i = 0; i < c.blocksLeft; ++i) {
      runtime().vmFree(taken.back());
      taken.pop_back();
    }
    files.requests.clear();
    hostErrors.clear();
    // Clears what the previous case left, so an old status cannot pass for this one's.
    status = 0;

    const bool opened = use("KORB.DAT");
    // The blocks go back right after the open, so the next case and the final open start with
    // memory available.
    for (uint16_t handle : taken) runtime().vmFree(handle);

    EXPECT_FALSE(opened) << c.name;
    EXPECT_EQ(lastErrorByEntry(), kHostErrorMemory) << c.name;
    // Two reports for one failure: first the host's own memory error 11, then the library's, 10000
    // + 11 = 10011.
    EXPECT_EQ(hostErrors, (std::vector<uint16_t>{kHostErrorMemory, 10000 + kHostErrorMemory})) << c.name;
    EXPECT_EQ(files.operations(), c.operations) << c.name;
    EXPECT_EQ(areaTables[1], nullptr) << c.name;
    EXPECT_EQ(fileControlBlocks[1], 0u) << c.name;
  }
  EXPECT_TRUE(use("KORB.DAT")) << "the memory given back serves the next open";
}

// The alias is what follows the last backslash, slash or colon, up to the first point, in upper
// case and cut to 8 characters. From sub/dir:x.y.z that leaves x.y.z, then X; longername becomes
// LONGERNA; .dat has nothing before its point and gives an empty alias.
TEST_F(TableFilesTest, AliasIsTheBaseNameOfTheFileAsGiven) {
  struct Case {
    const char* file;
    const char* alias;
  };
  const Case cases[] = {
      {"C:\\DATA\\KORB.DAT", "KORB"}, {"korb2.dat", "KORB2"}, {"longername", "LONGERNA"},
      {"sub/dir:x.y.z", "X"}, {"a\\b/c", "C"}, {".dat", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(use(c.file)) << c.file;
    EXPECT_EQ(aliasOf(1), c.alias) << c.file;
  }
}

TEST_F(TableFilesTest, ArrayLayoutIsConcatenatedAndCheckedArguments) {
  // The split falls in the blanks that pad PHONE to its column width, so neither part is a whole
  // layout and the parts must be joined before they are parsed.
  ValueArray parts = {Value::character("NAME                C    30.0  ;PHONE     "),
                      Value::character("          C    14.0  ;")};
  EXPECT_TRUE(logical(call("N_XUSE", {Value::character("KORB.DAT"), Value::array(parts)})));
  EXPECT_EQ(areaTables[1]->fieldCount, 2);
  EXPECT_EQ(areaTables[1]->recordLength, 44);
  EXPECT_TRUE(hostErrors.empty());

  struct Case {
    const char* name;
    std::vector<Value> arguments;
    uint16_t hostError;
  };
  // A wrong number of arguments gives the host's code 1, a wrong kind gives 33, both without the
  // 10000. The answer is NIL, not false, and nothing is requested.
  const Case cases[] = {
      {"one argument", {Value::character("KORB.DAT")}, 1},
      {"numeric layout", {Value::character("KORB.DAT"), Value::integer(3)}, 33},
      {"numeric file", {Value::integer(1), Value::character(kLayout)}, 33},
      {"three arguments", {Value::character("A"), Value::character(kLayout), Value()}, 1},
  };
  for (const Case& c : cases) {
    hostErrors.clear();
    files.requests.clear();
    Value result = call("N_XUSE", c.arguments);
    EXPECT_TRUE(result.isNil()) << c.name;
    EXPECT_EQ(hostErrors, (std::vector<uint16_t>{c.hostError})) << c.name;
    EXPECT_TRUE(files.requests.empty()) << c.name;
  }
}

// Once the table is set up, a failing first move does not undo the open: status 5 stays readable
// through N_XERROR, but the entry answers true and the handler is not called.
TEST_F(TableFilesTest, FailedFirstMoveLeavesTheOpenStanding) {
  files.answersFor[kOpGetFirst] = {5};
  EXPECT_TRUE(use("KORB.DAT"));
  EXPECT_EQ(lastErrorByEntry(), 5);
  EXPECT_TRUE(hostErrors.empty());
  EXPECT_NE(areaTables[1], nullptr);
}

TEST_F(TableFilesTest, SelectAnswersEveryKindOfArgument) {
  ASSERT_TRUE(use("KORB.DAT"));
  runtime().selectArea(3);
  ASSERT_TRUE(use("OTHER.DAT"));
  // Areas 1 and 3 now hold library tables and area 2 a host table, so 4 is the lowest area that is
  // free on both sides.
  runtime().setHostTable(2, true);
  runtime().selectArea(1);

  struct Case {
    const char* name;
    std::vector<Value> arguments;
    Value expected;
    int lastError;
  };
  // The kind of the argument picks the question: text asks for the area with that alias, 0 or a
  // logical for a free area, and another number for the alias in that area. Numbers outside the
  // areas, such as 251 and -1, answer an empty text without an error.
  const Case cases[] = {
      {"none", {}, Value::integer(0), 0},
      {"alias with trailing blank", {Value::character("korb ")}, Value::integer(1), 0},
      {"second alias", {Value::character("OTHER")}, Value::integer(3), 0},
      {"leading blank", {Value::character(" korb")}, Value::integer(0), kErrorNameNotFound},
      {"number 0 skips host and library tables", {Value::integer(0)}, Value::integer(4), 0},
      {"logical", {Value::logical(true)}, Value::integer(4), 0},
      {"area with a table", {Value::integer(3)}, Value::character("OTHER"), 0},
      {"host table only", {Value::integer(2)}, Value::character(""), 0},
      {"251", {Value::integer(251)}, Value::character(""), 0},
      {"-1", {Value::integer(-1)}, Value::character(""), 0},
  };
  for (const Case& c : cases) {
    Value result = call("N__XSELECT", c.arguments);
    ASSERT_EQ(result.kind(), c.expected.kind()) << c.name;
    // The answer may be a number or a text, so it is read by its kind, which the line above has
    // already matched with the expected one.
    if (result.kind() == ValueKind::kNumeric) {
      EXPECT_EQ(result.integerValue(), c.expected.integerValue()) << c.name;
    } else {
      EXPECT_EQ(result.text(), c.expected.text()) << c.name;
    }
    // The case after the unknown alias expects 0 again, so a successful call must clear the error
    // left by the one before.
    EXPECT_EQ(lastErrorByEntry(), c.lastError) << c.name;
  }
  EXPECT_TRUE(hostErrors.empty());

  runtime().selectArea(3);
  EXPECT_TRUE(logical(call("N_XCLOSE")));
  EXPECT_EQ(aliasOf(3), "");
  // Closing made area 3 free, and it is now lower than 4.
  EXPECT_EQ(selectArea(Value::integer(0)).integerValue(), 3);
}

// A true or non-zero argument closes all areas in ascending order. The answer follows the status
// left by the last area visited, so an early failure can be overwritten by a later area.
TEST_F(TableFilesTest, CloseAnswersByTheStatusLeftAtTheEnd) {
  EXPECT_TRUE(logical(call("N_XCLOSE"))) << "empty area";
  EXPECT_TRUE(logical(call("N_XCLOSE", {Value::logical(true)}))) << "nothing open";

  for (int area : {3, 250}) {
    runtime().selectArea(area);
    ASSERT_TRUE(use("KORB.DAT"));
  }
  // Area 3 takes the 12 and area 250 the 13. Only 13 is left at the end, so it is the one
  // reported, yet both control blocks are freed.
  files.answersFor[kOpClose] = {12, 13};
  files.requests.clear();
  hostErrors.clear();
  EXPECT_FALSE(logical(call("N_XCLOSE", {Value::integer(1)}))) << "the Close of area 250 failed";
  EXPECT_EQ(files.operations(), (std::vector<uint16_t>{kOpClose, kOpClose}));
  EXPECT_EQ(hostErrors, (std::vector<uint16_t>{10000 + 13}));
  EXPECT_EQ(fileControlBlocks[3], 0u);
  EXPECT_EQ(fileControlBlocks[250], 0u);

  runtime().selectArea(3);
  ASSERT_TRUE(use("KORB.DAT"));
  files.answersFor[kOpClose] = {12};
  hostErrors.clear();
  // Area 3 failed with 12, but area 250 is empty this time and leaves status 0, so the answer is
  // true and nothing is reported.
  EXPECT_TRUE(logical(call("N_XCLOSE", {Value::logical(true)}))) << "a later empty area resets the status";
  EXPECT_TRUE(hostErrors.empty());
  EXPECT_EQ(areaTables[3], nullptr);
}

// A false argument means the same as none: only the current area, 2, is released.
TEST_F(TableFilesTest, CloseWithoutArgumentReleasesOnlyTheCurrentArea) {
  ASSERT_TRUE(use("KORB.DAT"));
  runtime().selectArea(2);
  ASSERT_TRUE(use("KORB2.DAT"));
  EXPECT_TRUE(logical(call("N_XCLOSE", {Value::logical(false)})));
  EXPECT_EQ(areaTables[2], nullptr);
  EXPECT_EQ(aliasOf(1), "KORB");
}

TEST_F(TableFilesTest, LogoutReleasesEverythingAndEndsTheSession) {
  ASSERT_TRUE(use("KORB.DAT"));
  runtime().selectArea(7);
  ASSERT_TRUE(use("KORB2.DAT"));
  files.requests.clear();
  EXPECT_TRUE(logical(call("N_XLOGOUT")));
  // The tables of all areas are closed before the Reset that ends the session. A second logout
  // finds no session, answers NIL and issues nothing.
  EXPECT_EQ(files.operations(), (std::vector<uint16_t>{kOpClose, kOpClose, kOpReset}));
  EXPECT_FALSE(sessionOpen);
  EXPECT_EQ(areaTables[1], nullptr);
  EXPECT_EQ(areaTables[7], nullptr);

  files.requests.clear();
  EXPECT_TRUE(call("N_XLOGOUT").isNil());
  EXPECT_TRUE(files.requests.empty());
}

// The session ends even when Reset fails; the failure only shows in the answer and in the report
// 10012.
TEST_F(TableFilesTest, LogoutAnswersByReset) {
  files.answersFor[kOpReset] = {12};
  EXPECT_FALSE(logical(call("N_XLOGOUT")));
  EXPECT_EQ(hostErrors, (std::vector<uint16_t>{10000 + 12}));
  EXPECT_FALSE(sessionOpen);
}

TEST_F(TableFilesTest, FindAreaByAliasCutsAndUpperCases) {
  ASSERT_TRUE(use("KORB.DAT"));
  struct Case {
    const char* name;
    int area;
  };
  // Trailing blanks and case do not count, but the whole alias must match: KOR is no match for
  // KORB. KORB.DAT is not reduced to its base name here, and an empty name finds nothing.
  const Case cases[] = {{"KORB", 1}, {"korb", 1}, {"Korb    ", 1}, {"KORB.DAT", 0}, {" KORB", 0}, {"", 0},
                        {"KOR", 0}};
  for (const Case& c : cases) EXPECT_EQ(findAreaByAlias(c.name), c.area) << c.name;
}

// The same entries against data files of the record manager itself.
using testing::kNameWidth;
using testing::nxutilPath;
using testing::padded;

// Nothing is scripted in these tests, so positions and statuses come from the files that makeFile
// or nxutil creates.
class TableFilesOnRealFiles : public testing::LibraryWorld {};

// ALICE is first by key but not first stored, as the test on PLAIN.DAT shows with the same people,
// so this proves that the open follows the key.
TEST_F(TableFilesOnRealFiles, IndexedFileStartsOnItsFirstRecordByKey) {
  makeFile("KORB.DAT", true, threePeople());
  EXPECT_TRUE(useFile("KORB.DAT"));
  EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth)) << "the first record by key";
  EXPECT_EQ(number(call("N_XLASTREC")), 3);
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(TableFilesOnRealFiles, WrongRecordLengthFailsWith22AndLeavesTheAreaEmpty) {
  const std::string path = directory + "/WIDE.DAT";
  // The file is made outside the library, by nxutil through the shell, because its 46-byte records
  // must disagree with the layout used to open it.
  ASSERT_EQ(std::system((nxutilPath() + " create '" + path + "' --record-length 46 >/dev/null").c_str()), 0);
  EXPECT_FALSE(useFile("WIDE.DAT"));
  EXPECT_EQ(lastError(), kErrorRecordLength);
  EXPECT_EQ(hostErrors, (std::vector<uint16_t>{10000 + kErrorRecordLength}));
  EXPECT_EQ(areaTables[1], nullptr);
  EXPECT_EQ(text(call("N__XSELECT", {Value::integer(1)})), "");
}

// Without an index the stored order decides, so CAROL comes first. Having found a record, the
// table stands at neither end.
TEST_F(TableFilesOnRealFiles, FileWithoutIndexStartsOnItsFirstStoredRecord) {
  makeFile("PLAIN.DAT", false, threePeople());
  EXPECT_TRUE(useFile("PLAIN.DAT"));
  EXPECT_EQ(fetchName(), padded("CAROL", kNameWidth));
  EXPECT_FALSE(logical(call("N_XEOF")));
  EXPECT_FALSE(logical(call("N_XBOF")));
}

TEST_F(TableFilesOnRealFiles, EmptyFileStandsAtBothEnds) {
  makeFile("EMPTY.DAT", true, {});
  EXPECT_TRUE(useFile("EMPTY.DAT"));
  EXPECT_TRUE(logical(call("N_XEOF")));
  EXPECT_TRUE(logical(call("N_XBOF")));
  // End of file on the first move is the normal answer of an empty file and must not remain as the
  // last error.
  EXPECT_EQ(lastError(), 0);
}

TEST_F(TableFilesOnRealFiles, MissingFileIsReportedAndReopeningClosedTheFirst) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  EXPECT_FALSE(useFile("MISSING.DAT"));
  // The exact status is left open; only that one is recorded, and that the handler was called
  // once.
  EXPECT_GT(lastError(), 0);
  EXPECT_EQ(hostErrors.size(), 1u);
  EXPECT_EQ(areaTables[1], nullptr);
  EXPECT_TRUE(useFile("KORB.DAT")) << "the file was closed and opens again";
}

// The file is opened in area 4 first and in area 2 second, yet the alias finds 2: the search goes
// by area number, not by the order of opening.
TEST_F(TableFilesOnRealFiles, OneFileInTwoAreasIsFoundByItsAliasInTheLowest) {
  makeFile("KORB.DAT", true, threePeople());
  runtime().selectArea(4);
  ASSERT_TRUE(useFile("KORB.DAT"));
  runtime().selectArea(2);
  ASSERT_TRUE(useFile("korb.dat"));
  EXPECT_EQ(number(call("N__XSELECT", {Value::character("KORB")})), 2);
  EXPECT_TRUE(logical(call("N_XCLOSE", {Value::logical(true)})));
  EXPECT_EQ(number(call("N__XSELECT", {Value::character("KORB")})), 0);
  runtime().selectArea(1);
}

}  // namespace
}  // namespace korb
