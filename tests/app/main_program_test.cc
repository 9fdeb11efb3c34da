/*
 * Runs the whole korb program from a queued list of keys and checks the screens it showed while it
 * waited for them. The front end stores a copy of the screen at each showing, so a test can look
 * at any step after the program has ended. The last tests leave the menu aside and check the
 * runtime error box, the redirection of standard output and the permissions of the demo folder.
 */
#include "korb_world.h"

#include <sys/stat.h>

namespace korb::testing {
namespace {

// Keeps every screen shown to the user, as it was when korb waited for a key.
class RecordingFrontEnd : public HeadlessFrontEnd {
 public:
  void show(const Screen& screen, bool cursorVisible) override {
    HeadlessFrontEnd::show(screen, cursorVisible);
    // Stores a copy, because the terminal goes on drawing into the same screen.
    screens.push_back(screen);
  }
  std::vector<Screen> screens;
};

class MainProgramTest : public KorbWorld {
 protected:
  void SetUp() override {
    KorbWorld::SetUp();
    // Has to follow the base SetUp, which attaches its own front end; the base TearDown detaches
    // this one again.
    terminal().setFrontEnd(&recorder);
  }
  // Runs KORB with `keys` (then Quit) and gives the screens shown while it waited.
  const std::vector<Screen>& run(std::optional<std::string> argument, const std::vector<int>& script) {
    // All keys are queued beforehand, because KORB returns only when the program ends; the closing
    // Q makes sure that it does.
    for (int key : script) recorder.press(key);
    recorder.press('Q');
    KORB(std::move(argument));
    EXPECT_EQ(recorder.keysLeft(), 0u);
    // This refers to the member list, to which a second run appends, so a test with several runs
    // must clear it between them.
    return recorder.screens;
  }
  RecordingFrontEnd recorder;
};

TEST_F(MainProgramTest, TheFirstMenuScreen) {
  const std::vector<Screen>& screens = run(std::nullopt, {});
  ASSERT_EQ(screens.size(), 1u);
  const Screen& screen = screens[0];
  EXPECT_EQ(screen.rowText(0), kKorbTitle);
  EXPECT_EQ(screen.cell(0, 79).colour, (ColourPair{kCyan | kBright, kBlue, false}));
  EXPECT_EQ(screen.rowText(3, 0, 18), " Normal        - 0");
  EXPECT_EQ(screen.rowText(3, 25, 27), "Transaction Tracking is OFF");
  EXPECT_EQ(screen.rowText(3, 60, 10), "Records: 5");
  EXPECT_EQ(screen.rowText(4), padded(" Your Wish is my Command...", 80));
  EXPECT_EQ(screen.rowText(8, 20, 15), "Anderson, Alice");
  struct Word {
    const char* word;
    int column;
  };
  // Each column is the one before plus the word's length and two blanks: Next takes 0 to 3, so
  // Previous starts at 6, and Quit at 76 ends exactly at the edge.
  const Word words[] = {{"Next", 0}, {"Previous", 6}, {"Add", 16}, {"Edit", 21}, {"Delete", 27},
                        {"File-Mode", 35}, {"Post", 46}, {"Lock", 52}, {"Unlock", 58},
                        {"TransTra", 66}, {"Quit", 76}};
  for (const Word& w : words) {
    EXPECT_EQ(screen.rowText(23, w.column, static_cast<int>(std::string(w.word).size())), w.word) << w.word;
  }
  // The highlighted first word is black on white; Quit shows the colours of a word that is not
  // chosen.
  EXPECT_EQ(screen.cell(23, 0).colour, (ColourPair{kBlack, kWhite, false}));
  EXPECT_EQ(screen.cell(23, 76).colour, (ColourPair{kBrown | kBright, kBlack, false}));
  EXPECT_EQ(screen.rowText(24), padded("Skip to the next record", 80));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(terminal().keyboard().handlerFor(kKeySpace), nullptr);
  EXPECT_TRUE(hostCall("N_XLOGOUT").isNil());  // Quit ended the session
}

TEST_F(MainProgramTest, TheArgumentChoosesTheFirstMode) {
  struct Case {
    const char* argument;
    const char* text;
  };
  // Only 3 and 4 select a mode here; 7, abc and 0 all end in mode 0. SFILEMODE still keeps the
  // argument as it was typed.
  const Case cases[] = {{"3", " Write Verify  - 3"}, {"7", " Normal        - 0"},
                        {"abc", " Normal        - 0"}, {"0", " Normal        - 0"},
                        {"4", " Exclusive R/W - 4"}};
  for (const Case& c : cases) {
    recorder.screens.clear();
    const std::vector<Screen>& screens = run(std::string(c.argument), {});
    ASSERT_FALSE(screens.empty()) << c.argument;
    EXPECT_EQ(screens[0].rowText(3, 0, 18), c.text) << c.argument;
    EXPECT_EQ(runtime().findVariable("SFILEMODE")->value.text(), c.argument);
  }
}

TEST_F(MainProgramTest, TheMenuStartsOnTheLastChoiceAndEscStartsItAgain) {
  const std::vector<Screen>& screens = run(std::nullopt, {'T', kKeyEscape, kKeySpace, kKeyEnd, kKeySpace});
  // The five keys and the final Q give one screen each, so screens[i] shows the effect of the
  // first i keys.
  ASSERT_EQ(screens.size(), 6u);
  // The blank after ON matters: it covers the last letter of OFF.
  EXPECT_EQ(screens[1].rowText(3, 25, 27), "Transaction Tracking is ON ");
  EXPECT_EQ(screens[1].rowText(24, 0, 27), "Toggle Transaction Tracking");
  EXPECT_EQ(screens[2].rowText(24, 0, 23), "Skip to the next record");  // after Esc
  EXPECT_EQ(screens[2].rowText(3, 25, 27), "Transaction Tracking is ON ");  // nothing ran
  EXPECT_EQ(screens[3].rowText(24, 0, 25), "Move backwards one record");  // Space
  EXPECT_EQ(screens[4].rowText(24, 0, 17), "Exit this program");
  EXPECT_EQ(screens[5].rowText(24, 0, 23), "Skip to the next record");  // Space from Quit wraps
}

TEST_F(MainProgramTest, PostThenTheBoxIsRedrawn) {
  // Right six times to "Post", Enter.
  const std::vector<Screen>& screens =
      run(std::nullopt, {kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyRight, kKeyEnter});
  ASSERT_EQ(screens.size(), 8u);
  // Posting adds the three records of the second file to the five of the first, which gives 8, and
  // leaves the last one added on display.
  EXPECT_EQ(screens[7].rowText(8, 20, 13), "Hughes, Henry");
  EXPECT_EQ(screens[7].rowText(3, 60, 10), "Records: 8");
  EXPECT_EQ(screens[7].rowText(24, 0, 30), "Post Transactions to Base File");
}

TEST_F(MainProgramTest, ARuntimeErrorIsShownUntilTheNextKey) {
  terminal().setPosition(12, 30);
  terminal().write("under the box");
  ColourState before = terminal().colours();
  // The key is queued first, because showRuntimeError waits for one before it takes the box away.
  recorder.press('x');
  showRuntimeError(HostError{2, 10084, 10084,
                              "  84:Record locked by another station; try again when it has "
                              "been unlocked by its holder"});
  ASSERT_EQ(recorder.screens.size(), 2u);  // the box, then the screen without it
  const Screen& shownBox = recorder.screens[0];
  EXPECT_EQ(recorder.screens[1].rowText(11, 12, 13), std::string(13, ' '));
  EXPECT_EQ(shownBox.rowText(11, 12, 19), "Runtime error 10084");
  // The two leading blanks of the description are dropped and the text is wrapped between words:
  // this line has 54 characters, and " has" would make it 58, beyond the 56 columns.
  EXPECT_EQ(shownBox.rowText(12, 12, 56), padded("84:Record locked by another station; try again when it", 56));
  EXPECT_EQ(shownBox.rowText(13, 12, 56), padded("has been unlocked by its holder", 56));
  EXPECT_EQ(shownBox.rowText(14, 12, 22), "Press any key to go on");
  EXPECT_EQ(shownBox.cell(15, 10).character, 0xC8);
  EXPECT_EQ(shownBox.cell(11, 12).colour, (ColourPair{kWhite | kBright, kRed, false}));
  EXPECT_EQ(recorder.keysLeft(), 0u);
  EXPECT_EQ(shown(12, 30, 13), "under the box");
  EXPECT_EQ(shown(11, 12, 13), std::string(13, ' '));
  EXPECT_EQ(terminal().colours(), before);
}

TEST_F(MainProgramTest, StandardOutputGoesIntoTheScreenWhileItIsShown) {
  openBaseFile();
  {
    // The private variable lives only as long as this scope, so the changed error level variable
    // is gone after the block.
    Runtime::ProcedureScope scope(runtime());
    runtime().declarePrivate("N_XERRLVL");
    runtime().assign("N_XERRLVL", Value::integer(2));  // error lines on standard output only
    // Column 80 lies just past the last column of row 4; the error line is then expected from the
    // start of row 5.
    terminal().setPosition(4, 80);
    showStandardOutputOnScreen(true);
    hostCall("N_XUSE", {Value::character("MISSING.DAT"), Value::character(kBaseLayout)});
    showStandardOutputOnScreen(false);
  }
  hostCall("N_XSETLVL", {Value::integer(1)});  // the level found stays in force: back to the start
  EXPECT_EQ(shown(5, 0, 5), "  12:");
  EXPECT_TRUE(errors.empty());
}

TEST_F(MainProgramTest, TheDemoFolderTakesTheUmasksBits) {
  // A second person of the group must be able to run korb on the demo too.
  struct Case {
    mode_t umask;
    std::filesystem::perms expected;
  };
  using std::filesystem::perms;
  // Each expectation is 0777 without the mask's bits: 022 leaves 0755, 002 leaves 0775 and 077
  // leaves 0700.
  const Case cases[] = {{022, perms::owner_all | perms::group_read | perms::group_exec |
                                  perms::others_read | perms::others_exec},
                        {002, perms::owner_all | perms::group_all | perms::others_read | perms::others_exec},
                        {077, perms::owner_all}};
  for (const Case& c : cases) {
    const std::string folder = root.file("shared-" + std::to_string(c.umask));
    // The mask belongs to the whole process and is inherited by the command, so it is put back
    // before the assertion, which could leave the test early.
    const mode_t before = ::umask(c.umask);
    const int made = std::system(makeDemoCommand(folder).c_str());
    ::umask(before);
    ASSERT_EQ(made, 0) << c.umask;
    EXPECT_EQ(std::filesystem::status(folder).permissions(), c.expected) << std::oct << c.umask;
  }
}

}  // namespace
}  // namespace korb::testing
