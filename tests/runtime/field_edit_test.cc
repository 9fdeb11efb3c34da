/*
 * Feeds scripted keys to Terminal::readModal and checks what the editing leaves behind. The
 * fixture's edit() queues a whole script on the headless front end, builds two pending edits over
 * plain strings and returns the key that ended the reading. Tests then compare the strings, the
 * screen cells, the number of stores and the keys still queued, which show how far the reading
 * went.
 */
#include "runtime/field_edit.h"

#include <gtest/gtest.h>

#include "runtime/terminal.h"
#include "runtime/terminal_headless.h"

namespace korb {
namespace {

// Two fields edited over two plain variables, as korb edits NAME and PHONE.
class FieldEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal.setFrontEnd(&keys);
    terminal.setColour("B/W,B/W,N");
    // An edit carries no width of its own, so the ten and five blanks here give the fields their
    // lengths.
    name = std::string(10, ' ');
    phone = std::string(5, ' ');
    assigns = 0;
  }
  int edit(const std::vector<int>& script, bool confirm = true) {
    for (int key : script) keys.press(key);
    std::vector<PendingEdit> edits;
    edits.push_back(field(8, 20, name));
    edits.push_back(field(9, 20, phone));
    return terminal.readModal(edits, EditSettings{confirm});
  }
  // Both callbacks refer to the caller's string, which must outlive the edit. Counting the stores
  // lets a test tell an unchanged field from one stored again with the same text.
  PendingEdit field(int row, int column, std::string& variable) {
    PendingEdit edit;
    edit.row = row;
    edit.column = column;
    edit.read = [&variable] { return variable; };
    edit.assign = [this, &variable](const std::string& value) {
      variable = value;
      ++assigns;
    };
    return edit;
  }
  static std::vector<int> typed(const std::string& text) { return {text.begin(), text.end()}; }
  static std::vector<int> join(std::vector<std::vector<int>> parts) {
    std::vector<int> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }

  // Stands before terminal, which is given a pointer to it, so that it is destroyed after the
  // terminal.
  HeadlessFrontEnd keys;
  Terminal terminal;
  std::string name;
  std::string phone;
  int assigns = 0;
};

TEST_F(FieldEditTest, KeysEditInPlace) {
  struct Case {
    const char* label;
    std::string nameBefore;
    std::vector<int> keys;
    std::string nameAfter;
    std::string phoneAfter;
    int endKey;
  };
  // Text keeps its ten characters throughout: inserting XY pushes i and j off the end, and Del or
  // Backspace lets a blank in at the right. In "Right and Left" the cursor goes to offset 3 and
  // back to 2, so X replaces c.
  const Case cases[] = {
      {"typing overwrites", "abcdefghij", join({typed("XY"), {23}}), "XYcdefghij", "     ", 23},
      {"Ins inserts", "abcdefghij", join({{22}, typed("XY"), {23}}), "XYabcdefgh", "     ", 23},
      {"Ins twice overwrites", "abcdefghij", join({{22, 22}, typed("X"), {23}}), "Xbcdefghij", "     ", 23},
      {"Right and Left", "abcdefghij", join({{4, 4, 4, 19}, typed("X"), {23}}), "abXdefghij", "     ", 23},
      {"End goes after the text", "abc       ", join({{6}, typed("d"), {23}}), "abcd      ", "     ", 23},
      {"Home", "abcdefghij", join({{6, 1}, typed("Z"), {23}}), "Zbcdefghij", "     ", 23},
      {"Del", "abcdefghij", join({{4, 7}, {23}}), "acdefghij ", "     ", 23},
      {"Backspace", "abcdefghij", join({{4, 4, 8}, {23}}), "acdefghij ", "     ", 23},
      {"Backspace at the start", "abcdefghij", join({{8}, {23}}), "abcdefghij", "     ", 23},
      {"Enter to the next field", "          ", join({typed("Ann"), {13}, typed("123"), {13}}), "Ann       ", "123  ", 13},
      {"Down to the next, Up back", "          ", join({{24}, typed("1"), {5}, typed("B"), {23}}), "B         ", "1    ", 23},
      {"Up on the first stays", "          ", join({{5}, typed("C"), {23}}), "C         ", "     ", 23},
      {"Esc drops the field being edited", "          ", join({typed("Ann"), {13}, typed("99"), {27}}), "Ann       ", "     ", 27},
      {"Esc on the first field", "abc       ", join({typed("X"), {27}}), "abc       ", "     ", 27},
      {"Ctrl-Y blanks to the end", "abcdefghij", join({{4, 4, 4, 25}, {23}}), "abc       ", "     ", 23},
      {"Ctrl-U undoes the field", "abcdefghij", join({typed("XYZ"), {21}, typed("Q"), {23}}), "Qbcdefghij", "     ", 23},
      {"PgDn ends and keeps", "          ", join({typed("Q"), {3}}), "Q         ", "     ", 3},
  };
  for (const Case& c : cases) {
    // Rows share one terminal, so the strings are blanked again for each. Insert mode must not
    // carry over either: "Ins inserts" ends with it on, yet the next row needs two Ins to be
    // overwriting.
    SetUp();
    name = c.nameBefore;
    EXPECT_EQ(edit(c.keys), c.endKey) << c.label;
    EXPECT_EQ(name, c.nameAfter) << c.label;
    EXPECT_EQ(phone, c.phoneAfter) << c.label;
    EXPECT_EQ(terminal.keyboard().lastKey(), c.endKey) << c.label;
    // A key left over would be read by the next row.
    EXPECT_EQ(keys.keysLeft(), 0u) << c.label;
  }
}

TEST_F(FieldEditTest, WithConfirmAFullFieldIsLeftOnlyByAKey) {
  // Eleven characters into a field of ten: the eleventh is not taken and the field stays.
  EXPECT_EQ(edit(join({typed("0123456789X"), {23}}), true), 23);
  EXPECT_EQ(name, "0123456789");
  EXPECT_EQ(phone, "     ");
}

TEST_F(FieldEditTest, WithoutConfirmAFullFieldIsLeftAtOnce) {
  // The tenth character fills the name and moves on, so X becomes the first character of the
  // phone.
  EXPECT_EQ(edit(join({typed("0123456789X"), {23}}), false), 23);
  EXPECT_EQ(name, "0123456789");
  EXPECT_EQ(phone, "X    ");
}

TEST_F(FieldEditTest, LeavingTheLastFieldEnds) {
  // The second Enter leaves the phone, the last field, so 'z' is never read.
  EXPECT_EQ(edit({13, 13, 'z'}), 13);
  EXPECT_EQ(keys.keysLeft(), 1u);
  EXPECT_EQ(assigns, 0);  // nothing changed, nothing stored
}

TEST_F(FieldEditTest, FieldsShownInPlaceAndTypedTextStaysAfterEsc) {
  name = "old       ";
  edit(join({typed("new"), {27}}));
  EXPECT_EQ(name, "old       ");
  EXPECT_EQ(terminal.screen().rowText(8, 20, 10), "new       ");
  EXPECT_EQ(terminal.screen().cell(8, 20).colour, (ColourPair{kBlue, kWhite, false}));
  EXPECT_EQ(terminal.screen().rowText(9, 20, 5), "     ");
  // Column 24 is the last of the phone's five cells, 20 to 24: blanks are painted in the field's
  // colour too.
  EXPECT_EQ(terminal.screen().cell(9, 24).colour, (ColourPair{kBlue, kWhite, false}));
}

TEST_F(FieldEditTest, KillReadEndsTheEditAtItsNextKey) {
  // The bound 'k' runs the handler and is not typed. The edit goes on until 'c' is taken from the
  // queue, then ends as Esc does, with 27 and without storing "ab".
  terminal.keyboard().bind('k', [&] { terminal.killRead(); });
  EXPECT_EQ(edit(join({typed("ab"), {'k'}, typed("c")})), 27);
  EXPECT_EQ(name, std::string(10, ' '));
  EXPECT_EQ(keys.keysLeft(), 0u);
}

}  // namespace
}  // namespace korb
