// The frame of every library entry: enterEntry, the shared argument check checkArgs with its
// argument descriptors, and leaveEntry. finishEntry, the usual last step, is error reporting's.
#pragma once

#include <cstdint>

namespace korb {

// Descriptor flags (byte 0): bits 0-2 the minimum number of arguments.
constexpr uint8_t kArgsMinimumMask = 0x07;
constexpr uint8_t kArgsFailReturnsZero = 0x08;
constexpr uint8_t kArgsNoTableSilent = 0x10;
constexpr uint8_t kArgsFailReturnsEmptyString = 0x20;
constexpr uint8_t kArgsNeedOpenTable = 0x40;
constexpr uint8_t kArgsNeedHostTable = 0x80;
// Argument masks (bytes 1..maximum).
constexpr uint8_t kArgCharacter = 0x01;
constexpr uint8_t kArgNumeric = 0x02;
constexpr uint8_t kArgLogical = 0x04;  // a numeric is accepted too
constexpr uint8_t kArgDate = 0x08;
constexpr uint8_t kArgArray = 0x10;
constexpr uint8_t kArgByReference = 0x20;

// Host error codes the frame raises.
constexpr uint16_t kHostErrorArgumentCount = 1;
constexpr uint16_t kHostErrorArgumentType = 33;
constexpr uint16_t kHostErrorNoTable = 35;
constexpr uint16_t kHostErrorMemory = 11;

void enterEntry();   // lastError = 0
void leaveEntry();   // nothing
// 0: go on; -1: the entry stops at once with the result checkArgs chose.
[[nodiscard]] int checkArgs(const uint8_t* descriptor, int maximum);

}  // namespace korb
