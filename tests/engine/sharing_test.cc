// Two real Unix users sharing data files in a group-shared folder, each running real programs:
// stations of the record manager (korb_station_child), nxsh and nxutil, as the users run them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_client.h"
#include "support/build_tree.h"
#include "support/other_user.h"

namespace korb::test {
namespace {

struct stat statusOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

bool exists(const std::string& path) { return statusOf(path).st_mode != 0; }

// The layout of the data files' 8-byte records, for nxsh.
constexpr const char* kLayout = "\"NAME                C     8.0  ;\"";

// Two users of one group, a folder of that group where both may make files (setgid, so that
// what is made there takes the group), and a station folder like /var/tmp.
class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORB_REQUIRE_OTHER_USERS();
    const std::vector<uid_t> ids = unusedIds(3);
    ASSERT_EQ(ids.size(), 3u);
    group = static_cast<gid_t>(ids[2]);
    first = {ids[0], group, {}};
    second = {ids[1], group, {}};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    stations = dir.file("stations");
    ASSERT_EQ(::mkdir(stations.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(stations.c_str(), 01777), 0);
    ::setenv("KORB_STATION_DIR", stations.c_str(), 1);
    stationProgram = KORB_STATION_CHILD;
    nxsh = korb::testing::nxshPath();
    nxutil = korb::testing::nxutilPath();
  }

  // Runs the station program as `user` in `folder` (default: the shared one) on `requests`.
  RunOutcome station(const OtherUser& user, const std::string& requests, mode_t umask = 022,
                     const std::string& folder = "") {
    return runAs(user, {stationProgram}, {folder.empty() ? shared : folder, umask, requests});
  }
  RunOutcome run(const OtherUser& user, const std::vector<std::string>& command,
                 mode_t umask = 022, const std::string& input = "") {
    return runAs(user, command, {shared, umask, input});
  }
  // A data file of 8-byte records made by `user` with `umask`.
  void make(const OtherUser& user, const std::string& name, mode_t umask) {
    const RunOutcome made = station(user, "create " + name + " 8\n", umask);
    ASSERT_TRUE(made.exited(0) && made.out == "0\n") << name << ": " << made.describe();
  }

  TempDirectory dir;
  gid_t group = 0;
  OtherUser first, second;
  std::string shared, stations, stationProgram, nxsh, nxutil;
};

// Each user in turn opens the file, writes a record and locks one, each with a umask that lets
// nobody else in: the lock file the first one made takes the data file's bits and group, so the
// other may lock too.
TEST_F(SharingTest, BothUsersOpenLockAndWriteOneFileInTurn) {
  make(first, "SHARED.DAT", 002);
  const struct stat data = statusOf(shared + "/SHARED.DAT");
  ASSERT_EQ(data.st_mode & 0777, 0664u);
  struct Turn {
    const char* name;
    const OtherUser* user;
    const char* record;
  };
  const Turn turns[] = {{"first", &first, "first1"}, {"second", &second, "second1"},
                        {"first again", &first, "first2"}, {"second again", &second, "second2"}};
  unsigned count = 0;
  for (const Turn& turn : turns) {
    const RunOutcome outcome = station(*turn.user,
                                       std::string("open 0 SHARED.DAT 0\ninsert 0 ") +
                                           turn.record + "\nlock 0\ncount 0\n",
                                       077);
    ++count;
    EXPECT_EQ(outcome.out, "0\n0\n0\n0 " + std::to_string(count) + "\n")
        << turn.name << ": " << outcome.describe();
  }
  const struct stat lock = statusOf(shared + "/SHARED.DAT.lck");
  EXPECT_EQ(lock.st_mode & 0777, data.st_mode & 0666) << "the data file's read and write bits";
  EXPECT_EQ(lock.st_gid, data.st_gid) << "and its group";
  // nxsh, as either user, on the same file.
  const std::string script =
      std::string("PUBLIC N_XERRLVL := 0\n? N_XLOGIN()\n? N_XUSE(\"SHARED.DAT\", ") + kLayout +
      "), N_XERROR()\n? N_XRLOCK(), N_XERROR(), N_XLASTREC()\n? N_XLOGOUT()\n";
  for (const OtherUser* user : {&first, &second}) {
    const RunOutcome shell = run(*user, {nxsh}, 077, script);
    EXPECT_EQ(shell.out, ".T.\n.T. 0\n.T. 0 4\n.T.\n") << shell.describe();
  }
}

// The next process id the system gives (Linux), or 0 when it cannot be read.
long nextProcessId() {
  FILE* file = std::fopen("/proc/sys/kernel/ns_last_pid", "r");
  if (file == nullptr) return 0;
  long last = 0;
  if (std::fscanf(file, "%ld", &last) != 1) last = -1;
  std::fclose(file);
  return last + 1;
}

// A link planted by one user never makes the other create a file through it: not as the lock
// file, not as a data file to create, not as a journal, not at the names a station's database
// would once have had (its process id and serial, for the process ids to come).
TEST_F(SharingTest, NeitherUserCanMakeTheOtherCreateAFileThroughALink) {
  struct Case {
    const char* name;
    const char* link;      // in the shared folder; "%P": each of the next 300 process ids
    const char* requests;  // of the other user's station
    const char* answers;
  };
  const Case cases[] = {
      {"lock file", "L.DAT.lck", "open 0 L.DAT 0\n", "94\n"},
      {"data file to create", "N.DAT", "create N.DAT 8\n", "59\n"},
      {"journal", "J.DAT-journal", "open 0 J.DAT 0\ninsert 0 x\ncount 0\n", "0\n94\n0 0\n"},
      {"station databases of the coming process ids", "../stations/korb-station-%P-1.db",
       "open 0 S.DAT 0\ncount 0\n", "0\n0 0\n"},
  };
  struct Pair {
    const char* name;
    const OtherUser* planter;
    const OtherUser* other;
  };
  const Pair pairs[] = {{"second plants", &second, &first}, {"first plants", &first, &second}};
  for (const Pair& pair : pairs) {
    for (const Case& c : cases) {
      const std::string where = std::string(pair.name) + ", " + c.name;
      ASSERT_EQ(std::system(("rm -f '" + shared + "'/* '" + stations + "'/*").c_str()), 0);
      for (const char* name : {"L.DAT", "J.DAT", "S.DAT"}) make(*pair.other, name, 002);
      const std::string victim = shared + "/VICTIM";
      // The planter's links, made here (no process spent per link, so that the ids to come are
      // known) and given to the planter.
      std::vector<std::string> links;
      std::string link = shared + "/" + c.link;
      const size_t processId = link.find("%P");
      if (processId == std::string::npos) {
        links.push_back(link);
      } else {
        const long next = nextProcessId();
        ASSERT_GT(next, 0) << where;
        for (long id = next; id < next + 300; ++id) {
          links.push_back(std::string(link).replace(processId, 2, std::to_string(id)));
        }
      }
      for (const std::string& path : links) {
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(::lchown(path.c_str(), pair.planter->uid, pair.planter->gid), 0) << path;
      }
      const RunOutcome outcome = station(*pair.other, c.requests);
      EXPECT_EQ(outcome.out, c.answers) << where << ": " << outcome.describe();
      EXPECT_FALSE(exists(victim)) << where << ": a file was made through the link";
    }
  }
}

// What a user may do with a file of another user, as the modes allow: a file, a folder or a lock
// file this user may not write gives a read-only open, and every writing open answers 94, never
// 2 ("damaged"); a file this user may not read answers 94 in every mode. nxsh reports 94 in
// N_XERROR() (N_XUSE itself shows no error for it) and nxutil says permission.
TEST_F(SharingTest, PermissionsAnswer94AndReadOnlyOpensWhereTheModesAllow) {
  struct Case {
    const char* name;
    const char* folder;   // made by the first user in the shared folder ("." the shared one)
    mode_t umask;         // of the first user as it makes P.DAT and opens it (its lock file)
    const char* prepare;  // run by the first user there afterwards
    const char* answers;  // of the second user's station: normal open, read-only open, count,
                          // record lock
  };
  const Case cases[] = {
      {"file the group may only read", ".", 022, "true", "94\n0\n0 1\n94\n"},
      {"file the group may only read, lock file it may write", ".", 002, "chmod 644 P.DAT",
       "94\n0\n0 1\n0\n"},
      {"folder the group may not write", "ro", 002, "chmod 666 P.DAT && rm P.DAT.lck",
       "94\n0\n0 1\n94\n"},
      {"folder the group may not write, lock file made before", "ro", 002, "chmod 666 P.DAT",
       "94\n0\n0 1\n0\n"},
      {"lock file the group may not use", ".", 002, "chmod 600 P.DAT.lck", "94\n0\n0 1\n94\n"},
      {"file the group may not read", ".", 002, "chmod 600 P.DAT", "94\n94\n3 0\n3\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(("rm -rf '" + shared + "'/*").c_str()), 0);
    const std::string folder = shared + "/" + c.folder;
    if (std::string(c.folder) != ".") {
      const RunOutcome made = run(first, {"mkdir", "-m", "755", folder});
      ASSERT_TRUE(made.exited(0)) << c.name << ": " << made.describe();
    }
    const RunOutcome created = station(
        first, "create P.DAT 8\nopen 0 P.DAT 0\ninsert 0 one\ncount 0\n", c.umask, folder);
    ASSERT_EQ(created.out, "0\n0\n0\n0 1\n") << c.name << ": " << created.describe();
    const RunOutcome prepared = runAs(first, {"/bin/sh", "-c", c.prepare}, {folder, 002, ""});
    ASSERT_TRUE(prepared.exited(0)) << c.name << ": " << prepared.describe();

    const RunOutcome outcome = station(
        second, "open 0 P.DAT 0\nopen 1 P.DAT -2\ncount 1\nlock 1\n", 077, folder);
    EXPECT_EQ(outcome.out, c.answers) << c.name << ": " << outcome.describe();
    const RunOutcome shell = runAs(
        second, {nxsh},
        {folder, 077,
         std::string("PUBLIC N_XERRLVL := 0\n? N_XLOGIN()\n? N_XUSE(\"P.DAT\", ") + kLayout +
             "), N_XERROR()\n"});
    EXPECT_EQ(shell.out, ".T.\n.F. 94\n") << c.name << ": " << shell.describe();
    EXPECT_FALSE(exists(folder + "/P.DAT-journal")) << c.name;
  }
  // nxutil names the permission problem.
  const RunOutcome checked = runAs(second, {nxutil, "check", "P.DAT"}, {shared, 022, ""});
  EXPECT_TRUE(checked.exited(1)) << checked.describe();
  EXPECT_NE(checked.err.find("ermission"), std::string::npos) << checked.describe();
}

// One user's commit across two files killed inside it, then the other user's opens: the other
// finds the hot journals, sees and reads the first one's super-journal (it must, or it would take
// the interrupted commit for done) and rolls back, so each file holds all of the commit or none.
// The super-journal the other may not remove goes with the first user's next station.
TEST_F(SharingTest, ACommitCrashedByOneUserIsRecoveredWholeByTheOther) {
  struct Case {
    const char* name;
    const char* point;
    const char* count;  // of each file after the recovery
  };
  const Case cases[] = {
      {"first file written", "first-file-written", "0"},
      {"both written, super-journal there", "before-super-journal-goes", "0"},
      {"super-journal gone", "after-super-journal-went", "2000"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(("rm -rf '" + shared + "'/* '" + stations + "'/*").c_str()), 0);
    make(first, "A.DAT", 002);
    make(first, "B.DAT", 002);
    const RunOutcome crashed = station(first,
                                       std::string("crash ") + c.point +
                                           "\nopen 0 A.DAT 0\nopen 1 B.DAT 0\nbegin\n"
                                           "fill 0 1 2000\nend\n",
                                       077);
    EXPECT_EQ(crashed.signal, SIGKILL) << c.name << ": " << crashed.describe();
    EXPECT_EQ(crashed.out, "0\n0\n0\n0\n0\n") << c.name << ": no answer to End";
    if (std::string(c.count) == "0") {
      const RunOutcome listed = run(second, {"/bin/sh", "-c", "ls ../stations | grep -c db-mj"});
      EXPECT_EQ(listed.out, "1\n") << c.name << ": the super-journal is there";
      EXPECT_TRUE(exists(shared + "/A.DAT-journal") && exists(shared + "/B.DAT-journal"))
          << c.name << ": hot journals";
      const RunOutcome readable =
          run(second, {"/bin/sh", "-c", "cat ../stations/*.db-mj* > /dev/null"});
      EXPECT_TRUE(readable.exited(0)) << c.name << ": readable by the other user, umask 077 or not";
    }
    // The other user's first reader of A.DAT is nxutil check, of B.DAT a station's open.
    const RunOutcome checkedFirst = run(second, {nxutil, "check", "A.DAT"});
    EXPECT_TRUE(checkedFirst.exited(0)) << c.name << ": " << checkedFirst.describe();
    const std::string counted = std::string("0 ") + c.count + "\n";
    const RunOutcome recovered =
        station(second, "open 1 B.DAT 0\ncount 1\nopen 0 A.DAT 0\ncount 0\n");
    EXPECT_EQ(recovered.out, "0\n" + counted + "0\n" + counted) << c.name << ": "
                                                                 << recovered.describe();
    for (const char* name : {"A.DAT", "B.DAT"}) {
      const RunOutcome checked = run(second, {nxutil, "check", name});
      EXPECT_TRUE(checked.exited(0)) << c.name << ", " << name << ": " << checked.describe();
    }
    // Both go on: a write of each user to each file (a journal that SQLite found not hot, one
    // that was never synced, goes with the next write). Then the first user's next station
    // clears what its dead one left, the super-journal too, now that no journal names it.
    const RunOutcome writes =
        station(second, "open 0 A.DAT 0\ninsert 0 a\nopen 1 B.DAT 0\ninsert 1 b\n");
    EXPECT_EQ(writes.out, "0\n0\n0\n0\n") << c.name << ": " << writes.describe();
    for (const char* name : {"A.DAT", "B.DAT"}) {
      EXPECT_FALSE(exists(shared + "/" + name + "-journal")) << c.name << ", " << name;
    }
    const RunOutcome again = station(first, "open 0 A.DAT 0\ncount 0\n");
    EXPECT_EQ(again.out, "0\n0 " + std::to_string(std::stoi(c.count) + 1) + "\n") << c.name;
    const RunOutcome left = run(first, {"/bin/sh", "-c", "ls ../stations | wc -l"});
    EXPECT_EQ(left.out, "0\n") << c.name << ": nothing of the stations is left";
  }
}

}  // namespace
}  // namespace korb::test
