/*
 * Stands in for a real terminal by feeding queued keys to the program and recording how often the
 * screen was shown.
 */
#include "runtime/terminal_headless.h"

#include <cstdio>
#include <cstdlib>

namespace korb {

namespace {
constexpr int kReadsPastEndAllowed = 1000;
}  // namespace

void HeadlessFrontEnd::type(std::string_view keys) {
  // Through unsigned char, so bytes above 127 become positive key codes.
  for (char key : keys) keys_.push_back(static_cast<unsigned char>(key));
}

void HeadlessFrontEnd::press(int key) { keys_.push_back(key); }

void HeadlessFrontEnd::show(const Screen&, bool cursorVisible) {
  ++shows_;
  cursorVisible_ = cursorVisible;
}

int HeadlessFrontEnd::readKey() {
  if (keys_.empty()) {
    // The count is never reset: Esc is given 1000 times in all.
    if (++readsPastEnd_ > kReadsPastEndAllowed) {
      std::fputs("headless terminal: the key script ended long ago and keys are still read\n",
                 stderr);
      std::abort();
    }
    return 27;
  }
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

}  // namespace korb
