#include "engine/server_storage.h"

#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server_check.h"
#include "engine/server_schema.h"
#include "engine_client.h"
#include "support/test_server.h"

namespace korb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An 10-byte record: a unique 8-byte name, then a 2-byte group that allows duplicates.
FileDefinition namesAndGroups() {
  return definitionOf(10, {keyOf({segment(1, 8)}), keyOf({segment(9, 2)}, true, true)});
}
// The same record with only the group as a key (every key allows duplicates).
[[maybe_unused]] FileDefinition groupsOnly() { return definitionOf(10, {keyOf({segment(9, 2)}, true)}); }

std::string record(const std::string& name, const std::string& group) {
  return padded(name, 8) + padded(group, 2);
}

std::string text(const ServerRow& row) {
  return std::string(reinterpret_cast<const char*>(row.data), row.dataLength);
}

// The test's own session on the server, for what a station never does: looking at the tables,
// planting damage, ending another session.
class AdminSession {
 public:
  AdminSession() : connection_(PQconnectdb(testing::testServer().value_or("").c_str())) {}
  ~AdminSession() { PQfinish(connection_); }
  bool ok() const { return PQstatus(connection_) == CONNECTION_OK; }
  // Runs `sql` with text parameters: the first column of the first row ("" when none), or
  // "ERROR <sqlstate>".
  std::string run(const std::string& sql, const std::vector<std::string>& parameters = {}) {
    std::vector<const char*> values;
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    PGresult* result = PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    std::string answer;
    const ExecStatusType type = PQresultStatus(result);
    if (type != PGRES_TUPLES_OK && type != PGRES_COMMAND_OK) {
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      answer = std::string("ERROR ") + (state == nullptr ? "?" : state);
    } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
      answer = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
    return answer;
  }
  std::string fileId(const std::string& name) {
    return run("SELECT id FROM korb.file WHERE name = $1", {name});
  }

 private:
  PGconn* connection_;
};

ServerSettings settingsWith(std::chrono::milliseconds timeout = 30000ms) {
  ServerSettings settings;
  settings.connection = testing::testServer().value_or("");
  settings.timeout = timeout;
  return settings;
}

class ServerStorageTest : public ::testing::Test {
 protected:
  std::string nameOf(const std::string& file) {
    if (folder_.empty()) folder_ = testing::serverFolder();
    return ServerStorage::fileName(folder_ + "\\" + file);
  }

  std::unique_ptr<ServerStorage> station(std::chrono::milliseconds timeout = 30000ms) {
    return std::make_unique<ServerStorage>(settingsWith(timeout));
  }

  // Attaches and opens the file as the request handler does: 0 with `file` set, or the status.
  static uint16_t open(ServerStorage& storage, const std::string& name, ServerFile*& file,
                       bool exclusive = false) {
    if (uint16_t status = storage.attach(name, true, file)) return status;
    if (uint16_t status = file->locks.addOpen(exclusive)) {
      storage.detachIfUnused(file);
      return status;
    }
    ++file->opens;
    if (exclusive) ++file->exclusiveOpens;
    storage.applySynchronous(*file);
    return kStatusSuccess;
  }

  static void close(ServerStorage& storage, ServerFile* file, bool exclusive = false) {
    --file->opens;
    if (exclusive) --file->exclusiveOpens;
    file->locks.removeOpen(exclusive);
    storage.applySynchronous(*file);
    storage.detachIfUnused(file);
  }

  static void entriesOf(const ServerFile& file, const std::string& data,
                        std::vector<KeyEntry>& entries, FileCounts& counts) {
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    entries.assign(file.definition.keys.size(), KeyEntry{});
    for (size_t k = 0; k < entries.size(); ++k) {
      const KeyDefinition& key = file.definition.keys[k];
      entries[k].length = static_cast<uint16_t>(encodeKey(key, bytes, entries[k].value));
      entries[k].sequence = key.duplicates ? counts.nextSequence++ : 0;
    }
  }

  // An Insert as the request handler makes it: 0 with the record's new position, or the status.
  static uint16_t insert(ServerStorage& storage, ServerFile& file, const std::string& data,
                         uint32_t* at = nullptr) {
    FileCounts counts;
    if (uint16_t status = storage.beginWrite(file, CountsChange{1, 1, 0}, counts, true)) {
      return status;
    }
    EXPECT_EQ(counts.nextPosition, kPositionAssigned);
    EXPECT_EQ(counts.nextSequence, kSequenceAssigned);
    std::vector<KeyEntry> entries;
    entriesOf(file, data, entries, counts);
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    uint32_t position = static_cast<uint32_t>(counts.nextPosition);
    uint16_t status = storage.insertRecord(file, position, bytes, entries);
    if (status == kStatusSuccess) {
      EXPECT_NE(position, 0u);
      for (const KeyEntry& entry : entries) EXPECT_GE(entry.sequence, 0);
    }
    if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
    if (status == kStatusSuccess && at != nullptr) *at = position;
    return status;
  }

  // An Update of every key's value (each one modifiable or unchanged) as the handler makes it.
  static uint16_t update(ServerStorage& storage, ServerFile& file, uint32_t position,
                         const std::string& data) {
    FileCounts counts;
    if (uint16_t status = storage.beginWrite(file, CountsChange{}, counts, true)) return status;
    std::vector<KeyEntry> stored(file.definition.keys.size());
    uint16_t status = storage.readEntries(file, position, stored);
    std::vector<KeyEntry> entries;
    entriesOf(file, data, entries, counts);
    bool changed = false;
    for (size_t k = 0; k < entries.size(); ++k) {
      const bool same = entries[k].length == stored[k].length &&
                        std::memcmp(entries[k].value.data(), stored[k].value.data(),
                                    entries[k].length) == 0;
      if (same) entries[k].sequence = stored[k].sequence;
      changed = changed || !same;
    }
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    if (status == kStatusSuccess) status = storage.updateRecord(file, position, bytes, entries, changed);
    if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
    return status;
  }

  static uint16_t remove(ServerStorage& storage, ServerFile& file, uint32_t position) {
    FileCounts counts;
    if (uint16_t status = storage.beginWrite(file, CountsChange{-1, 0, 0}, counts, true)) {
      return status;
    }
    uint16_t status = storage.deleteRecord(file, position);
    if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
    return status;
  }

  static int64_t countOf(ServerStorage& storage, ServerFile& file) {
    FileCounts counts;
    if (storage.readCounts(file, counts) != kStatusSuccess) return -1;
    return counts.recordCount;
  }

  // The records in position order, as their texts.
  static std::vector<std::string> stepAll(ServerStorage& storage, ServerFile& file,
                                          bool backward = false) {
    std::vector<std::string> texts;
    ServerRow row;
    uint16_t status = storage.step(file, backward ? Direction::Last : Direction::First, 0, row);
    while (status == kStatusSuccess) {
      texts.push_back(text(row));
      const uint32_t from = row.position;
      status = storage.step(file, backward ? Direction::Previous : Direction::Next, from, row);
    }
    EXPECT_EQ(status, kStatusEndOfFile);
    return texts;
  }

  // The records along `key`, as their texts.
  static std::vector<std::string> along(ServerStorage& storage, ServerFile& file, int key,
                                        bool backward = false) {
    std::vector<std::string> texts;
    ServerRow row;
    uint16_t status =
        storage.readKeyed(file, key, backward ? Direction::Last : Direction::First, nullptr, row);
    KeyEntry from;
    while (status == kStatusSuccess) {
      texts.push_back(text(row));
      std::memcpy(from.value.data(), row.keyValue, row.keyLength);
      from.length = row.keyLength;
      from.sequence = row.keySequence;
      status = storage.readKeyed(file, key, backward ? Direction::Previous : Direction::Next,
                                 &from, row);
    }
    EXPECT_EQ(status, kStatusEndOfFile);
    return texts;
  }

  std::string folder_;
};

TEST_F(ServerStorageTest, CreatesAndAttachesFilesByName) {
  KORB_REQUIRE_SERVER();
  auto storage = station();
  const std::string name = nameOf("KORB.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  struct Case {
    const char* name;
    std::string fileName;
    uint16_t create;
    uint16_t attach;
  };
  const Case cases[] = {
      {"the file made", name, kStatusFileExists, kStatusSuccess},
      {"another spelling of it", ServerStorage::fileName(folder_ + "/./x/../korb.dat"),
       kStatusFileExists, kStatusSuccess},
      {"empty", "", kStatusInvalidFileName, kStatusInvalidFileName},
      {"too long", std::string(256, 'A'), kStatusInvalidFileName, kStatusInvalidFileName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storage->create(c.fileName, namesAndGroups()), c.create) << c.name;
    ServerFile* file = nullptr;
    EXPECT_EQ(storage->attach(c.fileName, true, file), c.attach) << c.name;
  }
  ServerFile* missing = nullptr;
  EXPECT_EQ(storage->attach(nameOf("MISSING.DAT"), false, missing), kStatusFileNotFound);

  ServerFile* first = nullptr;
  ServerFile* again = nullptr;
  ASSERT_EQ(storage->attach(name, true, first), kStatusSuccess);
  ASSERT_EQ(storage->attach(name, false, again), kStatusSuccess);
  EXPECT_EQ(first, again);
  ASSERT_EQ(first->definition.keys.size(), 2u);
  EXPECT_EQ(first->definition.recordLength, 10);
  EXPECT_TRUE(first->definition.keys[1].duplicates);
  EXPECT_FALSE(first->definition.keys[0].duplicates);

  // Another station finds the same file.
  auto other = station();
  ServerFile* theirs = nullptr;
  ASSERT_EQ(other->attach(name, true, theirs), kStatusSuccess);
  EXPECT_EQ(theirs->id, first->id);
  EXPECT_NE(other->connection().station(), storage->connection().station());
}

TEST_F(ServerStorageTest, AttachRefusesADefinitionThatDoesNotParse) {
  KORB_REQUIRE_SERVER();
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  auto storage = station();
  const std::string name = nameOf("BROKEN.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  ASSERT_EQ(admin.run("UPDATE korb.file SET definition = '\\x0100'::bytea WHERE name = $1", {name}),
            "");
  ServerFile* file = nullptr;
  EXPECT_EQ(storage->attach(name, true, file), kStatusNotADataFile);
}

TEST_F(ServerStorageTest, ReadsInPositionAndKeyOrderWithDuplicatesInInsertionOrder) {
  KORB_REQUIRE_SERVER();
  auto storage = station();
  const std::string name = nameOf("ORDER.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* file = nullptr;
  ASSERT_EQ(open(*storage, name, file), kStatusSuccess);
  const std::vector<std::string> inserted = {record("delta", "B"), record("alpha", "A"),
                                             record("charlie", "B"), record("bravo", "A"),
                                             record("echo", "B")};
  std::vector<uint32_t> positions;
  for (const std::string& data : inserted) {
    uint32_t position = 0;
    ASSERT_EQ(insert(*storage, *file, data, &position), kStatusSuccess);
    if (!positions.empty()) {
      EXPECT_GT(position, positions.back());
    }
    positions.push_back(position);
  }
  EXPECT_EQ(countOf(*storage, *file), 5);

  std::vector<std::string> backward(inserted.rbegin(), inserted.rend());
  const std::vector<std::string> byName = {record("alpha", "A"), record("bravo", "A"),
                                           record("charlie", "B"), record("delta", "B"),
                                           record("echo", "B")};
  // Duplicates stay in the order they were inserted.
  const std::vector<std::string> byGroup = {record("alpha", "A"), record("bravo", "A"),
                                            record("delta", "B"), record("charlie", "B"),
                                            record("echo", "B")};
  EXPECT_EQ(stepAll(*storage, *file), inserted);
  EXPECT_EQ(stepAll(*storage, *file, true), backward);
  EXPECT_EQ(along(*storage, *file, 0), byName);
  EXPECT_EQ(along(*storage, *file, 1), byGroup);
  EXPECT_EQ(along(*storage, *file, 1, true),
            std::vector<std::string>(byGroup.rbegin(), byGroup.rend()));

  ServerRow row;
  ASSERT_EQ(storage->readRecord(*file, positions[2], row), kStatusSuccess);
  EXPECT_EQ(text(row), inserted[2]);
  EXPECT_EQ(row.position, positions[2]);
  EXPECT_EQ(storage->readRecord(*file, positions.back() + 1000, row), kStatusEndOfFile);
  KeyEntry entry;
  ASSERT_EQ(storage->entryOf(*file, 0, positions[2], entry), kStatusSuccess);
  std::vector<KeyEntry> expected;
  FileCounts noCounts;
  entriesOf(*file, inserted[2], expected, noCounts);
  ASSERT_EQ(entry.length, expected[0].length);
  EXPECT_EQ(std::memcmp(entry.value.data(), expected[0].value.data(), entry.length), 0);
  EXPECT_EQ(entry.sequence, 0);
  std::vector<KeyEntry> entries(2);
  ASSERT_EQ(storage->readEntries(*file, positions[2], entries), kStatusSuccess);
  EXPECT_EQ(entries[0].length, entry.length);
  EXPECT_GT(entries[1].sequence, 0);
  EXPECT_EQ(storage->readEntries(*file, positions.back() + 1000, entries), kStatusEndOfFile);

  // An Update that moves a record to another group puts it behind its new equals; a Delete
  // takes it out of every key.
  ASSERT_EQ(update(*storage, *file, positions[1], record("alpha", "B")), kStatusSuccess);
  EXPECT_EQ(along(*storage, *file, 1),
            (std::vector<std::string>{record("bravo", "A"), record("delta", "B"),
                                      record("charlie", "B"), record("echo", "B"),
                                      record("alpha", "B")}));
  ASSERT_EQ(remove(*storage, *file, positions[3]), kStatusSuccess);
  EXPECT_EQ(remove(*storage, *file, positions[3]), kStatusInvalidPositioning);
  EXPECT_EQ(update(*storage, *file, positions[3], record("bravo", "A")), kStatusEndOfFile);
  EXPECT_EQ(countOf(*storage, *file), 4);
  EXPECT_EQ(along(*storage, *file, 0),
            (std::vector<std::string>{record("alpha", "B"), record("charlie", "B"),
                                      record("delta", "B"), record("echo", "B")}));
  close(*storage, file);
}

}  // namespace
}  // namespace korb::test
