// The load format read record by record from a stream in memory: the records a well-formed input
// gives, and the reason and record number a malformed one stops at, after the records before it.
#include "tools/nxutil_load_format.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/nxutil_failure.h"

namespace korb::nxutil {
namespace {

// What reading a whole input gives: the records read, the bytes consumed after each, and the
// reason reading stopped with ("" at a clean end).
struct Reading {
  std::vector<std::string> records;
  std::vector<unsigned long long> consumed;
  std::string failure;
};

// Drives the reader the way a load would, then hands back everything it produced, so a test can
// check the records before a failure as well as the failure itself.
Reading readAll(const std::string& input) {
  Reading reading;
  // The stream reads directly from this buffer, so it needs writable storage that stays in place
  // until fclose below.
  std::string bytes = input;
  std::FILE* stream = ::fmemopen(bytes.data(), bytes.size(), "rb");
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return reading;
  LoadReader reader(stream, "in.txt");
  std::vector<uint8_t> record;
  try {
    // The number passed is one more than the records already read, so a failure right after the
    // first record is reported as record 2.
    while (reader.next(record, reading.records.size() + 1)) {
      reading.records.emplace_back(record.begin(), record.end());
      // Stored only after a successful read, which keeps `consumed` and `records` the same length.
      reading.consumed.push_back(reader.consumed());
    }
  } catch (const Failure& failure) {
    reading.failure = failure.what();
  }
  std::fclose(stream);
  return reading;
}

TEST(NxutilLoadFormat, ReadsRecordsUntilTheEndOrTheFirstMalformedOne) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> records;
    std::string failure;  // "" when the input ends cleanly
  };
  const std::string largest(65535, 'x');
  // The digit count and the value are limited separately: 00001 is accepted, while 000001 is
  // refused although it also means 1. Inputs holding a NUL are built with an explicit size,
  // because a plain literal would end there.
  const Case cases[] = {
      {"empty input", "", {}, ""},
      {"records of every length", "3,abc\r\n0,\r\n1,z\r\n", {"abc", "", "z"}, ""},
      {"bytes of the record are taken as they are", std::string("4,a\r\n\0\r\n", 8),
       {std::string("a\r\n\0", 4)}, ""},
      {"five digits with leading zeros", "00001,a\r\n", {"a"}, ""},
      {"largest record", "65535," + largest + "\r\n", {largest}, ""},
      {"no length", "abc", {}, "record 1 of the input is malformed: no length"},
      {"comma alone", ",\r\n", {}, "record 1 of the input is malformed: no length"},
      {"no comma", "3abc\r\n", {}, "record 1 of the input is malformed: no comma after the length"},
      {"length at the end of the input", "3", {},
       "record 1 of the input is malformed: no comma after the length"},
      {"six digits", "000001,a\r\n", {}, "record 1 of the input is malformed: length too large"},
      {"beyond the longest record", "65536,", {}, "record 1 of the input is malformed: length too large"},
      {"short record", "3,ab", {}, "record 1 of the input is malformed: input ends inside the record"},
      {"line feed alone", "3,abc\n", {}, "record 1 of the input is malformed: no CR LF after 3 bytes"},
      {"carriage return alone", "3,abc\r", {},
       "record 1 of the input is malformed: no CR LF after 3 bytes"},
      {"record longer than its length", "2,abc\r\n", {},
       "record 1 of the input is malformed: no CR LF after 2 bytes"},
      {"second record malformed", "1,a\r\n2,b", {"a"},
       "record 2 of the input is malformed: input ends inside the record"},
      {"trailing line feed", "1,a\r\n\n", {"a"}, "record 2 of the input is malformed: no length"},
  };
  for (const Case& c : cases) {
    const Reading reading = readAll(c.input);
    EXPECT_EQ(reading.records, c.records) << c.name;
    EXPECT_EQ(reading.failure, c.failure) << c.name;
  }
}

TEST(NxutilLoadFormat, CountsTheBytesConsumedAfterEachRecord) {
  const Reading reading = readAll("3,abc\r\n0,\r\n12,twelve bytes\r\n");
  EXPECT_EQ(reading.failure, "");
  // The first record takes 1 + 1 + 3 + 2 = 7 bytes for length, comma, data and CR LF. The empty
  // one adds 4 to make 11, and the last adds 2 + 1 + 12 + 2 = 17 to make 28.
  EXPECT_EQ(reading.consumed, (std::vector<unsigned long long>{7, 11, 28}));
}

TEST(NxutilLoadFormat, AStreamThatCannotBeReadIsNamedInTheReasonWithTheRecord) {
  // Opened for writing only, so that the read fails with an error; opened for reading, the device
  // would just be at its end, which is a clean stop.
  std::FILE* stream = std::fopen("/dev/null", "wb");
  ASSERT_NE(stream, nullptr);
  LoadReader reader(stream, "in.txt");
  std::vector<uint8_t> record;
  std::string failure;
  try {
    static_cast<void>(reader.next(record, 1));
  } catch (const Failure& error) {
    failure = error.what();
  }
  std::fclose(stream);
  // rfind from position 0 matches only at the start, making this a prefix check. The text between
  // the prefix and the record number is not compared.
  EXPECT_EQ(failure.rfind("cannot read in.txt: ", 0), 0u) << failure;
  EXPECT_NE(failure.find(" (record 1 of the input)"), std::string::npos) << failure;
}

}  // namespace
}  // namespace korb::nxutil
