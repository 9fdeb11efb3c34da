/*
 * Sends requests to the record manager through a client's parameter block and checks the status,
 * the returned bytes and what the file then holds. A test creates a file, opens it on one of the
 * client's position blocks and then reads and writes by that block's number. Reads and inserts set
 * the block's current record, which later moves, updates and deletes start from, so the order of
 * calls inside a test matters. The parameterised fixtures repeat their tests on local files and on
 * the server; two plain fixtures hold what applies to one storage. Refusals are followed by a
 * fresh read or count, to show that nothing changed.
 */
#include "engine/record_manager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "engine/sqlite_storage.h"
#include "support/engine_client.h"

namespace korb::test {
namespace {

constexpr uint16_t kLength = 10;  // name (8 bytes, key 0 with duplicates) and 2 bytes of data

// The record manager's conformance suite runs on both storages: a station of the single-user
// engine on files in the test's scratch directory, and a station of the multi-user interface on
// the test server, with files in a folder of the test's own there. Where the two must differ the
// test says what each gives; what only local files have is tested on them alone (LocalFileTest).
class OnEitherStorage : public ::testing::TestWithParam<StorageUnderTest> {
 protected:
  // A skip or a fatal failure raised here returns from this function alone. A derived SetUp
  // therefore has to look at IsSkipped() and HasFatalFailure() before it touches the station.
  void SetUp() override {
    if (onServer()) KORB_REQUIRE_SERVER();
  }
  bool onServer() const { return GetParam() == StorageUnderTest::Server; }
  // The name of the test's file NAME on the storage under test.
  std::string file(const std::string& name) const {
    // On the server a name is joined to the test's folder with a backslash, so PEOPLE.DAT becomes
    // the folder's name, "\" and PEOPLE.DAT. Locally it lies in the scratch directory.
    return onServer() ? folder + "\\" + name : dir.file(name);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the station it uses, and the station before the directory that holds its
  // files.
  TempDirectory dir;
  const std::string folder = testing::serverFolder();
  TestStation station{GetParam()};
  EngineClient client{station};
};

// Gives the test name a suffix for the storage, so that a failure shows where it happened and a
// filter can pick one storage.
std::string storageName(const ::testing::TestParamInfo<StorageUnderTest>& info) {
  return nameOf(info.param);
}

// The empty first argument leaves out the instantiation's prefix, so a test is named
// Fixture.Test/Suffix. A fixture without this line would have its TEST_P bodies but no parameters
// to run them with.
#define KORB_ON_EITHER_STORAGE(Fixture)                                                       \
  INSTANTIATE_TEST_SUITE_P(, Fixture,                                                         \
                           ::testing::Values(StorageUnderTest::Local, StorageUnderTest::Server), \
                           storageName)

class RecordManagerTest : public OnEitherStorage {
 protected:
  // Leaves a new, empty file open on block 0, with key 0 on bytes 1 to 8 taking duplicates. Tests
  // that need a second open use other block numbers.
  void SetUp() override {
    OnEitherStorage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    path = file("PEOPLE.DAT");
    ASSERT_EQ(client.create(path, definitionOf(kLength, {keyOf({segment(1, 8)}, true)})), 0);
    ASSERT_EQ(client.open(0, path), 0);
  }
  // Pads each text to the fixed record length: "alice   1" has nine characters and gets one more.
  // A failed ASSERT ends this helper but not the test that called it. The last text inserted is
  // the current record afterwards.
  void insertAll(std::initializer_list<const char*> records) {
    for (const char* record : records) ASSERT_EQ(client.insert(0, padded(record, kLength)), 0);
  }
  // Reads the key bytes out of whatever the last call returned, so it belongs directly after a
  // read that succeeded.
  std::string name() { return client.returnedText().substr(0, 8); }

  std::string path;
};
KORB_ON_EITHER_STORAGE(RecordManagerTest);

TEST_P(RecordManagerTest, KeyOrderKeepsDuplicatesInInsertionOrder) {
  // The three names arrive out of alphabetical order and the equal ones are not all neighbours, so
  // key order, insertion order and the order among duplicates each give a different sequence.
  insertAll({"carol   1", "alice   1", "bob     1", "alice   2", "alice   3"});
  const std::vector<std::string> expected = {"alice   1", "alice   2", "alice   3", "bob     1",
                                             "carol   1"};
  std::vector<std::string> got = client.all(0);
  // Nine characters are the name and its digit; cutting there drops the padding, so the texts
  // compare with the unpadded ones above.
  for (std::string& record : got) record.resize(9);
  EXPECT_EQ(got, expected);
  // Backwards from the last record gives the reverse order.
  ASSERT_EQ(client.read(0, kOpGetLast), 0);
  std::vector<std::string> backwards{client.returnedText().substr(0, 9)};
  while (client.read(0, kOpGetPrevious) == 0) backwards.push_back(client.returnedText().substr(0, 9));
  // Duplicates turn round as well: the walk back meets alice 3, alice 2 and then alice 1. The loop
  // above ends at the first status other than 0, which is the one at the start of the file.
  EXPECT_EQ(backwards, std::vector<std::string>(expected.rbegin(), expected.rend()));
  // Physical order is the order of insertion.
  EXPECT_EQ(client.all(0, -1).front().substr(0, 9), "carol   1");
}

TEST_P(RecordManagerTest, InsertMakesTheNewRecordCurrent) {
  // The record inserted second sorts first. The position must then be that of the latest insert,
  // and a Get Next from it has bob to go on to; had bob stayed current, the name read below would
  // differ.
  insertAll({"bob     1", "alice   1"});
  const uint32_t position = client.position(0);
  ASSERT_NE(position, 0u);
  ASSERT_EQ(client.getDirect(0, position), 0);
  EXPECT_EQ(name(), "alice   ");
  EXPECT_EQ(client.read(0, kOpGetNext), 0);
  EXPECT_EQ(name(), "bob     ");
}

TEST_P(RecordManagerTest, NextAndPreviousGoOnFromADeletedRecord) {
  struct Case {
    const char* name;
    // kOpStepNext here also selects a physical walk for the whole case, kOpGetNext one along key
    // 0.
    uint16_t deleteAfter;  // the read that makes "bob" current
    uint16_t move;
    uint16_t status;
    const char* expected;
  };
  const Case cases[] = {
      {"next after delete", kOpGetNext, kOpGetNext, 0, "carol   "},
      {"previous after delete", kOpGetNext, kOpGetPrevious, 0, "alice   "},
      {"step next after delete", kOpStepNext, kOpStepNext, 0, "carol   "},
      {"step previous after delete", kOpStepNext, kOpStepPrevious, 0, "alice   "},
  };
  // Block 0 still holds the fixture's PEOPLE.DAT, so the four cases take blocks 1 to 4 and leave
  // their files open.
  int block = 1;
  for (const Case& c : cases) {
    // Each case on a file of its own, opened on its own position block.
    const std::string own = file("CASE" + std::to_string(block) + ".DAT");
    ASSERT_EQ(client.create(own, definitionOf(kLength, {keyOf({segment(1, 8)}, true)})), 0);
    ASSERT_EQ(client.open(block, own), 0);
    for (const char* record : {"alice   1", "bob     1", "carol   1"}) {
      ASSERT_EQ(client.insert(block, padded(record, kLength)), 0);
    }
    // The records are inserted in alphabetical order, so bob is the second one physically as well
    // as by key, and one First and one Next reach him either way.
    const bool physical = c.deleteAfter == kOpStepNext;
    ASSERT_EQ(client.read(block, physical ? kOpStepFirst : kOpGetFirst), 0) << c.name;
    ASSERT_EQ(client.read(block, c.deleteAfter), 0) << c.name;
    ASSERT_EQ(name(), "bob     ") << c.name;
    ASSERT_EQ(client.call(kOpDelete, block), 0) << c.name;
    EXPECT_EQ(client.position(block), 0u) << c.name << ": a deleted record has no position";
    // The move starts from the place the deleted record held. Next must give carol, not pass over
    // her, and Previous must give alice, although bob himself can no longer be found.
    EXPECT_EQ(client.read(block, c.move), c.status) << c.name;
    EXPECT_EQ(name(), c.expected) << c.name;
    ++block;
  }
}

// Each Insert gives its record a position of its own, increasing with a station's inserts:
// 1, 2, 3 in a new local file; on the server, from the blocks of positions the station takes.
TEST_P(RecordManagerTest, PositionsAreTheirRecordsOwnAndIncrease) {
  // These are not in key order, so positions that rise from one to the next must follow the
  // inserts and not the sorting of the names.
  const char* const records[] = {"carol   1", "alice   1", "bob     1"};
  std::vector<uint32_t> positions;
  for (const char* record : records) {
    ASSERT_EQ(client.insert(0, padded(record, kLength)), 0);
    positions.push_back(client.position(0));
  }
  // Exact numbers hold for a new local file. On the server the numbers depend on the blocks
  // already taken, so there the test asks just for values that are not zero and increase.
  if (!onServer()) {
    EXPECT_EQ(positions, (std::vector<uint32_t>{1, 2, 3}));
  }
  EXPECT_NE(positions[0], 0u);
  EXPECT_LT(positions[0], positions[1]);
  EXPECT_LT(positions[1], positions[2]);
  for (size_t i = 0; i < positions.size(); ++i) {
    // Reading back by position shows that each number leads to the record it was given for, and
    // not merely that the numbers differ.
    ASSERT_EQ(client.getDirect(0, positions[i]), 0) << records[i];
    EXPECT_EQ(client.returnedText(), padded(records[i], kLength));
  }
}

TEST_P(RecordManagerTest, ShortGetDirectMakesTheRecordCurrentAndAnswers22) {
  insertAll({"alice   1", "bob     1", "carol   1"});
  ASSERT_EQ(client.read(0, kOpGetFirst), 0);
  ASSERT_EQ(client.read(0, kOpGetNext), 0);
  const uint32_t bob = client.position(0);
  // Moves back to alice first, so that the short Get Direct has to make bob current by itself.
  ASSERT_EQ(client.read(0, kOpGetFirst), 0);
  // Room for 4 bytes of a 10-byte record: the status reports the shortage, yet the first four
  // bytes, "bob ", are delivered and the position moves. Callers can use this to fetch the start
  // of a record.
  EXPECT_EQ(client.getDirect(0, bob, 4), kStatusDataBufferTooShort);
  EXPECT_EQ(client.returnedLength(), 4);
  EXPECT_EQ(client.returnedText(), "bob ");
  EXPECT_EQ(client.position(0), bob);
  // From bob the next name is carol. Had the short read left alice current, this would return bob.
  EXPECT_EQ(client.read(0, kOpGetNext), 0);
  EXPECT_EQ(name(), "carol   ");
}

TEST_P(RecordManagerTest, StatusesOfBadPositioning) {
  struct Case {
    const char* name;
    uint16_t operation;
    int keyNumber;
    uint16_t status;
  };
  const Case cases[] = {
      {"next before any read", kOpGetNext, 0, kStatusInvalidPositioning},
      {"position before any read", kOpGetPosition, 0, kStatusInvalidPositioning},
      {"update before any read", kOpUpdate, 0, kStatusInvalidPositioning},
      {"delete before any read", kOpDelete, 0, kStatusInvalidPositioning},
      {"key number out of range", kOpGetFirst, 3, kStatusInvalidKeyNumber},
      {"negative key number", kOpGetFirst, -1, kStatusInvalidKeyNumber},
      {"unknown operation", 99, 0, kStatusInvalidOperation},
      {"lock bias on insert", kOpInsert + 400, 0, kStatusInvalidOperation},
  };
  insertAll({"alice   1"});
  // No record of the file is there: on the server other files' records have positions near it.
  const uint32_t missing = client.position(0) + 12345;
  // The insert made its record current. Closing and opening again drops that, so the cases for
  // "before any read" begin without a current record. They run one after another on the same open,
  // so none of them may set one.
  ASSERT_EQ(client.close(0), 0);
  ASSERT_EQ(client.open(0, path), 0);
  for (const Case& c : cases) {
    // Update and the biased Insert get a record of the right length, so that the status they
    // answer concerns the position or the operation and not the data length.
    const uint16_t status = c.operation == kOpUpdate || c.operation == kOpInsert + 400
                                ? client.call(c.operation, 0, std::vector<uint8_t>(kLength, 'x'),
                                              c.keyNumber)
                                : client.read(0, c.operation, c.keyNumber);
    EXPECT_EQ(status, c.status) << c.name;
  }
  EXPECT_EQ(client.getDirect(0, missing), kStatusInvalidRecordAddress);
  // Zero is what position() gives when there is no current record, so it must not be taken as a
  // record's address.
  EXPECT_EQ(client.getDirect(0, 0), kStatusInvalidRecordAddress);
  // Still one record: neither the refused Delete nor the Insert with 400 added to its number had
  // an effect.
  EXPECT_EQ(client.recordCount(0), 1u);
}

TEST_P(RecordManagerTest, EndOfFileIsStatus9AndLeavesTheRecordCurrent) {
  insertAll({"alice   1"});
  ASSERT_EQ(client.read(0, kOpGetLast), 0);
  // With a single record, alice is first and last at once, so every direction ends at her. If the
  // failed Get Next had moved the place beyond the end, the Get Previous below would find alice
  // again instead of answering end of file.
  EXPECT_EQ(client.read(0, kOpGetNext), kStatusEndOfFile);
  EXPECT_EQ(client.returnedLength(), 0);
  EXPECT_EQ(client.read(0, kOpGetPrevious), kStatusEndOfFile);
  EXPECT_EQ(client.read(0, kOpStepNext), kStatusEndOfFile);
}

TEST_P(RecordManagerTest, StatReportsTheDefinitionAndTheCount) {
  insertAll({"alice   1", "bob     1"});
  // The buffer has more room than this file's reply needs. The size checked below is that of the
  // header and one key definition, so the returned length is cut to what was written.
  ASSERT_EQ(client.call(kOpStat, 0, {}, 0, {}, 665), 0);
  const std::vector<uint8_t> reply = client.returned();
  ASSERT_EQ(reply.size(), kFileDefinitionHeaderSize + kKeyDefinitionSize);
  // The header starts with the record length, has the number of keys in byte 4 and the record
  // count in the four bytes from 6. The definition of key 0 follows from byte 16, with its flags
  // at 20.
  EXPECT_EQ(readWord(&reply[0]), kLength);
  EXPECT_EQ(reply[4], 1);
  EXPECT_EQ(readLong(&reply[6]), 2u);
  EXPECT_EQ(readWord(&reply[16]), 1);  // key position
  EXPECT_EQ(readWord(&reply[18]), 8);  // key length
  EXPECT_TRUE(readWord(&reply[20]) & kKeyFlagDuplicates);
  // Twenty bytes end just before the key's flags word, so the reply does not fit and the call
  // reports that.
  EXPECT_EQ(client.call(kOpStat, 0, {}, 0, {}, 20), kStatusDataBufferTooShort);
  // Delete needs a current record, hence the read. The count must follow deletes as well as
  // inserts.
  ASSERT_EQ(client.read(0, kOpGetFirst), 0);
  ASSERT_EQ(client.call(kOpDelete, 0), 0);
  EXPECT_EQ(client.recordCount(0), 1u);
}

TEST_P(RecordManagerTest, RecordLengthMustMatchTheFile) {
  // Five bytes and eleven both miss the fixed ten. One status stands for both, so a record that is
  // too long is also answered with "too short".
  EXPECT_EQ(client.insert(0, "short"), kStatusDataBufferTooShort);
  EXPECT_EQ(client.insert(0, padded("x", kLength + 1)), kStatusDataBufferTooShort);
  EXPECT_EQ(client.recordCount(0), 0u);
}

TEST_P(RecordManagerTest, ReadOnlyRefusesEveryWriteAndChangesNothing) {
  insertAll({"alice   1"});
  ASSERT_EQ(client.open(1, path, kModeReadOnly), 0);
  // Gives block 1 a current record. Without it Update and Delete would be refused for want of a
  // position, and the test would say nothing about the read-only mode.
  ASSERT_EQ(client.read(1, kOpGetFirst), 0);
  const std::string before = client.returnedText();
  EXPECT_EQ(client.insert(1, padded("bob     1", kLength)), kStatusReadOnly);
  EXPECT_EQ(client.update(1, padded("alice   9", kLength)), kStatusReadOnly);
  EXPECT_EQ(client.call(kOpDelete, 1), kStatusReadOnly);
  // The count and the bytes are both compared, since a wrongly accepted Update would leave the
  // count as it was.
  EXPECT_EQ(client.recordCount(1), 1u);
  ASSERT_EQ(client.read(1, kOpGetFirst), 0);
  EXPECT_EQ(client.returnedText(), before);
}

TEST_P(RecordManagerTest, EveryWritingModeWritesWhatItIsGiven) {
  struct Case {
    const char* name;
    int mode;
  };
  const Case cases[] = {{"normal", kModeNormal},
                        {"accelerated", kModeAccelerated},
                        {"verify", kModeVerify},
                        {"exclusive", kModeExclusive}};
  // Gives up the fixture's own open, so that the exclusive case does not meet a second open of the
  // file.
  ASSERT_EQ(client.close(0), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(client.open(1, path, c.mode), 0) << c.name;
    // The key takes eight bytes, so "accelerated" is stored as "accelera". The new record is
    // current at once, and the Update that follows needs no read between.
    ASSERT_EQ(client.insert(1, padded(std::string(c.name).substr(0, 8), kLength)), 0) << c.name;
    // The name stays the same and "up" fills bytes 9 and 10. The key is not modifiable, so a
    // change in the first eight bytes would be refused.
    ASSERT_EQ(client.update(1, padded(std::string(c.name).substr(0, 8), 8) + "up"), 0)
        << c.name;
    ASSERT_EQ(client.close(1), 0) << c.name;
    ASSERT_EQ(client.open(2, path, kModeReadOnly), 0) << c.name;
    // The file keeps the records of the earlier cases. The physically last one is this case's,
    // whereas the last by key would be "verify" even in the exclusive case. Reading through a new
    // open shows that the write outlasted the close.
    ASSERT_EQ(client.read(2, kOpStepLast), 0) << c.name;
    EXPECT_EQ(client.returnedText(), padded(std::string(c.name).substr(0, 8), 8) + "up")
        << c.name;
    ASSERT_EQ(client.close(2), 0) << c.name;
  }
}

TEST_P(RecordManagerTest, UpdateKeepsTheRecordCurrentAndRefusesAFixedKeyChange) {
  insertAll({"alice   1", "bob     1"});
  ASSERT_EQ(client.read(0, kOpGetFirst), 0);
  const uint32_t alice = client.position(0);
  // Byte 9 lies outside the key, so this change from 1 to 7 is allowed. The second Update alters
  // the name itself and is refused.
  ASSERT_EQ(client.update(0, padded("alice   7", kLength)), 0);
  EXPECT_EQ(client.position(0), alice);
  EXPECT_EQ(client.update(0, padded("zed     7", kLength)), kStatusKeyNotModifiable);
  ASSERT_EQ(client.getDirect(0, alice), 0);
  EXPECT_EQ(client.returnedText(), padded("alice   7", kLength));
  // Runs after a refused Update and a Get Direct: key order still goes from alice to bob, so the
  // refused name "zed" left no trace in the index.
  EXPECT_EQ(client.read(0, kOpGetNext), 0);
  EXPECT_EQ(name(), "bob     ");
}

// Starts without a file, as its tests need record lengths and keys of their own.
class KeyedFileTest : public OnEitherStorage {};
KORB_ON_EITHER_STORAGE(KeyedFileTest);

// What only local files have: SQLite databases, their names and damage, DOS paths mapped to
// local folders, SQLite's limit of attached files.
class LocalFileTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  // Uses the record manager directly instead of a TestStation, as there is no storage to choose
  // here. The order of destruction is the same: client, station, directory.
  RecordManager station;
  EngineClient client{station};
};

TEST_P(KeyedFileTest, UniqueKeyRefusesADuplicateAndChangesNothing) {
  const std::string path = file("U.DAT");
  // key 0 unique on bytes 1-4; key 1 with duplicates on bytes 5-6.
  ASSERT_EQ(client.create(path, definitionOf(6, {keyOf({segment(1, 4)}), keyOf({segment(5, 2)}, true)})),
            0);
  ASSERT_EQ(client.open(0, path), 0);
  ASSERT_EQ(client.insert(0, "aaaa01"), 0);
  // The two records agree in key 0 and differ in key 1, so it is key 0 that refuses the second.
  EXPECT_EQ(client.insert(0, "aaaa02"), kStatusDuplicateKey);
  EXPECT_EQ(client.recordCount(0), 1u);
  // Read along key 1 on purpose: if the refused Insert had left an entry for "02" in that index,
  // it would turn up here.
  EXPECT_EQ(client.all(0, 1), std::vector<std::string>{"aaaa01"});
}

// A write refused inside a transaction changes nothing and leaves the transaction going: End
// keeps every write before and after it, Abort none.
TEST_P(KeyedFileTest, ARefusedWriteInsideATransactionLeavesItGoing) {
  const std::string path = file("T.DAT");
  // key 0 unique on bytes 1-4; key 1 with duplicates, not modifiable, on bytes 5-6.
  const FileDefinition definition =
      definitionOf(6, {keyOf({segment(1, 4)}), keyOf({segment(5, 2)}, true)});
  ASSERT_EQ(client.create(path, definition), 0);
  ASSERT_EQ(client.open(0, path), 0);
  ASSERT_EQ(client.insert(0, "aaaa01"), 0);
  struct Case {
    const char* name;
    // The writes are kept as functions because they must run inside the transaction begun later,
    // once for each ending. They use the fixture's client by reference.
    std::function<uint16_t()> write;
    uint16_t status;
  };
  const Case cases[] = {
      {"a duplicate of a unique key", [&] { return client.insert(0, "aaaa03"); },
       kStatusDuplicateKey},
      {"a duplicate of a key inserted inside", [&] { return client.insert(0, "bbbb03"); },
       kStatusDuplicateKey},
      {"a change of a fixed key",
       [&] {
         // Key 0 finds aaaa01 first. The Update keeps "aaaa" and turns key 1 from "01" into "09",
         // so the fixed key is the one thing it violates. A failed read is passed on and shows up
         // as the wrong status.
         if (uint16_t status = client.read(0, kOpGetFirst)) return status;
         return client.update(0, "aaaa09");
       },
       kStatusKeyNotModifiable},
      {"a short record", [&] { return client.insert(0, "abc"); }, kStatusDataBufferTooShort},
  };
  struct Ending {
    const char* name;
    uint16_t operation;
    std::vector<std::string> records;
  };
  // Abort has to come first. It leaves aaaa01 alone in the file, so the second round can insert
  // the same records again; after an End, bbbb02 would already be there and be refused as a
  // duplicate.
  const Ending endings[] = {
      {"abort", kOpAbortTransaction, {"aaaa01"}},
      {"end", kOpEndTransaction, {"aaaa01", "bbbb02", "cc0002", "cc1002", "cc2002", "cc3002"}},
  };
  for (const Ending& ending : endings) {
    // Transaction calls belong to the station and not to a file, so they are made with -1 in place
    // of a block number.
    ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0) << ending.name;
    ASSERT_EQ(client.insert(0, "bbbb02"), 0) << ending.name;
    int next = 0;
    for (const Case& c : cases) {
      EXPECT_EQ(c.write(), c.status) << c.name << ", " << ending.name;
      // A good Insert after each refusal shows that the transaction still takes writes. The
      // counter gives cc0002, cc1002, cc2002 and cc3002, whose first four bytes differ and so
      // satisfy the unique key.
      EXPECT_EQ(client.insert(0, "cc" + std::to_string(next++) + "002"), 0)
          << "after " << c.name << ", " << ending.name;
    }
    ASSERT_EQ(client.call(ending.operation, -1), 0) << ending.name;
    // The count is checked beside the records because it is stored apart from them and must be
    // rolled back or kept with them.
    EXPECT_EQ(client.all(0), ending.records) << ending.name;
    EXPECT_EQ(client.recordCount(0), ending.records.size()) << ending.name;
  }
}

TEST_P(KeyedFileTest, AChangedDuplicateKeyGoesBehindItsNewEquals) {
  const std::string path = file("M.DAT");
  // key 0: byte 1, duplicates, modifiable; key 1: bytes 2-3, unique.
  ASSERT_EQ(client.create(path, definitionOf(3, {keyOf({segment(1, 1)}, true, true),
                                                keyOf({segment(2, 2)})})),
            0);
  ASSERT_EQ(client.open(0, path), 0);
  for (const char* record : {"a01", "b02", "b03", "a04"}) ASSERT_EQ(client.insert(0, record), 0);
  ASSERT_EQ(client.read(0, kOpGetFirst, 1), 0);  // "a01" along key 1
  // Along key 0 the order was a01, a04, b02, b03. As b01 the record joins the b's last, though it
  // was inserted before them: a changed key gets a new place among its equals and does not keep
  // the old one.
  ASSERT_EQ(client.update(0, "b01"), 0);
  EXPECT_EQ(client.all(0), (std::vector<std::string>{"a04", "b02", "b03", "b01"}));
  // The record is still current after the first Update. Here key 1 would go from "01" to "04", a
  // value a04 already holds; the answer is the status for a fixed key and not the one for a
  // duplicate.
  EXPECT_EQ(client.update(0, "b04"), kStatusKeyNotModifiable) << "key 1 is not modifiable";
  ASSERT_EQ(client.read(0, kOpGetFirst, 1), 0);
  EXPECT_EQ(client.returnedText(), "b01");
}

TEST_P(KeyedFileTest, AutoincrementFillsZeroAndReturnsIt) {
  const std::string path = file("A.DAT");
  ASSERT_EQ(client.create(path, definitionOf(6, {keyOf({segment(1, 4, SegmentType::Autoincrement)})})),
            0);
  ASSERT_EQ(client.open(0, path), 0);
  // The length is given because the text starts with zero bytes; without it the string would be
  // empty.
  const std::string zero("\0\0\0\0ab", 6);
  ASSERT_EQ(client.insert(0, zero), 0);
  // The value taken is written back into the caller's data buffer, so the program learns it
  // without another read.
  EXPECT_EQ(readLong(client.bytes(EngineClient::kDataOffset)), 1u);
  // A value that is not zero is stored as given, here 10. The next zero takes the highest value
  // plus one, so it becomes 11 and not 2.
  ASSERT_EQ(client.insert(0, std::string("\x0A\0\0\0cd", 6)), 0);
  ASSERT_EQ(client.insert(0, zero), 0);
  EXPECT_EQ(readLong(client.bytes(EngineClient::kDataOffset)), 11u);
  std::vector<std::string> records = client.all(0);
  ASSERT_EQ(records.size(), 3u);
  // In key order the values are 1, 10 and 11, so the last insert is at index 2. This checks the
  // stored record, where the line above checked the buffer.
  EXPECT_EQ(readLong(reinterpret_cast<const uint8_t*>(records[2].data())), 11u);
}

// Once a segment holds its highest value, a zero has no next value to take: the Insert is refused
// with 18 rather than wrapping round to a negative one.
TEST_P(KeyedFileTest, AutoincrementRefusesAZeroPastTheSegmentsHighestValue) {
  struct Case {
    const char* name;
    uint16_t length;
  };
  const Case cases[] = {{"one byte", 1}, {"two bytes", 2}, {"eight bytes", 8}};
  for (const Case& c : cases) {
    const std::string path = file("A" + std::to_string(c.length) + ".DAT");
    // The whole record is the autoincrement segment. Duplicates are allowed, so the refusal below
    // comes from the lack of a next value and not from a clash in the index.
    ASSERT_EQ(client.create(path, definitionOf(c.length, {keyOf({segment(1, c.length,
                                                                  SegmentType::Autoincrement)},
                                                                true)})),
              0)
        << c.name;
    ASSERT_EQ(client.open(0, path), 0) << c.name;
    // Builds the highest signed value with its low byte first: 7F for one byte, which is 127, and
    // FF 7F for two bytes, which is 32767. Only the last byte differs from FF, as it carries the
    // sign.
    std::string highest(c.length, '\xFF');
    highest.back() = '\x7F';
    ASSERT_EQ(client.insert(0, highest), 0) << c.name;
    EXPECT_EQ(client.insert(0, std::string(c.length, '\0')), kStatusDiskFull) << c.name;
    EXPECT_EQ(client.recordCount(0), 1u) << c.name;
    EXPECT_EQ(client.all(0), std::vector<std::string>{highest}) << c.name;
    ASSERT_EQ(client.close(0), 0) << c.name;
  }
}

TEST_P(KeyedFileTest, FileWithoutIndexesStepsPhysicallyAndTakesKeyNumberZero) {
  const std::string path = file("N.DAT");
  ASSERT_EQ(client.create(path, definitionOf(3, {})), 0);
  ASSERT_EQ(client.open(0, path), 0);
  for (const char* record : {"ccc", "aaa", "bbb"}) ASSERT_EQ(client.insert(0, record), 0);
  EXPECT_EQ(client.all(0, -1), (std::vector<std::string>{"ccc", "aaa", "bbb"}));
  ASSERT_EQ(client.read(0, kOpStepLast), 0);
  const uint32_t last = client.position(0);
  // Key number 0 is accepted with a position although the file has no key 0, since finding a
  // record by its position needs no index. Get First does need one and is refused with the same
  // number.
  ASSERT_EQ(client.getDirect(0, last, 512, 0, 0), 0);
  EXPECT_EQ(client.returnedText(), "bbb");
  EXPECT_EQ(client.read(0, kOpGetFirst), kStatusInvalidKeyNumber);
  // The refused Get First left "bbb" current, so the step back gives the record inserted before
  // it.
  EXPECT_EQ(client.read(0, kOpStepPrevious), 0);
  EXPECT_EQ(client.returnedText(), "aaa");
}

TEST_P(KeyedFileTest, VariableRecordsKeepTheirLength) {
  const std::string path = file("V.DAT");
  ASSERT_EQ(client.create(path, definitionOf(4, {keyOf({segment(1, 4)})}, true)), 0);
  ASSERT_EQ(client.open(0, path), 0);
  ASSERT_EQ(client.insert(0, "abcd and a longer variable part"), 0);
  ASSERT_EQ(client.insert(0, "bcde"), 0);
  // The fixed part is 4 bytes and holds the key, so three bytes are too few even where the length
  // may vary. The "bcde" above is the shortest record allowed.
  EXPECT_EQ(client.insert(0, "xyz"), kStatusDataBufferTooShort);
  EXPECT_EQ(client.all(0), (std::vector<std::string>{"abcd and a longer variable part", "bcde"}));
}

// The current directory for the life of the object.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path) {
    // An empty text marks that the old directory is unknown, and the destructor then leaves the
    // directory as it is.
    if (::getcwd(previous_, sizeof previous_) == nullptr) previous_[0] = '\0';
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check with
    // changed(). The directory belongs to the whole process, so relative names used anywhere in it
    // are affected meanwhile.
    changed_ = ::chdir(path.c_str()) == 0;
  }
  ~InDirectory() {
    if (previous_[0] != '\0') static_cast<void>(::chdir(previous_));
  }
  bool changed() const { return changed_; }

 private:
  char previous_[4096];
  bool changed_ = false;
};

// Damage and foreign objects only local files can have are added on them: on the server the
// files are rows of tables no station writes but through the record manager.
TEST_P(KeyedFileTest, OpenAnswersAStatusForFilesItCannotUse) {
  const std::string good = file("GOOD.DAT");
  ASSERT_EQ(client.create(good, definitionOf(4, {keyOf({segment(1, 4)})})), 0);
  ASSERT_EQ(client.open(0, good), 0);
  // Writes the keys 1000 to 1299. They give the file a body that can be cut in half below, and a
  // count to compare after all the failed opens.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(client.insert(0, padded(std::to_string(1000 + i), 4)), 0);
  }
  // Closed before the copies below are taken, so that cp reads a file this station is no longer
  // writing.
  ASSERT_EQ(client.close(0), 0);

  struct Case {
    const char* name;
    std::string path;
    uint16_t status;
  };
  // These hold for both storages; the branches below add those that can be set up on one of them.
  // The list is a vector for that reason.
  std::vector<Case> cases = {
      {"missing file", file("NONE.DAT"), kStatusFileNotFound},
      {"missing directory", file("NODIR/X.DAT"), kStatusFileNotFound},
      {"empty name", "", kStatusInvalidFileName},
  };
  if (onServer()) {
    cases.push_back({"the folder", folder, kStatusFileNotFound});
    // A relative name the station makes absolute against the current directory.
    cases.push_back({"a name longer than the server keeps once absolute", std::string(250, 'N'),
                     kStatusInvalidFileName});
  } else {
    // A truncated copy of the good file.
    const std::string truncated = dir.file("TRUNC.DAT");
    ASSERT_EQ(std::system(("cp '" + good + "' '" + truncated + "'").c_str()), 0);
    off_t size = 0;
    {
      const int fd = ::open(truncated.c_str(), O_RDWR);
      size = ::lseek(fd, 0, SEEK_END);
      // Half the length keeps the start of the file, so it is still recognised as a data file but
      // lacks its later part. That is why it answers an I/O error where the foreign files answer
      // "not a data file".
      ASSERT_EQ(::ftruncate(fd, size / 2), 0);
      ::close(fd);
    }
    // A text file and an SQLite database of someone else.
    const std::string text = dir.file("TEXT.DAT");
    ASSERT_EQ(
        std::system(("echo 'not a data file at all, just some text' > '" + text + "'").c_str()), 0);
    const std::string foreign = dir.file("OTHER.DAT");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    // Creating a table makes SQLite write the file. The result is a sound database that has none
    // of the engine's tables.
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // Copies of the good file whose schema holds someone else's objects besides ours.
    auto withObject = [&](const char* name, const char* sql) {
      // EXPECT is used throughout since this function returns a name, and ASSERT works only in
      // functions that return nothing.
      const std::string copy = dir.file(name);
      EXPECT_EQ(std::system(("cp '" + good + "' '" + copy + "'").c_str()), 0);
      sqlite3* added = nullptr;
      EXPECT_EQ(sqlite3_open(copy.c_str(), &added), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(added, sql, nullptr, nullptr, nullptr), SQLITE_OK) << name;
      sqlite3_close(added);
      return copy;
    };
    const Case local[] = {
        {"text file", text, kStatusNotADataFile},
        {"foreign database", foreign, kStatusNotADataFile},
        {"directory", dir.path(), kStatusNotADataFile},
        {"truncated file", truncated, kStatusIoError},
        {"a trigger on the records",
         withObject("TRIGGER.DAT", "CREATE TRIGGER spy AFTER INSERT ON korb_record BEGIN "
                                   "UPDATE korb_file SET record_count = 0; END"),
         kStatusNotADataFile},
        {"a view", withObject("VIEW.DAT", "CREATE VIEW peek AS SELECT data FROM korb_record"),
         kStatusNotADataFile},
        {"another table", withObject("TABLE.DAT", "CREATE TABLE notes(x)"), kStatusNotADataFile},
        {"another index",
         withObject("INDEX.DAT", "CREATE INDEX by_data ON korb_record(data)"),
         kStatusNotADataFile},
        {"a key table the header does not have",
         withObject("KEYS.DAT", "CREATE TABLE korb_key_1(value BLOB NOT NULL, seq INTEGER NOT "
                                "NULL, position INTEGER NOT NULL, PRIMARY KEY (value, seq)) "
                                "WITHOUT ROWID"),
         kStatusNotADataFile},
        {"a column added to the records",
         withObject("COLUMN.DAT", "ALTER TABLE korb_record ADD COLUMN note DEFAULT 'x'"),
         kStatusNotADataFile},
        {"an in-memory database", ":memory:", kStatusInvalidFileName},
        {"a URI", "file:" + good, kStatusInvalidFileName},
        {"a journal's name", good + "-journal", kStatusInvalidFileName},
        {"a lock file's name", good + ".lck", kStatusInvalidFileName},
    };
    cases.insert(cases.end(), std::begin(local), std::end(local));
  }
  // Relative names in the list, such as the one of 250 letters, are resolved against this
  // directory, so whatever they might create stays in the scratch area.
  InDirectory inDirectory(dir.path());
  ASSERT_TRUE(inDirectory.changed());
  // Outside a transaction, then inside one (where a new local file gets a side connection, and a
  // failed open must not end the server's transaction).
  for (const char* where : {"outside", "inside"}) {
    if (where[0] == 'i') {
      ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
    }
    for (const Case& c : cases) {
      // One block serves all the cases. The read after each open shows that a failed open left
      // nothing usable on it.
      EXPECT_EQ(client.open(1, c.path), c.status) << c.name << ", " << where;
      EXPECT_EQ(client.read(1, kOpGetFirst), kStatusFileNotOpen) << c.name << ", " << where;
    }
  }
  // Runs inside the transaction begun in the second round, after all the refused opens. The End
  // below succeeds only if none of them closed that transaction.
  EXPECT_EQ(client.open(1, good), 0) << "a failed open leaves the block usable";
  EXPECT_EQ(client.recordCount(1), 300u);
  EXPECT_EQ(client.call(kOpEndTransaction, -1), 0) << "the transaction lasted";
}

// No name is read as SQLite's URI or special name, and none that SQLite or the engine keeps
// beside a data file is made one: Create refuses each with 11 and makes or changes nothing.
TEST_F(LocalFileTest, CreateRefusesNamesThatAreNotPlainFiles) {
  const std::string other = dir.file("OTHER.DAT");
  ASSERT_EQ(client.create(other, definitionOf(4, {})), 0);
  std::string before;
  // Confirms that the file is sound to begin with; the text holds what the check reported and is
  // printed if it fails.
  ASSERT_EQ(checkDataFile(other, before), 0) << before;
  struct stat otherBefore {};
  ASSERT_EQ(::stat(other.c_str(), &otherBefore), 0);
  // The names below are relative. Read as a URI, "file:OTHER.DAT" would reach the OTHER.DAT in
  // this directory, so being here is what lets such a mistake show.
  InDirectory inside(dir.path());
  ASSERT_TRUE(inside.changed());
  const char* names[] = {"file:OTHER.DAT", "FILE:OTHER.DAT", "file:", ":memory:", ":temp:",
                         "OTHER.DAT-journal", "OTHER.DAT-wal", "OTHER.DAT-shm",
                         "OTHER.DAT-mj0A1B2C3D", "OTHER.DAT.lck"};
  for (const char* name : names) {
    // This definition has 8-byte records and a key, unlike OTHER.DAT with 4 bytes and none. Had a
    // Create gone through to that file, the record length read at the end would be 8.
    EXPECT_EQ(client.create(name, definitionOf(8, {keyOf({segment(1, 8)})})),
              kStatusInvalidFileName)
        << name;
    // lstat is used as it also reports a symbolic link whose target is missing, which stat would
    // call absent.
    struct stat info {};
    EXPECT_NE(::lstat(name, &info), 0) << name << ": nothing is made under the name";
    EXPECT_EQ(client.open(0, name), kStatusInvalidFileName) << name;
  }
  struct stat otherAfter {};
  ASSERT_EQ(::stat(other.c_str(), &otherAfter), 0);
  EXPECT_EQ(otherAfter.st_size, otherBefore.st_size) << "OTHER.DAT is not written";
  EXPECT_EQ(otherAfter.st_mtim.tv_nsec, otherBefore.st_mtim.tv_nsec);
  ASSERT_EQ(client.open(0, "OTHER.DAT"), 0);
  EXPECT_EQ(client.call(kOpStat, 0, {}, 0, {}, 665), 0);
  EXPECT_EQ(readWord(client.bytes(EngineClient::kDataOffset)), 4u) << "still 4-byte records";
}

// Every key value has at least one byte; an empty one in an index is damage, answered with 2.
TEST_F(LocalFileTest, AnEmptyIndexEntryIsDamage) {
  const std::string path = dir.file("E.DAT");
  ASSERT_EQ(client.create(path, definitionOf(4, {keyOf({segment(1, 4)})})), 0);
  ASSERT_EQ(client.open(0, path), 0);
  ASSERT_EQ(client.insert(0, "aaaa"), 0);
  ASSERT_EQ(client.close(0), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The value of key 0 is kept in column k0 of the record's own row. Emptying it through SQLite
  // makes an entry the engine itself would not write, while the record's data stays whole.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE korb_record SET k0 = x''", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(client.open(0, path), 0);
  // The Open above succeeds, so this kind of damage is met when the index is read. Both ends are
  // tried, and the physical step below goes through because it does not follow the key.
  EXPECT_EQ(client.read(0, kOpGetFirst), kStatusIoError);
  EXPECT_EQ(client.read(0, kOpGetLast), kStatusIoError);
  EXPECT_EQ(client.read(0, kOpStepFirst), 0) << "the record itself is sound";
}

// Local files are found in any case of the DOS name's last part; on the server the whole name is
// upper-cased.
TEST_P(KeyedFileTest, OpenFindsADosNameInAnyCaseAndRefusesBadModes) {
  ASSERT_EQ(client.create(file("MIXED.DAT"), definitionOf(4, {})), 0);
  // Locally the folder keeps its case, as only the last part of the name is matched in any case.
  // On the server the folder is put in lower case too, to show that the whole name is folded.
  std::string folderName = onServer() ? folder : dir.path();
  if (onServer()) {
    for (char& letter : folderName) letter = static_cast<char>(std::tolower(letter));
  }
  EXPECT_EQ(client.open(0, folderName + "\\mixed.dat"), 0);
  ASSERT_EQ(client.insert(0, "abcd"), 0);
  // Neither -5 nor 1 is an open mode the engine takes, and it answers with the status for a wrong
  // key number. Block 1 stays free for the good open that follows.
  EXPECT_EQ(client.open(1, file("MIXED.DAT"), -5), kStatusInvalidKeyNumber);
  EXPECT_EQ(client.open(1, file("MIXED.DAT"), 1), kStatusInvalidKeyNumber);
  ASSERT_EQ(client.open(1, file("MIXED.DAT")), 0);
  EXPECT_EQ(client.recordCount(1), 1u) << "one file under both names";
}

TEST_P(KeyedFileTest, CreateRefusesBadDefinitionsAndExistingFiles) {
  struct Case {
    const char* name;
    FileDefinition definition;
    uint16_t status;
  };
  // Each definition breaks one rule. In the second, four bytes from byte 3 reach byte 6 of a
  // 4-byte record; in the third, 3 is not a length an integer segment may have.
  const Case cases[] = {
      {"zero record length", definitionOf(0, {}), kStatusInvalidRecordLength},
      {"key past the record", definitionOf(4, {keyOf({segment(3, 4)})}), kStatusInvalidKeyPosition},
      {"integer of 3 bytes", definitionOf(4, {keyOf({segment(1, 3, SegmentType::Integer)})}),
       kStatusInvalidKeyLength},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.create(file("BAD.DAT"), c.definition), c.status) << c.name;
    if (!onServer()) {
      // A refused Create must not leave an empty file behind. The Open below asks the same
      // question of both storages.
      EXPECT_NE(::access(dir.file("BAD.DAT").c_str(), F_OK), 0) << c.name;
    }
    EXPECT_EQ(client.open(1, file("BAD.DAT")), kStatusFileNotFound) << c.name;
  }
  ASSERT_EQ(client.create(file("ONE.DAT"), definitionOf(4, {})), 0);
  EXPECT_EQ(client.create(file("ONE.DAT"), definitionOf(8, {})), kStatusFileExists);
  // Goes round client.create(), which would build a whole definition. Three bytes cannot hold the
  // header, so the call is refused before TWO.DAT is made.
  EXPECT_EQ(client.call(kOpCreate, -1, {1, 2, 3}, 0, file("TWO.DAT")),
            kStatusDataBufferTooShort);
  EXPECT_EQ(client.open(1, file("TWO.DAT")), kStatusFileNotFound);
}

TEST_P(KeyedFileTest, VersionAnswersSixBytes) {
  ASSERT_EQ(client.call(kOpVersion, -1, {}, 0, {}, 6), 0);
  const std::vector<uint8_t> reply = client.returned();
  ASSERT_EQ(reply.size(), 6u);
  EXPECT_EQ(readWord(&reply[0]), kEngineVersion);
  EXPECT_EQ(readWord(&reply[2]), kEngineRevision);
  EXPECT_EQ(reply[4], 'N');
  // The reply is six bytes, so a buffer of five is refused rather than given a shortened answer.
  EXPECT_EQ(client.call(kOpVersion, -1, {}, 0, {}, 5), kStatusDataBufferTooShort);
}

TEST_F(LocalFileTest, TooManyDistinctFilesGive86AndTheSameFileSharesItsAttachment) {
  // SQLite attaches ten databases by default, hence eleven files: eight on the first client and
  // two on the second fill the limit, and the eleventh is refused.
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) {
    paths.push_back(dir.file("F" + std::to_string(i) + ".DAT"));
    ASSERT_EQ(client.create(paths.back(), definitionOf(4, {})), 0);
  }
  EngineClient more(station);  // same station, eight more position blocks
  for (int i = 0; i < 8; ++i) ASSERT_EQ(client.open(i, paths[i]), 0) << i;
  ASSERT_EQ(more.open(0, paths[8]), 0);
  ASSERT_EQ(more.open(1, paths[9]), 0);
  EXPECT_EQ(more.open(2, paths[10]), kStatusTooManyFiles);
  // F3.DAT is already open on the first client's block 3. The limit counts distinct files and not
  // opens, so this works while the limit is reached.
  EXPECT_EQ(more.open(2, paths[3]), 0) << "a second open of an attached file";
  ASSERT_EQ(more.insert(2, "abcd"), 0);
  EXPECT_EQ(client.recordCount(3), 1u) << "both opens see one file";
  // This was the one open of F0.DAT, so closing it gives up the attachment and F10.DAT can take
  // its place.
  ASSERT_EQ(client.close(0), 0);
  EXPECT_EQ(more.open(3, paths[10]), 0) << "a close frees an attachment";
}

// The server attaches no database per file: a station has as many distinct files open as it has
// opens (here twelve, on two clients of the station), each a file of its own.
class ServerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { KORB_REQUIRE_SERVER(); }

  TempDirectory dir;
  const std::string folder = testing::serverFolder();
  TestStation station{StorageUnderTest::Server};
  EngineClient client{station};
};

TEST_F(ServerFileTest, TwelveDistinctFilesAreOpenAtOnce) {
  EngineClient more(station);  // same station, eight more position blocks
  // Files 0 to 7 go to the first client and 8 to 11 to the second, with i % 8 as the block number:
  // file 11 is block 3 of the second.
  auto opened = [&](int i) -> EngineClient& { return i < 8 ? client : more; };
  for (int i = 0; i < 12; ++i) {
    const std::string path = folder + "\\F" + std::to_string(i) + ".DAT";
    ASSERT_EQ(client.create(path, definitionOf(4, {})), 0) << i;
    ASSERT_EQ(opened(i).open(i % 8, path), 0) << i;
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(opened(i).insert(i % 8, padded("F" + std::to_string(i), 4)), 0) << i;
  }
  // Reads in a loop of its own, after all the inserts. A record that went to the wrong file would
  // then show as one too many there and one missing here.
  for (int i = 0; i < 12; ++i) {
    const std::vector<std::string> own{padded("F" + std::to_string(i), 4)};
    EXPECT_EQ(opened(i).all(i % 8, -1), own) << i;
  }
  EXPECT_EQ(more.processId(), client.processId()) << "one station";
}

TEST_P(KeyedFileTest, TransactionsSpanFilesAndRefuseNesting) {
  const std::string a = file("A.DAT"), b = file("B.DAT");
  ASSERT_EQ(client.create(a, definitionOf(4, {})), 0);
  ASSERT_EQ(client.create(b, definitionOf(4, {})), 0);
  ASSERT_EQ(client.open(0, a), 0);
  ASSERT_EQ(client.open(1, b), 0);
  EXPECT_EQ(client.call(kOpEndTransaction, -1), kStatusNoTransaction);
  EXPECT_EQ(client.call(kOpAbortTransaction, -1), kStatusNoTransaction);
  ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
  // The refused second Begin leaves the first transaction going, as the Abort below still succeeds
  // and undoes the writes to both files.
  EXPECT_EQ(client.call(kOpBeginTransaction, -1), kStatusTransactionActive);
  ASSERT_EQ(client.insert(0, "aaaa"), 0);
  ASSERT_EQ(client.insert(1, "bbbb"), 0);
  ASSERT_EQ(client.call(kOpAbortTransaction, -1), 0);
  EXPECT_EQ(client.recordCount(0), 0u);
  EXPECT_EQ(client.recordCount(1), 0u);
  // Begin is also accepted with 1000 added to its operation number, and the plain End closes that
  // transaction.
  ASSERT_EQ(client.call(kOpBeginTransaction + 1000, -1), 0);
  ASSERT_EQ(client.insert(0, "aaaa"), 0);
  ASSERT_EQ(client.insert(1, "bbbb"), 0);
  EXPECT_EQ(client.open(2, file("C.DAT")), kStatusFileNotFound);
  ASSERT_EQ(client.close(1), 0);  // closed inside: detached when the transaction ends
  ASSERT_EQ(client.call(kOpEndTransaction, -1), 0);
  EXPECT_EQ(client.recordCount(0), 1u);
  ASSERT_EQ(client.open(1, b), 0);
  // The block was closed before the End, yet its insert was committed with the rest: closing a
  // file inside a transaction does not drop its writes.
  EXPECT_EQ(client.recordCount(1), 1u);
}

// A station in a transaction copies every record of a file it opens only then (POSTING.DAT)
// into a file it opened before (BASE.DAT). The posting file reads at once, along its key and
// physically, locks, answers Stat and positions. On local files its own writes are refused with
// 41 while the transaction lasts (it is read through a connection of its own) and go through
// once it has ended, either way. On the server the transaction spans every file: the posting
// file's writes are the transaction's, seen by no other station until it ends.
class OpenInsideTransactionTest : public OnEitherStorage {
 protected:
  void SetUp() override {
    OnEitherStorage::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base = file("BASE.DAT");
    posting = file("POSTING.DAT");
    ASSERT_EQ(client.create(base, definitionOf(kLength, {keyOf({segment(1, 8)}, true)})), 0);
    ASSERT_EQ(client.create(posting, definitionOf(kLength, {keyOf({segment(1, 8)}, true)})), 0);
    ASSERT_EQ(client.open(1, posting), 0);
    // Inserted so that physical order (carol, alice, bob) differs from key order (alice, bob,
    // carol), which lets the copy below tell the two reads apart.
    for (const char* record : {"carol   3", "alice   1", "bob     2"}) {
      ASSERT_EQ(client.insert(1, padded(record, kLength)), 0);
    }
    ASSERT_EQ(client.close(1), 0);  // detached again: the station knows only BASE.DAT
    ASSERT_EQ(client.open(0, base), 0);
  }
  // Opens the posting file inside a transaction, copies it into the base file and tries to
  // write the posting file.
  void postInsideTransaction() {
    // Expects the base file open on block 0, block 1 free and three records in the posting file.
    // It returns with the transaction still open and the posting file on block 1; the caller has
    // to end the transaction.
    ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
    ASSERT_EQ(client.open(1, posting), 0);
    const std::vector<std::string> records = client.all(1);
    ASSERT_EQ(records.size(), 3u) << records.back();
    EXPECT_EQ(records.front().substr(0, 8), "alice   ");
    EXPECT_EQ(client.all(1, -1).front().substr(0, 8), "carol   ") << "physical order";
    for (const std::string& record : records) ASSERT_EQ(client.insert(0, record), 0);
    EXPECT_EQ(client.recordCount(1), 3u);

    // Reads alice with a lock that does not wait. The second station's attempt on the same
    // position must then come back at once as "record locked", which shows that locks also work on
    // a file opened this late.
    ASSERT_EQ(client.read(1, kOpGetFirst + kBiasMultipleNoWait), 0);
    const uint32_t alice = client.position(1);
    ASSERT_NE(alice, 0u);
    TestStation other(GetParam());
    EngineClient otherClient(other);
    ASSERT_EQ(otherClient.open(0, posting), 0);
    EXPECT_EQ(otherClient.getDirect(0, alice, 512, kBiasMultipleNoWait), kStatusRecordLocked);
    // Moves to bob, the physically last record, so that the Get Direct after it really has to go
    // back to alice.
    ASSERT_EQ(client.read(1, kOpStepLast), 0);
    ASSERT_EQ(client.getDirect(1, alice), 0);
    EXPECT_EQ(client.returnedText().substr(0, 8), "alice   ");

    if (onServer()) {
      ASSERT_EQ(client.insert(1, padded("dave    4", kLength)), 0);
      EXPECT_EQ(client.recordCount(1), 4u);
      EXPECT_EQ(otherClient.recordCount(0), 3u) << "the insert is the transaction's";
      // The Insert made dave current, so this removes him again and the count returns to 3 for the
      // checks below.
      ASSERT_EQ(client.call(kOpDelete, 1), 0);
      // The Delete left no current record. The calling test asks for block 1's position after the
      // transaction, so alice is made current again.
      ASSERT_EQ(client.getDirect(1, alice), 0);
    } else {
      EXPECT_EQ(client.insert(1, padded("dave    4", kLength)), kStatusNotAllowedInTransaction);
      EXPECT_EQ(client.update(1, padded("alice   9", kLength)), kStatusNotAllowedInTransaction);
      EXPECT_EQ(client.call(kOpDelete, 1), kStatusNotAllowedInTransaction);
    }
    EXPECT_EQ(client.recordCount(1), 3u) << "a refused write changes nothing";
    EXPECT_EQ(otherClient.recordCount(0), 3u);
  }
  // What a write of the posting file answers inside the transaction that opened it.
  uint16_t writeInside() const {
    return onServer() ? kStatusSuccess : kStatusNotAllowedInTransaction;
  }

  std::string base, posting;
};
KORB_ON_EITHER_STORAGE(OpenInsideTransactionTest);

TEST_P(OpenInsideTransactionTest, PostsInsideATransactionAndWritesAfterItsEnd) {
  struct Case {
    const char* name;
    uint16_t ending;
    uint32_t baseRecords;  // what the transaction left in the base file
  };
  const Case cases[] = {{"end", kOpEndTransaction, 3}, {"abort", kOpAbortTransaction, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes whatever SetUp or the previous case left open, so that the base file alone is known
    // to the station when the next transaction begins.
    ASSERT_EQ(client.call(kOpReset, -1), 0);
    ASSERT_EQ(client.open(0, base), 0);
    // The base file carries over from case to case: "end" goes from 0 to 3, and "abort" then
    // starts at 3 and stays there. The check adds to this count instead of expecting a fixed one.
    const uint32_t before = client.recordCount(0);
    postInsideTransaction();
    ASSERT_EQ(client.call(c.ending, -1), 0);
    EXPECT_EQ(client.recordCount(0), before + c.baseRecords);
    // Writable now, through the same open, and committed by itself.
    ASSERT_EQ(client.getDirect(1, client.position(1)), 0);
    EXPECT_EQ(client.update(1, padded("alice   9", kLength)), 0);
    EXPECT_EQ(client.insert(1, padded("dave    4", kLength)), 0);
    EXPECT_EQ(client.recordCount(1), 4u);
    // In the next transaction it is a file like the others: its writes are the transaction's.
    ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
    // Deletes dave, who is current since the Insert. The Abort must bring him back, which a file
    // still written outside the transaction would not do.
    EXPECT_EQ(client.call(kOpDelete, 1), 0);
    ASSERT_EQ(client.call(kOpAbortTransaction, -1), 0);
    EXPECT_EQ(client.recordCount(1), 4u);
    // Dave sorts last, so Get Last finds him. Removing him and setting alice's digit back to 1
    // gives the next case the same three records as the first.
    ASSERT_EQ(client.read(1, kOpGetLast), 0);
    ASSERT_EQ(client.call(kOpDelete, 1), 0);  // dave again, for the next case
    ASSERT_EQ(client.read(1, kOpGetFirst), 0);
    ASSERT_EQ(client.update(1, padded("alice   1", kLength)), 0);
  }
}

TEST_P(OpenInsideTransactionTest, AFileAttachedBeforeSharesItsAttachmentAndWrites) {
  ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
  ASSERT_EQ(client.open(2, base), 0) << "a second open of a file attached before";
  ASSERT_EQ(client.insert(2, padded("erin    5", kLength)), 0);
  EXPECT_EQ(client.recordCount(0), 1u) << "both opens see one file";
  ASSERT_EQ(client.open(1, posting), 0);
  ASSERT_EQ(client.open(3, posting), 0) << "a second open of a file opened inside";
  // The refusal depends on the file and not on the open: a second open made inside the transaction
  // is bound by the same rule as the first.
  EXPECT_EQ(client.insert(3, padded("dave    4", kLength)), writeInside());
  ASSERT_EQ(client.close(1), 0);
  ASSERT_EQ(client.close(3), 0);
  ASSERT_EQ(client.call(kOpAbortTransaction, -1), 0);
  // Block 2 was opened inside the transaction and is still open after the Abort; what is undone is
  // its insert, not the open.
  EXPECT_EQ(client.recordCount(2), 0u) << "the second open's insert was the transaction's";
  ASSERT_EQ(client.open(1, posting), 0);
  EXPECT_EQ(client.recordCount(1), 3u) << "refused, or aborted with the transaction";
}

TEST_P(OpenInsideTransactionTest, ResetInsideTheTransactionClosesEverything) {
  ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
  ASSERT_EQ(client.open(1, posting), 0);
  ASSERT_EQ(client.insert(0, padded("erin    5", kLength)), 0);
  ASSERT_EQ(client.call(kOpReset, -1), 0);
  EXPECT_EQ(client.call(kOpEndTransaction, -1), kStatusNoTransaction) << "reset aborts";
  EXPECT_EQ(client.read(1, kOpStepFirst), kStatusFileNotOpen) << "reset closes";
  // Reset closed block 0 too, so the base file is opened again before its count can show that the
  // insert was undone.
  ASSERT_EQ(client.open(0, base), 0);
  EXPECT_EQ(client.recordCount(0), 0u);
}

TEST_P(KeyedFileTest, GarbagePositionBlocksAreNotOpenFiles) {
  const std::string a = file("A.DAT");
  ASSERT_EQ(client.create(a, definitionOf(4, {})), 0);
  ASSERT_EQ(client.open(0, a), 0);
  // Points into the memory the client shares with the engine, where a program keeps its position
  // block. Changing bytes here is what a program that overwrites its block would do.
  uint8_t* block = client.bytes(EngineClient::kPositionBlocksOffset);
  std::vector<uint8_t> saved(block, block + 128);
  struct Case {
    const char* name;
    size_t offset;
  };
  const Case cases[] = {{"tag", 0}, {"station", 4}, {"slot", 8}, {"generation", 12}};
  for (const Case& c : cases) {
    // Exclusive-or with a value other than zero changes the byte whatever it held. The block is
    // restored after each case, so one field at a time is wrong.
    block[c.offset] ^= 0x5A;
    EXPECT_EQ(client.insert(0, "abcd"), kStatusFileNotOpen) << c.name;
    std::copy(saved.begin(), saved.end(), block);
  }
  // The restored bytes work again, so the refusals did not close the file.
  ASSERT_EQ(client.insert(0, "abcd"), 0);
  // A block of another station is not this station's open file.
  TestStation other(GetParam());
  EngineClient otherClient(other);
  std::copy(saved.begin(), saved.end(), otherClient.bytes(EngineClient::kPositionBlocksOffset));
  EXPECT_EQ(otherClient.read(0, kOpStepFirst), kStatusFileNotOpen);
  ASSERT_EQ(client.close(0), 0);
  // Puts back the bytes as they were while the file was open. They match an open that has ended,
  // so the engine must compare them with its own state and not trust the block alone.
  std::copy(saved.begin(), saved.end(), block);
  EXPECT_EQ(client.read(0, kOpStepFirst), kStatusFileNotOpen) << "a closed open's old block";
}

// Random parameter blocks: the engine answers statuses and never writes outside the memory it
// was given (the sanitizers watch the segment's neighbours).
TEST_P(KeyedFileTest, RandomParameterBlocksGiveStatusesOnly) {
  const std::string a = file("A.DAT");
  ASSERT_EQ(client.create(a, definitionOf(8, {keyOf({segment(1, 4)}, true)})), 0);
  ASSERT_EQ(client.open(0, a), 0);
  ASSERT_EQ(client.insert(0, "abcdefgh"), 0);
  // A segment of 40 bytes, while the addresses made below have offsets up to 47: some start near
  // its end and some past it.
  std::vector<uint8_t> small(40);
  const uint16_t smallSegment = mapSegment(small.data(), static_cast<uint32_t>(small.size()));
  // The fixed seed gives the same sequence of random numbers in every run, which helps to repeat a
  // failure.
  std::mt19937 random(7);
  auto anyAddress = [&]() -> FarAddress {
    // Mixes null, the small segment, the client's own memory, a genuine position block and plain
    // noise. Noise alone would mostly be refused at the first address and not reach the code
    // behind it.
    switch (random() % 5) {
      case 0: return 0;
      case 1: return makeFarAddress(smallSegment, static_cast<uint16_t>(random() % 48));
      case 2: return client.address(static_cast<uint16_t>(random()));
      case 3: return client.positionBlock(0);
      default: return static_cast<FarAddress>(random());
    }
  };
  const uint16_t operations[] = {0, 1, 2, 3, 4, 6, 7, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24,
                                 26, 27, 33, 34, 35, 423, 412, 99, 0xFFFF};
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    uint8_t* pb = client.bytes(EngineClient::kBlockOffset);
    // Fills the whole block with noise first, then sets the fields that decide how far a request
    // gets. Bytes not set below stay random.
    for (size_t b = 0; b < kParameterBlockSize; ++b) pb[b] = static_cast<uint8_t>(random());
    writeLong(pb + kPbDataBuffer, anyAddress());
    // About one length in three comes from the full 16-bit range; the others are below 64, close
    // to the size of the small segment.
    writeWord(pb + kPbDataLength, static_cast<uint16_t>(random() % 3 == 0 ? random() : random() % 64));
    writeLong(pb + kPbFileBlock, anyAddress());
    writeWord(pb + kPbOperation, operations[random() % std::size(operations)]);
    writeLong(pb + kPbKeyBuffer, anyAddress());
    // Three times in four the status goes to its usual place. Those are the requests whose answer
    // can be seen, so the count below takes no others.
    const bool statusHome = random() % 4 != 0;
    writeLong(pb + kPbStatusAddress, statusHome ? client.address(EngineClient::kStatusOffset)
                                             : anyAddress());
    // One block in eight keeps a random interface id, so that both the check of that field and the
    // code after it are exercised.
    if (random() % 8 != 0) writeWord(pb + kPbInterfaceId, kInterfaceId);
    // The remainder by 100 takes off a lock bias, so a biased number is recognised as well: 423
    // counts as 23.
    if (readWord(pb + kPbOperation) % 100 == kOpReset) continue;  // keeps the file open
    if (readWord(pb + kPbOperation) % 100 == kOpCreate) continue;  // would litter the directory
    // Marks the status as not yet written. If the word differs after the call, the engine
    // answered.
    writeWord(client.bytes(EngineClient::kStatusOffset), 0xFFFF);
    client.issue();
    if (statusHome) answered += readWord(client.bytes(EngineClient::kStatusOffset)) != 0xFFFF;
  }
  // Unmapped while the vector still exists, so the segment does not outlive its memory.
  unmapSegment(smallSegment);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(client.call(kOpVersion, -1, {}, 0, {}, 6), 0) << "the station still answers";
}

}  // namespace
}  // namespace korb::test
