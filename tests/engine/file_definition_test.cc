/*
 * Checks the definition of a data file in its two outside forms, the binary block and the names of
 * segment types, and the validation of its values. The block test writes a definition, looks at
 * single bytes of the result, then reads it back and compares the fields. Reading and validating
 * are separate steps: a block can be read successfully and its definition still be refused by
 * validateDefinition.
 */
#include "engine/file_definition.h"

#include <gtest/gtest.h>

#include "engine/engine_protocol.h"
#include "support/engine_client.h"

namespace korb::test {
namespace {

TEST(FileDefinitionTest, BlockCarriesTheDefinitionBothWays) {
  // The segments cover bytes 1-30, 31-34 and 35-44, which fills the 44-byte record exactly. Key 0
  // allows duplicates and key 1 is modifiable, so a mix-up of the two flags or the two keys would
  // show after the read.
  FileDefinition definition = definitionOf(44, {keyOf({segment(1, 30), segment(31, 4, SegmentType::Integer)}, true),
                              keyOf({segment(35, 10, SegmentType::Zstring)}, false, true)},
                         true);
  definition.pageSize = 2048;
  definition.keys[1].segments[0].descending = true;
  definition.keys[1].segments[0].caseInsensitive = true;
  std::vector<uint8_t> block(definitionBlockSize(definition));
  // A header of 16 bytes, then 16 for each segment, not for each key: two keys with three segments
  // take 64 bytes.
  ASSERT_EQ(block.size(), 16u + 3 * 16u);
  writeDefinitionBlock(definition, 1234, block);
  EXPECT_EQ(readWord(&block[0]), 44);
  EXPECT_EQ(readWord(&block[2]), 2048);
  EXPECT_EQ(block[4], 2);
  EXPECT_EQ(readLong(&block[6]), 1234u);
  // The flags word is at offset 4 of a segment's entry. The entry at 16 is the first of key 0 and
  // is marked because another segment of the same key follows; the one at 32 ends the key and is
  // not marked.
  EXPECT_TRUE(readWord(&block[16 + 4]) & kKeyFlagSegmented);
  EXPECT_FALSE(readWord(&block[32 + 4]) & kKeyFlagSegmented);

  std::optional<FileDefinition> back = readDefinitionBlock(block);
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

  // Leaves 63 bytes where the three segments need 64.
  block.pop_back();
  EXPECT_FALSE(readDefinitionBlock(block).has_value()) << "a block shorter than its segments";
}

// The number of keys is a word: a count of 256 or more is refused, not read as its low byte.
TEST(FileDefinitionTest, AKeyCountAboveAByteIsRefused) {
  FileDefinition definition = definitionOf(8, {});
  // The 4800 spare bytes have room for 300 segments, so the block is not refused for being too
  // short and the count itself reaches the validation.
  std::vector<uint8_t> block(definitionBlockSize(definition) + 16 * 300);
  writeDefinitionBlock(definition, 0, block);
  writeWord(&block[4], 256);
  std::optional<FileDefinition> back = readDefinitionBlock(block);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(validateDefinition(*back), kStatusNumberOfKeys);
}

TEST(FileDefinitionTest, ValidationNamesWhatIsWrong) {
  struct Case {
    const char* name;
    FileDefinition definition;
    uint16_t status;
  };
  FileDefinition badPage = definitionOf(10, {});
  badPage.pageSize = 1000;
  std::vector<KeyDefinition> tooMany(kMaxKeys + 1, keyOf({segment(1, 1)}));
  // Segments are given as position and length, with positions from 1: (1, 10) just fits a record
  // of 10, while (9, 3) would reach byte 11. In the last case each segment of 200 bytes lies
  // inside the record of 600, but together they make a key of 400.
  const Case cases[] = {
      {"valid", definitionOf(10, {keyOf({segment(1, 10)})}), kStatusSuccess},
      {"page size", badPage, kStatusPageSizeError},
      {"record length", definitionOf(0, {}), kStatusInvalidRecordLength},
      {"too many keys", definitionOf(10, tooMany), kStatusNumberOfKeys},
      {"key without segments", definitionOf(10, {keyOf({})}), kStatusNumberOfKeys},
      {"position 0", definitionOf(10, {keyOf({segment(0, 2)})}), kStatusInvalidKeyPosition},
      {"past the record", definitionOf(10, {keyOf({segment(9, 3)})}), kStatusInvalidKeyPosition},
      {"float of 2 bytes", definitionOf(10, {keyOf({segment(1, 2, SegmentType::Float)})}),
       kStatusInvalidKeyLength},
      {"date of 3 bytes", definitionOf(10, {keyOf({segment(1, 3, SegmentType::Date)})}),
       kStatusInvalidKeyLength},
      {"key longer than 255", definitionOf(600, {keyOf({segment(1, 200), segment(201, 200)})}),
       kStatusInvalidKeyLength},
  };
  for (const Case& c : cases) EXPECT_EQ(validateDefinition(c.definition), c.status) << c.name;
}

TEST(FileDefinitionTest, TypeNamesRoundTrip) {
  for (int code = 0; code < 20; ++code) {
    std::optional<SegmentType> type = segmentTypeFromCode(code);
    // Not every code in the range has a type; 12, checked below, is one without.
    if (!type) continue;
    EXPECT_EQ(segmentTypeFromName(segmentTypeName(*type)), type) << code;
  }
  EXPECT_EQ(segmentTypeFromName("unsigned binary"), SegmentType::UnsignedBinary);
  EXPECT_FALSE(segmentTypeFromName("note").has_value());
  EXPECT_FALSE(segmentTypeFromCode(12).has_value());
}

}  // namespace
}  // namespace korb::test
