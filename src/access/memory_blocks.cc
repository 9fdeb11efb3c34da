/*
 * Hands out movable host memory as 32-bit references and finds the host handle behind a reference
 * again through a two-byte header in front of the caller's bytes. A block is locked when grabbed,
 * floated between uses and refreshed before its bytes are reached; floating or refreshing may
 * change the reference, so the caller must store the result. File control blocks go through the
 * same cycle, indexed by handle.
 */
#include "access/memory_blocks.h"

#include <cstring>

#include "access/library_data.h"
#include "access/request_layer.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"

namespace korb {

BlockReference fileControlBlocks[kAreaCount + 1] = {};

namespace {

// The first word of a host segment holds its handle; the caller's bytes start at byte 2.
constexpr uint16_t kBlockHeader = 2;

// The host handle behind a reference: the token itself while floating (high word 0), else the
// word just before the locked address. 0 when the reference is null or does not resolve.
uint16_t handleOf(BlockReference reference) {
  if (reference == 0) return 0;
  if (segmentOf(reference) == 0) return offsetOf(reference);
  // With a smaller offset the subtraction below would borrow from the segment word.
  if (offsetOf(reference) < kBlockHeader) return 0;
  std::span<uint8_t> header = resolve(reference - kBlockHeader, kBlockHeader);
  if (header.data() == nullptr) return 0;
  return readWord(header.data());
}

bool validHandleIndex(int handle) { return handle > 0 && handle <= kAreaCount; }

}  // namespace

BlockReference _VGRAB(uint32_t size) {
  // The limit is tested before the header is added, so size + 2 can neither wrap nor exceed a
  // segment.
  uint16_t handle = size > kMaxSegmentSize - kBlockHeader ? 0 : host().vmAlloc(size + kBlockHeader);
  FarAddress address = handle == 0 ? 0 : host().vmLock(handle);
  std::span<uint8_t> bytes = address == 0 ? std::span<uint8_t>() : resolve(address, size + kBlockHeader);
  if (bytes.data() == nullptr) {
    // A block the host gave but that cannot be used is handed back rather than lost.
    if (handle != 0) {
      while (host().vmLockCount(handle) > 0) host().vmUnlock(handle);
      host().vmFree(handle);
    }
    raiseHostError(kHostErrorMemory, "_VGRAB");
    return 0;
  }
  writeWord(bytes.data(), handle);
  std::memset(bytes.data() + kBlockHeader, 0, size);
  return address + kBlockHeader;
}

void _VFREE(BlockReference reference) {
  uint16_t handle = handleOf(reference);
  if (handle == 0) {
    raiseHostError(kHostErrorMemory, "_VFREE");
    return;
  }
  // Nested locks are all released first; the caller's reference is dead afterwards.
  for (int locks = host().vmLockCount(handle); locks > 0; --locks) host().vmUnlock(handle);
  host().vmFree(handle);
}

BlockReference _VFLOAT(BlockReference reference) {
  uint16_t handle = handleOf(reference);
  if (handle == 0) {
    raiseHostError(kHostErrorMemory, "_VFLOAT");
    return reference;
  }
  host().vmUnlock(handle);
  // Locks nest: from a count of 2 the first float leaves 1 and keeps the address, the second
  // returns the bare handle.
  if (host().vmLockCount(handle) > 0) return reference;
  return handle;
}

BlockReference _VREFRESH(BlockReference reference) {
  uint16_t handle = handleOf(reference);
  if (handle == 0) {
    raiseHostError(kHostErrorMemory, "_VREFRESH");
    return reference;
  }
  // Adds a lock even when the block is already locked, so each refresh needs its own float.
  FarAddress address = host().vmLock(handle);
  if (address == 0) host().fatalError("_VREFRESH");
  return address + kBlockHeader;
}

void floatBlock(BlockReference& place) { place = _VFLOAT(place); }

void refreshBlock(BlockReference& place) { place = _VREFRESH(place); }

uint8_t* blockBytes(BlockReference reference, uint32_t length) {
  if (segmentOf(reference) == 0) return nullptr;
  return resolve(reference, length).data();
}

void lockControlBlock(int handle) {
  if (validHandleIndex(handle)) refreshBlock(fileControlBlocks[handle]);
}

void unlockControlBlock(int handle) {
  if (validHandleIndex(handle)) floatBlock(fileControlBlocks[handle]);
}

// The value is the key number plus one, 0 for no index: prepareRequest turns 3 into key 2. A lock
// the caller already holds survives, since the lock and unlock here pair up.
void setKeyNumber(int handle, int value) {
  status = 0;
  if (!validHandleIndex(handle)) return;
  lockControlBlock(handle);
  uint8_t* block = blockBytes(fileControlBlocks[handle], kFileControlBlockSize);
  if (block != nullptr) writeWord(block + kFcbKeyNumberWord, static_cast<uint16_t>(value));
  unlockControlBlock(handle);
}

void* fixedAllocZeroed(uint32_t size) {
  void* block = host().fixedAlloc(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void fixedRelease(void* block) {
  if (block != nullptr) host().fixedFree(block);
}

}  // namespace korb
