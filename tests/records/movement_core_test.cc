/*
 * Checks the state a record move leaves behind: its result, the end and beginning flags, whether
 * the buffer holds a valid record, and the error status. Some tests go through the called entries,
 * others call moveRecord directly and read the current table. A file must be in use before a move,
 * and each move starts from the position the last one left. The blank record is compared byte by
 * byte, since it is what a reader gets past the end.
 */
#include "records/movement_core.h"

#include "library_world.h"

namespace korb::testing {
namespace {

class MovementCoreTest : public LibraryWorld {};

// One 32-character layout entry.
std::string layoutEntry(const std::string& name, const char* type, int width, int decimals) {
  std::string entry = padded(name, 20) + type;
  std::string widthText = std::to_string(width);
  // Right-aligns the width in five positions. It may have at most five digits, because the
  // subtraction is unsigned and would wrap for more.
  entry += std::string(5 - widthText.size(), ' ') + widthText + ".";
  entry += padded(std::to_string(decimals), 3) + ";";
  return entry;
}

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
  // The widths add up to 5 + 4 + 3 + 2 + 4 + 3 + 1 = 22. This is taken before the two spare bytes
  // are added, so the buffer must come to 26 bytes.
  const int recordLength = static_cast<int>(expected.size()) - 2;
  expected.resize(expected.size() + 2, 0);  // room for a longer record, cleared as well

  const std::string path = directory + "/TYPES.DAT";
  ASSERT_EQ(std::system((nxutilPath() + " create '" + path + "' --record-length " +
                         std::to_string(recordLength) + " >/dev/null").c_str()), 0);
  ASSERT_TRUE(logical(call("N_XUSE", {Value::character("TYPES.DAT"), Value::character(layout)})));
  // The new file has no records, so opening it ends at end of file with the blank record in the
  // buffer.
  ASSERT_TRUE(logical(call("N_XEOF")));

  std::vector<uint8_t> buffer = recordBufferBytes();
  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_EQ(readWord(buffer.data()), recordLength);  // fixedLength
  for (size_t i = 2; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], expected[i]) << "byte " << i;
  EXPECT_EQ(number(call("N_XFETCH", {Value::character("DIGITS")})), 0);
  EXPECT_TRUE(hostErrors.empty());
}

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
  // The order of the rows matters: a row without a file continues in the table and at the position
  // the row before it left. The final unlock runs on the empty file and still expects both flags
  // cleared and recordValid set.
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

TEST_F(MovementCoreTest, UnlockAtEndOfFileClearsEofButKeepsTheBlankRecord) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  // Three steps from the first of three records run past the last one.
  ASSERT_TRUE(logical(call("N_XSKIP", {Value::integer(3)})));
  ASSERT_TRUE(logical(call("N_XEOF")));
  EXPECT_TRUE(logical(call("N_XUNLOCK")));
  EXPECT_FALSE(logical(call("N_XEOF")));
  EXPECT_EQ(fetchName(), std::string(kNameWidth, ' '));
}

TEST_F(MovementCoreTest, AMoveKindOutOfUseIssuesNothing) {
  makeFile("KORB.DAT", true, threePeople());
  ASSERT_TRUE(useFile("KORB.DAT"));
  // A refused kind must leave the buffer alone as well, so the first name in key order is still
  // there.
  for (uint16_t kind : {6, 8, 15}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(moveRecord(kind, 0));
    EXPECT_GT(status, 0);
    EXPECT_EQ(fetchName(), padded("ALICE", kNameWidth));
  }
}

}  // namespace
}  // namespace korb::testing
