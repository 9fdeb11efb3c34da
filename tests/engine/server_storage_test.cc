/*
 * Runs ServerStorage against a live PostgreSQL server, where one storage object stands for one
 * station with its own session. The fixture's static helpers put the storage calls together as a
 * request does: attach the file, take the open lock, then begin, write and finish. Many tests put
 * two stations on one file, so that locks, transactions and visibility are judged from outside the
 * writer. A separate administrative session plants damage, ends sessions and makes roles and
 * databases. Two tests at the end of the plain kind, for the settings and the statement table, do
 * not ask for a server.
 */
#include "engine/server_storage.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/server_check.h"
#include "engine/server_schema.h"
#include "support/engine_client.h"
#include "support/scratch_directory.h"
#include "support/server_admin.h"
#include "support/test_server.h"

namespace korb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An 10-byte record: a unique 8-byte name, then a 2-byte group that allows duplicates.
FileDefinition namesAndGroups() {
  // Segments count bytes from 1: the name is bytes 1 to 8 and the group bytes 9 and 10, so the two
  // keys together cover the whole record.
  return definitionOf(10, {keyOf({segment(1, 8)}), keyOf({segment(9, 2)}, true, true)});
}
// The same record with only the group as a key (every key allows duplicates).
FileDefinition groupsOnly() { return definitionOf(10, {keyOf({segment(9, 2)}, true)}); }

// Pads both parts to the widths of the key segments, so that the group lands at byte 9 however
// short the name is.
std::string record(const std::string& name, const std::string& group) {
  return padded(name, 8) + padded(group, 2);
}

// Takes the length from the row instead of stopping at a zero byte, and copies the bytes, so the
// text stays good when the same row receives the next record.
std::string text(const ServerRow& row) {
  return std::string(reinterpret_cast<const char*>(row.data), row.dataLength);
}

// The test's own session on the server, for what a station never does: looking at the tables,
// planting damage, ending another session.
class AdminSession : public testing::ServerAdmin {
 public:
  std::string fileId(const std::string& name) {
    return run("SELECT id FROM korb.file WHERE name = $1", {name});
  }
};

ServerSettings settingsWith(std::chrono::milliseconds timeout = 30000ms) {
  ServerSettings settings;
  settings.connection = testing::testServer().value_or("");
  settings.timeout = timeout;
  return settings;
}

// Does the request handler's part around the storage: it keeps the open counts, builds the key
// entries and brackets each write. The helpers test a status directly in an if, which relies on
// kStatusSuccess being zero.
class ServerStorageTest : public ::testing::Test {
 protected:
  // The folder is fetched at the first call and kept, so the names of one test lie in the same
  // folder. A test that uses folder_ directly must have called nameOf before.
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
    // The open counts have not been raised yet at this point, so a refused open has only the
    // attach to undo.
    if (uint16_t status = file->locks.addOpen(exclusive)) {
      storage.detachIfUnused(file);
      return status;
    }
    ++file->opens;
    if (exclusive) ++file->exclusiveOpens;
    // Called after the counts have changed, here and in close, so that it works from the file's
    // new open state.
    storage.applySynchronous(*file);
    return kStatusSuccess;
  }

  // Undoes one open. The exclusive flag must be the one given to open, or the wrong count and the
  // wrong kind of lock are released. Treat the pointer as gone afterwards, since the last step may
  // detach the file.
  static void close(ServerStorage& storage, ServerFile* file, bool exclusive = false) {
    --file->opens;
    if (exclusive) --file->exclusiveOpens;
    file->locks.removeOpen(exclusive);
    storage.applySynchronous(*file);
    storage.detachIfUnused(file);
  }

  // Encodes the record's value for each key, one entry per key in key order. A key with duplicates
  // takes the next number from counts, a unique key gets sequence 0. With namesAndGroups and
  // nextSequence at 500, the entries get 0 and 500, and nextSequence ends at 501.
  static void entriesOf(const ServerFile& file, const std::string& data,
                        std::vector<KeyEntry>& entries, FileCounts& counts) {
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    // Replaces whatever the caller's vector held, its size included, so callers may pass an empty
    // one.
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
    // The first number is the change in the record count: 1 here, -1 in remove and none in update.
    if (uint16_t status = storage.beginWrite(file, CountsChange{1, 1, 0}, counts, true)) {
      return status;
    }
    // beginWrite hands out marker values here, not real numbers. insertRecord then replaces them
    // in position and in the entries, which the checks after it confirm.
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
    // Once beginWrite has succeeded, finishWrite must follow on the failing path too, because it
    // is told whether to keep or undo the write. An error at this last step replaces the earlier
    // status, so a write that could not be finished is not reported as done.
    if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
    if (status == kStatusSuccess && at != nullptr) *at = position;
    return status;
  }

  // An Update of every key's value (each one modifiable or unchanged) as the handler makes it.
  static uint16_t update(ServerStorage& storage, ServerFile& file, uint32_t position,
                         const std::string& data) {
    FileCounts counts;
    if (uint16_t status = storage.beginWrite(file, CountsChange{}, counts, true)) return status;
    // The entries as stored are needed to tell changed keys from unchanged ones. If the read
    // fails, for example because the record is gone, the comparison below still runs but
    // updateRecord is skipped and the write is finished as failed.
    std::vector<KeyEntry> stored(file.definition.keys.size());
    uint16_t status = storage.readEntries(file, position, stored);
    std::vector<KeyEntry> entries;
    entriesOf(file, data, entries, counts);
    bool changed = false;
    for (size_t k = 0; k < entries.size(); ++k) {
      // Lengths are compared first, so that memcmp looks only at bytes both values have.
      const bool same = entries[k].length == stored[k].length &&
                        std::memcmp(entries[k].value.data(), stored[k].value.data(),
                                    entries[k].length) == 0;
      // An unchanged value keeps its old sequence and with it the record's place among its
      // duplicates. A changed value keeps the new number from entriesOf and goes behind its new
      // equals. Moving alpha from group A to B keeps the name entry and renumbers the group entry.
      if (same) entries[k].sequence = stored[k].sequence;
      changed = changed || !same;
    }
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    if (status == kStatusSuccess) status = storage.updateRecord(file, position, bytes, entries, changed);
    if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
    return status;
  }

  // Needs no entries, unlike update: the position alone tells deleteRecord which record to take
  // out.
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
    // A failed read gives -1, which no real count can equal, so the caller's comparison fails
    // instead of passing by chance.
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
      // The position is copied out first because the same row receives the next record.
      const uint32_t from = row.position;
      status = storage.step(file, backward ? Direction::Previous : Direction::Next, from, row);
    }
    // The loop stops at any status but success. Without this check an error halfway would look
    // like a shorter file.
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
      // Value and sequence together mark the place in the key. With the value alone, a step from
      // delta in group B could not tell which of the other B records comes next. The bytes are
      // copied because the row is filled again by the next read.
      std::memcpy(from.value.data(), row.keyValue, row.keyLength);
      from.length = row.keyLength;
      from.sequence = row.keySequence;
      status = storage.readKeyed(file, key, backward ? Direction::Previous : Direction::Next,
                                 &from, row);
    }
    EXPECT_EQ(status, kStatusEndOfFile);
    return texts;
  }

  // Set by the first call of nameOf.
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
  // The second spelling comes down to the first: the dot drops out, x is cancelled by the dot-dot
  // after it, and the letters are raised. A name that exists is refused by create but found by
  // attach, while a name that is not valid gets the same status from both.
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
  // A valid name without a file gives a status of its own, different from that of an invalid name.
  EXPECT_EQ(storage->attach(nameOf("MISSING.DAT"), false, missing), kStatusFileNotFound);

  ServerFile* first = nullptr;
  ServerFile* again = nullptr;
  ASSERT_EQ(storage->attach(name, true, first), kStatusSuccess);
  ASSERT_EQ(storage->attach(name, false, again), kStatusSuccess);
  // Within one station a second attach gives the same object, so that open counts and locks of the
  // file are kept in one place.
  EXPECT_EQ(first, again);
  ASSERT_EQ(first->definition.keys.size(), 2u);
  EXPECT_EQ(first->definition.recordLength, 10);
  EXPECT_TRUE(first->definition.keys[1].duplicates);
  EXPECT_FALSE(first->definition.keys[0].duplicates);

  // Another station finds the same file.
  auto other = station();
  ServerFile* theirs = nullptr;
  ASSERT_EQ(other->attach(name, true, theirs), kStatusSuccess);
  // Stations share the file's id on the server but not its object in memory, and each has its own
  // station number.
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
  // The file's row stays and only its definition is overwritten, with two bytes. The attach
  // therefore finds the name and has to fail on the contents, which must not be reported as a
  // missing file.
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
  // The order of insertion differs from the order of both keys, so a read that followed the wrong
  // order would show. In group B, delta goes in before charlie, which tells insertion order from
  // name order.
  const std::vector<std::string> inserted = {record("delta", "B"), record("alpha", "A"),
                                             record("charlie", "B"), record("bravo", "A"),
                                             record("echo", "B")};
  std::vector<uint32_t> positions;
  for (const std::string& data : inserted) {
    uint32_t position = 0;
    ASSERT_EQ(insert(*storage, *file, data, &position), kStatusSuccess);
    if (!positions.empty()) {
      // Positions must rise strictly, since reading by position is expected to give the order of
      // insertion.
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
  // Rising positions make the step order the same as the order of insertion.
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
  // A position 1000 past the last one inserted holds no record of this file, which is answered
  // like the end of the file.
  EXPECT_EQ(storage->readRecord(*file, positions.back() + 1000, row), kStatusEndOfFile);
  KeyEntry entry;
  ASSERT_EQ(storage->entryOf(*file, 0, positions[2], entry), kStatusSuccess);
  std::vector<KeyEntry> expected;
  FileCounts noCounts;
  // Only the encoded value is compared with the stored one. The sequences made from these counts
  // are not looked at.
  entriesOf(*file, inserted[2], expected, noCounts);
  ASSERT_EQ(entry.length, expected[0].length);
  EXPECT_EQ(std::memcmp(entry.value.data(), expected[0].value.data(), entry.length), 0);
  EXPECT_EQ(entry.sequence, 0);
  // The vector is sized to the number of keys before the call, as in update.
  std::vector<KeyEntry> entries(2);
  ASSERT_EQ(storage->readEntries(*file, positions[2], entries), kStatusSuccess);
  EXPECT_EQ(entries[0].length, entry.length);
  // The group key allows duplicates, so its entry carries a real number, where the unique name key
  // above has 0.
  EXPECT_GT(entries[1].sequence, 0);
  EXPECT_EQ(storage->readEntries(*file, positions.back() + 1000, entries), kStatusEndOfFile);

  // An Update that moves a record to another group puts it behind its new equals; a Delete
  // takes it out of every key.
  ASSERT_EQ(update(*storage, *file, positions[1], record("alpha", "B")), kStatusSuccess);
  // Alpha was inserted before charlie and echo but now stands behind both, because the changed
  // group value was given a new sequence.
  EXPECT_EQ(along(*storage, *file, 1),
            (std::vector<std::string>{record("bravo", "A"), record("delta", "B"),
                                      record("charlie", "B"), record("echo", "B"),
                                      record("alpha", "B")}));
  ASSERT_EQ(remove(*storage, *file, positions[3]), kStatusSuccess);
  // The same missing record gives two statuses. remove gets its answer from deleteRecord, while
  // update already fails when it reads the stored entries, which reports the end of the file.
  EXPECT_EQ(remove(*storage, *file, positions[3]), kStatusInvalidPositioning);
  EXPECT_EQ(update(*storage, *file, positions[3], record("bravo", "A")), kStatusEndOfFile);
  EXPECT_EQ(countOf(*storage, *file), 4);
  EXPECT_EQ(along(*storage, *file, 0),
            (std::vector<std::string>{record("alpha", "B"), record("charlie", "B"),
                                      record("delta", "B"), record("echo", "B")}));
  close(*storage, file);
}

TEST_F(ServerStorageTest, AUniqueKeyRefusesADuplicateInsideATransactionWithoutEndingIt) {
  KORB_REQUIRE_SERVER();
  auto storage = station();
  auto other = station();
  const std::string name = nameOf("UNIQUE.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* file = nullptr;
  ServerFile* theirs = nullptr;
  ASSERT_EQ(open(*storage, name, file), kStatusSuccess);
  ASSERT_EQ(open(*other, name, theirs), kStatusSuccess);
  ASSERT_EQ(storage->beginTransaction(), kStatusSuccess);
  // The second begin is refused and must leave the first transaction as it was, which the Inserts
  // below rely on.
  EXPECT_EQ(storage->beginTransaction(), kStatusTransactionActive);
  ASSERT_EQ(insert(*storage, *file, record("alpha", "A")), kStatusSuccess);
  // After an error PostgreSQL refuses a transaction's further statements until it is rolled back,
  // at least to a savepoint. A duplicate must therefore be handled so that the transaction stays
  // usable, which the Insert of bravo then shows.
  EXPECT_EQ(insert(*storage, *file, record("alpha", "B")), kStatusDuplicateKey);
  EXPECT_TRUE(storage->inTransaction());
  ASSERT_EQ(insert(*storage, *file, record("bravo", "A")), kStatusSuccess);
  // Alpha and bravo make 2: the refused Insert in between has left no trace in the count.
  EXPECT_EQ(countOf(*storage, *file), 2);
  ASSERT_EQ(storage->endTransaction(), kStatusSuccess);
  // With the transaction ended, a further End and an Abort get the same answer.
  EXPECT_EQ(storage->endTransaction(), kStatusNoTransaction);
  EXPECT_EQ(storage->abortTransaction(), kStatusNoTransaction);
  EXPECT_EQ(stepAll(*other, *theirs),
            (std::vector<std::string>{record("alpha", "A"), record("bravo", "A")}));
  EXPECT_EQ(countOf(*other, *theirs), 2);
  // Outside a transaction too, and for an Update onto another record's value.
  uint32_t charlie = 0;
  ASSERT_EQ(insert(*other, *theirs, record("charlie", "C"), &charlie), kStatusSuccess);
  EXPECT_EQ(insert(*other, *theirs, record("charlie", "A")), kStatusDuplicateKey);
  // Charlie's own name is free to change, but alpha belongs to another record. The Update is
  // undone whole, and the count stays at 3 for alpha, bravo and charlie.
  EXPECT_EQ(update(*other, *theirs, charlie, record("alpha", "C")), kStatusDuplicateKey);
  EXPECT_EQ(countOf(*storage, *file), 3);
}

TEST_F(ServerStorageTest, OpenAndRecordLocksKeepStationsApart) {
  KORB_REQUIRE_SERVER();
  const std::string name = nameOf("LOCKS.DAT");
  {
    // The maker lives only in this block, so that its session plays no part in the lock cases.
    auto maker = station();
    ASSERT_EQ(maker->create(name, namesAndGroups()), kStatusSuccess);
  }
  struct Case {
    const char* name;
    bool firstExclusive;
    bool secondExclusive;
    uint16_t second;
  };
  // The second station's status depends on what stands in its way. An exclusive open by the first
  // gives kStatusFileLocked for either mode, while a normal one refuses only an exclusive open,
  // with kStatusIncompatibleMode.
  const Case cases[] = {
      {"normal, then normal", false, false, kStatusSuccess},
      {"normal, then exclusive", false, true, kStatusIncompatibleMode},
      {"exclusive, then normal", true, false, kStatusFileLocked},
      {"exclusive, then exclusive", true, true, kStatusFileLocked},
  };
  for (const Case& c : cases) {
    auto first = station();
    auto second = station();
    ServerFile* a = nullptr;
    ServerFile* b = nullptr;
    ASSERT_EQ(open(*first, name, a, c.firstExclusive), kStatusSuccess) << c.name;
    // The station's own open of the other kind does not stand in its way.
    ServerFile* again = nullptr;
    EXPECT_EQ(open(*first, name, again, !c.firstExclusive), kStatusSuccess) << c.name;
    close(*first, again, !c.firstExclusive);
    EXPECT_EQ(open(*second, name, b, c.secondExclusive), c.second) << c.name;
    // A refused open has already undone its attach and has nothing to close.
    if (c.second == kStatusSuccess) close(*second, b, c.secondExclusive);
    close(*first, a, c.firstExclusive);
    ServerFile* afterClose = nullptr;
    EXPECT_EQ(open(*second, name, afterClose, c.secondExclusive), kStatusSuccess)
        << c.name << ": released by the first station's close";
  }

  auto first = station();
  auto second = station();
  ServerFile* a = nullptr;
  ServerFile* b = nullptr;
  ASSERT_EQ(open(*first, name, a), kStatusSuccess);
  ASSERT_EQ(open(*second, name, b), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*first, *a, record("alpha", "A"), &position), kStatusSuccess);
  // Record locks are counted within a station. The two calls here need two unlocks, and other
  // stations are refused until the second one.
  ASSERT_EQ(a->locks.lockRecord(position), kStatusSuccess);
  ASSERT_EQ(a->locks.lockRecord(position), kStatusSuccess);  // a second holder of the station
  EXPECT_EQ(b->locks.lockRecord(position), kStatusRecordLocked);
  EXPECT_TRUE(b->locks.lockedByOther(position));
  // A station's own lock is not one held by another, so its own work on the record is not stopped.
  EXPECT_FALSE(a->locks.lockedByOther(position));
  EXPECT_FALSE(b->locks.lockedByOther(position + 1));
  // A lock covers one position only, so the neighbouring record can still be locked by the second
  // station.
  EXPECT_EQ(b->locks.lockRecord(position + 1), kStatusSuccess);
  a->locks.unlockRecord(position);
  EXPECT_TRUE(b->locks.lockedByOther(position)) << "one holder is left";
  a->locks.unlockRecord(position);
  EXPECT_FALSE(b->locks.lockedByOther(position));
  ASSERT_EQ(a->locks.lockRecord(position), kStatusSuccess);
  // Every lock goes with the station's session.
  ServerFile* exclusive = nullptr;
  // The first station's normal open is what refuses this. The second station's own normal open
  // does not count against it, as the same request succeeds below with that open still in place.
  EXPECT_EQ(open(*second, name, exclusive, true), kStatusIncompatibleMode);
  // Neither the file nor the record lock is released by hand, so only the end of the session can
  // free them. The pointer a must not be used after this.
  first.reset();
  // The server ends the closed session a moment after the station has let it go: its locks
  // are gone then, and not before (5 s at most).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Running into the deadline does not fail the test here. The expectation after the loop decides.
  while (b->locks.lockedByOther(position) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(b->locks.lockedByOther(position));
  EXPECT_EQ(b->locks.lockRecord(position), kStatusSuccess);
  EXPECT_EQ(open(*second, name, exclusive, true), kStatusSuccess);
}

TEST_F(ServerStorageTest, OtherStationsSeeATransactionOnlyWhenItEnds) {
  KORB_REQUIRE_SERVER();
  struct Case {
    const char* name;
    FileDefinition definition;  // groupsOnly: its Inserts are deferred
    bool end;
    int records;
  };
  // The last case makes 2 * 128 + 7 = 263 Inserts, two full groups of 128 and 7 left over, so that
  // a remainder has to be stored as well. The other cases stay at 3 and differ in the kind of key
  // and in how the transaction finishes.
  const Case cases[] = {
      {"unique key, ended", namesAndGroups(), true, 3},
      {"unique key, aborted", namesAndGroups(), false, 3},
      {"duplicates only, ended", groupsOnly(), true, 3},
      {"duplicates only, aborted", groupsOnly(), false, 3},
      {"duplicates only, several batches", groupsOnly(), true, 2 * 128 + 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto storage = station();
    auto other = station();
    // The running number gives each case a file of its own, TX0.DAT, TX1.DAT and so on, so no case
    // sees another's records.
    const std::string name = nameOf("TX" + std::to_string(n++) + ".DAT");
    ASSERT_EQ(storage->create(name, c.definition), kStatusSuccess) << c.name;
    ServerFile* file = nullptr;
    ServerFile* theirs = nullptr;
    ASSERT_EQ(open(*storage, name, file), kStatusSuccess) << c.name;
    ASSERT_EQ(open(*other, name, theirs), kStatusSuccess) << c.name;
    // Stored before the transaction begins, this record is all the other station may see
    // meanwhile, and all that is left after an Abort.
    ASSERT_EQ(insert(*storage, *file, record("before", "Z")), kStatusSuccess) << c.name;
    ASSERT_EQ(storage->beginTransaction(), kStatusSuccess) << c.name;
    std::vector<std::string> expected = {record("before", "Z")};
    for (int i = 0; i < c.records; ++i) {
      // The names differ while the groups repeat after seven records: record 9 is r9 in group 2.
      // The group key thus gets real duplicates in the long case.
      const std::string data = record("r" + std::to_string(i), std::to_string(i % 7));
      ASSERT_EQ(insert(*storage, *file, data), kStatusSuccess) << c.name << " " << i;
      expected.push_back(data);
    }
    // The station sees its own Inserts, deferred or not; the other sees none of them.
    EXPECT_EQ(countOf(*storage, *file), c.records + 1) << c.name;
    EXPECT_EQ(stepAll(*storage, *file), expected) << c.name;
    EXPECT_EQ(countOf(*other, *theirs), 1) << c.name;
    EXPECT_EQ(stepAll(*other, *theirs), std::vector<std::string>{record("before", "Z")})
        << c.name;
    // This Insert comes after the reads. In a file with duplicates only it is deferred once more,
    // so End has to store it itself and Abort has to drop it.
    ASSERT_EQ(insert(*storage, *file, record("last", "Z")), kStatusSuccess) << c.name;
    expected.push_back(record("last", "Z"));
    if (c.end) {
      ASSERT_EQ(storage->endTransaction(), kStatusSuccess) << c.name;
    } else {
      ASSERT_EQ(storage->abortTransaction(), kStatusSuccess) << c.name;
      expected = {record("before", "Z")};
    }
    EXPECT_FALSE(storage->inTransaction()) << c.name;
    EXPECT_EQ(stepAll(*other, *theirs), expected) << c.name;
    EXPECT_EQ(countOf(*other, *theirs), static_cast<int64_t>(expected.size())) << c.name;
    // The station's own count is checked as well: after an Abort it must fall back to 1 and not
    // keep the Inserts it had counted.
    EXPECT_EQ(countOf(*storage, *file), static_cast<int64_t>(expected.size())) << c.name;
  }
}

TEST_F(ServerStorageTest, AWriteOnARowAnotherTransactionHoldsAnswersAtOnce) {
  KORB_REQUIRE_SERVER();
  auto holder = station();
  auto writer = station();
  const std::string name = nameOf("HELD.DAT");
  ASSERT_EQ(holder->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* held = nullptr;
  ServerFile* file = nullptr;
  ASSERT_EQ(open(*holder, name, held), kStatusSuccess);
  ASSERT_EQ(open(*writer, name, file), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*holder, *held, record("alpha", "A"), &position), kStatusSuccess);
  // From here the holder has two uncommitted changes: alpha's record is moved to group B, and
  // bravo is a new value in the unique key. Each of the cases below runs into one of them.
  ASSERT_EQ(holder->beginTransaction(), kStatusSuccess);
  ASSERT_EQ(update(*holder, *held, position, record("alpha", "B")), kStatusSuccess);
  ASSERT_EQ(insert(*holder, *held, record("bravo", "A")), kStatusSuccess);
  struct Case {
    const char* name;
    std::function<uint16_t()> write;
    uint16_t status;
  };
  // Writes to the held row give kStatusRecordLocked. The Insert meets no row it could see, only a
  // unique value not yet committed, and gives kStatusFileLocked. PostgreSQL would by default wait
  // in these cases until the holder's transaction finishes, so the storage has to cut the wait
  // short.
  const Case cases[] = {
      {"update", [&] { return update(*writer, *file, position, record("alpha", "C")); },
       kStatusRecordLocked},
      {"delete", [&] { return remove(*writer, *file, position); }, kStatusRecordLocked},
      {"insert of a value the transaction inserted",
       [&] { return insert(*writer, *file, record("bravo", "C")); }, kStatusFileLocked},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(c.write(), c.status) << c.name;
    // One second is far below the station's timeout of 30 s, so an answer that came only from the
    // timeout would fail here.
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
  }
  // The writer's record reads as committed meanwhile, and its own other writes go on.
  ServerRow row;
  // The read neither waits for the holder nor shows its uncommitted group B.
  ASSERT_EQ(writer->readRecord(*file, position, row), kStatusSuccess);
  EXPECT_EQ(text(row), record("alpha", "A"));
  // The three refusals must not have spoilt the writer's session: a write that meets no held row
  // goes through.
  EXPECT_EQ(insert(*writer, *file, record("charlie", "C")), kStatusSuccess);
  ASSERT_EQ(holder->abortTransaction(), kStatusSuccess);
  EXPECT_EQ(update(*writer, *file, position, record("alpha", "C")), kStatusSuccess);
  // The Abort frees both things that were held, alpha's row and the value bravo, so the writes
  // refused before now succeed.
  EXPECT_EQ(insert(*writer, *file, record("bravo", "C")), kStatusSuccess);
}

// The backend of a station's session, stopped (SIGSTOP) until it is let go on.
class StoppedBackend {
 public:
  // SIGSTOP cannot be caught or ignored, so the backend falls silent while its connection stays
  // open. kill fails when the process is not on this machine or belongs to a user the test may not
  // signal, and the flag then stays false.
  explicit StoppedBackend(int pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  // Lets the process go on however the test leaves the block, also after a failed assertion.
  // Otherwise the server would keep a stopped backend.
  ~StoppedBackend() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    // The flag makes a second call do nothing, so resume may be called before the destructor runs.
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  int pid_;
  bool stopped_ = false;
};

TEST_F(ServerStorageTest, AServerThatDoesNotAnswerInTimeGivesATimeoutAndTheStationGoesOn) {
  KORB_REQUIRE_SERVER();
  // A timeout of one second keeps the test short. The limits checked below, 900 ms and 5 s, leave
  // room for timer rounding and for a slow machine.
  auto storage = station(1000ms);
  const std::string name = nameOf("SLOW.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* file = nullptr;
  ASSERT_EQ(open(*storage, name, file), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*storage, *file, record("alpha", "A"), &position), kStatusSuccess);
  // Both are kept for the comparison after the reconnect: the station keeps its number, while the
  // generation has to grow.
  const int64_t number = storage->connection().station();
  const uint64_t generation = storage->connection().generation();
  {
    // The block ends the stop before the station connects again.
    StoppedBackend backend(storage->connection().backendPid());
    if (!backend.stopped()) GTEST_SKIP() << "the server's processes cannot be stopped from here";
    ServerRow row;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(storage->readRecord(*file, position, row), kStatusServerTimeout);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    // The connection is given up with the timeout. If it were kept, the late answer could be taken
    // for the answer to the next request.
    EXPECT_FALSE(storage->connection().connected());
  }
  // A file attached before is gone with the connection; attached again, it reads.
  ServerRow row;
  EXPECT_EQ(storage->readRecord(*file, position, row), kStatusConnectionLost);
  ServerFile* fresh = nullptr;
  ASSERT_EQ(open(*storage, name, fresh), kStatusSuccess);
  // The old object is still open and therefore still exists, so its address cannot have been used
  // again and a different pointer really means a new object.
  EXPECT_NE(fresh, file);
  ASSERT_EQ(storage->readRecord(*fresh, position, row), kStatusSuccess);
  EXPECT_EQ(text(row), record("alpha", "A"));
  EXPECT_EQ(storage->connection().station(), number);
  EXPECT_GT(storage->connection().generation(), generation);
  // A stale file is closed like a live one. Its open count must come down although its session is
  // gone.
  close(*storage, file);
  close(*storage, fresh);
}

TEST_F(ServerStorageTest, ASessionTheServerEndsGivesConnectionLostAndTheStationReconnects) {
  KORB_REQUIRE_SERVER();
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  auto storage = station();
  auto other = station();
  const std::string name = nameOf("ENDED.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* file = nullptr;
  ServerFile* theirs = nullptr;
  // The session is given an exclusive open, then a record lock and a transaction, so that its end
  // has each of these to take away.
  ASSERT_EQ(open(*storage, name, file, true), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*storage, *file, record("alpha", "A"), &position), kStatusSuccess);
  ASSERT_EQ(file->locks.lockRecord(position), kStatusSuccess);
  ASSERT_EQ(storage->beginTransaction(), kStatusSuccess);
  ASSERT_EQ(insert(*storage, *file, record("bravo", "A")), kStatusSuccess);
  const int64_t number = storage->connection().station();
  // The function answers with a boolean, which comes back as the text t. The parameter is sent as
  // text and therefore cast to int.
  ASSERT_EQ(admin.run("SELECT pg_terminate_backend($1::int)",
                      {std::to_string(storage->connection().backendPid())}),
            "t");
  ServerRow row;
  EXPECT_EQ(storage->readRecord(*file, position, row), kStatusConnectionLost);
  // The transaction is over as soon as the loss is noticed, but the caller has not been told yet.
  // That is why the next End still answers kStatusConnectionLost although no transaction is open
  // any more.
  EXPECT_FALSE(storage->inTransaction());
  // Everything of the stale file answers 98 and sends nothing; its lock removal succeeds.
  EXPECT_EQ(storage->step(*file, Direction::First, 0, row), kStatusConnectionLost);
  EXPECT_EQ(insert(*storage, *file, record("charlie", "A")), kStatusConnectionLost);
  EXPECT_EQ(file->locks.lockRecord(position + 1), kStatusConnectionLost);
  file->locks.unlockRecord(position);
  // The transaction's End tells what became of it, once.
  EXPECT_EQ(storage->endTransaction(), kStatusConnectionLost);
  EXPECT_EQ(storage->endTransaction(), kStatusNoTransaction);
  // The session's locks went with it: the other station opens exclusively and locks the record.
  ASSERT_EQ(open(*other, name, theirs, true), kStatusSuccess);
  EXPECT_EQ(theirs->locks.lockRecord(position), kStatusSuccess);
  // Has to come before the first station opens the file again, which this exclusive open would
  // refuse.
  close(*other, theirs, true);
  ServerFile* fresh = nullptr;
  ASSERT_EQ(open(*storage, name, fresh), kStatusSuccess);
  EXPECT_NE(fresh, file);
  // Bravo belonged to the transaction that was lost and charlie was refused on the stale file, so
  // only alpha, stored before the transaction, is left.
  EXPECT_EQ(stepAll(*storage, *fresh), std::vector<std::string>{record("alpha", "A")});
  EXPECT_EQ(storage->connection().station(), number);
  // The stale file was opened exclusively and the fresh one was not, so the two closes differ in
  // their flag.
  close(*storage, file, true);
  close(*storage, fresh);
}

TEST_F(ServerStorageTest, AnUnreachableServerGivesUnreachable) {
  KORB_REQUIRE_SERVER();
  ServerSettings settings = settingsWith(2000ms);
  // In a libpq connection string a keyword given again replaces the earlier value, so the test
  // server's other settings stay in force.
  settings.connection += " port=1";  // nothing listens there
  ServerStorage storage(settings);
  ServerFile* file = nullptr;
  EXPECT_EQ(storage.attach(nameOf("ANY.DAT"), true, file), kStatusServerUnreachable);
  EXPECT_EQ(storage.beginTransaction(), kStatusServerUnreachable);
  // A begin that could not reach the server must not leave the station believing it is in a
  // transaction.
  EXPECT_FALSE(storage.inTransaction());
}

TEST_F(ServerStorageTest, EveryWaitGoesThroughTheWaiter) {
  KORB_REQUIRE_SERVER();
  auto storage = station();
  int waits = 0;
  // Counts the wait and then really waits on the socket, so that requests work as usual while
  // being watched.
  storage->connection().setWaiter([&](int socket, bool forWrite, Clock::time_point deadline) {
    ++waits;
    return pollSocket(socket, forWrite, deadline);
  });
  const std::string name = nameOf("WAITS.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  EXPECT_GT(waits, 0);
  // A waiter that says the deadline passed ends the request with a timeout.
  storage->connection().setWaiter([](int, bool, Clock::time_point) { return false; });
  ServerFile* file = nullptr;
  EXPECT_EQ(storage->attach(name, true, file), kStatusServerTimeout);
  // A deadline reported by the waiter has the same effect as a server that stays silent: the
  // connection is dropped.
  EXPECT_FALSE(storage->connection().connected());
  // Passing nullptr takes the test's waiter out, and the attach that follows connects again on its
  // own.
  storage->connection().setWaiter(nullptr);
  EXPECT_EQ(storage->attach(name, true, file), kStatusSuccess);
}

TEST_F(ServerStorageTest, CheckFindsDamagePlantedInTheTables) {
  KORB_REQUIRE_SERVER();
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  // The second key is a two-byte autoincrement number, which gives the check a kept last value to
  // compare with the records.
  const FileDefinition counted =
      definitionOf(10, {keyOf({segment(1, 8)}), keyOf({segment(9, 2, SegmentType::Autoincrement)}, true)});
  struct Case {
    const char* name;
    const char* damage;  // SQL with $1 the file's id, run after three records are stored
    const char* finding; // a part of the report
  };
  // Each damage touches one table, so that it breaks one rule between records, entries, counts and
  // the autoincrement value. For the counts, 3 records plus 2 give the 5 in the report. For the
  // repeated value, the last record's entry takes the first one's value, and sequence 7 tells it
  // from the first entry, whose sequence is 0.
  const Case cases[] = {
      {"sound", nullptr, ""},
      {"an entry that is not the record's encoding",
       "UPDATE korb.entry SET value = '\\x01'::bytea WHERE file = $1::bigint AND key = 0 AND"
       " pos = (SELECT min(pos) FROM korb.entry WHERE file = $1::bigint)",
       "key 0: 1 records without their index entry"},
      {"a record without its entry",
       "DELETE FROM korb.entry WHERE file = $1::bigint AND key = 1 AND"
       " pos = (SELECT max(pos) FROM korb.entry WHERE file = $1::bigint)",
       "key 1: 1 records without their index entry"},
      {"an entry without its record",
       "INSERT INTO korb.entry VALUES ($1::bigint, 0, '\\x7a'::bytea, 0, 999999999)",
       "1 index entries without their record"},
      {"counts against records", "UPDATE korb.count SET records = records + 2 WHERE file = $1::bigint",
       "kept record count 5 differs from the 3 records stored"},
      {"a value twice in a unique key",
       "UPDATE korb.entry SET value = (SELECT value FROM korb.entry WHERE file = $1::bigint AND"
       " key = 0 ORDER BY pos LIMIT 1), seq = 7 WHERE file = $1::bigint AND key = 0 AND"
       " pos = (SELECT max(pos) FROM korb.entry WHERE file = $1::bigint)",
       "values held by more than one record in a key without duplicates"},
      {"autoincrement below a stored value",
       "UPDATE korb.autoincrement SET last = 1 WHERE file = $1::bigint",
       "last autoincrement value 1 is below the stored value 3"},
  };
  auto storage = station();
  int n = 0;
  // Each case gets a new file, so damage from an earlier case cannot show up in a later report.
  for (const Case& c : cases) {
    const std::string name = nameOf("CHECK" + std::to_string(n++) + ".DAT");
    ASSERT_EQ(storage->create(name, counted), kStatusSuccess) << c.name;
    ServerFile* file = nullptr;
    ASSERT_EQ(open(*storage, name, file), kStatusSuccess) << c.name;
    for (int i = 1; i <= 3; ++i) {
      std::string data = padded("rec" + std::to_string(i), 8);
      // The number is stored low byte first: record 3 ends in the bytes 3 and 0.
      data += static_cast<char>(i);
      data += '\0';
      ASSERT_EQ(insert(*storage, *file, data), kStatusSuccess) << c.name;
      // Keeps the last value for key 1, segment 0, in step with the records. Without this the
      // undamaged file would not pass the check either.
      ASSERT_EQ(storage->writeAutoincrement(*file, 1, 0, i), kStatusSuccess) << c.name;
    }
    if (c.damage != nullptr) {
      const std::string answer = admin.run(c.damage, {std::to_string(file->id)});
      // A failed statement answers with a text that begins with ERROR, and searching from position
      // 0 backwards looks at the beginning only. Damage that was never planted would otherwise be
      // blamed on the check.
      ASSERT_EQ(answer.rfind("ERROR", 0), std::string::npos) << c.name << ": " << answer;
    }
    std::string report;
    const int result = checkServerFile(storage->connection(), name, report);
    // The result is 0 for a sound file and 1 when something was found. Other values are statuses
    // for a file that could not be checked, as in the two calls after the loop.
    EXPECT_EQ(result, c.damage == nullptr ? 0 : 1) << c.name << ": " << report;
    EXPECT_NE(report.find(c.finding), std::string::npos) << c.name << ": " << report;
    close(*storage, file);
  }
  std::string report;
  EXPECT_EQ(checkServerFile(storage->connection(), nameOf("NONE.DAT"), report),
            kStatusFileNotFound);
  EXPECT_EQ(checkServerFile(storage->connection(), "", report), kStatusInvalidFileName);
}

TEST_F(ServerStorageTest, CopiedRecordsKeepTheirPositionsAndNewOnesGoAboveThem) {
  KORB_REQUIRE_SERVER();
  auto storage = station();
  const std::string name = nameOf("COPY.DAT");
  ASSERT_EQ(storage->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* file = nullptr;
  ASSERT_EQ(open(*storage, name, file), kStatusSuccess);
  // A position and a sequence well above anything the server has handed out yet.
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  // One hundred blocks above the server's sequence, an ordinary Insert would get a lower position
  // than the copied record. Only a finishCopy that raises the sequence can make the checks below
  // hold.
  const uint32_t kCopied = static_cast<uint32_t>(
      std::stoll(admin.run("SELECT last_value FROM korb.position_seq")) + 100 * kReservedBlock);
  const int64_t kCopiedSequence =
      std::stoll(admin.run("SELECT last_value FROM korb.sequence_seq")) + 100 * kReservedBlock;
  std::vector<KeyEntry> entries;
  FileCounts counts;
  // entriesOf takes its numbers from here, so the group entry gets exactly this sequence and the
  // unique name entry stays at 0.
  counts.nextSequence = kCopiedSequence;
  const std::string data = record("copied", "A");
  entriesOf(*file, data, entries, counts);
  const std::vector<uint8_t> bytes(data.begin(), data.end());
  ASSERT_EQ(storage->storeCopiedRecord(*file, kCopied, bytes, entries), kStatusSuccess);
  // Must follow the last copied record and come before the next Insert, which relies on the raised
  // numbers.
  ASSERT_EQ(storage->finishCopy(*file), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*storage, *file, record("new", "A"), &position), kStatusSuccess);
  EXPECT_GT(position, kCopied);
  std::vector<KeyEntry> stored(2);
  ASSERT_EQ(storage->readEntries(*file, position, stored), kStatusSuccess);
  EXPECT_GT(stored[1].sequence, kCopiedSequence);
  // Both records are in group A, so their sequences alone decide the order. A new sequence below
  // the copied one would put the new record first.
  EXPECT_EQ(along(*storage, *file, 1),
            (std::vector<std::string>{record("copied", "A"), record("new", "A")}));
  std::string report;
  EXPECT_EQ(checkServerFile(storage->connection(), name, report), 0) << report;
}

TEST_F(ServerStorageTest, AStationsBlockReservedBeforeACopyIsNotUsedForTheCopiedFile) {
  KORB_REQUIRE_SERVER();
  // The other station reserves a block of positions and sequences with its first Insert.
  auto other = station();
  const std::string first = nameOf("FIRST.DAT");
  ASSERT_EQ(other->create(first, namesAndGroups()), kStatusSuccess);
  ServerFile* firstFile = nullptr;
  ASSERT_EQ(open(*other, first, firstFile), kStatusSuccess);
  uint32_t reserved = 0;
  ASSERT_EQ(insert(*other, *firstFile, record("first", "A"), &reserved), kStatusSuccess);
  std::vector<KeyEntry> firstEntries(2);
  ASSERT_EQ(other->readEntries(*firstFile, reserved, firstEntries), kStatusSuccess);

  // A copy stores records at the very positions and sequences left in that block.
  auto copier = station();
  const std::string copied = nameOf("COPIED.DAT");
  ASSERT_EQ(copier->create(copied, namesAndGroups()), kStatusSuccess);
  ServerFile* target = nullptr;
  ASSERT_EQ(open(*copier, copied, target), kStatusSuccess);
  // If the first Insert got position 501 and sequence 901, the copies take 502 and 503 with 902
  // and 903. These are the very numbers the other station would hand out next from its block.
  for (uint32_t i = 1; i <= 2; ++i) {
    std::vector<KeyEntry> entries;
    FileCounts counts;
    counts.nextSequence = firstEntries[1].sequence + i;
    const std::string data = record(i == 1 ? "copied1" : "copied2", "A");
    entriesOf(*target, data, entries, counts);
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    ASSERT_EQ(copier->storeCopiedRecord(*target, reserved + i, bytes, entries), kStatusSuccess);
  }
  ASSERT_EQ(copier->finishCopy(*target), kStatusSuccess);

  // The other station's next Insert into the copied file takes values above the copy's.
  ServerFile* copiedFile = nullptr;
  ASSERT_EQ(open(*other, copied, copiedFile), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*other, *copiedFile, record("later", "A"), &position), kStatusSuccess);
  // With the rest of its old block the station would use reserved + 1, where copied1 already lies
  // in this file.
  EXPECT_GT(position, reserved + 2);
  std::vector<KeyEntry> stored(2);
  ASSERT_EQ(other->readEntries(*copiedFile, position, stored), kStatusSuccess);
  EXPECT_GT(stored[1].sequence, firstEntries[1].sequence + 2);
  // Its other files go on.
  uint32_t next = 0;
  ASSERT_EQ(insert(*other, *firstFile, record("second", "A"), &next), kStatusSuccess);
  // FIRST.DAT holds none of the copied records, so any higher position will do here, whether from
  // the old block or from a new one.
  EXPECT_GT(next, reserved);
  std::string report;
  EXPECT_EQ(checkServerFile(other->connection(), copied, report), 0) << report;
}

TEST(ServerSettingsTest, ReadsTheTimeoutInSecondsAndKeepsTheDefaultForABadOne) {
  struct Case {
    const char* name;
    const char* value;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"seconds", "5", 5000ms},   {"fraction", "1.5", 1500ms}, {"zero", "0", 30000ms},
      {"negative", "-3", 30000ms}, {"word", "soon", 30000ms},  {"trailing text", "5s", 30000ms},
      {"empty", "", 30000ms},      {"too long", "999999999", 30000ms},
  };
  const char* saved = std::getenv("KORB_SERVER");
  // Copied at once, because the pointer from getenv may no longer be good after the setenv calls
  // below.
  const std::string server = saved == nullptr ? "" : saved;
  ::setenv("KORB_SERVER", "service=korb", 1);
  // A value that cannot be used is not an error: the settings still come back, with the default of
  // 30 s. Only a whole number or fraction without trailing text counts, so 1.5 gives 1500 ms while
  // 5s gives the default.
  for (const Case& c : cases) {
    ::setenv("KORB_SERVER_TIMEOUT", c.value, 1);
    const std::optional<ServerSettings> settings = ServerSettings::fromEnvironment();
    ASSERT_TRUE(settings.has_value()) << c.name;
    EXPECT_EQ(settings->timeout, c.timeout) << c.name;
    EXPECT_EQ(settings->connection, "service=korb") << c.name;
  }
  ::unsetenv("KORB_SERVER_TIMEOUT");
  ::setenv("KORB_SERVER", "", 1);
  EXPECT_FALSE(ServerSettings::fromEnvironment().has_value());
  // Puts the variable back for tests that run later in the same process. One that was not set
  // before is removed again, not left behind with a value.
  if (saved != nullptr) {
    ::setenv("KORB_SERVER", server.c_str(), 1);
  } else {
    ::unsetenv("KORB_SERVER");
  }
}

TEST(ServerSchemaTest, EveryStatementHasANameAndATextOfItsOwn) {
  std::set<std::string> names;
  // Statement numbers run from 0 up to the count without gaps, so the cast reaches each statement.
  // The insert into the set reports false for a name that an earlier statement already has.
  for (int i = 0; i < kServerStatementCount; ++i) {
    const auto statement = static_cast<ServerStatement>(i);
    EXPECT_STRNE(statementSql(statement), "") << i;
    EXPECT_TRUE(names.insert(statementName(statement)).second) << i;
  }
}

// A role of its own on the server, logging in with a password from a password file of the test's,
// with the rights on the schema that `grants` gives it (each with %s for the role's name).
class RestrictedRole {
 public:
  // The process id and a running number keep the names of roles apart, between test programs
  // running at the same time and within one. The password consists of letters and digits only, so
  // it needs no escaping in the SQL text or in the password file.
  RestrictedRole(AdminSession& admin, const std::vector<std::string>& grants)
      : admin_(admin), name_("korb_role_" + std::to_string(::getpid()) + "_" + std::to_string(next_++)) {
    const std::string password = "pw" + std::to_string(std::random_device{}()) +
                                 std::to_string(std::random_device{}());
    created_ = admin_.run("CREATE ROLE " + name_ + " LOGIN PASSWORD '" + password + "'") == "";
    for (const std::string& grant : grants) {
      std::string sql = grant;
      // Replaces the first %s only, and each grant has to contain one: without it replace would
      // throw, as its position lies outside the text.
      sql.replace(sql.find("%s"), 2, name_);
      if (admin_.run(sql) != "") created_ = false;
    }
    // The file is written and closed within the block and then limited to its owner, because libpq
    // ignores a password file that others can read. The stars match any host, port and database,
    // so only the role's name selects the line.
    passFile_ = directory_.path() + "/pgpass";
    {
      std::ofstream out(passFile_);
      out << "*:*:*:" << name_ << ":" << password << "\n";
    }
    ::chmod(passFile_.c_str(), 0600);
  }
  // A role that still holds rights cannot be dropped. DROP OWNED takes back what was granted in
  // this database, so it has to come first.
  ~RestrictedRole() {
    admin_.run("DROP OWNED BY " + name_);
    admin_.run("DROP ROLE IF EXISTS " + name_);
  }
  // False as soon as the role or one of its grants failed, so that a test does not mistake a bad
  // setup for a refused request.
  bool created() const { return created_; }
  ServerSettings settings() const {
    ServerSettings settings = settingsWith();
    // The added user and password file replace earlier values for the same keywords, and the role
    // reaches the same server as the other stations.
    settings.connection += " user=" + name_ + " passfile=" + passFile_;
    return settings;
  }

 private:
  static inline int next_ = 0;
  // Used again by the destructor, so the session must outlive the role.
  AdminSession& admin_;
  std::string name_;
  korb::testing::ScratchDirectory directory_{"korb-role-"};
  std::string passFile_;
  bool created_ = false;
};

TEST_F(ServerStorageTest, AStationWithoutTheRightsGivesPermissionErrors) {
  KORB_REQUIRE_SERVER();
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  auto owner = station();
  const std::string name = nameOf("RIGHTS.DAT");
  ASSERT_EQ(owner->create(name, namesAndGroups()), kStatusSuccess);
  ServerFile* owned = nullptr;
  ASSERT_EQ(open(*owner, name, owned), kStatusSuccess);
  uint32_t position = 0;
  ASSERT_EQ(insert(*owner, *owned, record("alpha", "A"), &position), kStatusSuccess);
  const std::string groups = nameOf("GROUPS.DAT");
  ASSERT_EQ(owner->create(groups, groupsOnly()), kStatusSuccess);

  const std::string connect = "GRANT USAGE ON SCHEMA korb TO %s";
  // With the right to draw numbers from the sequences, a refused write is refused for its tables
  // and not already for its number.
  const std::string sequences = "GRANT USAGE ON ALL SEQUENCES IN SCHEMA korb TO %s";
  {
    // Reads only: every write is refused, and the station's transaction goes on.
    RestrictedRole reader(admin, {connect, sequences, "GRANT SELECT ON ALL TABLES IN SCHEMA korb TO %s"});
    ASSERT_TRUE(reader.created());
    // Declared after the role and therefore destroyed before it, so the station is finished when
    // the role is dropped.
    ServerStorage storage(reader.settings());
    ServerFile* file = nullptr;
    ASSERT_EQ(open(storage, name, file), kStatusSuccess);
    EXPECT_EQ(stepAll(storage, *file), std::vector<std::string>{record("alpha", "A")});
    ASSERT_EQ(storage.beginTransaction(), kStatusSuccess);
    struct Case {
      const char* name;
      std::function<uint16_t()> write;
    };
    const Case cases[] = {
        {"insert", [&] { return insert(storage, *file, record("bravo", "A")); }},
        {"update", [&] { return update(storage, *file, position, record("alpha", "B")); }},
        {"delete", [&] { return remove(storage, *file, position); }},
        {"create", [&] { return storage.create(nameOf("NEW.DAT"), namesAndGroups()); }},
    };
    // The four writes run in one open transaction. Each must be undone on its own, or the next one
    // would fail for the earlier error and not for its missing right.
    for (const Case& c : cases) EXPECT_EQ(c.write(), kStatusPermissionError) << c.name;
    EXPECT_TRUE(storage.inTransaction());
    // Alpha alone is counted: the refused Insert and Delete have left the station's count as it
    // was.
    EXPECT_EQ(countOf(storage, *file), 1);
    EXPECT_EQ(storage.endTransaction(), kStatusSuccess);

    // A deferred Insert is answered at once; refused when it is stored, it takes the whole
    // transaction with it.
    ServerFile* deferred = nullptr;
    ASSERT_EQ(open(storage, groups, deferred), kStatusSuccess);
    ASSERT_EQ(storage.beginTransaction(), kStatusSuccess);
    ASSERT_EQ(insert(storage, *deferred, record("bravo", "B")), kStatusSuccess);
    // The Insert has not been stored yet, but the station already counts it as its own.
    EXPECT_EQ(countOf(storage, *deferred), 1);
    ServerRow row;
    // A read has to show the station's own Inserts, so the deferred one is stored first. Here the
    // missing right comes to light, and the read gives its status.
    EXPECT_EQ(storage.step(*deferred, Direction::First, 0, row), kStatusPermissionError);
    EXPECT_TRUE(storage.inTransaction());
    // The transaction is still open for the station but can no longer be kept. Further writes get
    // a general error, and End then names the first cause, kStatusPermissionError.
    EXPECT_EQ(insert(storage, *deferred, record("charlie", "C")), kStatusIoError);
    EXPECT_EQ(storage.endTransaction(), kStatusPermissionError);
    EXPECT_FALSE(storage.inTransaction());
    // The count falls back to 0, since the Insert counted before was never stored.
    EXPECT_EQ(countOf(storage, *deferred), 0);
    close(storage, deferred);
    close(storage, file);
  }
  {
    // Not even the files: an Open is refused.
    RestrictedRole stranger(admin, {connect, sequences});
    ASSERT_TRUE(stranger.created());
    ServerStorage storage(stranger.settings());
    ServerFile* file = nullptr;
    // Without the right to read the tables the station cannot learn whether the file exists, and
    // the answer is about rights, not about a missing file.
    EXPECT_EQ(storage.attach(name, false, file), kStatusPermissionError);
  }
  close(*owner, owned);
}

TEST_F(ServerStorageTest, MakesTheSchemaOnAServerWithoutIt) {
  KORB_REQUIRE_SERVER();
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  // The process id keeps test programs running at the same time from using one another's database.
  const std::string database = "korb_fresh_" + std::to_string(::getpid());
  ASSERT_EQ(admin.run("CREATE DATABASE " + database), "");
  {
    ServerSettings settings = settingsWith();
    // The later dbname replaces the one in the test server's connection string, which leads both
    // stations to the new database.
    settings.connection += " dbname=" + database;
    ServerStorage first(settings);
    ServerStorage second(settings);
    const std::string name = nameOf("FRESH.DAT");
    ASSERT_EQ(first.create(name, namesAndGroups()), kStatusSuccess);
    ServerFile* file = nullptr;
    // The second station must find the schema made through the first and work with it, not make it
    // again.
    ASSERT_EQ(open(second, name, file), kStatusSuccess);
    EXPECT_EQ(insert(second, *file, record("alpha", "A")), kStatusSuccess);
    // Station numbers start at 1 in a new database, which shows that they belong to the database
    // and not to the server as a whole.
    EXPECT_EQ(first.connection().station(), 1);
    EXPECT_EQ(second.connection().station(), 2);
    std::string report;
    EXPECT_EQ(checkServerFile(first.connection(), name, report), 0) << report;
    close(second, file);
  }
  // The stations are gone at the end of the block, but the server may take a moment to end their
  // sessions. FORCE ends the ones still there, which would otherwise make the drop fail.
  EXPECT_EQ(admin.run("DROP DATABASE " + database + " WITH (FORCE)"), "");
}

TEST_F(ServerStorageTest, AWriteOfSeveralStatementsIsKeptOrUndoneWhole) {
  KORB_REQUIRE_SERVER();
  const FileDefinition counted = definitionOf(
      10, {keyOf({segment(1, 8)}), keyOf({segment(9, 2, SegmentType::Autoincrement)}, true)});
  // An Insert with an autoincrement segment, as the handler makes it: read the last value, write
  // the next, insert the record; kept when every step succeeds.
  auto write = [](ServerStorage& storage, ServerFile& file, const std::string& name,
                  int64_t& value) {
    FileCounts counts;
    if (uint16_t status = storage.beginWrite(file, CountsChange{1, 1, 1}, counts, false)) {
      return status;
    }
    int64_t last = 0;
    uint16_t status = storage.readAutoincrement(file, 1, 0, last);
    // A new file has last value 0, so its first record gets 1. The value is set even when the read
    // failed, so a caller may use it only after a successful status.
    value = last + 1;
    if (status == kStatusSuccess) status = storage.writeAutoincrement(file, 1, 0, value);
    std::string data = padded(name, 8);
    // Low byte first, as the autoincrement segment stores it. The zero byte after it is enough
    // because the test needs no value above 3.
    data += static_cast<char>(value);
    data += '\0';
    std::vector<KeyEntry> entries;
    entriesOf(file, data, entries, counts);
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    uint32_t position = kPositionAssigned;
    if (status == kStatusSuccess) status = storage.insertRecord(file, position, bytes, entries);
    // Covers both statements: when insertRecord is refused, the autoincrement value written just
    // before is undone with it.
    if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
    return status;
  };
  struct Case {
    const char* name;
    bool transaction;
  };
  // The same calls must give the same values in both cases, so undoing a refused write cannot
  // depend on whether a transaction is open around it.
  const Case cases[] = {{"outside a transaction", false}, {"inside a transaction", true}};
  int n = 0;
  for (const Case& c : cases) {
    auto storage = station();
    auto other = station();
    const std::string name = nameOf("AUTO" + std::to_string(n++) + ".DAT");
    ASSERT_EQ(storage->create(name, counted), kStatusSuccess) << c.name;
    ServerFile* file = nullptr;
    ServerFile* theirs = nullptr;
    ASSERT_EQ(open(*storage, name, file), kStatusSuccess) << c.name;
    ASSERT_EQ(open(*other, name, theirs), kStatusSuccess) << c.name;
    if (c.transaction) {
      ASSERT_EQ(storage->beginTransaction(), kStatusSuccess) << c.name;
    }
    int64_t value = 0;
    ASSERT_EQ(write(*storage, *file, "alpha", value), kStatusSuccess) << c.name;
    EXPECT_EQ(value, 1) << c.name;
    // Refused by the unique key at its last step: the autoincrement value goes back too.
    EXPECT_EQ(write(*storage, *file, "alpha", value), kStatusDuplicateKey) << c.name;
    // The refused second alpha had taken value 2 before it failed. Bravo gets 2 again, and a 3
    // here would mean that the value had not been put back.
    ASSERT_EQ(write(*storage, *file, "bravo", value), kStatusSuccess) << c.name;
    EXPECT_EQ(value, 2) << c.name;
    if (c.transaction) {
      // The other station's write of the segment meets the row the transaction holds.
      const Clock::time_point start = Clock::now();
      // The refusal comes from the held autoincrement value, since the name charlie is not in use.
      // As with other held rows, the answer must not wait for the transaction to end.
      EXPECT_EQ(write(*other, *theirs, "charlie", value), kStatusFileLocked) << c.name;
      EXPECT_LT(Clock::now() - start, 1s) << c.name;
      EXPECT_TRUE(storage->inTransaction()) << c.name;
      ASSERT_EQ(storage->endTransaction(), kStatusSuccess) << c.name;
    }
    ASSERT_EQ(write(*other, *theirs, "charlie", value), kStatusSuccess) << c.name;
    // Alpha has 1 and bravo 2, so the next free value is 3, even though it is now taken by the
    // other station.
    EXPECT_EQ(value, 3) << c.name;
    EXPECT_EQ(countOf(*other, *theirs), 3) << c.name;
    std::string report;
    // The check also compares the kept count and the last autoincrement value with the records, so
    // a write undone only in part would show here.
    EXPECT_EQ(checkServerFile(other->connection(), name, report), 0) << c.name << ": " << report;
  }
}

}  // namespace
}  // namespace korb::test
