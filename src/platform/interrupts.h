// Software interrupts of the machine: a table of 256 vectors, each with the far address of its
// routine (what DOS function 35h reports) and the handler that runs when it is issued.
// INT 21h: DOS services; INT 7Bh: the single-user record manager; INT 2Fh: multiplex; INT 7Fh:
// give up the processor. Used by the library's request layer and by whoever installs handlers.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/far_address.h"

namespace korb {

struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
  bool carry = false;
};

using InterruptHandler = std::function<void(Registers&)>;

constexpr uint8_t kDosServicesVector = 0x21;
constexpr uint8_t kMultiplexVector = 0x2F;
constexpr uint8_t kRecordManagerVector = 0x7B;
constexpr uint8_t kYieldVector = 0x7F;

// Installs a handler; `routineAddress` is what get vector reports for it.
void setVector(uint8_t vector, FarAddress routineAddress, InterruptHandler handler);
// Removes the handler; the vector then reports address 0.
void clearVector(uint8_t vector);
FarAddress getVector(uint8_t vector);

// Issues the interrupt. carry is cleared first; a vector without handler returns at once with
// the registers unchanged (an IRET stub).
void interrupt(uint8_t vector, Registers& registers);

}  // namespace korb
