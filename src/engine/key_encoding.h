// Order-preserving encoding of keys: the bytes of a key's segments in a record become one byte
// string whose plain byte order (memcmp, SQLite's BLOB order) is the order of the key's types,
// with descending segments reversed and case-insensitive ones folded. The storage indexes these
// strings; the request handler and nxutil's check compute them from records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/file_definition.h"

namespace korb {

// Longest encoding: a packed decimal segment takes a byte for each of its digits and the sign,
// twice its raw length; every other type adds at most one marker byte, no more than that.
constexpr size_t kMaxEncodedKeyLength = 2 * kMaxKeyLength;

// Encodes the key `key` of `record` (which holds at least the key's segments, as validateDefinition
// guarantees for a record of the file's record length) into `out`; returns the length written.
size_t encodeKey(const KeyDefinition& key, std::span<const uint8_t> record,
                 std::span<uint8_t, kMaxEncodedKeyLength> out);

// The encoding of one segment's bytes (exactly `segment.length` of them) into `out`, which has
// room for 2 * segment.length bytes; returns the length written.
size_t encodeSegment(const KeySegment& segment, const uint8_t* bytes, uint8_t* out);

}  // namespace korb
