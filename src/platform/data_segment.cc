#include "platform/data_segment.h"

#include <array>

namespace korb {

namespace {
// The bytes of the library's data segment; static storage, so zero at program start and never
// moved. Mapped once, on first use, and never unmapped.
std::array<uint8_t, kDataSegmentSize> dataSegmentStorage{};
}  // namespace

std::span<uint8_t, kDataSegmentSize> dataSegmentBytes() {
  dataSegment();
  return std::span<uint8_t, kDataSegmentSize>(dataSegmentStorage);
}

uint16_t dataSegment() {
  static const uint16_t segment = mapSegment(dataSegmentStorage.data(), kDataSegmentSize);
  return segment;
}

}  // namespace korb
