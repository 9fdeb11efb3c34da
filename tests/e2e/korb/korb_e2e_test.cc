// korb on a real terminal: started in a pseudo-terminal on a fresh demo directory (five records
// in KORB.DAT, in name order Anderson, Baker, Carter, Dawson, Evans; three in KORB2.DAT), driven
// with the keys a terminal sends, its screen read back through libvterm.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <vterm_keycodes.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "korb_session.h"
#include "support/build_tree.h"
#include "support/scratch_directory.h"
#include "support/test_server.h"

namespace korb {
namespace {

// Terminal palette indexes of the colours korb uses.
constexpr int kBlackIndex = 0, kRedIndex = 1, kBlueIndex = 4, kCyanIndex = 6, kWhiteIndex = 7,
              kYellowIndex = 3;

// A bright colour: the bright palette entry, or the normal one shown bold.
bool bright(const ShownCell& cell, int colour) {
  return cell.foreground == colour + 8 || (cell.foreground == colour && cell.bold);
}

// Pads a UTF-8 text with blanks to `width` characters.
std::string padded(const std::string& text, size_t width) {
  size_t characters = 0;
  for (unsigned char byte : text) characters += (byte & 0xC0) != 0x80 ? 1 : 0;
  return text + std::string(width > characters ? width - characters : 0, ' ');
}

const char* const kTitle =
    "       Pelko's Transaction Tracking/File Mode Test Program - Version 1.0\xC3\x9F       ";

class KorbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = scratch.file("demo");
    const std::string command = testing::makeDemoCommand(directory);
    ASSERT_EQ(std::system(command.c_str()), 0) << "make-demo.sh failed: " << command;
  }

  // Dismisses the error boxes korb shows one after another until the menu waits again (its
  // words back on row 23, which a box clears); gives how many there were. The key is one no menu
  // word starts with, should it reach the menu.
  int dismissBoxes(KorbSession& session) {
    auto menuShown = [&] { return session.text(23, 76, 4) == "Quit"; };
    auto boxShown = [&] { return session.text(11, 12, 13) == "Runtime error"; };
    int boxes = 0;
    while (boxes < 10 && session.waitUntil([&] { return menuShown() || boxShown(); }) && !menuShown()) {
      ++boxes;
      const size_t before = session.transcript().size();
      session.type("x");
      session.waitUntil([&] { return session.transcript().size() > before; });
    }
    return boxes;
  }

  std::unique_ptr<KorbSession> start(const std::vector<std::string>& arguments = {}) {
    auto session = std::make_unique<KorbSession>(korbBinary(), arguments, directory);
    EXPECT_TRUE(session->waitForText(24, 0, "Skip to the next record"))
        << "korb did not reach its menu:\n" << screenOf(*session);
    return session;
  }
  // The menu is waiting again after a command: its words are back on row 23.
  void waitForMenu(KorbSession& session) {
    EXPECT_TRUE(session.waitForText(23, 76, "Quit")) << screenOf(session);
  }
  void expectRecord(KorbSession& session, const std::string& name, const std::string& phone) {
    EXPECT_TRUE(session.waitUntil([&] {
      return session.text(8, 20, 30) == padded(name, 30) && session.text(9, 20, 14) == padded(phone, 14);
    })) << screenOf(session);
  }
  void expectCount(KorbSession& session, const std::string& count) {
    EXPECT_TRUE(session.waitForText(3, 69, padded(count, 11))) << screenOf(session);
  }
  void expectStatus(KorbSession& session, const std::string& message) {
    EXPECT_TRUE(session.waitForText(4, 0, padded(" " + message, 80))) << screenOf(session);
  }
  // Chooses a menu option by moving the highlight to it and pressing Enter.
  void chooseByHighlight(KorbSession& session, int option) {
    session.press(VTERM_KEY_HOME);
    for (int i = 1; i < option; ++i) session.press(VTERM_KEY_RIGHT);
    session.press(VTERM_KEY_ENTER);
  }
  void quit(KorbSession& session) {
    session.type("Q");
    EXPECT_EQ(session.waitForExit(), 0) << screenOf(session);
  }
  static std::string screenOf(const KorbSession& session) {
    std::string all;
    for (int row = 0; row < 25; ++row) all += session.row(row) + "\n";
    return all;
  }

  testing::ScratchDirectory scratch{"korb-e2e-"};
  std::string directory;
};

TEST_F(KorbTest, StartUpScreen) {
  auto korb = start();
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  EXPECT_EQ(korb->row(0), kTitle);
  EXPECT_EQ(korb->text(3, 0, 18), " Normal        - 0");
  EXPECT_EQ(korb->text(3, 25, 27), "Transaction Tracking is OFF");
  EXPECT_EQ(korb->text(3, 60, 8), "Records:");
  expectCount(*korb, "5");
  EXPECT_EQ(korb->text(4, 0, 80), padded(" Your Wish is my Command...", 80));
  EXPECT_EQ(korb->text(5, 0, 3), "╒══");
  EXPECT_EQ(korb->text(5, 79, 1), "╕");
  EXPECT_EQ(korb->text(13, 0, 1), "│");
  EXPECT_EQ(korb->text(13, 79, 1), "│");
  EXPECT_EQ(korb->text(22, 0, 2), "╘═");
  EXPECT_EQ(korb->text(22, 79, 1), "╛");
  EXPECT_EQ(korb->text(8, 14, 5), "Name:");
  EXPECT_EQ(korb->text(9, 13, 6), "Phone:");

  struct Word {
    const char* word;
    int column;
  };
  const Word words[] = {{"Next", 0}, {"Previous", 6}, {"Add", 16}, {"Edit", 21}, {"Delete", 27},
                        {"File-Mode", 35}, {"Post", 46}, {"Lock", 52}, {"Unlock", 58},
                        {"TransTra", 66}, {"Quit", 76}};
  for (const Word& w : words) {
    EXPECT_EQ(korb->text(23, w.column, static_cast<int>(std::string(w.word).size())), w.word) << w.word;
  }
  EXPECT_EQ(korb->text(24, 0, 30), padded("Skip to the next record", 30));

  ShownCell title = korb->cell(0, 10);
  EXPECT_TRUE(bright(title, kCyanIndex)) << title.foreground;
  EXPECT_EQ(title.background, kBlueIndex);
  ShownCell frame = korb->cell(5, 0);
  EXPECT_TRUE(bright(frame, kCyanIndex)) << frame.foreground;
  EXPECT_EQ(frame.background, kBlueIndex);
  ShownCell label = korb->cell(8, 14);
  EXPECT_TRUE(bright(label, kWhiteIndex)) << label.foreground;
  EXPECT_EQ(label.background, kBlueIndex);
  ShownCell value = korb->cell(8, 20);
  EXPECT_EQ(value.foreground, kBlueIndex);
  EXPECT_EQ(value.background, kWhiteIndex);
  ShownCell highlighted = korb->cell(23, 0);
  EXPECT_EQ(highlighted.foreground, kBlackIndex);
  EXPECT_EQ(highlighted.background, kWhiteIndex);
  ShownCell word = korb->cell(23, 6);
  EXPECT_TRUE(bright(word, kYellowIndex)) << word.foreground;
  EXPECT_EQ(word.background, kBlackIndex);
  ShownCell mode = korb->cell(3, 1);
  EXPECT_EQ(mode.foreground, kRedIndex);
  EXPECT_EQ(mode.background, kBlackIndex);
  EXPECT_TRUE(mode.underline);
  quit(*korb);
}

TEST_F(KorbTest, TheArgumentChoosesTheFirstOpenMode) {
  struct Case {
    const char* argument;
    const char* modeText;
  };
  const Case cases[] = {{"3", " Write Verify  - 3"}, {"7", " Normal        - 0"},
                        {"abc", " Normal        - 0"}, {"-2", " Normal        - 0"},
                        {"1", " Accelerated   - 1"}};
  for (const Case& c : cases) {
    auto korb = start({c.argument});
    EXPECT_EQ(korb->text(3, 0, 18), c.modeText) << c.argument;
    expectRecord(*korb, "Anderson, Alice", "555-0101");
    quit(*korb);
  }
}

TEST_F(KorbTest, NextToTheEndAndPreviousToTheStart) {
  auto korb = start();
  struct Step {
    const char* name;
    const char* phone;
  };
  const Step steps[] = {{"Baker, Bob", "555-0102"}, {"Carter, Carol", "555-0103"},
                        {"Dawson, Dave", "555-0104"}, {"Evans, Eve", "555-0105"}};
  for (const Step& step : steps) {
    korb->type("N");
    waitForMenu(*korb);
    expectRecord(*korb, step.name, step.phone);
  }
  korb->type("N");
  expectStatus(*korb, "End of file!");
  expectRecord(*korb, "Evans, Eve", "555-0105");
  korb->type("P");
  expectStatus(*korb, "");
  expectRecord(*korb, "Dawson, Dave", "555-0104");
  for (int i = 0; i < 3; ++i) {
    korb->type("P");
    waitForMenu(*korb);
  }
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  korb->type("P");
  expectStatus(*korb, "Beginning of file!");
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  korb->type("N");
  expectStatus(*korb, "");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  quit(*korb);
}

TEST_F(KorbTest, AddKeepsWithCtrlWAndAbandonsWithEsc) {
  auto korb = start();
  korb->type("A");
  expectStatus(*korb, "Enter new record. ^W to save; Esc to abandon");
  korb->type("Nobody");
  EXPECT_TRUE(korb->waitForText(8, 20, "Nobody")) << screenOf(*korb);
  korb->press(VTERM_KEY_ESCAPE);
  expectStatus(*korb, "");
  waitForMenu(*korb);
  expectCount(*korb, "5");
  EXPECT_EQ(korb->text(8, 20, 8), "Nobody  ");  // the typed text stays until the next redraw

  korb->type("A");
  expectStatus(*korb, "Enter new record. ^W to save; Esc to abandon");
  EXPECT_TRUE(korb->waitForText(8, 20, std::string(30, ' ')));
  korb->type("Zimmer, Zoe");
  korb->press(VTERM_KEY_ENTER);
  korb->type("555-9999");
  korb->control('w');
  expectCount(*korb, "6");
  expectRecord(*korb, "Zimmer, Zoe", "555-9999");
  waitForMenu(*korb);

  // The edit that follows starts from the record fetched before the add, not the one shown.
  korb->type("E");
  expectStatus(*korb, "Edit record. ^W to save; Esc to abandon");
  EXPECT_TRUE(korb->waitForText(8, 20, padded("Anderson, Alice", 30))) << screenOf(*korb);
  korb->press(VTERM_KEY_ESCAPE);
  waitForMenu(*korb);
  quit(*korb);
}

TEST_F(KorbTest, LettersOfTheCodePageAreTypedAndShown) {
  auto korb = start();
  korb->type("A");
  expectStatus(*korb, "Enter new record. ^W to save; Esc to abandon");
  korb->type("Müßig, Jörg");
  korb->control('w');
  expectCount(*korb, "6");
  expectRecord(*korb, "Müßig, Jörg", "");
  quit(*korb);
}

TEST_F(KorbTest, EditChangesThePhoneOnly) {
  auto korb = start();
  korb->type("N");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  korb->type("E");
  expectStatus(*korb, "Edit record. ^W to save; Esc to abandon");
  korb->press(VTERM_KEY_DOWN);
  korb->press(VTERM_KEY_END);
  korb->press(VTERM_KEY_BACKSPACE);
  korb->type("7");
  korb->control('w');
  expectRecord(*korb, "Baker, Bob", "555-0107");
  expectCount(*korb, "5");
  waitForMenu(*korb);
  quit(*korb);

  auto again = start();
  again->type("N");
  expectRecord(*again, "Baker, Bob", "555-0107");
  quit(*again);
}

TEST_F(KorbTest, DeleteShowsTheRecordBefore) {
  auto korb = start();
  korb->type("N");
  korb->type("N");
  expectRecord(*korb, "Carter, Carol", "555-0103");
  korb->type("D");
  expectCount(*korb, "4");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  korb->type("N");
  expectRecord(*korb, "Dawson, Dave", "555-0104");
  quit(*korb);
}

TEST_F(KorbTest, FileModeCyclesThroughTheFiveModes) {
  auto korb = start();
  const char* const modes[] = {" Accelerated   - 1", " Read Only     - 2", " Write Verify  - 3",
                               " Exclusive R/W - 4", " Normal        - 0"};
  for (const char* mode : modes) {
    korb->type("N");
    waitForMenu(*korb);
    korb->type("F");
    EXPECT_TRUE(korb->waitForText(3, 0, mode)) << screenOf(*korb);
    // The reopen stands on the first record again.
    expectRecord(*korb, "Anderson, Alice", "555-0101");
    waitForMenu(*korb);
  }
  quit(*korb);
}

TEST_F(KorbTest, PostCopiesTheThreeRecords) {
  auto korb = start();
  chooseByHighlight(*korb, 7);
  expectCount(*korb, "8");
  expectRecord(*korb, "Hughes, Henry", "555-0203");
  waitForMenu(*korb);
  // The menu starts on the option chosen last.
  EXPECT_EQ(korb->text(24, 0, 30), padded("Post Transactions to Base File", 30));
  korb->press(VTERM_KEY_ENTER);
  expectCount(*korb, "11");
  quit(*korb);
}

TEST_F(KorbTest, PostWithoutThePostingFileSaysSoOnRow1) {
  ASSERT_EQ(std::remove((directory + "/KORB2.DAT").c_str()), 0);
  auto korb = start();
  chooseByHighlight(*korb, 7);
  // The library reports the failed open as a runtime error first.
  EXPECT_TRUE(korb->waitForText(11, 12, "Runtime error 100")) << screenOf(*korb);
  korb->type(" ");
  EXPECT_TRUE(korb->waitForText(1, 1, "Error opening KORB2 Posting datafile")) << screenOf(*korb);
  expectCount(*korb, "5");
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  waitForMenu(*korb);
  quit(*korb);
}

TEST_F(KorbTest, TransTraTwice) {
  auto korb = start();
  korb->type("T");
  EXPECT_TRUE(korb->waitForText(3, 25, "Transaction Tracking is ON ")) << screenOf(*korb);
  waitForMenu(*korb);
  korb->type("A");
  korb->type("Inside, Ian");
  korb->control('w');
  expectCount(*korb, "6");
  waitForMenu(*korb);
  korb->type("T");
  EXPECT_TRUE(korb->waitForText(3, 25, "Transaction Tracking is OFF")) << screenOf(*korb);
  waitForMenu(*korb);
  quit(*korb);

  auto again = start();
  expectCount(*again, "6");  // the transaction was ended, so the insert stays
  quit(*again);
}

TEST_F(KorbTest, SpaceMovesTheHighlightAndEscStartsTheMenuAgain) {
  auto korb = start();
  korb->type(" ");
  EXPECT_TRUE(korb->waitForText(24, 0, padded("Move backwards one record", 30))) << screenOf(*korb);
  EXPECT_EQ(korb->cell(23, 6).background, kWhiteIndex);
  korb->press(VTERM_KEY_END);
  EXPECT_TRUE(korb->waitForText(24, 0, padded("Exit this program", 30)));
  korb->type(" ");
  EXPECT_TRUE(korb->waitForText(24, 0, padded("Skip to the next record", 30))) << screenOf(*korb);
  korb->type("T");
  EXPECT_TRUE(korb->waitForText(3, 25, "Transaction Tracking is ON "));
  waitForMenu(*korb);
  EXPECT_TRUE(korb->waitForText(24, 0, padded("Toggle Transaction Tracking", 30)));
  korb->press(VTERM_KEY_ESCAPE);
  EXPECT_TRUE(korb->waitForText(24, 0, padded("Skip to the next record", 30))) << screenOf(*korb);
  EXPECT_EQ(korb->text(3, 25, 27), "Transaction Tracking is ON ");  // nothing was run
  quit(*korb);
}

TEST_F(KorbTest, LibraryErrorIsShownAndTheProgramGoesOn) {
  auto korb = start({"2"});  // read-only: the insert is refused
  ASSERT_EQ(korb->text(3, 0, 18), " Read Only     - 2");
  korb->type("A");
  korb->type("Refused, Ray");
  korb->control('w');
  EXPECT_TRUE(korb->waitForText(11, 12, "Runtime error 10046")) << screenOf(*korb);
  EXPECT_TRUE(korb->waitForText(14, 12, "Press any key to go on")) << screenOf(*korb);
  korb->type("x");
  waitForMenu(*korb);
  expectCount(*korb, "5");
  EXPECT_TRUE(korb->waitUntil([&] { return korb->text(11, 12, 13) != "Runtime error"; }));
  korb->type("N");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  quit(*korb);
}

TEST_F(KorbTest, QuitClearsTheScreenAndRestoresTheTerminal) {
  auto korb = start();
  EXPECT_TRUE(korb->altScreen());
  korb->type("q");
  EXPECT_EQ(korb->waitForExit(), 0);
  EXPECT_FALSE(korb->altScreen());
  EXPECT_TRUE(korb->cursorVisible());
  EXPECT_EQ(korb->row(0).find("Pelko"), std::string::npos);
  EXPECT_NE(korb->transcript().find("\x1b[?1049l"), std::string::npos);
}

TEST_F(KorbTest, TheTerminalIsRestoredWhenASignalEndsKorb) {
  for (int signalNumber : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    auto korb = start();
    EXPECT_TRUE(korb->altScreen());
    korb->sendSignal(signalNumber);
    korb->waitForExit();
    EXPECT_EQ(korb->endingSignal(), signalNumber);
    EXPECT_FALSE(korb->altScreen()) << signalNumber;
    EXPECT_TRUE(korb->cursorVisible()) << signalNumber;
  }
}

TEST_F(KorbTest, TheTerminalIsRestoredWhenKorbCrashes) {
  // What ends the program after the terminal is restored (the default action, or a sanitizer's
  // report) is not korb's; the terminal must be usable again either way.
  for (int signalNumber : {SIGSEGV, SIGABRT, SIGBUS}) {
    auto korb = start();
    EXPECT_TRUE(korb->altScreen());
    korb->sendSignal(signalNumber);
    korb->waitForExit();
    EXPECT_FALSE(korb->altScreen()) << signalNumber;
    EXPECT_TRUE(korb->cursorVisible()) << signalNumber;
  }
}

TEST_F(KorbTest, ATerminalThatCannotPlaceTheCursorIsRefusedWithItsReason) {
  struct Case {
    const char* term;
    const char* told;
  };
  const Case cases[] = {
      {"dumb", "korb needs a terminal that can place the cursor; TERM=dumb cannot."},
      {"no-such-terminal", "korb does not know the terminal type TERM=no-such-terminal;"},
  };
  for (const Case& c : cases) {
    KorbSession korb(korbBinary(), {}, directory, 25, 80, "C.UTF-8", c.term);
    EXPECT_EQ(korb.waitForExit(), 1) << c.term;
    bool told = false;
    for (int row = 0; row < 25 && !told; ++row) told = korb.row(row).find(c.told) != std::string::npos;
    EXPECT_TRUE(told) << c.term << "\n" << screenOf(korb);
  }
}

TEST_F(KorbTest, AWindowOf24RowsIsAskedToGrowAndToldHowWhenItCannot) {
  const std::string request = "\x1b[8;25;80t";  // xterm's window-size request
  {
    KorbSession korb(korbBinary(), {}, directory, 24, 80);
    ASSERT_TRUE(korb.waitUntil([&] { return korb.transcript().find(request) != std::string::npos; }))
        << "korb did not ask the window to grow";
    korb.resize(25, 80);  // the emulator honours the request
    EXPECT_TRUE(korb.waitForText(24, 0, "Skip to the next record")) << screenOf(korb);
    quit(korb);
  }
  KorbSession korb(korbBinary(), {}, directory, 24, 80);  // an emulator that ignores it
  EXPECT_EQ(korb.waitForExit(), 1);
  EXPECT_NE(korb.transcript().find(request), std::string::npos);
  EXPECT_NE(korb.transcript().find("this one has 80 columns and 24 rows"), std::string::npos) << korb.transcript();
  EXPECT_NE(korb.transcript().find("resize -s 25 80"), std::string::npos) << korb.transcript();
}

TEST_F(KorbTest, AWindowShrunkBelow80x25IsToldUntilItGrowsAgain) {
  auto korb = start();
  korb->resize(25, 70);
  EXPECT_TRUE(korb->waitForText(0, 0, "The terminal is too small")) << screenOf(*korb);
  korb->resize(25, 80);
  EXPECT_TRUE(korb->waitForText(0, 0, "       Pelko's")) << screenOf(*korb);
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  korb->type("N");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  quit(*korb);
}

TEST_F(KorbTest, FrameCharactersShowInAPlainLocaleToo) {
  KorbSession korb(korbBinary(), {}, directory, 25, 80, "C");
  EXPECT_TRUE(korb.waitForText(24, 0, "Skip to the next record")) << screenOf(korb);
  EXPECT_EQ(korb.text(0, 72, 1), "ß");
  EXPECT_EQ(korb.text(5, 0, 1), "╒");
  quit(korb);
}

TEST_F(KorbTest, TerminalSmallerThan80x25IsToldPlainly) {
  KorbSession small(korbBinary(), {}, directory, 24, 80);
  EXPECT_EQ(small.waitForExit(), 1);
  EXPECT_NE(small.transcript().find("at least 80 columns and 25 rows"), std::string::npos)
      << small.transcript();
}

TEST_F(KorbTest, TwoCopiesOnTheSameFiles) {
  auto first = start();
  auto second = start();
  // A Lock shows nothing; the menu coming back on "Lock" tells that it has run.
  first->type("L");
  EXPECT_TRUE(first->waitForText(24, 0, "Lock Current Record")) << screenOf(*first);
  // The record the first copy locked is refused to the second: its Lock fails without a word,
  // and writing over the record is refused with the record manager's status.
  second->type("L");
  EXPECT_TRUE(second->waitForText(24, 0, "Lock Current Record")) << screenOf(*second);
  second->type("E");
  expectStatus(*second, "Edit record. ^W to save; Esc to abandon");
  second->press(VTERM_KEY_DOWN);
  second->type("555-4444");
  second->control('w');
  EXPECT_TRUE(second->waitForText(11, 12, "Runtime error 10084")) << screenOf(*second);
  second->type(" ");
  waitForMenu(*second);
  EXPECT_TRUE(second->waitUntil([&] { return second->text(11, 12, 13) != "Runtime error"; }));
  // Unlocked by the first copy, the record can be written by the second.
  first->type("U");
  EXPECT_TRUE(first->waitForText(24, 0, "Unlock All Records")) << screenOf(*first);
  second->type("E");
  expectStatus(*second, "Edit record. ^W to save; Esc to abandon");
  second->press(VTERM_KEY_DOWN);
  second->type("555-5555");
  second->control('w');
  expectRecord(*second, "Anderson, Alice", "555-5555");
  waitForMenu(*second);
  EXPECT_NE(second->text(11, 12, 13), "Runtime error");
  // The first copy sees the change at its next redraw.
  first->type("N");
  first->type("P");
  expectRecord(*first, "Anderson, Alice", "555-5555");
  quit(*second);
  quit(*first);
}

TEST_F(KorbTest, TheOtherCopySeesATransactionOnlyWhenItEnds) {
  auto first = start();
  auto second = start();
  first->type("T");
  EXPECT_TRUE(first->waitForText(3, 25, "Transaction Tracking is ON ")) << screenOf(*first);
  first->type("A");
  expectStatus(*first, "Enter new record. ^W to save; Esc to abandon");
  first->type("Aaron, Al");
  first->control('w');
  expectCount(*first, "6");
  expectRecord(*first, "Aaron, Al", "");
  second->type("N");
  expectRecord(*second, "Baker, Bob", "555-0102");
  EXPECT_EQ(second->text(3, 69, 2), "5 ");
  first->type("T");
  EXPECT_TRUE(first->waitForText(3, 25, "Transaction Tracking is OFF")) << screenOf(*first);
  second->type("F");  // reopens the file and shows its first record and count
  EXPECT_TRUE(second->waitForText(3, 0, " Accelerated   - 1")) << screenOf(*second);
  expectCount(*second, "6");
  expectRecord(*second, "Aaron, Al", "");
  quit(*second);
  quit(*first);
}

TEST_F(KorbTest, AnExclusiveOpenIsRefusedWhileTheOtherCopyHasTheFile) {
  auto first = start({"4"});
  ASSERT_EQ(first->text(3, 0, 18), " Exclusive R/W - 4");
  expectRecord(*first, "Anderson, Alice", "555-0101");
  KorbSession second(korbBinary(), {}, directory);
  EXPECT_TRUE(second.waitForText(5, 0, "Error opening KORB datafile")) << screenOf(second);
  // With no file open, the record display's fetches are refused by the library, each shown in
  // its box; then the menu runs as usual.
  auto menuShown = [&] { return second.text(24, 0, 23) == "Skip to the next record"; };
  auto boxShown = [&] { return second.text(11, 12, 13) == "Runtime error"; };
  int boxes = 0;
  while (boxes < 10 && second.waitUntil([&] { return menuShown() || boxShown(); }) && !menuShown()) {
    ++boxes;
    size_t before = second.transcript().size();
    second.type("x");  // no menu word starts with x, should it reach the menu
    second.waitUntil([&] { return second.transcript().size() > before; });
  }
  EXPECT_TRUE(menuShown()) << screenOf(second);
  EXPECT_GE(boxes, 1);
  EXPECT_EQ(second.text(3, 0, 18), " Normal        - 0");
  quit(second);
  quit(*first);
}

// korb on the test server: the demo files made there under the demo directory's name (make-demo.sh
// --server), korb started with KORB_SERVER naming the server.
class KorbOnServerTest : public KorbTest {
 protected:
  void SetUp() override {
    KORB_REQUIRE_SERVER();
    server = *testing::testServer();
    setenv("KORB_SERVER", server.c_str(), 1);  // for make-demo.sh and every korb started
    directory = scratch.file("demo");
    const std::string command = "'" + testing::sourceDirectory() + "/scripts/make-demo.sh' --server '" +
                                directory + "' '" + testing::nxutilPath() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "make-demo.sh failed: " << command;
  }
  void TearDown() override { unsetenv("KORB_SERVER"); }

  // The demo file's name on the server: the directory's path made a DOS path, upper-cased.
  std::string serverName(const std::string& file) const {
    std::string name = directory + "/" + file;
    for (char& c : name) c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }

  // Ends the server sessions that hold `file` open, as an administrator does, from a connection
  // of the test's own: the backends holding the file's shared advisory lock (docs/file-format.md,
  // "Locks"), each waited for until it has gone. Gives how many were ended, -1 when the server
  // could not be asked.
  int terminateSessionsHolding(const std::string& file) {
    PGconn* connection = PQconnectdb(server.c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
      ADD_FAILURE() << "cannot connect to the test server: " << PQerrorMessage(connection);
      PQfinish(connection);
      return -1;
    }
    const std::string name = serverName(file);
    const char* values[] = {name.c_str()};
    PGresult* result = PQexecParams(
        connection,
        "SELECT count(*) FILTER (WHERE pg_terminate_backend(l.pid, 10000)) FROM pg_locks AS l"
        " JOIN korb.file AS f ON l.objid::bigint = f.id"
        " WHERE f.name = $1 AND l.locktype = 'advisory' AND l.objsubid = 1 AND l.granted"
        " AND l.classid::bigint = 1263489602 AND l.pid <> pg_backend_pid()",  // 0x4B4F5242
        1, nullptr, values, nullptr, nullptr, 0);
    int ended = -1;
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
      ended = std::atoi(PQgetvalue(result, 0, 0));
    } else {
      ADD_FAILURE() << "the termination failed: " << PQerrorMessage(connection);
    }
    PQclear(result);
    PQfinish(connection);
    return ended;
  }

  std::string server;
};

TEST_F(KorbOnServerTest, ShowsTheDemoRecordsOfTheServer) {
  auto korb = start();
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  expectCount(*korb, "5");
  korb->type("N");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  quit(*korb);
  // Nothing of the demo is a local data file: the directory holds the message file only.
  EXPECT_FALSE(std::filesystem::exists(directory + "/KORB.DAT"));
}

// An administrator ends korb's session on the server while korb runs: the next command shows
// the lost connection in the error box (98) and korb goes on; File-Mode opens the file again on
// a new session, and the records show again.
TEST_F(KorbOnServerTest, ASessionEndedByTheServerIsShownAndFileModeReopens) {
  auto korb = start();
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  ASSERT_EQ(terminateSessionsHolding("KORB.DAT"), 1) << "korb's session was not found on the server";
  korb->type("N");
  EXPECT_TRUE(korb->waitForText(11, 12, "Runtime error 10098")) << screenOf(*korb);
  EXPECT_TRUE(korb->waitForText(12, 12, "98:The connection to the server was lost")) << screenOf(*korb);
  EXPECT_GE(dismissBoxes(*korb), 1);
  waitForMenu(*korb);
  EXPECT_EQ(korb->text(3, 0, 18), " Normal        - 0");
  // The file answers 98 until it is opened again: File-Mode reopens it on the new session, and
  // shows its first record and its count without a box.
  korb->type("F");
  EXPECT_TRUE(korb->waitForText(3, 0, " Accelerated   - 1")) << screenOf(*korb);
  waitForMenu(*korb);
  EXPECT_NE(korb->text(11, 12, 13), "Runtime error") << screenOf(*korb);
  expectRecord(*korb, "Anderson, Alice", "555-0101");
  expectCount(*korb, "5");
  korb->type("N");
  expectRecord(*korb, "Baker, Bob", "555-0102");
  // Writing goes on as well: an edit is kept on the server.
  korb->type("E");
  expectStatus(*korb, "Edit record. ^W to save; Esc to abandon");
  korb->press(VTERM_KEY_DOWN);
  korb->press(VTERM_KEY_END);
  korb->press(VTERM_KEY_BACKSPACE);
  korb->type("9");
  korb->control('w');
  expectRecord(*korb, "Baker, Bob", "555-0109");
  waitForMenu(*korb);
  quit(*korb);
  auto again = start();
  again->type("N");
  expectRecord(*again, "Baker, Bob", "555-0109");
  quit(*again);
}

}  // namespace
}  // namespace korb
