/*
 * Translates a FileDefinition into its byte block and back, and decides whether a definition is
 * valid; one table serves the lookups of types by name and code. Parsing and checking are separate
 * steps: readDefinitionBlock gives up only on a block that is too short and otherwise passes
 * faults on in a form that validateDefinition refuses. A parsed definition therefore has to pass
 * validateDefinition before its lengths and positions are relied on, as the key encoder does. The
 * writer checks nothing itself.
 */
#include "engine/file_definition.h"

#include <algorithm>
#include <array>

#include "engine/engine_protocol.h"
#include "platform/byte_order.h"

namespace korb {

namespace {

// A type may stand in several rows, so the order of the rows matters to lookups by type.
struct TypeName {
  SegmentType type;
  std::string_view name;
};

// The first name of a type is the one written; the others are accepted on input.
constexpr std::array<TypeName, 18> kTypeNames{{
    {SegmentType::String, "string"},
    {SegmentType::Integer, "integer"},
    {SegmentType::Float, "float"},
    {SegmentType::Date, "date"},
    {SegmentType::Time, "time"},
    {SegmentType::Decimal, "decimal"},
    {SegmentType::Money, "money"},
    {SegmentType::Logical, "logical"},
    {SegmentType::Numeric, "numeric"},
    {SegmentType::Bfloat, "bfloat"},
    {SegmentType::Lstring, "lstring"},
    {SegmentType::Zstring, "zstring"},
    {SegmentType::UnsignedBinary, "unsigned"},
    {SegmentType::Autoincrement, "autoincrement"},
    {SegmentType::NumericSts, "numericsts"},
    {SegmentType::UnsignedBinary, "unsigned binary"},
    {SegmentType::UnsignedBinary, "unsigned-binary"},
    {SegmentType::UnsignedBinary, "unsignedbinary"},
}};

// Keeps to lengths the key encoders can handle: encodeBfloat works with 4 or 8 bytes, a date or
// time is read as four bytes, and a NumericSts needs a digit besides its sign character. Zero fits
// no type.
bool lengthFitsType(SegmentType type, uint16_t length) {
  switch (type) {
    case SegmentType::Integer:
    case SegmentType::Autoincrement:
      return length == 1 || length == 2 || length == 4 || length == 8;
    case SegmentType::Float:
    case SegmentType::Bfloat:
      return length == 4 || length == 8;
    case SegmentType::Date:
    case SegmentType::Time:
      return length == 4;
    case SegmentType::Logical:
      return length == 1 || length == 2;
    case SegmentType::NumericSts:
    case SegmentType::Lstring:
      return length >= 2;
    default:
      return length >= 1;
  }
}

}  // namespace

// The first matching row wins, so UnsignedBinary gives "unsigned" and not one of its longer
// spellings.
std::string_view segmentTypeName(SegmentType type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "unknown";
}

// Names match exactly, letter case included: "Integer" gives nullopt.
std::optional<SegmentType> segmentTypeFromName(std::string_view name) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.name == name) return entry.type;
  }
  return std::nullopt;
}

// Compares as int, so a code beyond a byte is not cut down to a valid one: 256 gives nullopt, not
// String.
std::optional<SegmentType> segmentTypeFromCode(int code) {
  for (const TypeName& entry : kTypeNames) {
    if (static_cast<int>(entry.type) == code) return entry.type;
  }
  return std::nullopt;
}

// Added up in 32 bits, so that long segments do not wrap round to a small total that
// validateDefinition would accept.
uint32_t keyLength(const KeyDefinition& key) {
  uint32_t total = 0;
  for (const KeySegment& segment : key.segments) total += segment.length;
  return total;
}

// Space goes by segments, not keys: a key of one segment and a key of two take 16 + 3 * 16 = 64
// bytes.
uint32_t definitionBlockSize(const FileDefinition& definition) {
  uint32_t segments = 0;
  for (const KeyDefinition& key : definition.keys) segments += static_cast<uint32_t>(key.segments.size());
  return kFileDefinitionHeaderSize + kKeyDefinitionSize * segments;
}

void writeDefinitionBlock(const FileDefinition& definition, uint32_t recordCount, std::span<uint8_t> out) {
  // The caller provides room for the whole block. Clearing it first leaves the reserved fields and
  // the null value byte zero, whatever the buffer held.
  std::fill(out.begin(), out.begin() + definitionBlockSize(definition), uint8_t{0});
  uint8_t* bytes = out.data();
  writeWord(bytes + 0, definition.recordLength);
  writeWord(bytes + 2, definition.pageSize);
  writeWord(bytes + 4, static_cast<uint16_t>(definition.keys.size()));
  writeLong(bytes + 6, recordCount);
  writeWord(bytes + 10, definition.variable ? kFileFlagVariable : 0);
  uint8_t* entry = bytes + kFileDefinitionHeaderSize;
  for (const KeyDefinition& key : definition.keys) {
    for (size_t i = 0; i < key.segments.size(); ++i) {
      const KeySegment& segment = key.segments[i];
      // Set even for strings, so that readDefinitionBlock takes the type from byte 10 of the
      // entry.
      uint16_t flags = kKeyFlagExtendedType;
      if (key.duplicates) flags |= kKeyFlagDuplicates;
      if (key.modifiable) flags |= kKeyFlagModifiable;
      // The reader finds the end of a key by this flag: three segments carry it as set, set,
      // clear.
      if (i + 1 < key.segments.size()) flags |= kKeyFlagSegmented;
      if (segment.descending) flags |= kKeyFlagDescending;
      if (segment.caseInsensitive) flags |= kKeyFlagCaseInsensitive;
      writeWord(entry + 0, segment.position);
      writeWord(entry + 2, segment.length);
      writeWord(entry + 4, flags);
      entry[10] = static_cast<uint8_t>(segment.type);
      entry += kKeyDefinitionSize;
    }
  }
}

std::optional<FileDefinition> readDefinitionBlock(std::span<const uint8_t> block) {
  if (block.size() < kFileDefinitionHeaderSize) return std::nullopt;
  const uint8_t* bytes = block.data();
  FileDefinition definition;
  definition.recordLength = readWord(bytes + 0);
  definition.pageSize = readWord(bytes + 2);
  const unsigned keyCount = readWord(bytes + 4);
  definition.variable = (readWord(bytes + 10) & kFileFlagVariable) != 0;
  // Twenty-five empty keys stand for any count above 24, so a count of 65535 is refused without
  // reading that many entries.
  if (keyCount > kMaxKeys) {
    definition.keys.resize(kMaxKeys + 1);  // refused by validateDefinition with the number-of-keys status
    return definition;
  }
  // Runs on across keys, because a key takes as many entries as it has segments.
  size_t offset = kFileDefinitionHeaderSize;
  for (unsigned k = 0; k < keyCount; ++k) {
    KeyDefinition key;
    bool more = true;
    while (more) {
      // For a key of two segments, a block of 40 bytes holds the first entry (up to 32) but not
      // the second (up to 48), and gives nullopt.
      if (offset + kKeyDefinitionSize > block.size()) return std::nullopt;
      // Lets a 25th segment in, one over the limit, so that validateDefinition still sees the
      // excess.
      if (key.segments.size() > kMaxSegmentsPerKey) break;  // refused by validateDefinition
      const uint8_t* entry = bytes + offset;
      offset += kKeyDefinitionSize;
      const uint16_t flags = readWord(entry + 4);
      KeySegment segment;
      segment.position = readWord(entry + 0);
      segment.length = readWord(entry + 2);
      // Without the extended-type flag the segment is a string (binary flag: unsigned binary).
      if (flags & kKeyFlagExtendedType) {
        std::optional<SegmentType> type = segmentTypeFromCode(entry[10]);
        if (!type) {
          segment.length = 0;  // refused by validateDefinition with the key-length status
        } else {
          segment.type = *type;
        }
      } else {
        segment.type = (flags & 0x0004) ? SegmentType::UnsignedBinary : SegmentType::String;
      }
      segment.descending = (flags & kKeyFlagDescending) != 0;
      segment.caseInsensitive = (flags & kKeyFlagCaseInsensitive) != 0;
      // The first segment speaks for the whole key; these two flags are ignored on the later ones.
      if (key.segments.empty()) {
        key.duplicates = (flags & kKeyFlagDuplicates) != 0;
        key.modifiable = (flags & kKeyFlagModifiable) != 0;
      }
      key.segments.push_back(segment);
      more = (flags & kKeyFlagSegmented) != 0;
    }
    definition.keys.push_back(std::move(key));
  }
  return definition;
}

// The first failing check decides the status. A definition without keys passes.
uint16_t validateDefinition(const FileDefinition& definition) {
  if (definition.pageSize < 512 || definition.pageSize > 4096 || definition.pageSize % 512 != 0) {
    return kStatusPageSizeError;
  }
  if (definition.recordLength == 0 || definition.recordLength > kMaxFixedRecordLength) {
    return kStatusInvalidRecordLength;
  }
  if (definition.keys.size() > kMaxKeys) return kStatusNumberOfKeys;
  for (const KeyDefinition& key : definition.keys) {
    if (key.segments.empty() || key.segments.size() > kMaxSegmentsPerKey) {
      return kStatusNumberOfKeys;
    }
    for (const KeySegment& segment : key.segments) {
      if (segment.length == 0 || !lengthFitsType(segment.type, segment.length)) {
        return kStatusInvalidKeyLength;
      }
      // Position 0 is tested first: the subtraction would wrap, and length 4 would come out as an
      // end of 3 and pass. In a record of 100 bytes, position 97 with length 4 ends at 100 and
      // fits; position 98 ends at 101 and is refused.
      if (segment.position == 0 ||
          static_cast<uint32_t>(segment.position) - 1 + segment.length > definition.recordLength) {
        return kStatusInvalidKeyPosition;
      }
    }
    // Segments that are valid one by one can still be too long together, such as 200 + 56 = 256.
    // The encoder's digit buffers and kMaxEncodedKeyLength depend on this limit.
    if (keyLength(key) > kMaxKeyLength) return kStatusInvalidKeyLength;
  }
  return kStatusSuccess;
}

}  // namespace korb
