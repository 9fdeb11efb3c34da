// The storage under the faults of a disk (tests/support/fault_vfs.h): an I/O error or a full disk
// at a call of a transaction over two files, and a power loss right after a write returned.
// The drills try every call and random crash points (scripts/drills/run.sh faults|powerloss).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "engine/sqlite_storage.h"
#include "support/engine_client.h"
#include "two_files.h"
#include "support/fault_vfs.h"

namespace korb::test {
namespace {

constexpr int kPosted = 500;

// A transaction inserting into both files, with the fault at one call: the request it hits
// answers the failure (or 0 where SQLite recovers), the files hold all of it or none, both the
// same, both sound, and once the fault is gone the station writes again.
TEST(StorageFaultsTest, AFaultInsideATransactionOverTwoFilesLeavesAllOrNone) {
  struct Case {
    const char* name;
    Fault fault;
    uint16_t status;  // the first status other than 0, from an Insert or End
    bool stored;
  };
  const Case cases[] = {
      {"write error at the first write", {FaultCall::kWrite, 1, SQLITE_IOERR_WRITE, false}, 2,
       false},
      {"disk full from the first write on", {FaultCall::kWrite, 1, SQLITE_FULL, true}, 18, false},
      {"sync error at the first sync", {FaultCall::kSync, 1, SQLITE_IOERR_FSYNC, false}, 2, false},
      {"read error at the first read", {FaultCall::kRead, 1, SQLITE_IOERR_READ, false}, 2, false},
      // The super-journal stays: the journals it names roll both files back.
      {"the super-journal not deleted", {FaultCall::kDelete, 1, SQLITE_IOERR_DELETE, false}, 2,
       false},
      // The super-journal is gone, so the commit has happened: a journal left is not hot.
      {"a journal not deleted after the commit", {FaultCall::kDelete, 2, SQLITE_IOERR_DELETE, false},
       0, true},
  };
  ASSERT_TRUE(installFaultVfs());
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
    makeFiles(a, b);
    {
      RecordManager station;
      EngineClient client(station);
      ASSERT_EQ(client.open(0, a), 0) << c.name;
      ASSERT_EQ(client.open(1, b), 0) << c.name;
      armFault(c.fault);
      uint16_t status = client.call(kOpBeginTransaction, -1);
      for (int i = 0; status == 0 && i < kPosted; ++i) {
        status = client.insert(0, numbered(i));
        if (status == 0) status = client.insert(1, numbered(i));
      }
      if (status == 0) {
        status = client.call(kOpEndTransaction, -1);
      } else {
        static_cast<void>(client.call(kOpAbortTransaction, -1));
      }
      EXPECT_GT(faultsInjected(), 0) << c.name;
      clearFault();
      EXPECT_EQ(status, c.status) << c.name;
      EXPECT_EQ(client.insert(0, "AFTER---"), 0) << c.name << ": the write once the fault is gone";
    }
    const uint32_t stored = c.stored ? kPosted : 0;
    EXPECT_EQ(countOf(a), stored + 1) << c.name;
    EXPECT_EQ(countOf(b), stored) << c.name;
    std::string report;
    EXPECT_EQ(checkDataFile(a, report), 0) << c.name << ": " << report;
    EXPECT_EQ(checkDataFile(b, report), 0) << c.name << ": " << report;
  }
}

// The power goes right after a write answered 0, with whatever was not synced dropped or torn:
// the write is there when the file is opened again, and the file is sound.
TEST(StorageFaultsTest, AWriteThatReturnedSurvivesAPowerLoss) {
  struct Case {
    const char* name;
    bool transaction;  // an Insert into each file inside one transaction, or one Insert
    PowerLoss how;
  };
  const Case cases[] = {
      {"single insert, dropped", false, PowerLoss::kDrop},
      {"single insert, torn", false, PowerLoss::kTear},
      {"transaction over two files, dropped", true, PowerLoss::kDrop},
      {"transaction over two files, torn", true, PowerLoss::kTear},
  };
  ASSERT_TRUE(installFaultVfs());
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      TempDirectory dir;
      const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
      makeFiles(a, b);
      ChildProcess child([&](int, int out) {
        trackPowerLoss(0, c.how, seed);
        RecordManager station;
        EngineClient client(station);
        if (client.open(0, a) || client.open(1, b)) ::_exit(2);
        uint16_t status = 0;
        if (c.transaction) {
          status = client.call(kOpBeginTransaction, -1);
          if (status == 0) status = client.insert(0, "survivor");
          if (status == 0) status = client.insert(1, "survivor");
          if (status == 0) status = client.call(kOpEndTransaction, -1);
        } else {
          status = client.insert(0, "survivor");
        }
        ChildProcess::send(out, status);
        losePowerNow(c.how, seed);
      });
      ASSERT_EQ(child.answer(), 0) << c.name;
      EXPECT_EQ(child.answer(), 0xFFFF) << c.name << ": the child dies as the power goes";
      child.kill();
      RecordManager station;
      EngineClient client(station);
      ASSERT_EQ(client.open(0, a), 0) << c.name << ", seed " << seed;
      EXPECT_EQ(client.all(0), std::vector<std::string>{"survivor"}) << c.name << ", seed " << seed;
      if (c.transaction) {
        ASSERT_EQ(client.open(1, b), 0) << c.name << ", seed " << seed;
        EXPECT_EQ(client.all(1), std::vector<std::string>{"survivor"})
            << c.name << ", seed " << seed;
      }
      std::string report;
      EXPECT_EQ(checkDataFile(a, report), 0) << c.name << ", seed " << seed << ": " << report;
      EXPECT_EQ(checkDataFile(b, report), 0) << c.name << ", seed " << seed << ": " << report;
    }
  }
}

// Overwrites `length` bytes of `path` at `offset` with 0x55, as a torn write of some other data.
void scribble(const std::string& path, off_t offset, size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(length, '\x55');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), offset), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

// A data file of ours whose first pages a torn write damaged (its application id still ours):
// the open and the check answer 2, damaged, not 30 as for a file that is not ours.
TEST(StorageFaultsTest, ADataFileWithItsTablesDamagedAnswersDamaged) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& path, int pageSize);
  };
  const Case cases[] = {
      {"the schema's cells torn", [](const std::string& path, int pageSize) {
         scribble(path, pageSize - 512, 512);
       }},
      {"the header row gone", [](const std::string& path, int) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "DELETE FROM korb_file", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       }},
      {"the header's page torn", [](const std::string& path, int pageSize) {
         scribble(path, pageSize, static_cast<size_t>(pageSize));
       }},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string a = dir.file("A.DAT"), b = dir.file("B.DAT");
    makeFiles(a, b);
    int pageSize = 0;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(a.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* pragma = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &pragma, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(pragma), SQLITE_ROW);
      pageSize = sqlite3_column_int(pragma, 0);
      sqlite3_finalize(pragma);
      sqlite3_close(db);
    }
    c.damage(a, pageSize);
    RecordManager station;
    EngineClient client(station);
    EXPECT_EQ(client.open(0, a), 2) << c.name;
    std::string report;
    EXPECT_EQ(checkDataFile(a, report), 2) << c.name << ": " << report;
  }
}

}  // namespace
}  // namespace korb::test
