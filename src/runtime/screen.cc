/*
 * Models the text screen in memory and translates the two notations around it: colour strings to
 * and from colour pairs, and code page 437 to and from Unicode. A colour string is first collected
 * into one reading per slot, and the state changes only after the whole string has been read.
 * Single cells are written through putCell, which drops positions off the grid, while the row
 * moves in writeLine and scrollRegion index the cell array directly and rely on bounds settled
 * beforehand. Text writes start at the cursor and leave it behind the text, so successive calls
 * continue one another.
 */
#include "runtime/screen.h"

#include <algorithm>
#include <cctype>

namespace korb {

namespace {

// One pair of a colour string being read.
struct PairReading {
  // Set by every recognised code, even a lone "/", which therefore yields black on black instead
  // of leaving the slot alone.
  bool listed = false;
  bool inBackground = false;
  uint8_t foreground = 0;
  uint8_t background = 0;
  bool bright = false;
  bool blink = false;
  bool underline = false;
  bool inverse = false;
  bool blank = false;

  void addColour(uint8_t bits) {
    listed = true;
    if (inBackground) {
      // Colour numbers are bit sets, so letters combine in any order: "BG" is 1 | 2 = 3. N adds no
      // bits, so it changes nothing beside another letter.
      background |= bits;
    } else {
      foreground |= bits;
    }
  }

  // The order matters: inverse replaces both colours, blank then copies whatever background
  // resulted, and the bright bits come last so that inverse cannot wipe them. "I+" becomes 0 on 7,
  // then 8 on 7.
  ColourPair result() const {
    ColourPair pair;
    pair.foreground = foreground;
    pair.background = background;
    if (inverse) {
      pair.foreground = kBlack;
      pair.background = kWhite;
    }
    if (blank) pair.foreground = pair.background;
    if (bright) pair.foreground |= kBright;
    if (blink) pair.background |= kBright;
    pair.underline = underline;
    return pair;
  }
};

// Reads one character of a pair; characters that are no colour code are skipped.
void readCode(PairReading& pair, char code) {
  // The cast keeps bytes from 0x80 up non-negative, because toupper is undefined for negative
  // values other than EOF.
  switch (std::toupper(static_cast<unsigned char>(code))) {
    case 'N': pair.addColour(kBlack); break;
    case 'B': pair.addColour(kBlue); break;
    case 'G': pair.addColour(kGreen); break;
    case 'R': pair.addColour(kRed); break;
    case 'W': pair.addColour(kWhite); break;
    // Bright applies to the foreground wherever it stands in the pair, so "W/B+" gives foreground
    // 15 and background 1.
    case '+': pair.listed = true; pair.bright = true; break;
    case '*': pair.listed = true; pair.blink = true; break;
    case 'U': pair.listed = true; pair.underline = true; break;
    case 'I': pair.listed = true; pair.inverse = true; break;
    case 'X': pair.listed = true; pair.blank = true; break;
    case '/': pair.listed = true; pair.inBackground = true; break;
    default: break;
  }
}

const char* colourLetters(uint8_t colour) {
  // The index is the bit set blue 1, green 2, red 4, so 5 is "RB". The mask drops the bright bit,
  // which colourStringText writes as a separate sign.
  static const char* const kLetters[8] = {"N", "B", "G", "BG", "R", "RB", "GR", "W"};
  return kLetters[colour & 7];
}

}  // namespace

// Slots are positional: "W+/B,,R" sets slot 0 to 15 on 1, leaves slot 1 as it was and sets slot 2
// to 4 on 0. An empty string changes nothing.
void applyColourString(ColourState& state, std::string_view colours) {
  std::array<PairReading, kColourSlots> readings;
  size_t slot = 0;
  for (char code : colours) {
    if (code == ',') {
      ++slot;
      continue;
    }
    // Codes after the fifth comma have no slot and are ignored.
    if (slot < readings.size()) readCode(readings[slot], code);
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    if (readings[i].listed) state.pairs[i] = readings[i].result();
  }
  // Runs after the loop so that the copy takes the enhanced pair just stored, not the previous
  // one.
  if (readings[kEnhancedPair].listed && !readings[kUnselectedPair].listed) {
    state.pairs[kUnselectedPair] = state.pairs[kEnhancedPair];
  }
}

// Writes both sides of every pair, so feeding the text back to applyColourString lists all five
// slots and restores the same state. Inverse and blank appear as the colours they produced.
std::string colourStringText(const ColourState& state) {
  std::string text;
  for (size_t i = 0; i < state.pairs.size(); ++i) {
    const ColourPair& pair = state.pairs[i];
    if (i > 0) text += ',';
    text += colourLetters(pair.foreground);
    if (pair.foreground & kBright) text += '+';
    if (pair.underline) text += 'U';
    text += '/';
    text += colourLetters(pair.background);
    if (pair.background & kBright) text += '*';
  }
  return text;
}

Screen::Screen() = default;

const Cell& Screen::cell(int row, int column) const {
  // Static because the function returns a reference, which must outlive the call.
  static const Cell kOutside{};
  if (row < 0 || row >= kScreenRows || column < 0 || column >= kScreenColumns) return kOutside;
  return cells_[row * kScreenColumns + column];
}

std::string Screen::rowText(int row, int column, int length) const {
  std::string text;
  // Stops at the right edge, so the result can be shorter than asked: column 78 with length 5
  // gives two characters. Columns left of the screen read as spaces.
  for (int c = column; c < column + length && c < kScreenColumns; ++c) {
    text += static_cast<char>(cell(row, c).character);
  }
  return text;
}

void Screen::setCursor(int row, int column) {
  cursorRow_ = std::clamp(row, 0, kScreenRows - 1);
  // Unlike the row, the column may equal kScreenColumns, meaning the row is full; text written
  // there is dropped until the cursor moves.
  cursorColumn_ = std::clamp(column, 0, kScreenColumns);
}

void Screen::putCell(int row, int column, uint8_t character, ColourPair colour) {
  // The column needs its own check: row 3, column 80 would otherwise compute the index of row 4,
  // column 0.
  if (row < 0 || row >= kScreenRows || column < 0 || column >= kScreenColumns) return;
  cells_[row * kScreenColumns + column] = Cell{character, colour};
}

void Screen::write(std::string_view text, ColourPair colour) {
  int column = cursorColumn_;
  for (char character : text) {
    putCell(cursorRow_, column, static_cast<uint8_t>(character), colour);
    // Holding at kScreenColumns keeps the cursor within setCursor's range. "ABCD" from column 78
    // stores A and B and ends at 80.
    if (column < kScreenColumns) ++column;
  }
  cursorColumn_ = column;
}

void Screen::writeLine(std::string_view text, ColourPair colour) {
  if (cursorRow_ == kScreenRows - 1) {
    // Moves rows 1 to 24 up by one; a forward copy is valid here because the destination starts
    // before the source. The last row still holds its old cells afterwards, hence the clear.
    std::copy(cells_.begin() + kScreenColumns, cells_.end(), cells_.begin());
    clear(kScreenRows - 1, 0, kScreenRows - 1, kScreenColumns - 1, colour);
  } else {
    ++cursorRow_;
  }
  cursorColumn_ = 0;
  write(text, colour);
}

void Screen::clear(int top, int left, int bottom, int right, ColourPair colour) {
  for (int row = std::max(top, 0); row <= std::min(bottom, kScreenRows - 1); ++row) {
    for (int column = std::max(left, 0); column <= std::min(right, kScreenColumns - 1); ++column) {
      putCell(row, column, ' ', colour);
    }
  }
}

void Screen::scrollRegion(int top, int left, int bottom, int right, int lines, ColourPair colour) {
  // Clipping comes first because copyRow does no bounds checks, and the height must count visible
  // rows only.
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kScreenRows - 1);
  right = std::min(right, kScreenColumns - 1);
  if (bottom < top || right < left) return;
  int height = bottom - top + 1;
  if (lines == 0 || lines >= height || -lines >= height) {
    clear(top, left, bottom, right, colour);
    return;
  }
  auto copyRow = [&](int from, int to) {
    for (int column = left; column <= right; ++column) {
      cells_[to * kScreenColumns + column] = cells_[from * kScreenColumns + column];
    }
  };
  if (lines > 0) {
    for (int row = top; row + lines <= bottom; ++row) copyRow(row + lines, row);
    clear(bottom - lines + 1, left, bottom, right, colour);
  } else {
    // The mirror case goes from the bottom up. With rows 2 to 6 and lines -2, rows 4, 3, 2 go to
    // 6, 5, 4, and rows 2 and 3 are blanked.
    for (int row = bottom; row + lines >= top; --row) copyRow(row + lines, row);
    clear(top, left, top - lines - 1, right, colour);
  }
}

void Screen::drawBox(int top, int left, int bottom, int right, std::string_view frame,
                     ColourPair colour) {
  if (bottom < top || right < left) return;
  auto part = [&](size_t index) -> uint8_t {
    return index < frame.size() ? static_cast<uint8_t>(frame[index]) : ' ';
  };
  if (frame.size() > 8) clear(top + 1, left + 1, bottom - 1, right - 1, colour);
  for (int column = left + 1; column < right; ++column) {
    putCell(top, column, part(1), colour);
    putCell(bottom, column, part(5), colour);
  }
  for (int row = top + 1; row < bottom; ++row) {
    putCell(row, right, part(3), colour);
    putCell(row, left, part(7), colour);
  }
  // Corners come last and overwrite one another when the box is one row or column wide; a single
  // cell ends up with part 6.
  putCell(top, left, part(0), colour);
  putCell(top, right, part(2), colour);
  putCell(bottom, right, part(4), colour);
  putCell(bottom, left, part(6), colour);
  setCursor(top + 1, left + 1);
}

namespace {

// Code page 437: 0x00..0x1F and 0x7F..0xFF; 0x20..0x7E are ASCII.
constexpr char32_t kLowHalf[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr char32_t kHighHalf[129] = {
    0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

char32_t cp437ToUnicode(uint8_t character) {
  if (character < 0x20) return kLowHalf[character];
  if (character < 0x7F) return character;
  // The table starts at 0x7F, so 0xFF reads index 128, its last entry.
  return kHighHalf[character - 0x7F];
}

uint8_t unicodeToCp437(char32_t codePoint) {
  if (codePoint >= 0x20 && codePoint < 0x7F) return static_cast<uint8_t>(codePoint);
  // Starts at 1 because 0 is the answer for no match, and counts in an int because a uint8_t would
  // wrap before reaching 256. Control codes such as 0x0A find no match.
  for (int character = 1; character < 256; ++character) {
    if (character >= 0x20 && character < 0x7F) continue;
    if (cp437ToUnicode(static_cast<uint8_t>(character)) == codePoint) {
      return static_cast<uint8_t>(character);
    }
  }
  return 0;
}

std::string cp437ToUtf8(std::string_view text) {
  std::string utf8;
  for (char byte : text) {
    char32_t point = cp437ToUnicode(static_cast<uint8_t>(byte));
    if (point < 0x80) {
      utf8 += static_cast<char>(point);
    } else if (point < 0x800) {
      utf8 += static_cast<char>(0xC0 | (point >> 6));
      utf8 += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      // Three bytes are enough because every table entry is below 0x10000. Byte 0xB3 maps to
      // 0x2502 and becomes E2 94 82.
      utf8 += static_cast<char>(0xE0 | (point >> 12));
      utf8 += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return utf8;
}

}  // namespace korb
