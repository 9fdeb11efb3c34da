// The library's data segment: one fixed block of memory with its own segment number, where the
// library keeps the globals that the record manager reads or writes through far addresses
// (parameter block, status word, version reply, work buffers). Its layout is the library's
// (access/library_data.h); the machine only provides the block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/far_address.h"

namespace korb {

constexpr uint32_t kDataSegmentSize = 0x4000;

namespace data_segment_detail {
// The segment's storage (static, never moved) and its number, 0 until the first use maps it.
// Both are constant-initialised, so they are valid while other files' objects are constructed.
// Declared here only so that the two accessors below inline: the library reads its status word
// and parameter block through them many times per request. Nothing else touches them.
extern std::array<uint8_t, kDataSegmentSize> storage;
extern uint16_t number;
// Maps the segment (first use) and returns its number.
uint16_t mapOnFirstUse();
}  // namespace data_segment_detail

// The segment's bytes (zero at program start) and its segment number; mapped on first use.
inline uint16_t dataSegment() {
  return data_segment_detail::number != 0 ? data_segment_detail::number
                                          : data_segment_detail::mapOnFirstUse();
}
inline std::span<uint8_t, kDataSegmentSize> dataSegmentBytes() {
  dataSegment();
  return std::span<uint8_t, kDataSegmentSize>(data_segment_detail::storage);
}

// The far address of a byte of the data segment.
inline FarAddress dataAddress(uint16_t offset) { return makeFarAddress(dataSegment(), offset); }

}  // namespace korb
