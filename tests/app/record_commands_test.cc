/*
 * Runs the record commands on a small file of five people in name order, Anderson first and Evans
 * last, and checks what they leave behind. The effects are read from the screen, the program-wide
 * variables, the file itself and the list of reported errors, because a command may change one and
 * not another. Tests call openBaseFile first, except those of FILEMODE, which opens the file
 * itself. Keys are queued before the command that reads them, and expected texts are padded to the
 * field widths, 30 and 14.
 */
#include "korb_world.h"

namespace korb::testing {
namespace {

using RecordCommandsTest = KorbWorld;

TEST_F(RecordCommandsTest, FileModeCyclesTheModes) {
  const char* const texts[] = {" Normal        - 0", " Accelerated   - 1", " Read Only     - 2",
                               " Write Verify  - 3", " Exclusive R/W - 4", " Normal        - 0"};
  // Six steps over five modes show the wrap: step 5 expects 5 % 5 = 0 and the text of mode 0
  // again.
  for (int step = 0; step < 6; ++step) {
    if (step > 0) hostCall("N_XSKIP");  // off the first record, which the reopen comes back to
    FILEMODE();
    EXPECT_EQ(shown(3, 0, 18), texts[step]) << step;
    EXPECT_EQ(runtime().findVariable("CURFILEMOD")->value.integerValue(), step % 5) << step;
    EXPECT_EQ(hostCall("N_XERROR").integerValue(), 0) << step;
    EXPECT_EQ(variableText("NAME"), padded("Anderson, Alice", 30)) << step;
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(RecordCommandsTest, FileModeOutsideTheModesOpensInMode0) {
  struct Case {
    double current;
    const char* text;
  };
  // A current mode of 2 goes on to 3, but -5 and 1.5 give 0, not -4 or 2.5.
  const Case cases[] = {{-5, " Normal        - 0"}, {1.5, " Normal        - 0"}, {2, " Write Verify  - 3"}};
  for (const Case& c : cases) {
    runtime().assign("CURFILEMOD", Value::number(c.current, 1));
    FILEMODE();
    EXPECT_EQ(shown(3, 0, 18), c.text) << c.current;
  }
}

TEST_F(RecordCommandsTest, OpenFailureIsToldByLineOutput) {
  // The file must be gone before FILEMODE runs, since that call does the opening.
  std::filesystem::remove("KORB.DAT");
  FILEMODE();
  EXPECT_EQ(shown(5, 0, 27), "Error opening KORB datafile");
  EXPECT_EQ(shown(8, 14, 5), "     ");  // no record shown
}

TEST_F(RecordCommandsTest, AddUsesItsOwnNameAndPhone) {
  openBaseFile();
  keys.type("Zimmer, Zoe");
  keys.press(kKeyEnter);
  keys.type("555-9999");
  keys.press(kKeyCtrlW);
  ADDREC();
  EXPECT_EQ(recordCount(), 6);
  EXPECT_EQ(shown(8, 20, 30), padded("Zimmer, Zoe", 30));
  EXPECT_EQ(shown(9, 20, 14), padded("555-9999", 14));
  // The program-wide variables keep the record fetched before the add.
  EXPECT_EQ(variableText("NAME"), padded("Anderson, Alice", 30));
  EXPECT_EQ(variableText("PHONE"), padded("555-0101", 14));
  EXPECT_EQ(shown(4, 0, 80), std::string(80, ' '));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RecordCommandsTest, AddAbandonedWithEscWritesNothing) {
  openBaseFile();
  keys.type("Nobody");
  keys.press(kKeyEscape);
  ADDREC();
  EXPECT_EQ(recordCount(), 5);
  // The abandoned text stays on the screen; the record count and the variable show that it went no
  // further.
  EXPECT_EQ(shown(8, 20, 8), "Nobody  ");
  EXPECT_EQ(variableText("NAME"), padded("Anderson, Alice", 30));
}

TEST_F(RecordCommandsTest, EditWritesOverTheRecordShown) {
  openBaseFile();
  NEXTREC();
  // Down leaves the name as it is and goes to the phone, so only the phone is typed over.
  keys.press(kKeyDown);
  keys.type("555-7777");
  keys.press(kKeyCtrlW);
  EDITREC();
  EXPECT_EQ(recordCount(), 5);
  EXPECT_EQ(shown(8, 20, 30), padded("Baker, Bob", 30));
  EXPECT_EQ(shown(9, 20, 14), padded("555-7777", 14));
  // Coming back through NEXTREC loads the variables from the file again, so the check does not
  // rest on what EDITREC left in them.
  hostCall("N_XGOTOTOP");
  NEXTREC();
  EXPECT_EQ(variableText("PHONE"), padded("555-7777", 14));
}

TEST_F(RecordCommandsTest, EditOfTheNameMovesTheRecordInNameOrder) {
  openBaseFile();
  NEXTREC();  // Baker
  // Typing overwrites in place; both names have 10 characters, so nothing of the old one remains.
  keys.type("Young, Yan");
  keys.press(kKeyCtrlW);
  EDITREC();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(shown(8, 20, 30), padded("Young, Yan", 30));
  // The new name sorts last, so the record is now found at the bottom; the unchanged count shows
  // it was moved, not copied.
  hostCall("N_XGOTOBOT");
  EXPECT_EQ(hostCall("N_XFETCH", {Value::character("NAME")}).text(), padded("Young, Yan", 30));
  EXPECT_EQ(recordCount(), 5);
}

TEST_F(RecordCommandsTest, EscInTheSecondFieldKeepsTheFirstInTheVariableOnly) {
  openBaseFile();
  keys.type("Changed");
  keys.press(kKeyEnter);
  keys.type("1");
  keys.press(kKeyEscape);
  EDITREC();
  // The 7 letters of "Changed" replace "Anderso" and leave "n, Alice" behind them.
  EXPECT_EQ(variableText("NAME"), padded("Changedn, Alice", 30));
  hostCall("N_XGOTOTOP");
  EXPECT_EQ(hostCall("N_XFETCH", {Value::character("NAME")}).text(), padded("Anderson, Alice", 30));
}

TEST_F(RecordCommandsTest, NextAndPreviousStopAtTheEnds) {
  openBaseFile();
  // Four skips from the first of five records reach the last.
  for (int i = 0; i < 4; ++i) NEXTREC();
  EXPECT_EQ(variableText("NAME"), padded("Evans, Eve", 30));
  NEXTREC();
  EXPECT_EQ(shown(4, 0, 13), " End of file!");
  // The fetch reads the record the file stands on, so it shows that the file did not stay past the
  // end.
  EXPECT_EQ(hostCall("N_XFETCH", {Value::character("NAME")}).text(), padded("Evans, Eve", 30));
  PREVREC();
  EXPECT_EQ(shown(4, 0, 13), std::string(13, ' '));
  EXPECT_EQ(variableText("NAME"), padded("Dawson, Dave", 30));
  hostCall("N_XGOTOTOP");
  PREVREC();
  EXPECT_EQ(shown(4, 0, 19), " Beginning of file!");
  EXPECT_EQ(hostCall("N_XFETCH", {Value::character("NAME")}).text(), padded("Anderson, Alice", 30));
}

TEST_F(RecordCommandsTest, DeleteShowsWhereTheBackwardSkipStops) {
  openBaseFile();
  NEXTREC();
  DELREC();
  EXPECT_EQ(recordCount(), 4);
  EXPECT_EQ(variableText("NAME"), padded("Anderson, Alice", 30));
  DELREC();  // the first record: the skip runs into the beginning, no message
  EXPECT_EQ(recordCount(), 3);
  EXPECT_EQ(shown(4, 0, 20), std::string(20, ' '));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RecordCommandsTest, TransTrackFlipsWhateverTheLibrarySays) {
  openBaseFile();
  hostCall("N_XTRANON");  // a transaction already open: the command's begin is refused
  // The begin is refused with one error, yet the variable and the text still flip to ON.
  TRANSTRACK();
  EXPECT_EQ(shown(3, 25, 27), "Transaction Tracking is ON ");
  EXPECT_TRUE(runtime().findVariable("TRANSTRACK")->value.logicalValue());
  EXPECT_EQ(errors.size(), 1u);
  // This ends the transaction opened by hand above, so the error count stays at 1.
  TRANSTRACK();
  EXPECT_EQ(shown(3, 25, 27), "Transaction Tracking is OFF");
  EXPECT_FALSE(runtime().findVariable("TRANSTRACK")->value.logicalValue());
  EXPECT_EQ(errors.size(), 1u);
  TRANSTRACK();
  TRANSTRACK();
  EXPECT_EQ(errors.size(), 1u);  // begun and ended: no refusal
}

TEST_F(RecordCommandsTest, QuitClearsTheScreenInBrightWhiteOnBlue) {
  openBaseFile();
  QUITSTUFF();
  for (int row : {0, 8, 24}) {
    EXPECT_EQ(shown(row, 0, 80), std::string(80, ' ')) << row;
    EXPECT_EQ(colourAt(row, 40), (ColourPair{kWhite | kBright, kBlue, false})) << row;
  }
  EXPECT_EQ(terminal().screen().cursorRow(), 0);
  EXPECT_EQ(terminal().screen().cursorColumn(), 0);
}

}  // namespace
}  // namespace korb::testing
