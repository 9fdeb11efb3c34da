// nxutil copy without a process: a data file written at the storage level with positions,
// duplicate sequences, counts and an autoincrement value that no run of Inserts would give,
// copied between local files and the server, and read back at the storage level: everything a
// program can see of it is the same. Failures leave nothing of the destination.
#include "tools/nxutil_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_protocol.h"
#include "engine/key_encoding.h"
#include "engine/server_storage.h"
#include "engine/sqlite_storage.h"
#include "failure_of.h"
#include "support/scratch_directory.h"
#include "support/test_server.h"
#include "tools/nxutil_options.h"

namespace korb::nxutil {
namespace {

// 12 bytes and a variable part: a 4-byte name (key 0, duplicates), a 4-byte autoincrement
// (key 1), 4 bytes more.
FileDefinition definition() {
  FileDefinition result;
  result.recordLength = 12;
  result.variable = true;
  result.keys = {parseKey("1:4:string:d"), parseKey("5:4:autoincrement")};
  return result;
}

// A record of the source: its position, name, autoincrement value and the sequence of its entry
// in key 0.
struct Planted {
  uint32_t position;
  const char* name;
  int32_t serial;
  int64_t sequence;
  const char* tail;  // the rest, variable part included
};

// Positions with gaps, and sequences whose order is not the positions' order, so that a copy
// that gave either anew would show.
constexpr Planted kPlanted[] = {
    {3, "bbbb", 1, 9, "one "},
    {7, "aaaa", 2, 4, "two and a variable part"},
    {8, "bbbb", 3, 2, "thre"},
    {12, "aaaa", 4, 6, "four"},
};
constexpr int64_t kLastSerial = 10;  // as after deleting records 5 to 10
constexpr int64_t kNextPosition = 15;
constexpr int64_t kNextSequence = 11;

std::vector<uint8_t> bytesOf(const Planted& planted) {
  std::vector<uint8_t> data(planted.name, planted.name + 4);
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(planted.serial >> (8 * i)));
  const std::string tail = planted.tail;
  data.insert(data.end(), tail.begin(), tail.end());
  return data;
}

std::vector<KeyEntry> entriesOf(const FileDefinition& definition, const std::vector<uint8_t>& data,
                                int64_t sequence) {
  std::vector<KeyEntry> entries(definition.keys.size());
  for (size_t k = 0; k < entries.size(); ++k) {
    entries[k].length = static_cast<uint16_t>(encodeKey(definition.keys[k], data, entries[k].value));
    entries[k].sequence = definition.keys[k].duplicates ? sequence : 0;
  }
  return entries;
}

// What a program can see of a file: the records in physical order with their positions, each
// key's order as (position, sequence), the record count and the autoincrement's last value.
struct FileImage {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
  std::vector<std::vector<std::pair<uint32_t, int64_t>>> keyOrders;
  int64_t recordCount = -1;
  int64_t lastSerial = -1;
  bool operator==(const FileImage&) const = default;
};

template <RecordStorage S>
FileImage imageOf(S& storage, const std::string& name, FileCounts* counts = nullptr) {
  FileImage image;
  typename S::File* file = nullptr;
  if (storage.attach(name, false, file) != kStatusSuccess) return image;
  uint32_t position = 0;
  for (Direction direction = Direction::First;; direction = Direction::Next) {
    typename S::Row row;
    if (storage.step(*file, direction, position, row) != kStatusSuccess) break;
    position = row.position;
    image.records.emplace_back(position, std::vector<uint8_t>(row.data, row.data + row.dataLength));
  }
  for (size_t k = 0; k < file->definition.keys.size(); ++k) {
    std::vector<std::pair<uint32_t, int64_t>> order;
    KeyEntry from;
    for (Direction direction = Direction::First;; direction = Direction::Next) {
      typename S::Row row;
      const KeyEntry* after = direction == Direction::First ? nullptr : &from;
      if (storage.readKeyed(*file, static_cast<int>(k), direction, after, row) != kStatusSuccess) {
        break;
      }
      std::copy(row.keyValue, row.keyValue + row.keyLength, from.value.begin());
      from.length = row.keyLength;
      from.sequence = row.keySequence;
      order.emplace_back(row.position, row.keySequence);
    }
    image.keyOrders.push_back(order);
  }
  FileCounts kept;
  if (storage.readCounts(*file, kept) == kStatusSuccess) image.recordCount = kept.recordCount;
  if (counts != nullptr) *counts = kept;
  if (storage.readAutoincrement(*file, 1, 0, image.lastSerial) != kStatusSuccess) {
    image.lastSerial = -1;
  }
  storage.detachIfUnused(file);
  return image;
}

FileImage localImage(const std::string& path, FileCounts* counts = nullptr) {
  SqliteStorage storage;
  return imageOf(storage, path, counts);
}

ServerSettings testSettings() {
  ServerSettings settings;
  settings.connection = testing::testServer().value_or("");
  return settings;
}

FileImage serverImage(const std::string& name) {
  ServerStorage storage(testSettings());
  return imageOf(storage, ServerStorage::fileName(name));
}

// Whether the server has a file of that name.
bool onServer(const std::string& name) {
  ServerStorage storage(testSettings());
  ServerFile* file = nullptr;
  return storage.attach(ServerStorage::fileName(name), false, file) == kStatusSuccess;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NxutilCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORB_STATION_DIR", scratch.path().c_str(), 1);
    const char* server = std::getenv("KORB_SERVER");
    if (server != nullptr) savedServer = server;
    ::unsetenv("KORB_SERVER");
  }
  void TearDown() override {
    if (savedServer) {
      ::setenv("KORB_SERVER", savedServer->c_str(), 1);
    } else {
      ::unsetenv("KORB_SERVER");
    }
  }

  // KORB_SERVER set to the test server, as a user sets it for a copy to or from it.
  void useServer() { ::setenv("KORB_SERVER", testing::testServer().value_or("").c_str(), 1); }

  std::string local(const std::string& name) const { return scratch.file(name); }
  std::string server(const std::string& name) {
    if (folder.empty()) folder = testing::serverFolder();
    return std::string(kServerPrefix) + folder + "\\" + name;
  }

  // Writes the planted source at `path`; `damage` changes it as a fault would.
  enum class Damage { None, EntryOfAnotherValue, CountTooHigh };
  void plantSource(const std::string& path, Damage damage = Damage::None) {
    const FileDefinition planted = definition();
    SqliteStorage storage;
    ASSERT_EQ(storage.create(path, planted), kStatusSuccess);
    AttachedFile* file = nullptr;
    ASSERT_EQ(storage.attach(path, true, file), kStatusSuccess);
    FileCounts counts;
    ASSERT_EQ(storage.beginWrite(*file, CountsChange{}, counts), kStatusSuccess);
    for (const Planted& record : kPlanted) {
      std::vector<uint8_t> data = bytesOf(record);
      std::vector<KeyEntry> entries = entriesOf(planted, data, record.sequence);
      if (damage == Damage::EntryOfAnotherValue && record.position == 8) entries[0].value[0] = 'c';
      uint32_t position = record.position;
      ASSERT_EQ(storage.insertRecord(*file, position, data, entries), kStatusSuccess);
    }
    ASSERT_EQ(storage.writeAutoincrement(*file, 1, 0, kLastSerial), kStatusSuccess);
    counts.recordCount = damage == Damage::CountTooHigh ? 5 : 4;
    counts.nextPosition = kNextPosition;
    counts.nextSequence = kNextSequence;
    ASSERT_EQ(storage.finishWrite(true, counts), kStatusSuccess);
    storage.detachIfUnused(file);
  }

  // The copy's failure, or "" with its line on standard output in `printed`.
  std::string copy(const std::string& from, const std::string& to, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    const std::string failure = failureOf([&] { static_cast<void>(copyDataFile(from, to)); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return failure;
  }

  testing::ScratchDirectory scratch{"nxutil-copy-"};
  std::optional<std::string> savedServer;
  std::string folder;
};

FileImage plantedImage() {
  FileImage image;
  for (const Planted& record : kPlanted) image.records.emplace_back(record.position, bytesOf(record));
  image.keyOrders = {{{7, 4}, {12, 6}, {8, 2}, {3, 9}}, {{3, 0}, {7, 0}, {8, 0}, {12, 0}}};
  image.recordCount = 4;
  image.lastSerial = kLastSerial;
  return image;
}

TEST_F(NxutilCopyTest, ALocalCopyKeepsPositionsSequencesCountsAndTheAutoincrement) {
  plantSource(local("A.DAT"));
  ASSERT_EQ(localImage(local("A.DAT")), plantedImage()) << "the planted source";
  std::string printed;
  ASSERT_EQ(copy(local("A.DAT"), local("B.DAT"), &printed), "");
  EXPECT_EQ(printed, "copied 4 records to " + local("B.DAT") + "\n");
  FileCounts counts;
  EXPECT_EQ(localImage(local("B.DAT"), &counts), plantedImage());
  // New records go after the original's next position and sequence, never onto a used one.
  EXPECT_EQ(counts.nextPosition, kNextPosition);
  EXPECT_EQ(counts.nextSequence, kNextSequence);
  std::string report;
  EXPECT_EQ(checkDataFile(local("B.DAT"), report), 0) << report;
}

// Up to the server and down again, and from one file on the server to another: each copy is
// the planted file, positions and the order of duplicates included.
TEST_F(NxutilCopyTest, ACopyThroughTheServerKeepsWhatAProgramSees) {
  KORB_REQUIRE_SERVER();
  plantSource(local("A.DAT"));
  useServer();
  ASSERT_EQ(copy(local("A.DAT"), server("UP.DAT")), "");
  EXPECT_EQ(serverImage(server("UP.DAT").substr(kServerPrefix.size())), plantedImage());
  ASSERT_EQ(copy(server("UP.DAT"), server("ACROSS.DAT")), "");
  EXPECT_EQ(serverImage(server("ACROSS.DAT").substr(kServerPrefix.size())), plantedImage());
  ASSERT_EQ(copy(server("ACROSS.DAT"), local("DOWN.DAT")), "");
  FileCounts counts;
  EXPECT_EQ(localImage(local("DOWN.DAT"), &counts), plantedImage());
  // The server keeps no next position of a file: the copy's come after the highest copied.
  EXPECT_EQ(counts.nextPosition, 13);
  EXPECT_EQ(counts.nextSequence, 10);
  std::string report;
  EXPECT_EQ(checkDataFile(local("DOWN.DAT"), report), 0) << report;
}

TEST_F(NxutilCopyTest, AnExistingDestinationIsRefusedAndLeftAsItWas) {
  plantSource(local("A.DAT"));
  ASSERT_EQ(copy(local("A.DAT"), local("B.DAT")), "");
  const std::string before = contents(local("B.DAT"));
  EXPECT_EQ(copy(local("A.DAT"), local("B.DAT")),
            "cannot copy to " + local("B.DAT") + ": File already exists (status 59); nothing was made");
  EXPECT_EQ(contents(local("B.DAT")), before);
  if (!testing::testServer()) return;
  useServer();
  ASSERT_EQ(copy(local("A.DAT"), server("B.DAT")), "");
  EXPECT_EQ(copy(local("A.DAT"), server("B.DAT")),
            "cannot copy to " + server("B.DAT") +
                ": File already exists (status 59); nothing was made on the server");
  EXPECT_EQ(serverImage(server("B.DAT").substr(kServerPrefix.size())), plantedImage());
}

// A damaged source stops the copy after some records are stored: nothing of the destination is
// left, locally (the file and its lock file removed) or on the server.
TEST_F(NxutilCopyTest, ADamagedSourceStopsTheCopyAndLeavesNothingOfTheDestination) {
  struct Case {
    const char* name;
    Damage damage;
    const char* reason;
  };
  const Case cases[] = {
      {"an entry of another value", Damage::EntryOfAnotherValue,
       "the record at position 8: its entry in key 0 does not match its bytes (the file is "
       "damaged, or changed during the copy)"},
      {"a kept count too high", Damage::CountTooHigh,
       "the kept record count 5 differs from the 4 records read (the file is damaged, or changed "
       "during the copy)"},
  };
  const bool withServer = testing::testServer().has_value();
  if (withServer) useServer();
  int n = 0;
  for (const Case& c : cases) {
    const std::string source = local("SOURCE" + std::to_string(n) + ".DAT");
    plantSource(source, c.damage);
    const std::string target = local("TARGET" + std::to_string(n) + ".DAT");
    EXPECT_EQ(copy(source, target),
              "copy to " + target + " stopped: " + c.reason + "; the new file was removed")
        << c.name;
    EXPECT_FALSE(exists(target)) << c.name;
    EXPECT_FALSE(exists(target + ".lck")) << c.name;
    EXPECT_FALSE(exists(target + "-journal")) << c.name;
    if (withServer) {
      const std::string remote = server("TARGET" + std::to_string(n) + ".DAT");
      EXPECT_EQ(copy(source, remote),
                "copy to " + remote + " stopped: " + c.reason + "; nothing was made on the server")
          << c.name;
      EXPECT_FALSE(onServer(remote.substr(kServerPrefix.size()))) << c.name;
    }
    ++n;
  }
}

TEST_F(NxutilCopyTest, ASourceThatCannotBeOpenedIsNamedWithItsStatus) {
  EXPECT_EQ(copy(local("NONE.DAT"), local("B.DAT")), "File not found (status 12)");
  EXPECT_FALSE(exists(local("B.DAT")));
  EXPECT_EQ(copy(std::string(kServerPrefix) + "X.DAT", local("B.DAT")),
            "a name written server:NAME is on the server KORB_SERVER names, and KORB_SERVER is "
            "not set");
  EXPECT_EQ(copy(local("NONE.DAT"), std::string(kServerPrefix) + "X.DAT"),
            "a name written server:NAME is on the server KORB_SERVER names, and KORB_SERVER is "
            "not set");
}

// A server that cannot be reached: status 95, and the connection string (which may name a host
// or carry a password) never in the message.
TEST_F(NxutilCopyTest, AnUnreachableServerIsStatus95WithoutTheConnectionString) {
  plantSource(local("A.DAT"));
  ::setenv("KORB_SERVER", "host=127.0.0.1 port=1 dbname=korb user=korb password=hunter2", 1);
  const std::string failure = copy(local("A.DAT"), std::string(kServerPrefix) + "X.DAT");
  EXPECT_EQ(failure,
            "cannot copy to server:X.DAT: Cannot reach the server, or it refused the station's "
            "login (status 95); nothing was made on the server");
  EXPECT_EQ(copy(std::string(kServerPrefix) + "X.DAT", local("B.DAT")),
            "Cannot reach the server, or it refused the station's login (status 95)");
  EXPECT_FALSE(exists(local("B.DAT")));
}

TEST(NxutilCopyEnds, ServerPrefixNamesAFileOnTheServer) {
  struct Case {
    const char* text;
    bool onServer;
    const char* name;
  };
  const Case cases[] = {
      {"server:F:\\SHOP\\KORB.DAT", true, "F:\\SHOP\\KORB.DAT"},
      {"server:korb.dat", true, "korb.dat"},
      {"server:", true, ""},
      {"KORB.DAT", false, "KORB.DAT"},
      {"shop/server:KORB.DAT", false, "shop/server:KORB.DAT"},
      {"SERVER:KORB.DAT", false, "SERVER:KORB.DAT"},
      {"F:\\KORB.DAT", false, "F:\\KORB.DAT"},
  };
  for (const Case& c : cases) {
    const CopyEnd end = parseCopyEnd(c.text);
    EXPECT_EQ(end.onServer, c.onServer) << c.text;
    EXPECT_EQ(end.name, c.name) << c.text;
  }
}

}  // namespace
}  // namespace korb::nxutil
