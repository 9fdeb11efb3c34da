#include "platform/far_address.h"

#include <array>

namespace korb {

namespace {

struct SegmentEntry {
  uint8_t* base = nullptr;
  uint32_t size = 0;
  bool mapped = false;
};

constexpr uint32_t kSegmentCount = 0x10000;

// The segment table. Entry 0 is the null segment and never mapped. `nextSegment` is where the
// round-robin search for a free number starts; `mappedCount` lets a full table fail at once.
struct SegmentTable {
  std::array<SegmentEntry, kSegmentCount> entries{};
  uint32_t nextSegment = 1;
  uint32_t mappedCount = 0;
};

// Constant-initialised (zero, in static storage), so it is ready before any constructor of
// another file maps a segment, and a lookup needs no first-use check. Every segment number
// (16 bits) indexes it inside its bounds.
constinit SegmentTable segments;

SegmentTable& table() { return segments; }

const SegmentEntry* mappedEntry(uint16_t segment) {
  if (segment == 0) return nullptr;
  const SegmentEntry& entry = segments.entries[segment];
  return entry.mapped ? &entry : nullptr;
}

}  // namespace

uint16_t mapSegment(uint8_t* base, uint32_t size) {
  SegmentTable& segments = table();
  if (base == nullptr || size > kMaxSegmentSize) return 0;
  if (segments.mappedCount >= kSegmentCount - 1) return 0;
  for (uint32_t tried = 0; tried < kSegmentCount - 1; ++tried) {
    uint32_t number = segments.nextSegment;
    segments.nextSegment = number == kSegmentCount - 1 ? 1 : number + 1;
    SegmentEntry& entry = segments.entries[number];
    if (entry.mapped) continue;
    entry = SegmentEntry{base, size, true};
    ++segments.mappedCount;
    return static_cast<uint16_t>(number);
  }
  return 0;
}

bool mapSegmentAt(uint16_t segment, uint8_t* base, uint32_t size) {
  if (segment == 0 || base == nullptr || size > kMaxSegmentSize) return false;
  SegmentEntry& entry = table().entries[segment];
  if (entry.mapped) return false;
  entry = SegmentEntry{base, size, true};
  ++table().mappedCount;
  return true;
}

void unmapSegment(uint16_t segment) {
  if (segment == 0) return;
  SegmentEntry& entry = table().entries[segment];
  if (!entry.mapped) return;
  entry = SegmentEntry{};
  --table().mappedCount;
}

std::span<uint8_t> resolve(FarAddress address, uint32_t length) {
  const SegmentEntry* entry = mappedEntry(segmentOf(address));
  if (entry == nullptr) return {};
  uint32_t offset = offsetOf(address);
  // offset <= size and length <= size - offset, written so that nothing overflows.
  if (offset > entry->size || length > entry->size - offset) return {};
  return std::span<uint8_t>(entry->base + offset, length);
}

std::span<uint8_t> resolveString(FarAddress address, uint32_t limit) {
  const SegmentEntry* entry = mappedEntry(segmentOf(address));
  if (entry == nullptr) return {};
  uint32_t offset = offsetOf(address);
  if (offset > entry->size) return {};
  uint8_t* start = entry->base + offset;
  uint32_t available = entry->size - offset;
  for (uint32_t i = 0; i < available; ++i) {
    if (i == limit) return std::span<uint8_t>(start, limit);
    if (start[i] == 0) return std::span<uint8_t>(start, i);
  }
  return {};
}

}  // namespace korb
