/*
 * Runs two of korb's drawing procedures on the headless terminal and reads characters and colours
 * back from the screen cells. Each test first writes leftovers where the procedure will draw, so
 * that text which is not cleared shows up.
 */
#include "korb_world.h"

namespace korb::testing {
namespace {

using KorbScreenTest = KorbWorld;

constexpr ColourPair kMnuColor{kRed, kBlack, true};

TEST_F(KorbScreenTest, StatusLineFillsRow4) {
  struct Case {
    const char* name;
    std::string message;
    std::string row;
  };
  // The message starts after one blank, which leaves 79 of the 80 columns: 79 characters just fit,
  // and the 90 are cut to 79.
  const Case cases[] = {
      {"a message", "End of file!", padded(" End of file!", 80)},
      {"empty blanks the row", "", std::string(80, ' ')},
      {"79 characters fill it", std::string(79, 'x'), " " + std::string(79, 'x')},
      {"a longer one is cut at the edge", std::string(90, 'y'), " " + std::string(79, 'y')},
  };
  for (const Case& c : cases) {
    terminal().setPosition(4, 0);
    terminal().write(std::string(80, '#'));
    STATMSG(c.message);
    EXPECT_EQ(shown(4, 0, 80), c.row) << c.name;
    EXPECT_EQ(colourAt(4, 0), kMnuColor) << c.name;
    EXPECT_EQ(colourAt(4, 79), kMnuColor) << c.name;
    // Row 5 must stay blank, which shows that the long message did not wrap.
    EXPECT_EQ(shown(5, 0, 1), " ") << c.name;
  }
}

TEST_F(KorbScreenTest, RecordDisplayDrawsTheBoxTheValuesAndTheCount) {
  openBaseFile();
  // "Records: " takes columns 60 to 68, so the count starts at 69; the single digit 5 must also
  // blank the five digits left behind it.
  terminal().setPosition(3, 69);
  terminal().write("123456");  // a longer count left from before
  DISPREC();
  EXPECT_EQ(variableText("NAME"), padded("Anderson, Alice", 30));
  EXPECT_EQ(variableText("PHONE"), padded("555-0101", 14));
  EXPECT_EQ(shown(5, 0, 2), "\xD5\xCD");
  EXPECT_EQ(shown(22, 78, 2), "\xCD\xBE");
  EXPECT_EQ(colourAt(5, 0), (ColourPair{kCyan | kBright, kBlue, false}));
  EXPECT_EQ(shown(8, 14, 36), "Name: " + padded("Anderson, Alice", 30));
  EXPECT_EQ(shown(9, 13, 21), "Phone: " + padded("555-0101", 14));
  EXPECT_EQ(colourAt(8, 14), (ColourPair{kWhite | kBright, kBlue, false}));
  EXPECT_EQ(colourAt(6, 1), (ColourPair{kWhite | kBright, kBlue, false}));
  // The values start at column 20. The name's 30 characters end at column 49, so column 50 already
  // has the box colour, and the phone's 14 end at column 33, still in the field colour.
  EXPECT_EQ(colourAt(8, 20), (ColourPair{kBlue, kWhite, false}));
  EXPECT_EQ(colourAt(9, 33), (ColourPair{kBlue, kWhite, false}));
  EXPECT_EQ(colourAt(8, 50), (ColourPair{kWhite | kBright, kBlue, false}));
  EXPECT_EQ(shown(3, 60, 20), "Records: 5          ");
  EXPECT_EQ(colourAt(3, 69), kMnuColor);
  // The colour state it leaves, in which the field editing runs.
  EXPECT_EQ(terminal().colours().pairs[kStandardPair], kMnuColor);
  EXPECT_EQ(terminal().colours().pairs[kEnhancedPair], (ColourPair{kBlue, kWhite, false}));
  EXPECT_EQ(terminal().colours().pairs[kBorderPair], (ColourPair{kBlack, kBlack, false}));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace korb::testing
