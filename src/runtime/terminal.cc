/*
 * Puts host output on one in-memory screen, using the standard colour pair in force at the time of
 * each call. Nothing reaches the front end until refresh, which waitKey calls just before it
 * blocks for a key. Menus and field edits receive this terminal itself, so they share its screen,
 * colours and keyboard.
 */
#include "runtime/terminal.h"

#include <utility>

namespace korb {

Terminal& terminal() {
  static Terminal theTerminal;
  return theTerminal;
}

std::string Terminal::setColour(std::string_view colours) {
  // Taken first because applyColourString changes the state in place.
  std::string before = colourStringText(colours_);
  applyColourString(colours_, colours);
  return before;
}

void Terminal::scroll(int top, int left, int bottom, int right) {
  screen_.clear(top, left, bottom, right, standard());
}

void Terminal::clearScreen() {
  scroll(0, 0, kScreenRows - 1, kScreenColumns - 1);
  screen_.setCursor(0, 0);
}

void Terminal::setPosition(int row, int column) { screen_.setCursor(row, column); }

void Terminal::writeAt(int row, int column, std::string_view text) {
  screen_.setCursor(row, column);
  write(text);
}

void Terminal::write(std::string_view text) { screen_.write(text, standard()); }

void Terminal::writeLine(std::string_view text) { screen_.writeLine(text, standard()); }

void Terminal::writeTeletype(std::string_view bytes) {
  for (char byte : bytes) {
    if (byte == '\r') {
      screen_.setCursor(screen_.cursorRow(), 0);
      continue;
    }
    if (byte == '\n') {
      // writeLine returns to column 0, so the column is saved and put back: "AB" LF "C" from
      // column 0 places C in column 2.
      int column = screen_.cursorColumn();
      screen_.writeLine("", standard());
      screen_.setCursor(screen_.cursorRow(), column);
      continue;
    }
    // The wrap waits for the next byte, so text that exactly fills a row does not scroll early,
    // and a CR after it stays on that row.
    if (screen_.cursorColumn() >= kScreenColumns) screen_.writeLine("", standard());
    screen_.write(std::string_view(&byte, 1), standard());
  }
}

void Terminal::drawBox(int top, int left, int bottom, int right, std::string_view frame) {
  screen_.drawBox(top, left, bottom, right, frame, standard());
}

void Terminal::addPrompt(int row, int column, std::string word, std::string message) {
  screen_.setCursor(row, column);
  write(word);
  prompts_.push_back(MenuPrompt{row, column, std::move(word), std::move(message)});
}

int Terminal::runMenu(int initialChoice, const MenuSettings& settings) {
  std::vector<MenuPrompt> prompts = std::move(prompts_);
  // A moved-from vector has no guaranteed content. Emptying it before the menu runs also leaves
  // prompts added meanwhile for the next menu.
  prompts_.clear();
  return chooseFromMenu(*this, prompts, initialChoice, settings);
}

void Terminal::showEdit(const PendingEdit& edit) { displayEdit(*this, edit); }

int Terminal::readModal(std::vector<PendingEdit>& edits, const EditSettings& settings) {
  // Drops a kill request left from earlier, which would otherwise be pending when this edit
  // starts.
  readKilled_ = false;
  return editFields(*this, edits, settings);
}

int Terminal::waitKey() {
  for (;;) {
    int key = kKeyEscape;
    // Buffered keys are taken without a refresh, so the screen is not redrawn between them.
    if (keyboard_.hasBufferedKey()) {
      key = keyboard_.takeBufferedKey();
    } else if (frontEnd_ != nullptr) {
      refresh();
      key = frontEnd_->readKey();
    }
    keyboard_.noteKey(key);
    const KeyHandler* bound = keyboard_.handlerFor(key);
    // A handler runs in place of the key; keys read while it runs are not handled again.
    if (bound != nullptr && handlerDepth_ == 0) {
      KeyHandler handler = *bound;  // the handler may unbind its own key
      ++handlerDepth_;
      handler();
      --handlerDepth_;
      continue;
    }
    return key;
  }
}

void Terminal::refresh() {
  if (frontEnd_ != nullptr) frontEnd_->show(screen_, cursorVisible_);
}

}  // namespace korb
