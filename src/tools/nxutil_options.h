// The command line of nxutil: decimal numbers, key segments and the options of create and dump,
// read into what the commands need, and a key written back the way stat shows it. A malformed
// argument throws a Failure carrying the reason nxutil prints. Used by nxutil's commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_definition.h"
#include "tools/nxutil_failure.h"

namespace korb::nxutil {

// The longest data buffer a request offers: its length is a word.
constexpr uint32_t kDataBufferSize = 0xFFFF;

// A decimal number of at most nine digits, no sign, not above `max`; `what` names it in the
// reason ("invalid key length '1x'", "page size too large: 70000").
unsigned long parseNumber(std::string_view text, const char* what, unsigned long max);

// SEGMENTS: POSITION:LENGTH[:TYPE[:FLAGS]] joined by "+". FLAGS d and m belong to the whole key,
// D and i to their segment; an empty TYPE is string.
KeyDefinition parseKey(std::string_view text);

// The key as SEGMENTS again, every segment with its type, d and m on the first segment.
std::string describeKey(const KeyDefinition& key);

// The options of create: --record-length N (required), --page-size N, --variable and any number
// of --key SEGMENTS. The definition's block fits one data buffer; whether the record manager
// accepts it is its own decision.
FileDefinition parseCreateOptions(const std::vector<std::string_view>& options);

// The options of dump: none for physical order (-1), or --key N for the order of key N.
int parseDumpOptions(const std::vector<std::string_view>& options);

}  // namespace korb::nxutil
