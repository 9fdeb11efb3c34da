// The library's data segment: one fixed block of memory with its own segment number, where the
// library keeps the globals that the record manager reads or writes through far addresses
// (parameter block, status word, version reply, work buffers). Its layout is the library's
// (access/library_data.h); the machine only provides the block.
#pragma once

#include <cstdint>
#include <span>

#include "platform/far_address.h"

namespace korb {

constexpr uint32_t kDataSegmentSize = 0x4000;

// The segment's bytes (zero at program start) and its segment number; mapped on first use.
std::span<uint8_t, kDataSegmentSize> dataSegmentBytes();
uint16_t dataSegment();

// The far address of a byte of the data segment.
inline FarAddress dataAddress(uint16_t offset) { return makeFarAddress(dataSegment(), offset); }

}  // namespace korb
