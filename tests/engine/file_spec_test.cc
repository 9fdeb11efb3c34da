/*
 * Checks that a FileSpec survives being written to a block and read back, that validateSpec
 * answers a faulty one with the status for its fault, and that segment types can be found again by
 * their names. The block test compares raw offsets as well as the fields read back, so an error
 * made the same way in writing and reading would still show at the offsets it looks at.
 */
#include "engine/file_spec.h"

#include <gtest/gtest.h>

#include "engine/engine_protocol.h"
#include "engine_client.h"

namespace korb::test {
namespace {

TEST(FileSpecTest, BlockCarriesTheSpecificationBothWays) {
  FileSpec spec = specOf(44, {keyOf({segment(1, 30), segment(31, 4, SegmentType::Integer)}, true),
                              keyOf({segment(35, 10, SegmentType::Zstring)}, false, true)},
                         true);
  spec.pageSize = 2048;
  // Set by hand on key 1 only, so that the read has to bring both flags back from the segment's
  // entry.
  spec.keys[1].segments[0].descending = true;
  spec.keys[1].segments[0].caseInsensitive = true;
  std::vector<uint8_t> block(specBlockSize(spec));
  ASSERT_EQ(block.size(), 16u + 3 * 16u);
  writeSpecBlock(spec, 1234, block);
  EXPECT_EQ(readWord(&block[0]), 44);
  EXPECT_EQ(readWord(&block[2]), 2048);
  // The number of keys, not of segments: key 0 has two segments and key 1 has one.
  EXPECT_EQ(block[4], 2);
  EXPECT_EQ(readLong(&block[6]), 1234u);
  // Key 0 takes the entries at 16 and 32. Only the first carries the flag, which is how a reader
  // knows that the next entry continues the same key.
  EXPECT_TRUE(readWord(&block[16 + 4]) & kKeyFlagSegmented);
  EXPECT_FALSE(readWord(&block[32 + 4]) & kKeyFlagSegmented);

  std::optional<FileSpec> back = readSpecBlock(block);
  // Stops the test here if the read failed, since the lines below dereference the result.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->recordLength, 44);
  EXPECT_EQ(back->pageSize, 2048);
  EXPECT_TRUE(back->variable);
  ASSERT_EQ(back->keys.size(), 2u);
  ASSERT_EQ(back->keys[0].segments.size(), 2u);
  EXPECT_TRUE(back->keys[0].duplicates);
  EXPECT_EQ(back->keys[0].segments[1].type, SegmentType::Integer);
  EXPECT_EQ(back->keys[0].segments[1].position, 31);
  EXPECT_TRUE(back->keys[1].modifiable);
  EXPECT_TRUE(back->keys[1].segments[0].descending);
  EXPECT_TRUE(back->keys[1].segments[0].caseInsensitive);
  EXPECT_EQ(back->keys[1].segments[0].type, SegmentType::Zstring);

  block.pop_back();
  EXPECT_FALSE(readSpecBlock(block).has_value()) << "a block shorter than its segments";
}

TEST(FileSpecTest, ValidationNamesWhatIsWrong) {
  struct Case {
    const char* name;
    FileSpec spec;
    uint16_t status;
  };
  FileSpec badPage = specOf(10, {});
  badPage.pageSize = 1000;
  // One key more than allowed, each of them the same one-byte segment that fits the record, so
  // that only their number is wrong.
  std::vector<KeySpec> tooMany(kMaxKeys + 1, keyOf({segment(1, 1)}));
  // Each faulty case expects the status of its own fault. A key without segments shares the status
  // of too many keys, and a segment of the wrong size for its type shares that of a key longer
  // than 255 bytes, here 200 + 200 = 400.
  const Case cases[] = {
      {"valid", specOf(10, {keyOf({segment(1, 10)})}), kStatusSuccess},
      {"page size", badPage, kStatusPageSizeError},
      {"record length", specOf(0, {}), kStatusInvalidRecordLength},
      {"too many keys", specOf(10, tooMany), kStatusNumberOfKeys},
      {"key without segments", specOf(10, {keyOf({})}), kStatusNumberOfKeys},
      {"position 0", specOf(10, {keyOf({segment(0, 2)})}), kStatusInvalidKeyPosition},
      {"past the record", specOf(10, {keyOf({segment(9, 3)})}), kStatusInvalidKeyPosition},
      {"float of 2 bytes", specOf(10, {keyOf({segment(1, 2, SegmentType::Float)})}),
       kStatusInvalidKeyLength},
      {"date of 3 bytes", specOf(10, {keyOf({segment(1, 3, SegmentType::Date)})}),
       kStatusInvalidKeyLength},
      {"key longer than 255", specOf(600, {keyOf({segment(1, 200), segment(201, 200)})}),
       kStatusInvalidKeyLength},
  };
  for (const Case& c : cases) EXPECT_EQ(validateSpec(c.spec), c.status) << c.name;
}

TEST(FileSpecTest, TypeNamesRoundTrip) {
  for (int code = 0; code < 20; ++code) {
    std::optional<SegmentType> type = segmentTypeFromCode(code);
    if (!type) continue;
    // Goes from code to type to name and back to the type, so two types sharing one name would
    // fail for at least one of them.
    EXPECT_EQ(segmentTypeFromName(segmentTypeName(*type)), type) << code;
  }
  EXPECT_EQ(segmentTypeFromName("unsigned binary"), SegmentType::UnsignedBinary);
  EXPECT_FALSE(segmentTypeFromName("note").has_value());
  EXPECT_FALSE(segmentTypeFromCode(12).has_value());
}

}  // namespace
}  // namespace korb::test
