// The headless front end: keys come from a script and the screen is kept for reading back cell
// by cell. Used by tests.
#pragma once

#include <deque>
#include <string_view>

#include "runtime/terminal.h"

namespace korb {

class HeadlessFrontEnd : public FrontEnd {
 public:
  // Appends keys: one key per byte of `keys`, or one key code.
  void type(std::string_view keys);
  void press(int key);
  size_t keysLeft() const { return keys_.size(); }
  int shows() const { return shows_; }
  bool cursorVisible() const { return cursorVisible_; }

  void show(const Screen& screen, bool cursorVisible) override;
  // The next scripted key. With none left it gives Esc; a program that goes on asking long after
  // its script ended would never end, so that stops the process with a message.
  int readKey() override;

 private:
  std::deque<int> keys_;
  int shows_ = 0;
  int readsPastEnd_ = 0;
  bool cursorVisible_ = false;
};

}  // namespace korb
