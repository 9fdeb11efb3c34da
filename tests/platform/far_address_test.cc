/*
 * Checks the segment table that turns 16-bit segment and offset pairs into host memory. A fixture
 * maps 100 bytes as one segment, and the tests resolve ranges and strings in it, looking at the
 * bounds, at stale or null segments and at mapping again under a chosen number. Failure shows as a
 * span with a null data pointer, not as an empty size, since an empty range can be valid. The last
 * test covers the data segment, which the whole process shares.
 */
#include "platform/far_address.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/data_segment.h"

namespace korb {
namespace {

class FarAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes.assign(100, 0);
    // Each byte holds its own index, so the only zero byte is at offset 0 until a test writes
    // another; the string tests rely on that.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    segment = mapSegment(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_NE(segment, 0);
  }
  void TearDown() override { unmapSegment(segment); }

  std::vector<uint8_t> bytes;
  uint16_t segment = 0;
};

TEST_F(FarAddressTest, ResolvesOnlyRangesInsideTheSegment) {
  struct Case {
    const char* name;
    uint16_t offset;
    uint32_t length;
    bool resolves;
  };
  // In 32 bits 10 + 0xFFFFFFFF wraps to 9, which would look like a range inside the segment, so
  // the check must not add naively. Offset 100 with length 0 is still valid; offset 101 is not.
  const Case cases[] = {
      {"whole segment", 0, 100, true},
      {"last byte", 99, 1, true},
      {"empty at the end", 100, 0, true},
      {"one past the end", 99, 2, false},
      {"offset past the end", 101, 0, false},
      {"length wraps around", 10, 0xFFFFFFFF, false},
      {"offset and length past", 0xFFFF, 0x10000, false},
  };
  for (const Case& c : cases) {
    std::span<uint8_t> span = resolve(makeFarAddress(segment, c.offset), c.length);
    EXPECT_EQ(span.data() != nullptr, c.resolves) << c.name;
    if (c.resolves) {
      EXPECT_EQ(span.data(), bytes.data() + c.offset) << c.name;
      EXPECT_EQ(span.size(), c.length) << c.name;
    }
  }
}

TEST_F(FarAddressTest, NullUnmappedAndStaleSegmentsNeverResolve) {
  EXPECT_EQ(resolve(makeFarAddress(0, 0), 0).data(), nullptr);
  EXPECT_EQ(resolve(makeFarAddress(0, 16), 1).data(), nullptr);

  FarAddress address = makeFarAddress(segment, 4);
  ASSERT_NE(resolve(address, 4).data(), nullptr);
  unmapSegment(segment);
  EXPECT_EQ(resolve(address, 4).data(), nullptr);
  EXPECT_EQ(resolveString(address, 10).data(), nullptr);

  // A number just freed is not handed out again at once, so the stale address keeps failing.
  std::vector<uint8_t> other(16);
  uint16_t next = mapSegment(other.data(), 16);
  EXPECT_NE(next, 0);
  EXPECT_NE(next, segment);
  EXPECT_EQ(resolve(address, 4).data(), nullptr);
  unmapSegment(next);
  // Maps the bytes again so that TearDown has a live segment to unmap.
  segment = mapSegment(bytes.data(), 100);
}

// A full segment holds 65536 bytes: offset FFFFh gives its last byte, and a second byte from there
// is refused. One byte more than that cannot be mapped at all.
TEST_F(FarAddressTest, RefusesOversizedAndNullMappings) {
  std::vector<uint8_t> big(kMaxSegmentSize + 1);
  EXPECT_EQ(mapSegment(big.data(), kMaxSegmentSize + 1), 0);
  EXPECT_EQ(mapSegment(nullptr, 10), 0);
  uint16_t full = mapSegment(big.data(), kMaxSegmentSize);
  ASSERT_NE(full, 0);
  EXPECT_NE(resolve(makeFarAddress(full, 0xFFFF), 1).data(), nullptr);
  EXPECT_EQ(resolve(makeFarAddress(full, 0xFFFF), 2).data(), nullptr);
  unmapSegment(full);
}

TEST_F(FarAddressTest, MapsAgainAtAFreeNumberOnly) {
  EXPECT_FALSE(mapSegmentAt(segment, bytes.data(), 100));  // taken
  EXPECT_FALSE(mapSegmentAt(0, bytes.data(), 100));        // the null segment
  unmapSegment(segment);
  // The same number may now stand for other memory. Only the upper 50 bytes are mapped, so offset
  // 0 is bytes[50] and a length of 51 is too long.
  ASSERT_TRUE(mapSegmentAt(segment, bytes.data() + 50, 50));
  EXPECT_EQ(resolve(makeFarAddress(segment, 0), 1).data(), bytes.data() + 50);
  EXPECT_EQ(resolve(makeFarAddress(segment, 0), 51).data(), nullptr);
}

TEST_F(FarAddressTest, ResolvesStringsUpToTheirTerminator) {
  const char text[] = "HELLO";
  std::copy(text, text + sizeof text, bytes.begin() + 10);  // with its zero byte
  bytes[99] = 'X';                                           // unterminated at the very end
  struct Case {
    const char* name;
    uint16_t offset;
    uint32_t limit;
    bool resolves;
    size_t length;
  };
  // Reaching the limit gives a cut string, but reaching the end of the segment without a zero byte
  // is a failure. Offset 15 is the terminator of "HELLO", so it gives a string of length 0 with a
  // valid pointer.
  const Case cases[] = {
      {"terminated", 10, 100, true, 5},
      {"cut at the limit", 10, 3, true, 3},
      {"empty string", 15, 100, true, 0},
      {"no terminator before the segment ends", 99, 100, false, 0},
      {"offset at the end", 100, 100, false, 0},
  };
  for (const Case& c : cases) {
    std::span<uint8_t> span = resolveString(makeFarAddress(segment, c.offset), c.limit);
    EXPECT_EQ(span.data() != nullptr, c.resolves) << c.name;
    EXPECT_EQ(span.size(), c.length) << c.name;
  }
}

TEST(DataSegmentTest, IsMappedZeroedAndAddressable) {
  uint16_t segment = dataSegment();
  ASSERT_NE(segment, 0);
  EXPECT_EQ(dataSegment(), segment);
  std::span<uint8_t> bytes = resolve(dataAddress(0), kDataSegmentSize);
  ASSERT_EQ(bytes.data(), dataSegmentBytes().data());
  EXPECT_EQ(resolve(dataAddress(kDataSegmentSize - 1), 2).data(), nullptr);
  dataSegmentBytes()[7] = 0x5A;
  EXPECT_EQ(resolve(dataAddress(7), 1)[0], 0x5A);
  // The segment outlives the test, so the byte is put back to zero for later users.
  dataSegmentBytes()[7] = 0;
}

}  // namespace
}  // namespace korb
