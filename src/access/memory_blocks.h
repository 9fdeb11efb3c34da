// The library's layer over the host's movable memory (_VGRAB, _VFREE, _VFLOAT, _VREFRESH), the
// file control blocks that live in it, and fixed memory. A movable block reference is 32 bits:
// the block's far address while locked, the floating token (handle, 0 in the high word) while not.
#pragma once

#include <cstdint>

#include "host/host_contract.h"
#include "platform/far_address.h"

namespace korb {

using BlockReference = uint32_t;

[[nodiscard]] BlockReference _VGRAB(uint32_t size);      // zero-filled, locked; 0 on failure (host error 11)
void _VFREE(BlockReference reference);
BlockReference _VFLOAT(BlockReference reference);
BlockReference _VREFRESH(BlockReference reference);
void floatBlock(BlockReference& place);
void refreshBlock(BlockReference& place);

// The bytes of a locked block (null when the reference is floating or does not resolve).
[[nodiscard]] uint8_t* blockBytes(BlockReference reference, uint32_t length);

// fileControlBlocks: one reference per handle, indexed by handle (a handle is its work area, 1 to
// kAreaCount; entry 0 unused); floating between requests.
extern BlockReference fileControlBlocks[kAreaCount + 1];
void lockControlBlock(int handle);
void unlockControlBlock(int handle);
void setKeyNumber(int handle, int value);

// Fixed memory: host fixedAlloc followed by zero-filling; fixedFree.
void* fixedAllocZeroed(uint32_t size);
void fixedRelease(void* block);

}  // namespace korb
