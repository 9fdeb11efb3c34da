// Two data files of 8-byte records with one key each (the first unique, the second with
// duplicates), for the tests of a transaction that writes both: how they are made, a record's
// text and a file's count. Shared by the engine's crash and fault tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/engine_client.h"

namespace korb::test {

// Record `i`: its number in 8 digits.
inline std::string numbered(int i) {
  char text[9];
  std::snprintf(text, sizeof text, "%08d", i);
  return text;
}

// Makes both files, by a station that is gone again before any fork or fault.
inline void makeFiles(const std::string& a, const std::string& b) {
  RecordManager station;
  EngineClient client(station);
  ASSERT_EQ(client.create(a, definitionOf(8, {keyOf({segment(1, 8)})})), 0);
  ASSERT_EQ(client.create(b, definitionOf(8, {keyOf({segment(1, 8)}, true)})), 0);
}

// The file's record count as a new station sees it (0xFFFFFFFF when it cannot be opened).
inline uint32_t countOf(const std::string& path) {
  RecordManager station;
  EngineClient client(station);
  if (client.open(0, path) != 0) return 0xFFFFFFFF;
  return client.recordCount(0);
}

}  // namespace korb::test
