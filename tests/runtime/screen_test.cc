/*
 * Exercises the character screen without a display: colour strings become pairs and go back to
 * text, writes, boxes and scrolls change cells, and code page 437 bytes map to Unicode and back.
 * The colour tests pass a ColourState through applyColourString and compare the pairs by position.
 * The screen tests each build their own Screen, move the cursor, draw, then read the result back
 * with rowText and cell, so they can run in any order.
 */
#include "runtime/screen.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

ColourPair pair(uint8_t foreground, uint8_t background, bool underline = false) {
  return ColourPair{foreground, background, underline};
}

// Pairs are listed by position, the fifth being the unselected one. When a string gives the second
// pair but no fifth, the unselected pair takes the second's value: "B/W,B/W,N" leaves it blue on
// white, while "W/N,R/G,N,N,B/W" sets it on its own. A lone N stands for black on black.
TEST(ColourStringTest, SetsTheListedPairsOnly) {
  struct Case {
    const char* name;
    const char* colours;
    ColourPair standard, enhanced, border, unselected;
  };
  // An untouched state supplies the expected value for positions that a string does not list, so
  // the table does not spell out the defaults.
  const ColourState start;
  const Case cases[] = {
      {"bright cyan on blue", "+BG/B", pair(kCyan | kBright, kBlue), start.pairs[1], start.pairs[2],
       start.pairs[4]},
      {"bright white on blue", "+W/B", pair(kWhite | kBright, kBlue), start.pairs[1], start.pairs[2],
       start.pairs[4]},
      {"quotes are skipped", "\"B/W,B/W,N\"", pair(kBlue, kWhite), pair(kBlue, kWhite),
       pair(kBlack, kBlack), pair(kBlue, kWhite)},
      {"menu colours", "\"+GR/N,N/W,N\"", pair(kBrown | kBright, kBlack), pair(kBlack, kWhite),
       pair(kBlack, kBlack), pair(kBlack, kWhite)},
      {"MnuColor reads N, U, R", "MnuColor", pair(kRed, kBlack, true), start.pairs[1],
       start.pairs[2], start.pairs[4]},
      {"bright after the letters", "W+/RB", pair(kWhite | kBright, kMagenta), start.pairs[1],
       start.pairs[2], start.pairs[4]},
      {"blinking background", "W/B*", pair(kWhite, kBlue | kBright), start.pairs[1],
       start.pairs[2], start.pairs[4]},
      {"an empty pair keeps its value", ",GR/B", start.pairs[0], pair(kBrown, kBlue),
       start.pairs[2], pair(kBrown, kBlue)},
      {"unselected given: not copied", "W/N,R/G,N,N,B/W", pair(kWhite, kBlack), pair(kRed, kGreen),
       pair(kBlack, kBlack), pair(kBlue, kWhite)},
      {"lower case", "bg/r", pair(kCyan, kRed), start.pairs[1], start.pairs[2], start.pairs[4]},
      {"inverse", "I", pair(kBlack, kWhite), start.pairs[1], start.pairs[2], start.pairs[4]},
      {"nothing listed", "\"\"", start.pairs[0], start.pairs[1], start.pairs[2], start.pairs[4]},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, since unlisted pairs keep what they had and would otherwise
    // carry over from the case before.
    ColourState state;
    applyColourString(state, c.colours);
    EXPECT_EQ(state.pairs[kStandardPair], c.standard) << c.name;
    EXPECT_EQ(state.pairs[kEnhancedPair], c.enhanced) << c.name;
    EXPECT_EQ(state.pairs[kBorderPair], c.border) << c.name;
    EXPECT_EQ(state.pairs[kUnselectedPair], c.unselected) << c.name;
  }
}

TEST(ColourStringTest, MnuColorLeavesTheEnhancedAndBorderPairs) {
  ColourState state;
  // Moves the other pairs off their defaults first; without this, a reset to the defaults could
  // not be told from leaving them alone.
  applyColourString(state, "\"+W/B,B/W,N\"");
  applyColourString(state, "MnuColor");
  EXPECT_EQ(state.pairs[kStandardPair], pair(kRed, kBlack, true));
  EXPECT_EQ(state.pairs[kEnhancedPair], pair(kBlue, kWhite));
  EXPECT_EQ(state.pairs[kBorderPair], pair(kBlack, kBlack));
}

TEST(ColourStringTest, TextReadsBackAsTheSameState) {
  ColourState state;
  // Covers a mark before the letters, a mark after them, a starred background and all five
  // positions.
  applyColourString(state, "+GR/N,B/W*,N,RB/G,W+/BG");
  // Set directly because the string above has no U; the text must carry the underline as well for
  // the states to be equal.
  state.pairs[kStandardPair].underline = true;
  ColourState again;
  applyColourString(again, colourStringText(state));
  EXPECT_EQ(again, state) << colourStringText(state);
}

TEST(ScreenTest, WritesAreCutAtTheRightEdge) {
  Screen screen;
  // Four cells are left from column 76, so "abcd" lands in 76 to 79 and "ef" is dropped, not
  // wrapped to row 3. The cursor ends at 80, one past the last column.
  screen.setCursor(2, 76);
  screen.write("abcdef", pair(kWhite, kBlue));
  EXPECT_EQ(screen.rowText(2, 76, 4), "abcd");
  EXPECT_EQ(screen.rowText(3, 0, 2), "  ");
  EXPECT_EQ(screen.cursorColumn(), kScreenColumns);
  EXPECT_EQ(screen.cell(2, 79).colour, pair(kWhite, kBlue));
  EXPECT_EQ(screen.cell(25, 0).character, ' ');  // outside: a blank, never a read out of bounds
}

TEST(ScreenTest, LineOutputStartsANewLineAndScrollsAtTheBottom) {
  Screen screen;
  // Column 80 is a legal resting place for the cursor. The new line comes before the text, not
  // after it, so "Error" is on row 5 and the cursor stays on that row.
  screen.setCursor(4, 80);
  screen.writeLine("Error", pair(kRed, kBlack));
  EXPECT_EQ(screen.rowText(5, 0, 5), "Error");
  EXPECT_EQ(screen.cursorRow(), 5);

  screen.setCursor(0, 0);
  screen.write("top", pair(kWhite, kBlack));
  // On the last row the new line moves the whole screen up by one: "last" goes from row 24 to 23
  // and "top" leaves the screen.
  screen.setCursor(24, 3);
  screen.write("last", pair(kWhite, kBlack));
  screen.writeLine("new", pair(kWhite, kBlack));
  EXPECT_EQ(screen.rowText(23, 3, 4), "last");
  // The fourth column held the "l" of "last"; a blank there shows that the freed row was cleared
  // before "new" was written.
  EXPECT_EQ(screen.rowText(24, 0, 4), "new ");
  EXPECT_EQ(screen.rowText(0, 0, 3), "   ");
}

TEST(ScreenTest, BoxDrawsEightFrameCharactersAndANinthFills) {
  // The frame runs clockwise from the top left corner: corner, top, corner, right side, corner,
  // bottom, corner, left side.
  const std::string frame = "\xD5\xCD\xB8\xB3\xBE\xCD\xD4\xB3";
  Screen screen;
  screen.setCursor(7, 2);
  screen.write("keep", pair(kWhite, kBlack));
  screen.drawBox(5, 0, 22, 79, frame, pair(kCyan | kBright, kBlue));
  EXPECT_EQ(screen.rowText(5, 0, 3), "\xD5\xCD\xCD");
  EXPECT_EQ(screen.cell(5, 79).character, 0xB8);
  EXPECT_EQ(screen.cell(12, 79).character, 0xB3);
  EXPECT_EQ(screen.cell(22, 79).character, 0xBE);
  EXPECT_EQ(screen.cell(22, 40).character, 0xCD);
  EXPECT_EQ(screen.cell(22, 0).character, 0xD4);
  EXPECT_EQ(screen.cell(12, 0).character, 0xB3);
  EXPECT_EQ(screen.rowText(7, 2, 4), "keep");  // eight characters: the inside stays

  // This box lies one cell inside the first. Its ninth character fills the interior, which
  // includes row 7, column 2, so "keep" is wiped and recoloured.
  screen.drawBox(6, 1, 21, 78, std::string(9, ' '), pair(kWhite | kBright, kBlue));
  EXPECT_EQ(screen.rowText(7, 2, 4), "    ");
  EXPECT_EQ(screen.cell(7, 2).colour, pair(kWhite | kBright, kBlue));
  EXPECT_EQ(screen.cell(12, 0).character, 0xB3);  // the outer frame is untouched
}

TEST(ScreenTest, ScrollRegionMovesRowsAndBlanksTheFreedOnes) {
  Screen screen;
  for (int row = 0; row < 4; ++row) {
    screen.setCursor(row, 0);
    screen.write(std::string(1, static_cast<char>('a' + row)), pair(kWhite, kBlack));
  }
  // A positive count moves rows up: a, b, c, d become b, c, d and a blank row in the given colour.
  screen.scrollRegion(0, 0, 3, 79, 1, pair(kWhite, kBlue));
  EXPECT_EQ(screen.rowText(0, 0, 1) + screen.rowText(1, 0, 1) + screen.rowText(2, 0, 1) +
                screen.rowText(3, 0, 1), "bcd ");
  EXPECT_EQ(screen.cell(3, 0).colour, pair(kWhite, kBlue));
  // A negative count moves rows down: b and c go from rows 0 and 1 to rows 2 and 3.
  screen.scrollRegion(0, 0, 3, 79, -2, pair(kWhite, kBlue));
  EXPECT_EQ(screen.rowText(2, 0, 1) + screen.rowText(3, 0, 1), "bc");
  // A count of zero blanks the region, and corners beyond the screen are cut to it.
  screen.scrollRegion(-5, -5, 99, 99, 0, pair(kBlack, kBlack));
  EXPECT_EQ(screen.rowText(2, 0, 1), " ");
}

TEST(CodePageTest, FrameCharactersAndLettersAreTheirUnicode) {
  struct Case {
    uint8_t character;
    char32_t unicode;
  };
  const Case cases[] = {{0xE1, U'\u00DF'}, {0xD5, U'\u2552'}, {0xCD, U'\u2550'}, {0xB8, U'\u2555'},
                        {0xB3, U'\u2502'}, {0xBE, U'\u255B'}, {0xD4, U'\u2558'}, {'A', U'A'},
                        {0x81, U'\u00FC'}, {0xFF, U'\u00A0'}, {0x01, U'\u263A'}};
  for (const Case& c : cases) {
    // The cast makes a failure print the code as a number; a uint8_t would be printed as a
    // character.
    EXPECT_EQ(cp437ToUnicode(c.character), c.unicode) << int(c.character);
    EXPECT_EQ(unicodeToCp437(c.unicode), c.character) << int(c.character);
  }
  EXPECT_EQ(cp437ToUtf8("1.0\xE1"), "1.0\xC3\x9F");
  // A character with no place in the code page gives 0.
  EXPECT_EQ(unicodeToCp437(U'\u4E00'), 0);
}

}  // namespace
}  // namespace korb
