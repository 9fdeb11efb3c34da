/*
 * Checks the keyboard's two services: a buffer of stuffed keys, taken in order, and handlers bound
 * to single keys.
 */
#include "runtime/keyboard.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

TEST(KeyboardTest, StuffedKeysComeOutInOrderAndReplaceWhatWasThere) {
  Keyboard keyboard;
  keyboard.stuff("xy");
  // Replaces "xy", which was never taken; the first key out must be 4.
  keyboard.stuff("\x04\xE1");
  ASSERT_TRUE(keyboard.hasBufferedKey());
  EXPECT_EQ(keyboard.takeBufferedKey(), 4);
  EXPECT_EQ(keyboard.takeBufferedKey(), 0xE1);  // a byte above 127 is its own key, not negative
  EXPECT_FALSE(keyboard.hasBufferedKey());
  keyboard.stuff("");
  EXPECT_FALSE(keyboard.hasBufferedKey());
}

TEST(KeyboardTest, BindingAKeyToNothingUnbindsIt) {
  Keyboard keyboard;
  int runs = 0;
  keyboard.bind(kKeySpace, [&] { ++runs; });
  ASSERT_NE(keyboard.handlerFor(kKeySpace), nullptr);
  (*keyboard.handlerFor(kKeySpace))();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(keyboard.handlerFor(kKeyEnter), nullptr);
  // An empty handler must count as none, since callers test handlerFor for null before they call
  // it.
  keyboard.bind(kKeySpace, KeyHandler());
  EXPECT_EQ(keyboard.handlerFor(kKeySpace), nullptr);
  keyboard.unbind(kKeySpace);  // unbinding twice is harmless
  EXPECT_EQ(keyboard.handlerFor(kKeySpace), nullptr);
}

}  // namespace
}  // namespace korb
