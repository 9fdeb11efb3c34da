#include "engine/station_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "support/engine_client.h"
#include "support/other_user.h"

namespace korb::test {
namespace {

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(listing);
  }
  return names;
}

std::set<std::string> stationNamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const std::string& name : namesIn(folder)) {
    if (name.rfind("korb-station-", 0) == 0) names.insert(name);
  }
  return names;
}

size_t databasesIn(const std::string& folder) {
  size_t count = 0;
  for (const std::string& name : stationNamesIn(folder)) {
    count += name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0 ? 1 : 0;
  }
  return count;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// The data files live in the test's folder; the stations in a folder of their own, which each
// case makes as it needs.
class StationFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("DATA.DAT");
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.create(data, definitionOf(8, {})), 0);  // Create needs no station
  }
  void useStations(const std::string& folder) { ::setenv("KORB_STATION_DIR", folder.c_str(), 1); }

  TempDirectory dir;
  // A station in a process of its own that opens the data file, sends the status, and waits.
  ChildProcess::Body openAndWait() {
    return [this](int, int out) {
      RecordManager station;
      EngineClient client(station);
      ChildProcess::send(out, client.open(0, data));
      ::pause();
    };
  }

  std::string data;
};

// The folder must keep other users from removing or replacing a station's files: a link, a file,
// a world-writable folder without the sticky bit, a folder of another user and one in the
// runtime folder (cleared at logout) are refused (the Open that first needs the station answers
// 2); a missing folder is made like /var/tmp.
TEST_F(StationFilesTest, TheStationFolderIsCheckedAndMadeLikeVarTmp) {
  struct Case {
    const char* name;
    const char* make;  // a shell command in the test's folder making "stations"
    uint16_t status;
    bool asRootOnly;
    bool inRuntimeFolder = false;  // XDG_RUNTIME_DIR is the test's folder
  };
  const Case cases[] = {
      {"sticky and open to all", "mkdir stations && chmod 1777 stations", 0, false},
      {"private", "mkdir stations && chmod 700 stations", 0, false},
      {"missing: made", "true", 0, false},
      {"world-writable, not sticky", "mkdir stations && chmod 777 stations", kStatusIoError, false},
      {"a link to a good folder", "mkdir real && chmod 1777 real && ln -s real stations",
       kStatusIoError, false},
      {"a file", "touch stations", kStatusIoError, false},
      {"another user's", "mkdir stations && chmod 1777 stations && chown 61999 stations",
       kStatusIoError, true},
      {"in the runtime folder, which goes at logout", "mkdir stations && chmod 700 stations",
       kStatusIoError, false, true},
  };
  for (const Case& c : cases) {
    if (c.asRootOnly && ::geteuid() != 0) {
      std::printf("case \"%s\" skipped: only root can give a folder to another user\n", c.name);
      continue;
    }
    const std::string stations = dir.file("stations");
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && rm -rf stations real && " + c.make).c_str()),
              0)
        << c.name;
    useStations(stations);
    if (c.inRuntimeFolder) {
      ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    RecordManager station;
    EngineClient client(station);
    EXPECT_EQ(client.open(0, data), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_TRUE(S_ISDIR(modeOf(stations))) << c.name;
      EXPECT_EQ(stationNamesIn(stations).size(), 2u) << c.name << ": a database and a live file";
    }
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  // The folder made for a missing KORB_STATION_DIR is sticky and open to every user.
  const std::string made = dir.file("made/here");
  ASSERT_EQ(::mkdir(dir.file("made").c_str(), 0755), 0);
  useStations(made);
  RecordManager station;
  EngineClient client(station);
  ASSERT_EQ(client.open(0, data), 0);
  EXPECT_EQ(modeOf(made) & 07777, 01777u);
}

// Each station's files are new files under names nobody can foresee (no process id, 64 random
// bits), its database readable by every user whatever the umask, its live file its own. Links
// and junk put at the names the stations of this process would once have had change nothing.
TEST_F(StationFilesTest, StationFilesAreNewUnforeseeableAndReadableByAll) {
  const std::string stations = dir.file("stations");
  ASSERT_EQ(::mkdir(stations.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(stations.c_str(), 01777), 0);
  useStations(stations);
  const std::string target = dir.file("TARGET");
  for (int serial = 1; serial <= 40; ++serial) {
    const std::string old = stations + "/korb-station-" + std::to_string(::getpid()) + "-" +
                            std::to_string(serial) + ".db";
    if (serial % 2 == 0) {
      ASSERT_EQ(::symlink(target.c_str(), old.c_str()), 0);
    } else {
      ASSERT_EQ(std::system(("echo junk > '" + old + "'").c_str()), 0);
    }
  }
  const mode_t umaskBefore = ::umask(077);
  std::set<std::string> databases;
  {
    RecordManager first, second;
    EngineClient one(first), two(second);
    EXPECT_EQ(one.open(0, data), 0) << "not 30: no junk is taken for the station's database";
    EXPECT_EQ(two.open(0, data), 0);
    const std::regex pattern("korb-station-[0-9a-f]{16}\\.(db|live)");
    for (const std::string& name : stationNamesIn(stations)) {
      if (name.find(std::to_string(::getpid()) + "-") != std::string::npos) continue;  // planted
      EXPECT_TRUE(std::regex_match(name, pattern)) << name;
      const mode_t mode = modeOf(stations + "/" + name) & 0777;
      if (name.size() > 3 && name.substr(name.size() - 3) == ".db") {
        databases.insert(name);
        EXPECT_EQ(mode, 0644u) << name;
      } else {
        EXPECT_EQ(mode, 0600u) << name;
      }
    }
  }
  ::umask(umaskBefore);
  EXPECT_EQ(databases.size(), 2u) << "two stations, two databases";
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "no link was followed";
  for (const std::string& name : stationNamesIn(stations)) {
    EXPECT_NE(name.find(std::to_string(::getpid()) + "-"), std::string::npos)
        << name << ": the stations' own files go with them";
  }
}

// Whether a station runs is told by the lock on its live file, never by a process id: a new
// station removes the files of this user's stations that were killed, and leaves a running
// station's files, another user's files, and a super-journal whose journals are still there.
TEST_F(StationFilesTest, DeadStationsFilesGoLiveOnesStay) {
  const std::string stations = dir.path();
  ChildProcess running(openAndWait());
  ASSERT_EQ(running.answer(), 0);
  const std::set<std::string> runningFiles = stationNamesIn(stations);
  ASSERT_EQ(databasesIn(stations), 1u);
  ChildProcess killed(openAndWait());
  ASSERT_EQ(killed.answer(), 0);
  const std::set<std::string> killedFiles = stationNamesIn(stations);
  ASSERT_EQ(databasesIn(stations), 2u);
  killed.kill();
  // Two super-journals of a dead station: one names a journal that is there, one a journal
  // that has gone.
  const std::string dead = stations + "/korb-station-00000000deadbeef";
  const std::string journal = dir.file("DATA.DAT-journal");
  ASSERT_EQ(std::system(("echo hot > '" + journal + "'").c_str()), 0);
  auto superJournal = [&](const std::string& suffix, const std::string& names) {
    FILE* file = std::fopen((dead + ".db-mj" + suffix).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(names.data(), 1, names.size(), file);
    std::fclose(file);
  };
  superJournal("0123ABCD9", journal + std::string(1, '\0') + dir.file("GONE-journal") +
                                std::string(1, '\0'));
  superJournal("0123ABCDA", dir.file("GONE-journal") + std::string(1, '\0'));
  ASSERT_EQ(std::system(("touch '" + dead + ".db'").c_str()), 0);
  const bool root = ::geteuid() == 0;
  const std::string foreign = stations + "/korb-station-00000000feedface";
  if (root) {
    ASSERT_EQ(std::system(("touch '" + foreign + ".db' '" + foreign + ".live' && chown 61999 '" +
                           foreign + ".db' '" + foreign + ".live'")
                              .c_str()),
              0);
  }

  std::set<std::string> left;
  {
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.open(0, data), 0);
    left = stationNamesIn(stations);
  }
  for (const std::string& name : runningFiles) EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_EQ(left.count("korb-station-00000000deadbeef.db-mj0123ABCD9"), 1u)
      << "its journal is still there";
  EXPECT_EQ(left.count("korb-station-00000000deadbeef.db-mj0123ABCDA"), 0u);
  EXPECT_EQ(left.count("korb-station-00000000deadbeef.db"), 0u);
  if (root) {
    EXPECT_EQ(left.count("korb-station-00000000feedface.db"), 1u) << "another user's";
    EXPECT_EQ(left.count("korb-station-00000000feedface.live"), 1u) << "another user's";
  } else {
    std::printf("another user's files not tried: only root can make them\n");
  }
  for (const std::string& name : killedFiles) {
    if (runningFiles.count(name) == 0) {
      EXPECT_EQ(left.count(name), 0u) << name << ": the killed station's";
    }
  }
  running.kill();
}

// A station in another PID namespace (a container, say) sees none of this one's process ids:
// its clean-up must still leave this namespace's running stations alone.
TEST_F(StationFilesTest, AStationInAnotherPidNamespaceLeavesRunningStations) {
  KORB_REQUIRE_OTHER_USERS();  // root, to make a PID namespace
  ChildProcess running(openAndWait());
  ASSERT_EQ(running.answer(), 0);
  const std::set<std::string> runningFiles = stationNamesIn(dir.path());
  ASSERT_EQ(databasesIn(dir.path()), 1u);
  ChildProcess outside([&](int, int out) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(3);
    const pid_t inside = ::fork();
    if (inside == 0) {
      {
        RecordManager station;
        EngineClient client(station);
        ChildProcess::send(out, client.open(0, data));
        ChildProcess::send(out, static_cast<uint16_t>(::getpid()));
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(inside, &status, 0);
    ::_exit(0);
  });
  ASSERT_EQ(outside.answer(), 0) << "the open in the other namespace";
  EXPECT_EQ(outside.answer(), 1) << "the first process of a namespace of its own";
  const std::set<std::string> left = stationNamesIn(dir.path());
  for (const std::string& name : runningFiles) EXPECT_EQ(left.count(name), 1u) << name;
  running.kill();
}

// What a test's program had installed for a signal before its station came; or, last, a handler
// it installs after its first station, which calls the one it replaced (the station's), before
// it makes a second station.
enum class Previous { kNone, kEndsTheProgram, kLetsItGoOn, kSetLaterCallingTheReplaced };
int markerOut = -1;
void endingHandler(int signalNumber) {
  static_cast<void>(::write(markerOut, "e", 1));
  ::signal(signalNumber, SIG_DFL);  // as korb's terminal restorer does
  ::raise(signalNumber);
}
void goingOnHandler(int) { static_cast<void>(::write(markerOut, "g", 1)); }
struct sigaction replaced;
void callingTheReplacedHandler(int signalNumber) {
  static_cast<void>(::write(markerOut, "e", 1));
  if (replaced.sa_flags & SA_SIGINFO) replaced.sa_sigaction(signalNumber, nullptr, nullptr);
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// SIGTERM, SIGINT and SIGHUP end the program as they would have, after the station's files are
// removed; a handler that was there before still runs first, and when it lets the program go on
// (it handles the signal and returns) the station goes on with its files.
TEST_F(StationFilesTest, EndingSignalsRemoveTheStationsFiles) {
  struct Case {
    const char* name;
    int signalNumber;
    Previous previous;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, Previous::kNone},
      {"SIGINT", SIGINT, Previous::kNone},
      {"SIGHUP", SIGHUP, Previous::kNone},
      {"SIGTERM after a restorer", SIGTERM, Previous::kEndsTheProgram},
      {"SIGHUP after a restorer", SIGHUP, Previous::kEndsTheProgram},
      {"SIGINT handled by the program", SIGINT, Previous::kLetsItGoOn},
      {"SIGTERM to a handler set since, calling the station's",
       SIGTERM, Previous::kSetLaterCallingTheReplaced},
  };
  for (const Case& c : cases) {
    int marker[2];
    ASSERT_EQ(::pipe(marker), 0);
    ChildProcess child([&](int in, int out) {
      ::close(marker[0]);
      markerOut = marker[1];
      // As a program would find it when started from a terminal (a test may run with SIGINT
      // ignored), or with the program's own handler.
      ::signal(c.signalNumber, c.previous == Previous::kEndsTheProgram ? endingHandler
                               : c.previous == Previous::kLetsItGoOn   ? goingOnHandler
                                                                       : SIG_DFL);
      RecordManager earlier;
      EngineClient first(earlier);
      if (c.previous == Previous::kSetLaterCallingTheReplaced) {
        if (first.open(0, data) != 0) ::_exit(2);
        ::sigaction(c.signalNumber, nullptr, &replaced);
        ::signal(c.signalNumber, callingTheReplacedHandler);
      }
      RecordManager station;
      EngineClient client(station);
      ChildProcess::send(out, client.open(0, data));
      // Only a program that goes on gets these: an open of a second block, then the end.
      char command = 0;
      if (::read(in, &command, 1) != 1) ::pause();
      ChildProcess::send(out, client.open(1, data));
      if (::read(in, &command, 1) != 1) ::pause();
    });
    ::close(marker[1]);
    ASSERT_EQ(child.answer(), 0) << c.name;
    const size_t stations = c.previous == Previous::kSetLaterCallingTheReplaced ? 2 : 1;
    ASSERT_EQ(databasesIn(dir.path()), stations) << c.name;
    if (c.previous == Previous::kLetsItGoOn) {
      ::kill(child.pid(), c.signalNumber);
      char mark = 0;
      EXPECT_EQ(::read(marker[0], &mark, 1), 1) << c.name;
      EXPECT_EQ(mark, 'g') << c.name;
      EXPECT_EQ(child.ask('o'), 0) << c.name << ": the station goes on";
      EXPECT_EQ(databasesIn(dir.path()), 1u) << c.name << ": with its files";
      EXPECT_EQ(child.ask('q'), 0xFFFF) << c.name << ": it ends by itself";
      child.kill();
    } else {
      const int status = child.signalAndWait(c.signalNumber);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber)
          << c.name << ": ended by the signal, as without a station";
      char mark = 0;
      const ssize_t marked = ::read(marker[0], &mark, 1);
      if (c.previous != Previous::kNone) {
        EXPECT_EQ(marked, 1) << c.name << ": the handler that was there ran";
      }
    }
    ::close(marker[0]);
    EXPECT_TRUE(stationNamesIn(dir.path()).empty()) << c.name << ": files left behind";
  }
}

}  // namespace
}  // namespace korb::test
