/*
 * Runs Terminal::runMenu over a row of eleven prompts with keys queued beforehand, and checks the
 * choice returned, the colours and message on the screen, and the handling of bound keys. SetUp
 * lays out the prompts, and run() starts the menu with messages on row 24. A run uses up its
 * prompts, so a test that runs the menu again must call SetUp first.
 */
#include "runtime/menu.h"

#include <gtest/gtest.h>

#include "runtime/terminal.h"
#include "runtime/terminal_headless.h"

namespace korb {
namespace {

const char* const kWords[] = {"Next", "Previous", "Add", "Edit", "Delete", "File-Mode", "Post",
                              "Lock", "Unlock", "TransTra", "Quit"};

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal.setFrontEnd(&keys);
    terminal.setColour("+GR/N,N/W,N");
    int column = 0;
    // Prompts stand two columns apart: "Next" at 0, "Previous" at 6, "Add" at 16, and so on to
    // "Post" at 46 and "Lock" at 52.
    for (const char* word : kWords) {
      terminal.addPrompt(23, column, word, std::string("about ") + word);
      column += static_cast<int>(std::string(word).size()) + 2;
    }
  }
  int run(int initial, bool wrap = true) {
    MenuSettings settings;
    settings.wrap = wrap;
    settings.messageRow = 24;
    return terminal.runMenu(initial, settings);
  }

  HeadlessFrontEnd keys;
  Terminal terminal;
};

TEST_F(MenuTest, KeysMoveAndChoose) {
  struct Case {
    const char* name;
    int initial;
    std::vector<int> keys;
    bool wrap;
    int choice;
  };
  // Starts of 0 and 12 both fall back to the first prompt; from there Down and Right lead to 2 and
  // 3. Keys 3 and 18 choose the highlighted prompt as Enter does. A letter chooses at once without
  // Enter, and Esc gives 0.
  const Case cases[] = {
      {"Enter on the start", 0, {13}, true, 1},
      {"start on the last choice", 7, {13}, true, 7},
      {"start out of range", 12, {13}, true, 1},
      {"Down, Right", 0, {24, 4, 13}, true, 3},
      {"Up from the first wraps", 1, {5, 13}, true, 11},
      {"Left from the first, no wrap", 1, {19, 13}, false, 1},
      {"Right from the last wraps", 11, {4, 18}, true, 1},
      {"Down from the last, no wrap", 11, {24, 3}, false, 11},
      {"End, then Home", 4, {6, 1, 24, 13}, true, 2},
      {"End", 1, {6, 3}, true, 11},
      {"P chooses Previous", 7, {'P'}, true, 2},
      {"letters ignore case", 0, {'t'}, true, 10},
      {"Q", 0, {'q'}, true, 11},
      {"an unknown letter does nothing", 0, {'z', 13}, true, 1},
      {"Esc", 5, {24, 27}, true, 0},
  };
  for (const Case& c : cases) {
    // Puts the prompts back. If a run kept its own, they would pile up and Up from the first would
    // wrap to a number beyond 11.
    SetUp();
    for (int key : c.keys) keys.press(key);
    EXPECT_EQ(run(c.initial, c.wrap), c.choice) << c.name;
    EXPECT_EQ(keys.keysLeft(), 0u) << c.name;
  }
}

TEST_F(MenuTest, HighlightInTheEnhancedPairAndItsMessageOnRow24) {
  keys.press(24);
  keys.press(24);
  keys.press(13);
  // Starts on "File-Mode", the sixth; two Downs lead to the eighth.
  EXPECT_EQ(run(6), 8);
  // The screen as it was when Enter chose "Lock" at column 52.
  const ColourPair enhanced{kBlack, kWhite, false};
  const ColourPair standard{kBrown | kBright, kBlack, false};
  EXPECT_EQ(terminal.screen().rowText(23, 52, 4), "Lock");
  EXPECT_EQ(terminal.screen().cell(23, 52).colour, enhanced);
  EXPECT_EQ(terminal.screen().cell(23, 46).colour, standard);  // "Post"
  // The blanks matter: the first message, "about File-Mode", is longer and must be wiped out.
  EXPECT_EQ(terminal.screen().rowText(24, 0, 20), "about Lock          ");
  EXPECT_EQ(terminal.screen().cell(24, 0).colour, standard);
}

TEST_F(MenuTest, BoundSpaceRunsItsHandlerInsteadOfBeingRead) {
  // The handler puts a Right key into the buffer, as korb's space-bar handler does.
  int calls = 0;
  terminal.keyboard().bind(32, [&] {
    ++calls;
    // The stuffed key is read before the Enter that still waits in the front end.
    terminal.keyboard().stuff("\x04");
  });
  keys.press(32);
  keys.press(13);
  EXPECT_EQ(run(11), 1);  // from "Quit" the Right wraps to "Next"
  EXPECT_EQ(calls, 1);
  terminal.keyboard().unbind(32);
  SetUp();
  keys.press(32);
  keys.press(13);
  EXPECT_EQ(run(3), 3);  // unbound: a space is a character no word starts with
}

TEST_F(MenuTest, NoOptionsGivesZeroWithoutReadingAKey) {
  // A terminal of its own, to which no prompt was added.
  Terminal empty(&keys);
  keys.press(13);
  EXPECT_EQ(empty.runMenu(1, MenuSettings{}), 0);
  EXPECT_EQ(keys.keysLeft(), 1u);
}

}  // namespace
}  // namespace korb
