// The definition of a data file: record length, page size, variable part, keys and their
// segments; the byte block that carries it (Stat's reply, Create's data buffer) and its checks.
// Used by the storage (schema), the request handler (Stat, Create) and nxutil.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korb {

// Segment types: the extended type codes of the key definition.
enum class SegmentType : uint8_t {
  String = 0,
  Integer = 1,
  Float = 2,
  Date = 3,
  Time = 4,
  Decimal = 5,
  Money = 6,
  Logical = 7,
  Numeric = 8,
  Bfloat = 9,
  Lstring = 10,
  Zstring = 11,
  UnsignedBinary = 14,
  Autoincrement = 15,
  NumericSts = 17,
};

// Key flags as the key definition stores them (per segment; duplicates and modifiable are
// the same on every segment of a key, segmented marks every segment but the last).
constexpr uint16_t kKeyFlagDuplicates = 0x0001;
constexpr uint16_t kKeyFlagModifiable = 0x0002;
constexpr uint16_t kKeyFlagSegmented = 0x0010;
constexpr uint16_t kKeyFlagDescending = 0x0040;
constexpr uint16_t kKeyFlagExtendedType = 0x0100;
constexpr uint16_t kKeyFlagCaseInsensitive = 0x0400;

// File flags of the file definition.
constexpr uint16_t kFileFlagVariable = 0x0001;

struct KeySegment {
  uint16_t position = 1;  // 1-based offset in the record
  uint16_t length = 1;
  SegmentType type = SegmentType::String;
  bool descending = false;
  bool caseInsensitive = false;
};

struct KeyDefinition {
  bool duplicates = false;
  bool modifiable = false;
  std::vector<KeySegment> segments;
};

struct FileDefinition {
  uint16_t recordLength = 0;
  uint16_t pageSize = 1024;
  bool variable = false;
  std::vector<KeyDefinition> keys;
};

constexpr uint32_t kFileDefinitionHeaderSize = 16;
constexpr uint32_t kKeyDefinitionSize = 16;
constexpr size_t kMaxKeys = 24;
constexpr size_t kMaxSegmentsPerKey = 24;
constexpr uint32_t kMaxKeyLength = 255;           // sum of a key's segment lengths
constexpr uint16_t kMaxFixedRecordLength = 32768;
constexpr uint32_t kMaxRecordLength = 65535;      // with the variable part: the data length word

// File definition block: 16 bytes (record length word, page size word, number of keys in the
// low byte of the third word, number of records as a long, file flags word, two reserved
// words), then 16 bytes per segment (position word, length word, flags word, a reserved long,
// extended type byte, null value byte, 4 reserved bytes), keys in order, segments in order.
uint32_t definitionBlockSize(const FileDefinition& definition);
void writeDefinitionBlock(const FileDefinition& definition, uint32_t recordCount, std::span<uint8_t> out);
// Parses a block; nullopt when it is too short for the keys and segments it announces.
[[nodiscard]] std::optional<FileDefinition> readDefinitionBlock(std::span<const uint8_t> block);

// The status that refuses `definition` (page size 24, number of keys 26, key position 27, record
// length 28, key length or type 29), or 0 when it is a valid definition.
[[nodiscard]] uint16_t validateDefinition(const FileDefinition& definition);

// Type names as nxutil writes and reads them ("string", "integer", ...).
std::string_view segmentTypeName(SegmentType type);
[[nodiscard]] std::optional<SegmentType> segmentTypeFromName(std::string_view name);
// The type for a stored code, nullopt for codes that are not segment types.
[[nodiscard]] std::optional<SegmentType> segmentTypeFromCode(int code);

// Total raw length of a key (sum of its segment lengths).
uint32_t keyLength(const KeyDefinition& key);

}  // namespace korb
