/*
 * Turns nxutil's command-line words into numbers, key definitions and create or dump settings, and
 * a key back into text. The option parsers walk their list once and hand each key to parseKey,
 * which splits it at "+" into segments and at ":" into fields, and every number passes through
 * parseNumber with its own limit. The first bad argument throws, so a caller gets a complete
 * result or none.
 */
#include "tools/nxutil_options.h"

#include <optional>

namespace korb::nxutil {

namespace {

// Empty parts are kept, so "0:4::d" gives "0", "4", "" and "d", and an empty text gives one empty
// part. The parts are views into `text` and must not outlive it. For the last part the count wraps
// to a huge value, which substr cuts to what is left.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

unsigned long parseNumber(std::string_view text, const char* what, unsigned long max) {
  // Nine digits stay below 2^32, so the sum cannot overflow even where unsigned long has 32 bits.
  if (text.empty() || text.size() > 9) throw Failure(std::string("invalid ") + what);
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Failure(std::string("invalid ") + what + " '" + std::string(text) + "'");
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) throw Failure(std::string(what) + " too large: " + std::string(text));
  return value;
}

KeyDefinition parseKey(std::string_view text) {
  KeyDefinition key;
  for (std::string_view part : split(text, '+')) {
    std::vector<std::string_view> fields = split(part, ':');
    if (fields.size() < 2 || fields.size() > 4) {
      throw Failure("invalid key segment '" + std::string(part) + "'");
    }
    KeySegment segment;
    segment.position = static_cast<uint16_t>(parseNumber(fields[0], "key position", 0xFFFF));
    segment.length = static_cast<uint16_t>(parseNumber(fields[1], "key length", 0xFFFF));
    // With the type absent or empty, the segment keeps the type KeySegment starts with.
    if (fields.size() > 2 && !fields[2].empty()) {
      std::optional<SegmentType> type = segmentTypeFromName(fields[2]);
      if (!type) throw Failure("unknown key type '" + std::string(fields[2]) + "'");
      segment.type = *type;
    }
    if (fields.size() > 3) {
      for (char flag : fields[3]) {
        // d and m are set on the key whichever segment carries them, so "0:4+4:2::d" means the
        // same as "0:4::d+4:2"; describeKey writes them on the first segment only.
        switch (flag) {
          case 'd': key.duplicates = true; break;
          case 'm': key.modifiable = true; break;
          case 'D': segment.descending = true; break;
          case 'i': segment.caseInsensitive = true; break;
          default: throw Failure(std::string("unknown key flag '") + flag + "'");
        }
      }
    }
    key.segments.push_back(segment);
  }
  return key;
}

std::string describeKey(const KeyDefinition& key) {
  std::string text;
  for (size_t i = 0; i < key.segments.size(); ++i) {
    const KeySegment& segment = key.segments[i];
    if (i > 0) text += '+';
    text += std::to_string(segment.position) + ":" + std::to_string(segment.length) + ":" +
            std::string(segmentTypeName(segment.type));
    std::string flags;
    if (i == 0 && key.duplicates) flags += 'd';
    if (i == 0 && key.modifiable) flags += 'm';
    if (segment.descending) flags += 'D';
    if (segment.caseInsensitive) flags += 'i';
    if (!flags.empty()) text += ":" + flags;
  }
  return text;
}

FileDefinition parseCreateOptions(const std::vector<std::string_view>& options) {
  FileDefinition definition;
  bool haveLength = false;
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string_view option = options[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= options.size()) throw Failure(std::string(option) + " needs a value");
      // Moves the loop's own index, so the value is not read again as an option.
      return options[++i];
    };
    if (option == "--record-length") {
      definition.recordLength = static_cast<uint16_t>(parseNumber(value(), "record length", 0xFFFF));
      haveLength = true;
    } else if (option == "--page-size") {
      definition.pageSize = static_cast<uint16_t>(parseNumber(value(), "page size", 0xFFFF));
    } else if (option == "--variable") {
      definition.variable = true;
    } else if (option == "--key") {
      definition.keys.push_back(parseKey(value()));
    } else {
      throw Failure("unknown option " + std::string(option));
    }
  }
  // The checks on the whole definition wait until here because the options may come in any order.
  if (!haveLength) throw Failure("--record-length is required");
  if (definition.keys.size() > kMaxKeys) throw Failure("too many keys");
  // The block goes in one data buffer.
  if (definitionBlockSize(definition) > kDataBufferSize) throw Failure("key definitions too long");
  return definition;
}

int parseDumpOptions(const std::vector<std::string_view>& options) {
  int key = -1;
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--key" && i + 1 < options.size()) {
      // When --key is repeated, the last one counts.
      key = static_cast<int>(parseNumber(options[++i], "key number", 127));
    } else {
      throw Failure("unknown option " + std::string(options[i]));
    }
  }
  return key;
}

}  // namespace korb::nxutil
