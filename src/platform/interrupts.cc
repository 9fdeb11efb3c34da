#include "platform/interrupts.h"

#include <array>
#include <memory>

namespace korb {

namespace {

struct InterruptVector {
  FarAddress routineAddress = 0;
  std::shared_ptr<const InterruptHandler> handler;  // null: no handler
};

std::array<InterruptVector, 256>& vectors() {
  static std::array<InterruptVector, 256> table;
  return table;
}

}  // namespace

void setVector(uint8_t vector, FarAddress routineAddress, InterruptHandler handler) {
  std::shared_ptr<const InterruptHandler> installed;
  if (handler) installed = std::make_shared<const InterruptHandler>(std::move(handler));
  vectors()[vector] = InterruptVector{routineAddress, std::move(installed)};
}

void clearVector(uint8_t vector) { vectors()[vector] = InterruptVector{}; }

FarAddress getVector(uint8_t vector) { return vectors()[vector].routineAddress; }

void interrupt(uint8_t vector, Registers& registers) {
  registers.carry = false;
  // A copy, so a handler that replaces its own vector while it runs stays alive until it returns.
  std::shared_ptr<const InterruptHandler> handler = vectors()[vector].handler;
  if (handler) (*handler)(registers);
}

}  // namespace korb
