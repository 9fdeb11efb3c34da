#include "korb_world.h"

namespace korb::testing {
namespace {

using PostingTest = KorbWorld;

int64_t selected(std::optional<Value> target) { return N_XSELECT(std::move(target)).integerValue(); }

TEST_F(PostingTest, SelectMovesBetweenAreas) {
  openBaseFile();  // KORB in area 1
  struct Case {
    const char* name;
    std::optional<Value> target;
    int64_t area;
  };
  const Case cases[] = {
      {"no argument: the current area", std::nullopt, 1},
      {"a number makes that area current", Value::integer(5), 5},
      {"0: the lowest free area", Value::integer(0), 2},
      {"an alias", Value::character("KORB"), 1},
      {"an unknown alias leaves the area", Value::character("NOWHERE"), 1},
      {"a negative number leaves the area", Value::integer(-3), 1},
      {"a text number is an alias", Value::character("5"), 1},
  };
  for (const Case& c : cases) {
    runtime().selectArea(1);
    EXPECT_EQ(selected(c.target), c.area) << c.name;
    EXPECT_EQ(runtime().hostCurrentArea(), c.area) << c.name;
  }
  runtime().selectArea(1);
}

TEST_F(PostingTest, PostCopiesEveryPostingRecordInOrder) {
  openBaseFile();
  POSTREC();
  EXPECT_EQ(runtime().hostCurrentArea(), 1);
  EXPECT_EQ(recordCount(), 8);
  EXPECT_EQ(hostCall("N_XFETCH", {Value::character("NAME")}).text(), padded("Hughes, Henry", 30));
  hostCall("N_XGOTOTOP");
  for (int i = 0; i < 5; ++i) hostCall("N_XSKIP");
  const char* const posted[] = {"Foster, Frank", "Garcia, Grace", "Hughes, Henry"};
  for (const char* name : posted) {
    EXPECT_EQ(hostCall("N_XFETCH", {Value::character("NAME")}).text(), padded(name, 30));
    hostCall("N_XSKIP");
  }
  POSTREC();  // the posting file is left as it was
  EXPECT_EQ(recordCount(), 11);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(shown(1, 1, 10), std::string(10, ' '));
}

TEST_F(PostingTest, PostingAnEmptyFileInsertsNothing) {
  std::filesystem::remove("KORB2.DAT");
  std::string command = nxutilPath() + " create KORB2.DAT --record-length 44 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  openBaseFile();
  POSTREC();
  EXPECT_EQ(recordCount(), 5);
  EXPECT_TRUE(errors.empty());
  // The transaction was ended: a new one can begin.
  EXPECT_TRUE(hostCall("N_XTRANON").logicalValue());
  hostCall("N_XTRANOFF");
}

TEST_F(PostingTest, WithoutThePostingFileTheMessageIsOnRow1) {
  std::filesystem::remove("KORB2.DAT");
  openBaseFile();
  hostCall("N_XSKIP");
  POSTREC();
  EXPECT_EQ(shown(1, 1, 36), "Error opening KORB2 Posting datafile");
  EXPECT_EQ(runtime().hostCurrentArea(), 1);
  EXPECT_EQ(recordCount(), 5);
  EXPECT_EQ(errors.size(), 1u);  // the library's report of the failed open
  DISPREC();
  EXPECT_EQ(variableText("NAME"), padded("Baker, Bob", 30));
}

TEST_F(PostingTest, PostInsideTheProgramsTransaction) {
  // With tracking on, the post's own begin is refused as a second one (37, reported), its
  // records go into the open transaction, and its end ends that transaction; the text at (3,25)
  // keeps saying tracking is on.
  openBaseFile();
  TRANSTRACK();
  POSTREC();
  EXPECT_EQ(shown(1, 1, 36), std::string(36, ' '));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], 10037);
  EXPECT_EQ(runtime().hostCurrentArea(), 1);
  EXPECT_EQ(recordCount(), 8);
  EXPECT_EQ(shown(3, 25, 27), "Transaction Tracking is ON ");
  EXPECT_TRUE(runtime().findVariable("TRANSTRACK")->value.logicalValue());
  // The transaction is already over, so the program's own end is refused (39).
  TRANSTRACK();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], 10039);
  EXPECT_EQ(recordCount(), 8);
}

}  // namespace
}  // namespace korb::testing
