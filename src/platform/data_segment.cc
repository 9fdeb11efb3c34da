#include "platform/data_segment.h"

#include <array>

namespace korb {

namespace {
// The bytes of the library's data segment; static storage, so zero at program start and never
// moved. Mapped once, on first use, and never unmapped.
std::array<uint8_t, kDataSegmentSize> dataSegmentStorage{};
// Its segment number; 0 until the first use maps it (constant-initialised, so valid during the
// construction of other files' objects, and asked without a first-use guard).
constinit uint16_t dataSegmentNumber = 0;
}  // namespace

std::span<uint8_t, kDataSegmentSize> dataSegmentBytes() {
  if (dataSegmentNumber == 0) dataSegment();
  return std::span<uint8_t, kDataSegmentSize>(dataSegmentStorage);
}

uint16_t dataSegment() {
  if (dataSegmentNumber == 0) dataSegmentNumber = mapSegment(dataSegmentStorage.data(), kDataSegmentSize);
  return dataSegmentNumber;
}

}  // namespace korb
