// Far addresses and the segment table of the machine. A far address is 32 bits: the segment
// number in the high word, the offset in the low word, as parameter blocks store them. Every
// address that crosses an interrupt is turned into bytes by `resolve`, which checks bounds, so a
// wrong or stale address gives a failure, never an access out of bounds.
// Called by the host runtime (movable and fixed memory), the library and the record manager.
#pragma once

#include <cstdint>
#include <span>

namespace korb {

using FarAddress = uint32_t;

constexpr uint16_t segmentOf(FarAddress address) { return static_cast<uint16_t>(address >> 16); }
constexpr uint16_t offsetOf(FarAddress address) { return static_cast<uint16_t>(address & 0xFFFF); }
constexpr FarAddress makeFarAddress(uint16_t segment, uint16_t offset) {
  return (static_cast<uint32_t>(segment) << 16) | offset;
}

// Largest segment: offsets are 16 bits.
constexpr uint32_t kMaxSegmentSize = 0x10000;

// Maps `size` bytes at `base` (size at most kMaxSegmentSize) to a new segment number and returns
// it; 0 when the table is full. Segment 0 is the null segment and is never handed out. Numbers are
// handed out round-robin, so a number just unmapped is not reused soon and stale addresses fail.
[[nodiscard]] uint16_t mapSegment(uint8_t* base, uint32_t size);

// Maps `size` bytes at `base` to the given segment number when that number is free (not 0, not
// mapped); false otherwise. Lets an owner map its block again at the number it had before.
[[nodiscard]] bool mapSegmentAt(uint16_t segment, uint8_t* base, uint32_t size);

// Forgets a segment; addresses in it no longer resolve.
void unmapSegment(uint16_t segment);

// The bytes [address, address + length) when they lie inside one mapped segment; an empty span
// (data() == nullptr) otherwise. Segment 0 never resolves; a length of 0 resolves to an empty,
// non-null span inside a mapped segment.
[[nodiscard]] std::span<uint8_t> resolve(FarAddress address, uint32_t length);

// As resolve, for an ASCIIZ string: the bytes up to (not including) the first zero byte, at most
// `limit`; empty span when the address is bad or no zero byte is found within the segment.
[[nodiscard]] std::span<uint8_t> resolveString(FarAddress address, uint32_t limit);

}  // namespace korb
