/*
 * Follows block references through their life: grabbed and locked, floated, refreshed to an
 * address again, and freed. A reference has two forms, told apart by its segment half: a real
 * address while the block is locked, and a bare token with segment 0 while it floats. Lock counts,
 * marker bytes and recorded host errors show whether the locks balance and the contents survive.
 * The last test applies the same rules to a file control block held in the library's table.
 */
#include "access/memory_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/request_layer.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"
#include "runtime/runtime.h"

namespace korb {
namespace {

class MemoryBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime().pushErrorHandler([this](const HostError& error) { errors.push_back(error); });
  }
  void TearDown() override {
    runtime().popErrorHandler();
    // This switch belongs to the shared runtime, so left on it would move blocks in later tests as
    // well.
    runtime().setMoveOnEveryLock(false);
  }
  std::vector<HostError> errors;
};

TEST_F(MemoryBlocksTest, GrabGivesZeroFilledLockedBlockAfterItsHandle) {
  BlockReference block = _VGRAB(40);
  ASSERT_NE(segmentOf(block), 0);
  uint8_t* bytes = blockBytes(block, 40);
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  // The word just below the address handed out holds the block's handle, which is why the
  // reference is moved back by 2 before it is resolved.
  uint16_t handle = readWord(resolve(block - 2, 2).data());
  EXPECT_NE(handle, 0);
  EXPECT_EQ(runtime().vmLockCount(handle), 1);
  // Floating drops the only lock and returns the handle, which from then on is what names the
  // block.
  EXPECT_EQ(_VFLOAT(block), handle);
  EXPECT_EQ(runtime().vmLockCount(handle), 0);
  _VFREE(handle);
  EXPECT_TRUE(errors.empty());
}

TEST_F(MemoryBlocksTest, RefreshedTwiceFloatedOnceStaysLockedAtSameAddress) {
  runtime().setMoveOnEveryLock(true);
  BlockReference place = _VGRAB(16);
  ASSERT_NE(place, 0u);
  blockBytes(place, 16)[3] = 0x5A;
  floatBlock(place);
  const uint16_t handle = static_cast<uint16_t>(place);
  ASSERT_EQ(segmentOf(place), 0) << "a floating reference is the token";

  // The grab and the first float have left the lock count at 0. The two refreshes raise it to 2,
  // the next float lowers it to 1, so the address stays, and the last one reaches 0 and brings the
  // token back.
  refreshBlock(place);
  const BlockReference firstAddress = place;
  refreshBlock(place);
  EXPECT_EQ(place, firstAddress) << "a locked block does not move";
  floatBlock(place);
  EXPECT_EQ(place, firstAddress) << "still locked once: the address stays";
  ASSERT_NE(blockBytes(place, 16), nullptr);
  EXPECT_EQ(blockBytes(place, 16)[3], 0x5A);
  floatBlock(place);
  EXPECT_EQ(place, handle) << "the last float gives the token again";
  _VFREE(place);
  EXPECT_TRUE(errors.empty());
}

TEST_F(MemoryBlocksTest, StaleAddressAfterMoveFailsToResolve) {
  runtime().setMoveOnEveryLock(true);
  BlockReference place = _VGRAB(16);
  ASSERT_NE(place, 0u);
  blockBytes(place, 16)[0] = 0x11;
  const BlockReference stale = place;
  // The block can move only once its last lock is gone, so it is floated first; the refresh then
  // locks it at a new address.
  floatBlock(place);
  refreshBlock(place);
  EXPECT_NE(place, stale);
  EXPECT_EQ(blockBytes(stale, 16), nullptr);
  ASSERT_NE(blockBytes(place, 16), nullptr);
  EXPECT_EQ(blockBytes(place, 16)[0], 0x11) << "the contents move with the block";
  _VFREE(place);
}

TEST_F(MemoryBlocksTest, FreeReleasesEveryLock) {
  BlockReference place = _VGRAB(8);
  ASSERT_NE(place, 0u);
  // The handle is read while the block is still there, since the lock count is asked for by handle
  // and not by address.
  const uint16_t handle = readWord(resolve(place - 2, 2).data());
  refreshBlock(place);
  ASSERT_EQ(runtime().vmLockCount(handle), 2);
  const BlockReference address = place;
  _VFREE(place);
  EXPECT_EQ(blockBytes(address, 8), nullptr);
  EXPECT_TRUE(errors.empty());
}

TEST_F(MemoryBlocksTest, NullReferencesRaiseMemoryError) {
  struct Case {
    const char* name;
    void (*call)();
  };
  const Case cases[] = {
      {"_VFREE", [] { _VFREE(0); }},
      {"_VFLOAT", [] { _VFLOAT(0); }},
      {"_VREFRESH", [] { _VREFRESH(0); }},
      {"_VGRAB", [] { static_cast<void>(_VGRAB(0x20000)); }},  // only its host error counts
  };
  for (const Case& c : cases) {
    errors.clear();
    c.call();
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].generalCode, 11) << c.name;
    EXPECT_EQ(errors[0].subCode, 11) << c.name;
    EXPECT_EQ(errors[0].description, c.name);
  }
}

TEST_F(MemoryBlocksTest, SetKeyNumberStoresWordAndLeavesBlockFloating) {
  constexpr int kHandle = 9;
  fileControlBlocks[kHandle] = _VGRAB(kFileControlBlockSize);
  ASSERT_NE(fileControlBlocks[kHandle], 0u);
  // Starting from a floating block makes setKeyNumber lock it for the store and float it again.
  unlockControlBlock(kHandle);
  ASSERT_EQ(segmentOf(fileControlBlocks[kHandle]), 0);
  // A value other than 0 is planted so that the 0 expected below must come from setKeyNumber.
  status = 5;

  setKeyNumber(kHandle, 1);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(segmentOf(fileControlBlocks[kHandle]), 0) << "floating again after the store";
  // The slot holds only a token here, so it must be locked before its bytes can be reached.
  lockControlBlock(kHandle);
  uint8_t* block = blockBytes(fileControlBlocks[kHandle], kFileControlBlockSize);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(readWord(block + kFcbKeyNumberWord), 1);
  _VFREE(fileControlBlocks[kHandle]);
  fileControlBlocks[kHandle] = 0;
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace korb
