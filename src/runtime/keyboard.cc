/*
 * Queues a program's keystrokes, taken oldest first, and maps key codes to handlers. Binding an
 * empty handler unbinds the key, so handlerFor never gives one that cannot be called.
 */
#include "runtime/keyboard.h"

namespace korb {

void Keyboard::stuff(std::string_view keys) {
  buffer_.clear();
  // The cast keeps bytes above 127 as key codes 128 to 255, not negative numbers.
  for (char key : keys) buffer_.push_back(static_cast<unsigned char>(key));
}

int Keyboard::takeBufferedKey() {
  int key = buffer_.front();
  buffer_.pop_front();
  return key;
}

void Keyboard::bind(int key, KeyHandler handler) {
  if (!handler) {
    unbind(key);
    return;
  }
  handlers_[key] = std::move(handler);
}

void Keyboard::unbind(int key) { handlers_.erase(key); }

const KeyHandler* Keyboard::handlerFor(int key) const {
  auto found = handlers_.find(key);
  return found == handlers_.end() ? nullptr : &found->second;
}

}  // namespace korb
