#include "platform/interrupts.h"

#include <array>

namespace korb {

namespace {

struct InterruptVector {
  FarAddress routineAddress = 0;
  InterruptHandler handler;
};

std::array<InterruptVector, 256>& vectors() {
  static std::array<InterruptVector, 256> table;
  return table;
}

}  // namespace

void setVector(uint8_t vector, FarAddress routineAddress, InterruptHandler handler) {
  vectors()[vector] = InterruptVector{routineAddress, std::move(handler)};
}

void clearVector(uint8_t vector) { vectors()[vector] = InterruptVector{}; }

FarAddress getVector(uint8_t vector) { return vectors()[vector].routineAddress; }

void interrupt(uint8_t vector, Registers& registers) {
  registers.carry = false;
  // A copy, so a handler that replaces its own vector while it runs stays alive until it returns.
  InterruptHandler handler = vectors()[vector].handler;
  if (handler) handler(registers);
}

}  // namespace korb
