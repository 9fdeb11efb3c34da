// The host's keyboard: the key codes of the host, the keyboard buffer that programs fill with
// __KEYBOARD, the last key read, and the keys bound to handlers (SETKEY). Keys come from the
// buffer first, then from the front end. Used by the terminal, the menu and field editing.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string_view>

namespace korb {

// Host key codes.
constexpr int kKeyHome = 1;
constexpr int kKeyPageDown = 3;
constexpr int kKeyRight = 4;
constexpr int kKeyUp = 5;
constexpr int kKeyEnd = 6;
constexpr int kKeyDelete = 7;
constexpr int kKeyBackspace = 8;
constexpr int kKeyEnter = 13;
constexpr int kKeyPageUp = 18;
constexpr int kKeyCtrlU = 21;
constexpr int kKeyLeft = 19;
constexpr int kKeyInsert = 22;
constexpr int kKeyCtrlW = 23;
constexpr int kKeyDown = 24;
constexpr int kKeyCtrlY = 25;
constexpr int kKeyEscape = 27;
constexpr int kKeySpace = 32;

// What a bound key runs in place of being read.
using KeyHandler = std::function<void()>;

class Keyboard {
 public:
  // Replaces what the buffer holds with the keystrokes of `keys` (one key per byte).
  void stuff(std::string_view keys);
  bool hasBufferedKey() const { return !buffer_.empty(); }
  // The next buffered key; only when hasBufferedKey().
  int takeBufferedKey();

  int lastKey() const { return lastKey_; }
  void noteKey(int key) { lastKey_ = key; }

  void bind(int key, KeyHandler handler);
  void unbind(int key);
  // The handler bound to `key`, or null.
  const KeyHandler* handlerFor(int key) const;

 private:
  std::deque<int> buffer_;
  int lastKey_ = 0;
  std::map<int, KeyHandler> handlers_;
};

}  // namespace korb
