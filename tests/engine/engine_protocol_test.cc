/*
 * Checks that the status texts built into the engine agree with the message file on disk, and that
 * a list of the engine's statuses all have a text. readMessageFile turns the file into a map from
 * code to text and gathers format faults in a string, so the first test can expect that string to
 * be empty before it looks up each entry of statusTexts(). The second test needs no file, only
 * statusText().
 */
#include "engine/engine_protocol.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/build_tree.h"

namespace korb::test {
namespace {

// The message file as the library reads it: 88-byte records, "#" or "*" comments, the code as
// the decimal number at the start, the text from offset 6 up to a zero byte, at most 79 bytes.
std::map<int, std::string> readMessageFile(std::string& problems) {
  std::ifstream in(testing::sourceDirectory() + "/data/QELVA.ERR", std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  const std::string bytes = contents.str();
  std::map<int, std::string> texts;
  // A file that could not be opened gives empty contents and is reported here too.
  if (bytes.empty() || bytes.size() % 88 != 0) problems += "size not a multiple of 88; ";
  for (size_t offset = 0; offset + 88 <= bytes.size(); offset += 88) {
    const std::string record = bytes.substr(offset, 88);
    if (record.substr(86) != "\r\n") problems += "record without CR LF; ";
    if (record[0] == '#' || record[0] == '*') continue;
    // A record starting "  9   " skips two spaces and gives code 9, with its text from offset 6.
    size_t i = 0;
    while (record[i] == ' ') ++i;
    int code = 0;
    while (record[i] >= '0' && record[i] <= '9') code = code * 10 + (record[i++] - '0');
    std::string text = record.substr(6, 79);
    text = text.substr(0, text.find('\0'));
    if (texts.count(code)) problems += "code " + std::to_string(code) + " twice; ";
    texts[code] = text;
  }
  return texts;
}

TEST(EngineProtocolTest, MessageFileHoldsEveryStatusText) {
  std::string problems;
  const std::map<int, std::string> texts = readMessageFile(problems);
  EXPECT_EQ(problems, "");
  for (const StatusText& entry : statusTexts()) {
    auto found = texts.find(entry.status);
    ASSERT_NE(found, texts.end()) << "no text for " << entry.status;
    EXPECT_EQ(found->second, entry.text) << entry.status;
    // Text from offset 6 with 79 bytes ends at 84, which leaves byte 85 for the zero before CR LF
    // at 86.
    EXPECT_LE(entry.text.size(), 79u) << entry.status;
  }
  for (int libraryCode : {9, 20, 22, 202, 207, 249, 803}) {
    EXPECT_TRUE(texts.count(libraryCode)) << libraryCode;
  }
}

TEST(EngineProtocolTest, EveryStatusTheEngineGivesHasAText) {
  const uint16_t statuses[] = {
      kStatusInvalidOperation, kStatusIoError, kStatusFileNotOpen, kStatusDuplicateKey,
      kStatusInvalidKeyNumber, kStatusInvalidPositioning, kStatusEndOfFile,
      kStatusKeyNotModifiable, kStatusInvalidFileName, kStatusFileNotFound, kStatusDiskFull,
      kStatusDataBufferTooShort, kStatusPageSizeError, kStatusCreateIoError, kStatusNumberOfKeys,
      kStatusInvalidKeyPosition, kStatusInvalidRecordLength, kStatusInvalidKeyLength,
      kStatusNotADataFile, kStatusTransactionActive, kStatusNoTransaction,
      kStatusNotAllowedInTransaction, kStatusInvalidRecordAddress, kStatusReadOnly,
      kStatusFileExists, kStatusRecordLocked, kStatusFileLocked, kStatusTooManyFiles,
      kStatusIncompatibleMode, kStatusPermissionError, kStatusEarlierFormat};
  for (uint16_t status : statuses) EXPECT_NE(statusText(status), "Unknown status") << status;
  // Pins the fallback text: if it changed, the comparisons above would pass for statuses without a
  // text.
  EXPECT_EQ(statusText(4321), "Unknown status");
}

}  // namespace
}  // namespace korb::test
