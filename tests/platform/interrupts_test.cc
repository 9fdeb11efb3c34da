/*
 * Exercises the table of software interrupt vectors: installing a handler with a far address,
 * running it through interrupt(), and clearing it. The table is shared by the process, so each
 * test clears the vector it has used. Handlers work on the caller's Registers in place.
 */
#include "platform/interrupts.h"

#include <gtest/gtest.h>

namespace korb {
namespace {

constexpr uint8_t kTestVector = 0x66;

TEST(InterruptsTest, InstalledHandlerRunsAndReportsItsAddress) {
  int calls = 0;
  setVector(kTestVector, makeFarAddress(0x1234, 0x0033), [&calls](Registers& r) {
    ++calls;
    r.bx = static_cast<uint16_t>(r.ax + 1);
    r.carry = r.ax == 7;
  });
  EXPECT_EQ(getVector(kTestVector), makeFarAddress(0x1234, 0x0033));

  Registers registers;
  registers.ax = 7;
  registers.carry = false;
  interrupt(kTestVector, registers);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(registers.bx, 8);
  EXPECT_TRUE(registers.carry);

  // Carry is still set from the first call, and the handler leaves it false for AX = 1.
  registers.ax = 1;  // carry is cleared before the handler runs
  interrupt(kTestVector, registers);
  EXPECT_FALSE(registers.carry);
  clearVector(kTestVector);
}

TEST(InterruptsTest, ClearedVectorReportsZeroAndReturnsAtOnce) {
  int calls = 0;
  setVector(kTestVector, makeFarAddress(1, 2), [&calls](Registers&) { ++calls; });
  clearVector(kTestVector);
  EXPECT_EQ(getVector(kTestVector), 0u);
  Registers registers;
  registers.ax = 0x1111;
  registers.dx = 0x2222;
  // Without a handler the call must return with the registers as they were.
  interrupt(kTestVector, registers);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(registers.ax, 0x1111);
  EXPECT_EQ(registers.dx, 0x2222);
}

// The handler overwrites its own table slot while it is still running, so interrupt() must not
// depend on that slot until it returns. The replacement runs from the next interrupt on, hence one
// count after two calls.
TEST(InterruptsTest, HandlerMayReplaceItsOwnVector) {
  int second = 0;
  setVector(kTestVector, 1, [&second](Registers&) {
    setVector(kTestVector, 2, [&second](Registers&) { ++second; });
  });
  Registers registers;
  interrupt(kTestVector, registers);
  EXPECT_EQ(getVector(kTestVector), 2u);
  interrupt(kTestVector, registers);
  EXPECT_EQ(second, 1);
  clearVector(kTestVector);
}

}  // namespace
}  // namespace korb
