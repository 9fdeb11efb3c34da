#include "engine/lock_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "child_process.h"
#include "support/engine_client.h"

namespace korb::test {
namespace {

constexpr uint16_t kLockMultiple = kBiasMultipleNoWait;

// A file of three 4-byte records with one key, made by a station that is gone again, so a
// child forked afterwards inherits no SQLite state.
std::string makeFile(const TempDirectory& dir) {
  const std::string path = dir.file("LOCKS.DAT");
  RecordManager station;
  EngineClient client(station);
  if (client.create(path, definitionOf(4, {keyOf({segment(1, 4)})})) != 0) return "";
  client.open(0, path);
  for (const char* record : {"aaaa", "bbbb", "cccc"}) client.insert(0, record);
  return path;
}

TEST(LockFileTest, StationsInOneProcessRefuseEachOthersRecordLocks) {
  TempDirectory dir;
  const std::string path = makeFile(dir);
  RecordManager first, second;
  EngineClient one(first), two(second);
  ASSERT_EQ(one.open(0, path), 0);
  ASSERT_EQ(two.open(0, path), 0);
  ASSERT_EQ(one.read(0, kOpGetFirst + kLockMultiple), 0);
  ASSERT_EQ(one.read(0, kOpGetNext + kLockMultiple), 0);  // two records locked at once
  const uint32_t locked = one.position(0);

  EXPECT_EQ(two.read(0, kOpGetFirst + kLockMultiple), kStatusRecordLocked);
  EXPECT_EQ(two.read(0, kOpStepFirst + kLockMultiple), kStatusRecordLocked);
  EXPECT_EQ(two.getDirect(0, locked, 512, kLockMultiple), kStatusRecordLocked);
  ASSERT_EQ(two.getDirect(0, locked), 0) << "reading without a lock is not refused";
  EXPECT_EQ(two.update(0, "bbbb"), kStatusRecordLocked);
  EXPECT_EQ(two.call(kOpDelete, 0), kStatusRecordLocked);
  ASSERT_EQ(two.read(0, kOpGetLast + kLockMultiple), 0) << "an unlocked record locks";
  EXPECT_EQ(one.read(0, kOpGetLast + kLockMultiple), kStatusRecordLocked);
  ASSERT_EQ(two.call(kOpUnlock, 0, {}, kUnlockAllMultiple), 0);

  // Unlock -2 releases both of the first station's locks.
  ASSERT_EQ(one.call(kOpUnlock, 0, {}, kUnlockAllMultiple), 0);
  EXPECT_EQ(two.read(0, kOpGetFirst + kLockMultiple), 0);
  EXPECT_EQ(two.getDirect(0, locked, 512, kLockMultiple), 0);
  // A single-record lock moves with the next single lock and goes with Unlock -1.
  ASSERT_EQ(two.call(kOpUnlock, 0, {}, kUnlockAllMultiple), 0);
  ASSERT_EQ(one.read(0, kOpGetFirst + kBiasSingleNoWait), 0);
  EXPECT_EQ(two.read(0, kOpGetFirst + kLockMultiple), kStatusRecordLocked);
  ASSERT_EQ(one.read(0, kOpGetNext + kBiasSingleNoWait), 0);
  EXPECT_EQ(two.read(0, kOpGetFirst + kLockMultiple), 0);
  EXPECT_EQ(two.read(0, kOpGetNext + kLockMultiple), kStatusRecordLocked);
  ASSERT_EQ(one.call(kOpUnlock, 0, {}, kUnlockSingle), 0);
  EXPECT_EQ(two.read(0, kOpGetNext + kLockMultiple), 0);
}

TEST(LockFileTest, ExclusiveOpensAgainstOtherStations) {
  TempDirectory dir;
  const std::string path = makeFile(dir);
  RecordManager first, second;
  EngineClient one(first), two(second);
  struct Case {
    const char* name;
    int heldMode;
    int askedMode;
    uint16_t status;
  };
  const Case cases[] = {
      {"exclusive against an open file", kModeNormal, kModeExclusive, kStatusIncompatibleMode},
      {"exclusive against a read-only open", kModeReadOnly, kModeExclusive,
       kStatusIncompatibleMode},
      {"normal against an exclusive open", kModeExclusive, kModeNormal, kStatusFileLocked},
      {"read-only against an exclusive open", kModeExclusive, kModeReadOnly, kStatusFileLocked},
      {"exclusive against an exclusive open", kModeExclusive, kModeExclusive, kStatusFileLocked},
      {"normal against a normal open", kModeNormal, kModeNormal, kStatusSuccess},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(one.open(0, path, c.heldMode), 0) << c.name;
    EXPECT_EQ(two.open(0, path, c.askedMode), c.status) << c.name;
    if (c.status == kStatusSuccess) two.close(0);
    ASSERT_EQ(one.close(0), 0) << c.name;
    EXPECT_EQ(two.open(0, path, c.askedMode), 0) << c.name << ": free once the holder closes";
    ASSERT_EQ(two.close(0), 0) << c.name;
  }
  // One station may open its exclusive file again.
  ASSERT_EQ(one.open(0, path, kModeExclusive), 0);
  EXPECT_EQ(one.open(1, path, kModeNormal), 0);
  ASSERT_EQ(one.close(0), 0);
  EXPECT_EQ(two.open(0, path, kModeNormal), 0) << "the exclusive hold ends with its open";
}

TEST(LockFileTest, AnOpenIntoABlockThatIsStillOpenClosesTheOldOpen) {
  TempDirectory dir;
  const std::string path = makeFile(dir);
  RecordManager first, second;
  EngineClient one(first), two(second);
  ASSERT_EQ(one.open(0, path, kModeExclusive), 0);
  ASSERT_EQ(one.read(0, kOpGetFirst + kLockMultiple), 0);
  ASSERT_EQ(one.open(0, path, kModeReadOnly), 0);  // the same block again
  EXPECT_EQ(two.open(0, path), 0) << "the exclusive open is gone";
  EXPECT_EQ(two.read(0, kOpGetFirst + kLockMultiple), 0) << "and its lock with it";
  ASSERT_EQ(one.close(0), 0);
  EXPECT_EQ(one.close(0), kStatusFileNotOpen);
}

// The holder is another process: its locks are refused at once and vanish when it unlocks,
// closes, resets or dies.
TEST(LockFileTest, LocksOfAnotherProcess) {
  TempDirectory dir;
  const std::string path = makeFile(dir);
  ASSERT_FALSE(path.empty());
  ChildProcess child([&](int in, int out) {
    RecordManager station;
    EngineClient client(station);
    char command = 0;
    while (::read(in, &command, 1) == 1) {
      uint16_t status = 0xFFFE;
      switch (command) {
        case 'o': status = client.open(0, path); break;
        case 'l': status = client.read(0, kOpGetFirst + kLockMultiple); break;
        case 'u': status = client.call(kOpUnlock, 0, {}, kUnlockAllMultiple); break;
        case 'c': status = client.close(0); break;
        case 'r': status = client.call(kOpReset, -1); break;
      }
      ChildProcess::send(out, status);
    }
  });
  ASSERT_TRUE(child.started());
  RecordManager station;
  EngineClient client(station);
  ASSERT_EQ(client.open(0, path), 0);
  auto lockFirst = [&] { return client.read(0, kOpGetFirst + kLockMultiple); };
  auto unlockAll = [&] { return client.call(kOpUnlock, 0, {}, kUnlockAllMultiple); };

  struct Case {
    const char* name;
    const char* takeLock;  // commands that make the child hold the lock
    char release;          // the command that ends it
  };
  const Case cases[] = {
      {"unlock", "ol", 'u'},
      {"close", "l", 'c'},
      {"reset", "ol", 'r'},
  };
  for (const Case& c : cases) {
    for (const char* command = c.takeLock; *command; ++command) {
      ASSERT_EQ(child.ask(*command), 0) << c.name << " " << *command;
    }
    EXPECT_EQ(lockFirst(), kStatusRecordLocked) << c.name;
    ASSERT_EQ(client.read(0, kOpGetFirst), 0) << c.name;
    EXPECT_EQ(client.update(0, "aaaa"), kStatusRecordLocked) << c.name;
    ASSERT_EQ(child.ask(c.release), 0) << c.name;
    EXPECT_EQ(lockFirst(), 0) << c.name;
    ASSERT_EQ(unlockAll(), 0) << c.name;
  }
  ASSERT_EQ(child.ask('o'), 0);
  ASSERT_EQ(child.ask('l'), 0);
  EXPECT_EQ(lockFirst(), kStatusRecordLocked);
  child.kill();
  EXPECT_EQ(lockFirst(), 0) << "the lock dies with its process";
}

// The lock file is made with the data file's read and write bits and its group, whatever the
// umask of the station that opens the file first, so that whoever may write the data file may
// lock it.
TEST(LockFileTest, ANewLockFileTakesTheDataFilesBitsAndGroup) {
  TempDirectory dir;
  struct Case {
    const char* name;
    mode_t dataMode;
  };
  const Case cases[] = {{"group may write", 0664}, {"only its owner", 0600},
                        {"all may write, executable", 0777}, {"all may read", 0644}};
  // Root can give the data file a group of its own, so that it differs from the opener's.
  const gid_t group = ::geteuid() == 0 ? 61999 : ::getegid();
  for (const Case& c : cases) {
    const std::string path = dir.file("BITS.DAT");
    {
      RecordManager station;
      EngineClient client(station);
      ASSERT_EQ(client.create(path, definitionOf(4, {})), 0) << c.name;
    }
    ASSERT_EQ(::chmod(path.c_str(), c.dataMode), 0) << c.name;
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0) << c.name;
    const mode_t umaskBefore = ::umask(077);
    {
      RecordManager station;
      EngineClient client(station);
      EXPECT_EQ(client.open(0, path), 0) << c.name;
    }
    ::umask(umaskBefore);
    struct stat lock {};
    ASSERT_EQ(::lstat((path + ".lck").c_str(), &lock), 0) << c.name;
    EXPECT_EQ(lock.st_mode & 07777, c.dataMode & 0666) << c.name;
    EXPECT_EQ(lock.st_gid, group) << c.name;
    ::unlink(path.c_str());
    ::unlink((path + ".lck").c_str());
  }
}

// An existing lock file is used only when it is a regular file: a link (dangling or not), a
// FIFO or a folder in its place is refused with 94 in every mode, and nothing is made or
// changed through it.
TEST(LockFileTest, ALockFileThatIsNoRegularFileIsRefused) {
  TempDirectory dir;
  const std::string path = dir.file("PLANT.DAT");
  {
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.create(path, definitionOf(4, {})), 0);
  }
  const std::string lock = path + ".lck", target = dir.file("TARGET");
  struct Case {
    const char* name;
    std::string plant;  // a shell command making the lock file's place
    bool targetMade;    // whether the plant makes the target itself
  };
  const Case cases[] = {
      {"dangling link", "ln -s '" + target + "' '" + lock + "'", false},
      {"link to a file", "echo kept > '" + target + "' && ln -s '" + target + "' '" + lock + "'",
       true},
      {"FIFO", "mkfifo '" + lock + "'", false},
      {"folder", "mkdir '" + lock + "'", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(("rm -rf '" + lock + "' '" + target + "' && " + c.plant).c_str()), 0)
        << c.name;
    for (int mode : {kModeNormal, kModeReadOnly, kModeExclusive}) {
      RecordManager station;
      EngineClient client(station);
      EXPECT_EQ(client.open(0, path, mode), kStatusPermissionError) << c.name << ", mode " << mode;
    }
    struct stat info {};
    EXPECT_EQ(::lstat(target.c_str(), &info) == 0, c.targetMade) << c.name;
    if (c.targetMade) {
      EXPECT_EQ(info.st_size, 5) << c.name << ": unchanged";
    }
  }
}

}  // namespace
}  // namespace korb::test
