// The host's text screen: 80x25 cells of a code page 437 character and a colour, the cursor, and
// the colour state of five pairs with the reader of its colour strings. Output operations (positioned
// writes, line output, clearing, boxes) act on the cells only; a front end shows them.
// Used by the terminal (terminal.h), the menu, field editing and tests that read cells back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korb {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

// The sixteen colours in the order of the colour codes: N B G BG R RB GR W, then bright.
enum ColourNumber : uint8_t {
  kBlack = 0, kBlue = 1, kGreen = 2, kCyan = 3, kRed = 4, kMagenta = 5, kBrown = 6, kWhite = 7,
  kBright = 8,
};

// One foreground/background pair. Foreground 0..15 (8 and up are bright); background 0..7, and
// 8 and up when the colour string asked for blinking (shown as a bright background).
struct ColourPair {
  uint8_t foreground = kWhite;
  uint8_t background = kBlack;
  bool underline = false;
  bool operator==(const ColourPair&) const = default;
};

// The five pairs of the colour state, in the order a colour string lists them.
enum ColourSlot { kStandardPair = 0, kEnhancedPair = 1, kBorderPair = 2, kBackgroundPair = 3,
                  kUnselectedPair = 4, kColourSlots = 5 };

struct ColourState {
  // The host's start-up state: W/N, N/W, N, N, N/W.
  std::array<ColourPair, kColourSlots> pairs{
      ColourPair{kWhite, kBlack, false}, ColourPair{kBlack, kWhite, false},
      ColourPair{kBlack, kBlack, false}, ColourPair{kBlack, kBlack, false},
      ColourPair{kBlack, kWhite, false}};
  bool operator==(const ColourState&) const = default;
};

// Applies a colour string: pairs separated by commas, each "foreground/background" of
// the codes N B G R W (combined: BG cyan, GR brown, RB magenta), + bright, * blinking, U
// underline, I inverse, X blank; case ignored. Every other character is skipped, so quotes do
// nothing and "MnuColor" reads as N, U, R. A pair with no code in it is not listed and keeps its
// value; a listed pair without "/" gets a black background. When the enhanced pair is listed and
// the unselected one is not, the enhanced pair is copied into the unselected one.
void applyColourString(ColourState& state, std::string_view colours);
// The colour string of a colour state, as SETCOLOR returns it ("W/N,N/W,N/N,N/N,N/W").
std::string colourStringText(const ColourState& state);

struct Cell {
  uint8_t character = ' ';  // code page 437
  ColourPair colour;
  bool operator==(const Cell&) const = default;
};

// The 80x25 cells and the cursor. Positions outside the screen are never written; text that
// reaches the right edge is cut there.
class Screen {
 public:
  Screen();

  const Cell& cell(int row, int column) const;
  // The characters of one row from `column`, `length` cells (as bytes of code page 437).
  std::string rowText(int row, int column = 0, int length = kScreenColumns) const;

  int cursorRow() const { return cursorRow_; }
  int cursorColumn() const { return cursorColumn_; }
  // Moves the cursor; it may stand one past the last column (after a write that filled a row).
  void setCursor(int row, int column);

  // Writes `text` at the cursor in `colour`; the cursor ends after the text.
  void write(std::string_view text, ColourPair colour);
  // Line output: a new line at the cursor (scrolling the screen up from the last row), then text.
  void writeLine(std::string_view text, ColourPair colour);
  // Blanks the rectangle (inclusive) with spaces in `colour`; out-of-screen parts are ignored.
  void clear(int top, int left, int bottom, int right, ColourPair colour);
  // Moves the rectangle's rows up by `lines` (down when negative), blanking the rows freed; 0 or
  // as many lines as the rectangle has rows or more blanks all of it.
  void scrollRegion(int top, int left, int bottom, int right, int lines, ColourPair colour);
  // Draws a box: frame characters in the order top-left, top, top-right, right, bottom-right,
  // bottom, bottom-left, left; a 9th character fills the inside. Fewer than 8: missing parts are
  // spaces. The cursor ends inside the top-left corner.
  void drawBox(int top, int left, int bottom, int right, std::string_view frame, ColourPair colour);
  void putCell(int row, int column, uint8_t character, ColourPair colour);

 private:
  std::array<Cell, kScreenRows * kScreenColumns> cells_;
  int cursorRow_ = 0;
  int cursorColumn_ = 0;
};

// The Unicode code point of a code page 437 character (box drawing, accented letters, ß...).
char32_t cp437ToUnicode(uint8_t character);
// The code page 437 character of a Unicode code point, or 0 when it has none.
uint8_t unicodeToCp437(char32_t codePoint);
// A code page 437 text as UTF-8.
std::string cp437ToUtf8(std::string_view text);

}  // namespace korb
