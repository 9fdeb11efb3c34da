// The host runtime's terminal: the screen and its colour state, the keyboard, the menu options
// registered so far and the list of pending edits, shown on one front end (curses on a real
// terminal, or headless for tests). Host functions (terminal_functions.h) and programs call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/field_edit.h"
#include "runtime/keyboard.h"
#include "runtime/menu.h"
#include "runtime/screen.h"

namespace korb {

// Where the screen is shown and keys come from.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Shows the cells; the cursor is shown at the screen's cursor when `cursorVisible`.
  virtual void show(const Screen& screen, bool cursorVisible) = 0;
  // Waits for the next key and gives its host key code.
  virtual int readKey() = 0;
};

class Terminal {
 public:
  Terminal() = default;
  explicit Terminal(FrontEnd* frontEnd) : frontEnd_(frontEnd) {}

  // The front end may change (null: keys read as Esc and nothing is shown).
  void setFrontEnd(FrontEnd* frontEnd) { frontEnd_ = frontEnd; }
  FrontEnd* frontEnd() const { return frontEnd_; }

  Screen& screen() { return screen_; }
  const Screen& screen() const { return screen_; }
  ColourState& colours() { return colours_; }
  ColourPair standard() const { return colours_.pairs[kStandardPair]; }
  Keyboard& keyboard() { return keyboard_; }

  // SETCOLOR: applies the colour string and returns the state's text before it.
  std::string setColour(std::string_view colours);
  // SCROLL over the rectangle (no arguments: the whole screen), blanks in the standard pair.
  void scroll(int top, int left, int bottom, int right);
  void clearScreen();
  void setPosition(int row, int column);
  // DEVPOS then DEVOUT: the text at the position in the standard pair.
  void writeAt(int row, int column, std::string_view text);
  void write(std::string_view text);
  // QOUT: a new line at the cursor, then the text.
  void writeLine(std::string_view text);
  // Output written as to a teletype (what a program writes to standard output while the screen
  // is shown): CR returns to column 0, LF goes down a row (scrolling up from the last), a row that
  // is full goes on at the start of the next; in the standard pair.
  void writeTeletype(std::string_view bytes);
  // DISPBOX in the standard pair.
  void drawBox(int top, int left, int bottom, int right, std::string_view frame);

  // __ATPROMPT: registers one menu option and shows its word in the standard pair.
  void addPrompt(int row, int column, std::string word, std::string message);
  // __MENUTO: runs the menu over the registered options (which are then forgotten).
  int runMenu(int initialChoice, const MenuSettings& settings);

  // __GET: shows the field of a new pending edit in the unselected pair.
  void showEdit(const PendingEdit& edit);
  // READMODAL: edits the fields and gives the key that ended the editing.
  int readModal(std::vector<PendingEdit>& edits, const EditSettings& settings);
  // __KILLREAD: a running edit ends at its next key, dropping the change of its field.
  void killRead() { readKilled_ = true; }
  [[nodiscard]] bool takeReadKilled() { return std::exchange(readKilled_, false); }

  // The next key for a waiting host operation: the buffer first, then the front end; a key with
  // a bound handler runs it and is not given back. Shows the screen before waiting.
  int waitKey();
  // Shows the screen now.
  void refresh();
  void setCursorVisible(bool visible) { cursorVisible_ = visible; }

 private:
  FrontEnd* frontEnd_ = nullptr;
  Screen screen_;
  ColourState colours_;
  Keyboard keyboard_;
  std::vector<MenuPrompt> prompts_;
  bool readKilled_ = false;
  bool cursorVisible_ = false;
  int handlerDepth_ = 0;
};

// The process's terminal (headless until a front end is set).
Terminal& terminal();

}  // namespace korb
