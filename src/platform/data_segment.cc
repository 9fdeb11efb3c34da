#include "platform/data_segment.h"

namespace korb {

namespace data_segment_detail {

// Static storage, so zero at program start and never moved. Mapped once, on first use, and never
// unmapped.
constinit std::array<uint8_t, kDataSegmentSize> storage{};
constinit uint16_t number = 0;

uint16_t mapOnFirstUse() {
  if (number == 0) number = mapSegment(storage.data(), kDataSegmentSize);
  return number;
}

}  // namespace data_segment_detail

}  // namespace korb
