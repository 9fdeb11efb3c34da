#include "engine/sqlite_storage.h"

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "crash_vfs.h"
#include "support/engine_client.h"
#include "two_files.h"
#include "support/build_tree.h"

namespace korb::test {
namespace {

constexpr int kRecords = 10000;

// A transaction inserting 10,000 records into each of two files, killed at several points
// (halfway, near its end, while End Transaction runs): each file then holds all or none, both
// the same, and both pass the check.
TEST(SqliteStorageTest, KilledTransactionLeavesAllOrNothingInBothFiles) {
  struct Case {
    const char* name;
    int signalAfter;  // the insert after which the child reports; kRecords: just before End
  };
  const Case cases[] = {{"halfway", kRecords / 2}, {"near the end", kRecords - 1},
                        {"during end", kRecords}};
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
    makeFiles(a, b);
    ChildProcess child([&](int, int out) {
      RecordManager station;
      EngineClient client(station);
      if (client.open(0, a) || client.open(1, b) || client.call(kOpBeginTransaction, -1)) {
        ::_exit(2);
      }
      for (int i = 0; i < kRecords; ++i) {
        if (client.insert(0, numbered(i)) || client.insert(1, numbered(i))) ::_exit(2);
        if (i + 1 == c.signalAfter) ChildProcess::send(out, 1);
      }
      if (c.signalAfter == kRecords) ChildProcess::send(out, 1);
      ChildProcess::send(out, client.call(kOpEndTransaction, -1));
      ::pause();
    });
    ASSERT_TRUE(child.started()) << c.name;
    ASSERT_EQ(child.answer(), 1) << c.name;
    child.kill();
    const uint32_t inA = countOf(a), inB = countOf(b);
    EXPECT_TRUE(inA == 0 || inA == kRecords) << c.name << ": " << inA;
    EXPECT_EQ(inA, inB) << c.name;
    std::string report;
    EXPECT_EQ(checkDataFile(a, report), 0) << c.name << ": " << report;
    EXPECT_EQ(checkDataFile(b, report), 0) << c.name << ": " << report;
  }
}

// The names in `folder` that contain `part`.
std::vector<std::string> namesWith(const std::string& folder, const std::string& part) {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.find(part) != std::string::npos) names.push_back(name);
    }
    ::closedir(listing);
  }
  return names;
}

// A commit across two files killed at points inside it: after the first file is written (the
// second not yet), with both written but the super-journal still there, and once it has gone.
// The next open of each file (by another station) finds all of the transaction or none of it,
// the same in both files, and both pass the check.
TEST(SqliteStorageTest, ACommitKilledInsideLeavesAllOrNoneOfItInEachFile) {
  struct Case {
    const char* name;
    CrashPoint point;
    bool committed;
  };
  const Case cases[] = {
      {"first file written", CrashPoint::kFirstFileWritten, false},
      {"both written, super-journal there", CrashPoint::kBeforeSuperJournalGoes, false},
      {"super-journal gone", CrashPoint::kAfterSuperJournalWent, true},
  };
  constexpr int kPosted = 2000;
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
    makeFiles(a, b);
    ChildProcess child([&](int, int out) {
      dieInsideTheNextCommit(c.point);
      ::umask(077);
      RecordManager station;
      EngineClient client(station);
      if (client.open(0, a) || client.open(1, b) || client.call(kOpBeginTransaction, -1)) {
        ::_exit(2);
      }
      for (int i = 0; i < kPosted; ++i) {
        if (client.insert(0, numbered(i)) || client.insert(1, numbered(i))) ::_exit(2);
      }
      ChildProcess::send(out, 1);
      ChildProcess::send(out, client.call(kOpEndTransaction, -1));
      ::pause();
    });
    ASSERT_EQ(child.answer(), 1) << c.name;
    EXPECT_EQ(child.answer(), 0xFFFF) << c.name << ": the child dies inside End Transaction";
    child.kill();
    if (!c.committed) {
      const std::vector<std::string> superJournals = namesWith(dir.path(), ".db-mj");
      ASSERT_EQ(superJournals.size(), 1u) << c.name << ": the super-journal";
      struct stat info {};
      ASSERT_EQ(::stat(dir.file(superJournals[0]).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u) << c.name << ": readable by all, umask 077 or not";
      EXPECT_EQ(namesWith(dir.path(), ".DAT-journal").size(), 2u) << c.name << ": hot journals";
    }
    const uint32_t expected = c.committed ? kPosted : 0;
    EXPECT_EQ(countOf(a), expected) << c.name;
    EXPECT_EQ(countOf(b), expected) << c.name;
    std::string report;
    EXPECT_EQ(checkDataFile(a, report), 0) << c.name << ": " << report;
    EXPECT_EQ(checkDataFile(b, report), 0) << c.name << ": " << report;
  }
}

TEST(SqliteStorageTest, InsertSurvivesAKillRightAfterItReturns) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
  makeFiles(a, b);
  ChildProcess child([&](int, int out) {
    RecordManager station;
    EngineClient client(station);
    if (client.open(0, a)) ::_exit(2);
    ChildProcess::send(out, client.insert(0, "survivor"));
    ::pause();
  });
  ASSERT_EQ(child.answer(), 0);
  child.kill();
  RecordManager station;
  EngineClient client(station);
  ASSERT_EQ(client.open(0, a), 0);
  EXPECT_EQ(client.all(0), std::vector<std::string>{"survivor"});
}

// A write that fails for want of room rolls the whole transaction back; a later write must not
// then commit on its own, outside the transaction the station still has open. End reports the
// loss; Abort finds nothing left to undo.
TEST(SqliteStorageTest, AfterAFailedWriteRollsTheTransactionBackNothingMoreIsStored) {
  struct Case {
    const char* name;
    uint16_t ending;
    bool ok;
    bool duplicates;  // the key allows duplicates: the Inserts are deferred and stored in batches
  };
  const Case cases[] = {{"end", kOpEndTransaction, false, false},
                        {"abort", kOpAbortTransaction, true, false},
                        {"end, deferred inserts", kOpEndTransaction, false, true},
                        {"abort, deferred inserts", kOpAbortTransaction, true, true}};
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string path = dir.file("V.DAT");
    {
      RecordManager station;
      EngineClient client(station);
      ASSERT_EQ(client.create(path, definitionOf(4, {keyOf({segment(1, 4)}, c.duplicates)}, true)),
                0);
    }
    ChildProcess child([&](int, int out) {
      ::signal(SIGXFSZ, SIG_IGN);
      RecordManager station;
      EngineClient client(station);
      if (client.open(0, path) || client.call(kOpBeginTransaction, -1)) ::_exit(2);
      const rlimit limit{400000, 400000};  // files may not grow past this
      ::setrlimit(RLIMIT_FSIZE, &limit);
      uint16_t status = 0;
      for (int i = 0; i < 1000 && status == 0; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "%04d", i);
        status = client.insert(0, std::string(key) + std::string(20000, 'x'));
      }
      ChildProcess::send(out, status);
      ChildProcess::send(out, client.insert(0, "late"));
      ChildProcess::send(out, client.call(c.ending, -1));
      ChildProcess::send(out, client.call(kOpBeginTransaction, -1));
      ::pause();
    });
    EXPECT_NE(child.answer(), 0) << c.name << ": the file outgrows the limit";
    EXPECT_NE(child.answer(), 0) << c.name << ": a write after the rollback is refused";
    EXPECT_EQ(child.answer() == 0, c.ok) << c.name;
    EXPECT_EQ(child.answer(), 0) << c.name << ": the transaction is over";
    child.kill();
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.open(0, path), 0) << c.name;
    EXPECT_EQ(client.recordCount(0), 0u) << c.name;
    EXPECT_TRUE(client.all(0).empty()) << c.name;
  }
}

TEST(SqliteStorageTest, AWriteWhileAnotherStationsTransactionHoldsTheFileGives85) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
  makeFiles(a, b);
  RecordManager first, second;
  EngineClient one(first), two(second);
  ASSERT_EQ(one.open(0, a), 0);
  ASSERT_EQ(two.open(0, a), 0);
  ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0);
  ASSERT_EQ(one.insert(0, "first   "), 0);
  EXPECT_EQ(two.insert(0, "second  "), kStatusFileLocked);
  ASSERT_EQ(one.call(kOpEndTransaction, -1), 0);
  EXPECT_EQ(two.insert(0, "second  "), 0);
  EXPECT_EQ(two.recordCount(0), 2u);
}

// Another station's transaction that has spilled its changes into the file holds SQLite's
// exclusive lock: an Open waits the busy timeout, answers 85, and opens once the lock is gone.
TEST(SqliteStorageTest, AnOpenWhileAnotherStationHoldsTheFileGives85ThenOpens) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT");
  constexpr uint16_t kBig = 30000;
  constexpr int kBigRecords = 100;  // 3 MB: more than SQLite's page cache holds
  RecordManager first, second;
  EngineClient one(first), two(second);
  ASSERT_EQ(one.create(a, definitionOf(kBig, {})), 0);
  ASSERT_EQ(one.open(0, a), 0);
  ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0);
  for (int i = 0; i < kBigRecords; ++i) ASSERT_EQ(one.insert(0, padded(numbered(i), kBig)), 0);
  EXPECT_EQ(two.open(0, a), kStatusFileLocked);
  ASSERT_EQ(one.call(kOpEndTransaction, -1), 0);
  ASSERT_EQ(two.open(0, a), 0);
  EXPECT_EQ(two.recordCount(0), static_cast<uint32_t>(kBigRecords));
}

// A file opened inside a transaction moves onto the station's connection when the transaction
// ends; while another station holds it locked it cannot, stays on its side connection (writing
// there outside a transaction) and moves at the next Begin.
TEST(SqliteStorageTest, AFileThatCannotMoveWhenTheTransactionEndsMovesAtTheNextBegin) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
  constexpr uint16_t kBig = 30000;
  constexpr int kBigRecords = 100;  // 3 MB: more than SQLite's page cache holds
  RecordManager first, second;
  EngineClient one(first), two(second);
  ASSERT_EQ(one.create(a, definitionOf(kBig, {})), 0);
  ASSERT_EQ(one.create(b, definitionOf(8, {})), 0);
  ASSERT_EQ(one.open(0, b), 0);
  ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0);
  ASSERT_EQ(one.open(1, a), 0);
  ASSERT_EQ(one.insert(0, "inserted"), 0);
  ASSERT_EQ(two.open(0, a), 0);
  ASSERT_EQ(two.call(kOpBeginTransaction, -1), 0);
  for (int i = 0; i < kBigRecords; ++i) ASSERT_EQ(two.insert(0, padded(numbered(i), kBig)), 0);
  ASSERT_EQ(one.call(kOpEndTransaction, -1), 0);
  EXPECT_EQ(one.recordCount(0), 1u);
  EXPECT_EQ(one.insert(1, padded("one", kBig)), kStatusFileLocked);
  ASSERT_EQ(two.call(kOpEndTransaction, -1), 0);
  EXPECT_EQ(one.insert(1, padded("one", kBig)), 0) << "outside a transaction it writes";
  ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0);
  EXPECT_EQ(one.insert(1, padded("two", kBig)), 0) << "moved: a write of the transaction";
  ASSERT_EQ(one.call(kOpAbortTransaction, -1), 0);
  EXPECT_EQ(one.recordCount(1), static_cast<uint32_t>(kBigRecords + 1));
}

// Opens racing another process's writes, each growing the file: every Open succeeds or, when
// SQLite's lock stays taken for the busy timeout, answers 85; never 2.
TEST(SqliteStorageTest, OpensWhileAnotherProcessGrowsTheFileNeverGive2) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT");
  constexpr uint16_t kWide = 3000;  // a page and more for every record
  {
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.create(a, definitionOf(kWide, {})), 0);
  }
  ChildProcess child([&](int, int out) {
    RecordManager station;
    EngineClient client(station);
    if (client.open(0, a, kModeAccelerated)) ::_exit(2);
    ChildProcess::send(out, 1);
    for (int i = 0;; ++i) {
      client.insert(0, padded(numbered(i), kWide));
      ::usleep(200);
    }
  });
  ASSERT_EQ(child.answer(), 1);
  RecordManager station;
  EngineClient client(station);
  std::map<uint16_t, int> statuses;
  for (int i = 0; i < 300; ++i) {
    const uint16_t status = client.open(0, a);
    ++statuses[status];
    if (status == 0) client.close(0);
  }
  child.kill();
  const int opened = statuses[kStatusSuccess], locked = statuses[kStatusFileLocked];
  EXPECT_EQ(opened + locked, 300) << "opened " << opened << ", 85 " << locked << ", 2 "
                                  << statuses[kStatusIoError];
  EXPECT_EQ(client.open(0, a), 0);
}

// Inside a transaction the kept counts are the station's own until End writes them: its Stat
// answers its pending inserts and deletes, another station's the committed count, Abort drops
// them; afterwards both stations agree and the file passes the check. With and without an index
// (a write of one statement takes no savepoint inside a transaction).
TEST(SqliteStorageTest, CountsInsideATransactionAreTheStationsOwnUntilEnd) {
  struct Case {
    const char* name;
    bool keyed;
    uint16_t ending;
    uint32_t after;  // records once the transaction has ended
  };
  const Case cases[] = {{"keyed, End", true, kOpEndTransaction, 4},
                        {"keyed, Abort", true, kOpAbortTransaction, 2},
                        {"no index, End", false, kOpEndTransaction, 4},
                        {"no index, Abort", false, kOpAbortTransaction, 2}};
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT");
    RecordManager first, second;
    EngineClient one(first), two(second);
    std::vector<KeyDefinition> keys;
    if (c.keyed) keys.push_back(keyOf({segment(1, 8)}));
    ASSERT_EQ(one.create(a, definitionOf(8, keys)), 0) << c.name;
    ASSERT_EQ(one.open(0, a), 0) << c.name;
    ASSERT_EQ(two.open(0, a), 0) << c.name;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(one.insert(0, numbered(i)), 0) << c.name;
    const uint32_t lastBefore = one.position(0);

    ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0) << c.name;
    for (int i = 2; i < 5; ++i) ASSERT_EQ(one.insert(0, numbered(i)), 0) << c.name;
    EXPECT_EQ(one.recordCount(0), 5u) << c.name;
    ASSERT_EQ(one.read(0, kOpStepFirst), 0) << c.name;
    ASSERT_EQ(one.call(kOpDelete, 0), 0) << c.name;
    EXPECT_EQ(one.recordCount(0), 4u) << c.name << ": own delete";
    EXPECT_EQ(two.recordCount(0), 2u) << c.name << ": nothing committed yet";
    ASSERT_EQ(one.call(c.ending, -1), 0) << c.name;

    EXPECT_EQ(one.recordCount(0), c.after) << c.name;
    EXPECT_EQ(two.recordCount(0), c.after) << c.name;
    ASSERT_EQ(two.insert(0, "another "), 0) << c.name;
    EXPECT_GT(two.position(0), lastBefore) << c.name << ": positions are not given twice";
    EXPECT_EQ(one.recordCount(0), c.after + 1) << c.name;
    ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0) << c.name;
    ASSERT_EQ(one.insert(0, "next one"), 0) << c.name;
    ASSERT_EQ(one.call(kOpEndTransaction, -1), 0) << c.name;
    EXPECT_EQ(two.recordCount(0), c.after + 2) << c.name << ": a new transaction counts afresh";
    std::string report;
    EXPECT_EQ(checkDataFile(a, report), 0) << c.name << ": " << report;
  }
}

// The sequences of a key with duplicates come from the kept counts, held or not: an Update that
// moves a record behind its new equals and the Inserts after it never share one, and a refused
// write (a duplicate in the unique key) changes no count, also as a transaction's first write.
TEST(SqliteStorageTest, WritesInAndOutsideATransactionKeepSequencesAndCounts) {
  struct Case {
    const char* name;
    bool transaction;
  };
  for (const Case& c : {Case{"outside", false}, Case{"inside", true}}) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT");
    RecordManager station;
    EngineClient client(station);
    // key 0: byte 1, duplicates, modifiable; key 1: bytes 2-3, unique.
    ASSERT_EQ(client.create(a, definitionOf(3, {keyOf({segment(1, 1)}, true, true),
                                               keyOf({segment(2, 2)})})),
              0);
    ASSERT_EQ(client.open(0, a), 0);
    ASSERT_EQ(client.insert(0, "a01"), 0);
    if (c.transaction) {
      ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
    }
    EXPECT_EQ(client.insert(0, "b01"), kStatusDuplicateKey) << c.name;
    EXPECT_EQ(client.recordCount(0), 1u) << c.name;
    ASSERT_EQ(client.insert(0, "b02"), 0) << c.name;
    ASSERT_EQ(client.read(0, kOpGetFirst, 1), 0) << c.name;  // "a01" along key 1
    ASSERT_EQ(client.update(0, "b01"), 0) << c.name;
    ASSERT_EQ(client.insert(0, "b03"), 0) << c.name;
    EXPECT_EQ(client.insert(0, "c03"), kStatusDuplicateKey) << c.name;
    EXPECT_EQ(client.all(0), (std::vector<std::string>{"b02", "b01", "b03"})) << c.name;
    EXPECT_EQ(client.recordCount(0), 3u) << c.name;
    if (c.transaction) {
      ASSERT_EQ(client.call(kOpEndTransaction, -1), 0);
    }
    ASSERT_EQ(client.insert(0, "b04"), 0) << c.name;
    EXPECT_EQ(client.all(0).back(), "b04") << c.name;
    EXPECT_EQ(client.recordCount(0), 4u) << c.name;
    std::string report;
    EXPECT_EQ(checkDataFile(a, report), 0) << c.name << ": " << report;
  }
}

// The answer of `sql` on `db`, as text ("" when it answers no row or fails).
std::string answerOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* prepared = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr);
  SqliteStatement statement(prepared);
  if (statement == nullptr || sqlite3_step(statement.get()) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  return text == nullptr ? "" : reinterpret_cast<const char*>(text);
}

std::string journalModeOf(const std::string& path) {
  SqliteConnection db;
  if (openConnection(path.c_str(), SQLITE_OPEN_READWRITE, db) != SQLITE_OK) return "";
  return answerOf(db.get(), "PRAGMA journal_mode");
}

// Another program's connection that puts a database in WAL mode and holds it there: while it is
// open, SQLite cannot take the database out of WAL mode for anyone else.
class WalHolder {
 public:
  explicit WalHolder(const std::string& path) {
    held_ = openConnection(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db_) ==
                SQLITE_OK &&
            answerOf(db_.get(), "PRAGMA journal_mode = WAL") == "wal" &&
            !answerOf(db_.get(), "SELECT count(*) FROM sqlite_schema").empty();
  }
  bool held() const { return held_; }
  std::string journalMode() { return answerOf(db_.get(), "PRAGMA journal_mode"); }

 private:
  SqliteConnection db_;
  bool held_ = false;
};

// The station database that the hook last saw made, held in WAL mode by another connection from
// the moment it is made (before the station's SQLite opens it).
std::optional<WalHolder> heldStationDatabase;
std::string heldStationPath;
void holdInWalMode(const std::string& path) {
  heldStationPath = path;
  heldStationDatabase.emplace(path);
}

// A commit across files is atomic only while the station's own database and every data file it
// attaches keep a rollback journal. A database that another connection holds in WAL mode cannot
// leave it (SQLite keeps WAL): a station whose own database that is refuses to go on (2), an
// Open of such a data file gives 85; neither touches the held database. Once the holder has
// gone, the station connects afresh, takes the data file out of WAL mode and commits across files.
TEST(SqliteStorageTest, ADatabaseThatCannotLeaveWalModeIsRefused) {
  struct Case {
    const char* name;
    bool stationDatabase;  // else the data file A.DAT is held
    uint16_t request;
    uint16_t refused;
  };
  const Case cases[] = {
      {"station database, Open", true, kOpOpen, kStatusIoError},
      {"station database, Begin Transaction", true, kOpBeginTransaction, kStatusIoError},
      {"data file, Open", false, kOpOpen, kStatusFileLocked},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
    makeFiles(a, b);
    RecordManager probe;
    EngineClient probing(probe);
    ASSERT_EQ(probing.open(0, b), 0) << c.name;

    RecordManager station;
    EngineClient client(station);
    {
      std::optional<WalHolder> dataFileHolder;
      if (c.stationDatabase) {
        setStationDatabaseHook(holdInWalMode);
      } else {
        dataFileHolder.emplace(a);
      }
      const uint16_t status =
          c.request == kOpOpen ? client.open(0, a) : client.call(kOpBeginTransaction, -1);
      setStationDatabaseHook(nullptr);
      WalHolder& holder = c.stationDatabase ? *heldStationDatabase : *dataFileHolder;
      ASSERT_TRUE(holder.held()) << c.name;
      EXPECT_EQ(status, c.refused) << c.name;
      EXPECT_EQ(holder.journalMode(), "wal") << c.name << ": the held database stays in WAL mode";
      if (c.stationDatabase) {
        // The refused database was the station's own new file: it goes, its holder keeps it.
        EXPECT_NE(::access(heldStationPath.c_str(), F_OK), 0) << c.name;
        const std::string live =
            heldStationPath.substr(0, heldStationPath.size() - 3) + ".live";
        EXPECT_NE(::access(live.c_str(), F_OK), 0) << c.name << ": nothing of it is left";
      }
      heldStationDatabase.reset();
    }
    ASSERT_EQ(client.open(0, a), 0) << c.name;
    ASSERT_EQ(client.open(1, b), 0) << c.name;
    EXPECT_EQ(journalModeOf(a), "delete") << c.name;
    ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0) << c.name;
    ASSERT_EQ(client.insert(0, "in both "), 0) << c.name;
    ASSERT_EQ(client.insert(1, "in both "), 0) << c.name;
    ASSERT_EQ(client.call(kOpEndTransaction, -1), 0) << c.name;
    EXPECT_EQ(probing.recordCount(0), 1u) << c.name << ": committed for other stations";
    EXPECT_EQ(client.recordCount(0), 1u) << c.name;
  }
}

// A file whose schema holds objects besides ours is not a data file: the check answers 30 and
// names each of them, and so does nxutil check; opens refuse it.
TEST(SqliteStorageTest, CheckNamesForeignObjects) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
  makeFiles(a, b);
  struct Case {
    const char* name;
    const char* sql;
    const char* reported;
  };
  const Case cases[] = {
      {"trigger",
       "CREATE TRIGGER spy AFTER INSERT ON korb_record BEGIN DELETE FROM korb_record; END",
       "foreign object: trigger spy on korb_record\n"},
      {"view", "CREATE VIEW peek AS SELECT * FROM korb_file", "foreign object: view peek\n"},
      {"table and index", "CREATE TABLE notes(x); CREATE INDEX notes_x ON notes(x)",
       "foreign object: table notes\nforeign object: index notes_x on notes\n"},
      {"index on our table", "CREATE INDEX by_data ON korb_record(data)",
       "foreign object: index by_data on korb_record\n"},
      {"our index dropped", "DROP INDEX korb_record_k0", "missing object: index korb_record_k0\n"},
      {"our index changed",
       "DROP INDEX korb_record_k0; CREATE UNIQUE INDEX korb_record_k0 ON korb_record(k0, s0) "
       "WHERE position <> 2",
       "foreign object: index korb_record_k0 on korb_record\nmissing object: index korb_record_k0\n"},
  };
  for (const Case& c : cases) {
    const std::string copy = dir.file("COPY.DAT");
    ASSERT_EQ(std::system(("cp '" + a + "' '" + copy + "'").c_str()), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    sqlite3_close(db);
    std::string report;
    EXPECT_EQ(checkDataFile(copy, report), kStatusNotADataFile) << c.name;
    EXPECT_EQ(report, c.reported) << c.name;
    const std::string output = dir.file("out.txt");
    const int status = std::system(("'" + korb::testing::nxutilPath() + "' check '" +
                                    copy + "' > '" + output + "' 2>&1")
                                       .c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
    std::ifstream in(output);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find(c.reported), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find("Not a data file (status 30)"), std::string::npos)
        << c.name << ": " << said;
    RecordManager station;
    EngineClient client(station);
    EXPECT_EQ(client.open(0, copy), kStatusNotADataFile) << c.name;
    ::unlink(copy.c_str());
  }
}

TEST(SqliteStorageTest, CheckFindsDamagedIndexesAndCounts) {
  TempDirectory dir;
  const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
  makeFiles(a, b);
  {
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.open(0, a), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.insert(0, numbered(i)), 0);
  }
  std::string report;
  ASSERT_EQ(checkDataFile(a, report), 0) << report;
  struct Case {
    const char* name;
    const char* damage;
    const char* reported;
  };
  const Case cases[] = {
      {"wrong kept count", "UPDATE korb_file SET record_count = 9", "kept record count"},
      {"index entry of another value", "UPDATE korb_record SET k0 = x'00' WHERE position = 3",
       "key 0: 1 records without their index entry (first at position 3)"},
      {"sequence in a key without duplicates", "UPDATE korb_record SET s0 = 4 WHERE position = 1",
       "key 0: 1 records without"},
  };
  for (const Case& c : cases) {
    const std::string copy = dir.file("COPY.DAT");
    ASSERT_EQ(std::system(("cp '" + a + "' '" + copy + "'").c_str()), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.damage, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    sqlite3_close(db);
    EXPECT_EQ(checkDataFile(copy, report), 1) << c.name;
    EXPECT_NE(report.find(c.reported), std::string::npos) << c.name << ": " << report;
    ::unlink(copy.c_str());
  }
  EXPECT_EQ(checkDataFile(dir.file("NONE.DAT"), report), kStatusFileNotFound);
  // A directory is no data file, for the check as for an open.
  const std::string folder = dir.file("FOLDER.DAT");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(checkDataFile(folder, report), kStatusNotADataFile);
}

// Inside a transaction the Inserts into a file whose keys all allow duplicates are stored in
// batches; the station sees each of them at once all the same (navigation, Stat, Get Direct,
// Update and Delete of one not yet stored), others see them at End, and Abort leaves none. The
// reference is the same work done outside a transaction. One file ends with its last record
// deleted, so that the next position is not the one after the last stored.
TEST(SqliteStorageTest, DeferredInsertsAreTheStationsAtOnceAndStoredAtEnd) {
  struct Case {
    const char* name;
    bool transaction;
    bool abort;
    bool gapAtTheEnd;
  };
  const Case cases[] = {{"outside a transaction", false, false, false},
                        {"inside a transaction", true, false, false},
                        {"inside, after a deleted last record", true, false, true},
                        {"aborted", true, true, false}};
  std::vector<std::string> reference;
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string path = dir.file("D.DAT");
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.create(path, definitionOf(8, {keyOf({segment(1, 4)}, true, true),
                                                   keyOf({segment(5, 4)}, true)})),
              0);
    ASSERT_EQ(client.open(0, path), 0);
    ASSERT_EQ(client.insert(0, "zzzz0000"), 0);
    ASSERT_EQ(client.insert(0, "zzzz9999"), 0);
    if (c.gapAtTheEnd) {
      ASSERT_EQ(client.call(kOpDelete, 0), 0);
    }
    if (c.transaction) {
      ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(client.insert(0, numbered(i * 7919 % 300).substr(4) + numbered(i).substr(4)), 0);
      if (i % 97 == 0) {
        seen.push_back(std::to_string(client.recordCount(0)));
        seen.push_back(client.all(0).at(static_cast<size_t>(i / 97)));
      }
    }
    // Positions 3 to 302; the last read (at the 292nd Insert) stored those before 295.
    ASSERT_EQ(client.getDirect(0, 300), 0) << c.name;
    seen.push_back(client.returnedText());
    const std::string updated = "aaaa" + seen.back().substr(4);
    ASSERT_EQ(client.update(0, updated), 0) << c.name;
    ASSERT_EQ(client.getDirect(0, 299), 0) << c.name;
    ASSERT_EQ(client.call(kOpDelete, 0), 0) << c.name;
    ASSERT_EQ(client.getDirect(0, 299), kStatusInvalidRecordAddress) << c.name;
    for (int i = 300; i < 310; ++i) ASSERT_EQ(client.insert(0, "bbbb" + numbered(i).substr(4)), 0);
    const std::vector<std::string> byFirst = client.all(0, 0), bySecond = client.all(0, 1);
    seen.push_back(std::to_string(byFirst.size()) + " " + byFirst.front() + " " + byFirst.back());
    seen.push_back(std::to_string(bySecond.size()) + " " + bySecond[5] + " " + bySecond.back());
    if (c.transaction) {
      ASSERT_EQ(client.call(c.abort ? kOpAbortTransaction : kOpEndTransaction, -1), 0) << c.name;
    }
    RecordManager other;
    EngineClient reader(other);
    ASSERT_EQ(reader.open(0, path), 0);
    const uint32_t before = c.gapAtTheEnd ? 1u : 2u;
    EXPECT_EQ(reader.recordCount(0), c.abort ? before : before + 309u) << c.name;
    if (c.abort) continue;
    EXPECT_EQ(reader.all(0, 0), byFirst) << c.name << ": what others read after End";
    std::string report;
    EXPECT_EQ(checkDataFile(path, report), 0) << c.name << ": " << report;
    // The positions the Inserts answered are the positions stored.
    ASSERT_EQ(reader.getDirect(0, 312), 0) << c.name;
    EXPECT_EQ(reader.returnedText(), "bbbb0309") << c.name;
    ASSERT_EQ(reader.getDirect(0, 300), 0) << c.name;
    EXPECT_EQ(reader.returnedText(), updated) << c.name;
    // The file with the gap holds one record fewer, so only the others answer alike.
    if (c.gapAtTheEnd) continue;
    if (reference.empty()) {
      reference = seen;
    } else {
      EXPECT_EQ(seen, reference) << c.name;
    }
  }
}

}  // namespace
}  // namespace korb::test
