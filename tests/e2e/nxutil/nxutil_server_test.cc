// nxutil on the server, as its users run it: the commands with KORB_SERVER set, copies between
// local files and the server, the check finding damage planted with SQL, and a server that
// cannot be reached. Each test runs in a directory of its own, so its names on the server (made
// absolute against that directory) are its own too.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/record_text.h"
#include "support/server_admin.h"
#include "support/test_server.h"
#include "nxutil_world.h"

namespace {

using korb::testing::loadFileText;
using korb::testing::Outcome;

// The test's own session on the server, for what nxutil never does: planting damage.
using AdminSession = korb::testing::ServerAdmin;

// 12-byte records: a 4-byte name with duplicates (key 0), a 4-byte autoincrement (key 1) and 4
// bytes of text.
constexpr char kCreate[] =
    "--record-length 12 --key 1:4:string:d --key 5:4:autoincrement";

std::string record(const std::string& name, int serial, const std::string& text) {
  std::string data = korb::testing::padded(name, 4);
  for (int i = 0; i < 4; ++i) data += static_cast<char>((serial >> (8 * i)) & 0xFF);
  return data + korb::testing::padded(text, 4);
}

class NxutilServerTest : public korb::testing::NxutilWorld {
 protected:
  NxutilServerTest() : NxutilWorld("nxutil-server-") {}
  void SetUp() override {
    NxutilWorld::SetUp();
    if (const char* server = std::getenv("KORB_SERVER")) saved_ = server;
    ::unsetenv("KORB_SERVER");
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("KORB_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("KORB_SERVER");
    }
  }

  // nxutil with KORB_SERVER naming `server` (the test server by default).
  Outcome runOnServer(const std::string& arguments, const std::string& input = "/dev/null",
                      const std::string& server = "") {
    const std::string connection =
        server.empty() ? korb::testing::testServer().value_or("") : server;
    ::setenv("KORB_SERVER", connection.c_str(), 1);
    Outcome outcome = run(arguments, input);
    ::unsetenv("KORB_SERVER");
    return outcome;
  }

  // The server's name for `name` in the test's directory: its absolute path upper-cased, with
  // "\" separators.
  std::string serverName(const std::string& name) const {
    std::string path = (std::filesystem::canonical(scratch.path()) / name).string();
    std::replace(path.begin(), path.end(), '/', '\\');
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return path;
  }

  // Makes the file `name` (locally, or on the server) with the records given.
  void makeFile(const std::string& name, const std::vector<std::string>& records, bool server) {
    write("records.txt", loadFileText(records));
    const std::string create = "create " + name + " " + kCreate;
    const std::string load = "load " + name + " records.txt";
    const Outcome created = server ? runOnServer(create) : run(create);
    ASSERT_EQ(created.exitStatus, 0) << created.err;
    const Outcome loaded = server ? runOnServer(load) : run(load);
    ASSERT_EQ(loaded.exitStatus, 0) << loaded.err;
  }

  // Every dump of a file (physical order, each key's order), locally or on the server.
  std::vector<std::string> dumps(const std::string& name, bool server) {
    std::vector<std::string> all;
    for (const std::string& order : {std::string(), std::string(" --key 0"), std::string(" --key 1")}) {
      const std::string arguments = "dump " + name + order;
      const Outcome dumped = server ? runOnServer(arguments) : run(arguments);
      EXPECT_EQ(dumped.exitStatus, 0) << name << order << ": " << dumped.err;
      all.push_back(dumped.out);
    }
    return all;
  }

  std::optional<std::string> saved_;
};

// Records whose duplicates (key 0) and autoincrement values (one given, the others 0, so the
// record manager numbers them) make the orders of the dumps differ.
const std::vector<std::string> kRecords = {
    record("bbbb", 0, "one"), record("aaaa", 7, "two"), record("bbbb", 0, "thr"),
    record("aaaa", 0, "fou"), record("cccc", 0, "fiv"),
};

TEST_F(NxutilServerTest, ACopyUpToTheServerAndDownAgainDumpsTheSameAndContinuesTheSame) {
  KORB_REQUIRE_SERVER();
  makeFile("ORIG.DAT", kRecords, false);
  const Outcome up = runOnServer("copy ORIG.DAT server:UP.DAT");
  ASSERT_EQ(up.exitStatus, 0) << up.err;
  EXPECT_EQ(up.out, "copied 5 records to server:UP.DAT\n");
  const Outcome down = runOnServer("copy server:UP.DAT DOWN.DAT");
  ASSERT_EQ(down.exitStatus, 0) << down.err;
  const std::vector<std::string> original = dumps("ORIG.DAT", false);
  EXPECT_EQ(dumps("UP.DAT", true), original);
  EXPECT_EQ(dumps("DOWN.DAT", false), original);
  // One more duplicate of "aaaa" with autoincrement 0 into each: it gets the same number (11,
  // after the 10 of the last record) and goes behind the same equals everywhere.
  write("more.txt", loadFileText({record("aaaa", 0, "six")}));
  ASSERT_EQ(run("load ORIG.DAT more.txt").exitStatus, 0);
  ASSERT_EQ(runOnServer("load UP.DAT more.txt").exitStatus, 0);
  ASSERT_EQ(run("load DOWN.DAT more.txt").exitStatus, 0);
  const std::vector<std::string> continued = dumps("ORIG.DAT", false);
  EXPECT_NE(continued[0].find(record("aaaa", 11, "six")), std::string::npos) << continued[0];
  EXPECT_EQ(dumps("UP.DAT", true), continued);
  EXPECT_EQ(dumps("DOWN.DAT", false), continued);
  for (const char* file : {"ORIG.DAT", "DOWN.DAT"}) {
    const Outcome checked = run(std::string("check ") + file);
    EXPECT_EQ(checked.exitStatus, 0) << file << ": " << checked.out;
  }
  const Outcome checked = runOnServer("check UP.DAT");
  EXPECT_EQ(checked.exitStatus, 0) << checked.out;
}

TEST_F(NxutilServerTest, ACopyOntoAnExistingFileIsRefusedAndChangesNothing) {
  KORB_REQUIRE_SERVER();
  makeFile("A.DAT", kRecords, false);
  makeFile("B.DAT", {record("zzzz", 0, "b")}, false);
  makeFile("C.DAT", {record("yyyy", 0, "c")}, true);
  const std::vector<std::string> localBefore = dumps("B.DAT", false);
  const std::vector<std::string> serverBefore = dumps("C.DAT", true);
  struct Case {
    const char* name;
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"local onto local", "copy A.DAT B.DAT",
       "nxutil: A.DAT: cannot copy to B.DAT: File already exists (status 59); nothing was made\n"},
      {"local onto the server", "copy A.DAT server:C.DAT",
       "nxutil: A.DAT: cannot copy to server:C.DAT: File already exists (status 59); nothing "
       "was made on the server\n"},
      {"the server onto itself", "copy server:C.DAT server:c.dat",
       "nxutil: server:C.DAT: cannot copy to server:c.dat: File already exists (status 59); "
       "nothing was made on the server\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = runOnServer(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_EQ(outcome.err, c.message) << c.name;
  }
  EXPECT_EQ(dumps("B.DAT", false), localBefore);
  EXPECT_EQ(dumps("C.DAT", true), serverBefore);
}

// The check on the server passes a sound file and finds each fault planted with SQL.
TEST_F(NxutilServerTest, CheckOnTheServerFindsPlantedDamageAndPassesASoundFile) {
  KORB_REQUIRE_SERVER();
  AdminSession admin;
  ASSERT_TRUE(admin.ok());
  struct Case {
    const char* name;
    const char* damage;  // SQL with $1 the file's name on the server
    const char* finding;
  };
  const Case cases[] = {
      {"an entry changed",
       "UPDATE korb.entry SET value = '\\x00'::bytea WHERE key = 0 AND pos = (SELECT min(pos)"
       " FROM korb.record WHERE file = (SELECT id FROM korb.file WHERE name = $1)) AND file ="
       " (SELECT id FROM korb.file WHERE name = $1)",
       "key 0: 1 records"},
      {"a record removed behind the counts",
       "DELETE FROM korb.record WHERE file = (SELECT id FROM korb.file WHERE name = $1) AND pos"
       " = (SELECT max(pos) FROM korb.record WHERE file = (SELECT id FROM korb.file WHERE"
       " name = $1))",
       "kept record count 5 differs from the 4 records stored"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = "CHECK" + std::to_string(n++) + ".DAT";
    makeFile(file, kRecords, true);
    const Outcome sound = runOnServer("check " + file);
    EXPECT_EQ(sound.exitStatus, 0) << c.name << ": " << sound.out << sound.err;
    EXPECT_EQ(sound.out, file + ": sound (on the server)\n") << c.name;
    ASSERT_EQ(admin.rows(c.damage, {serverName(file)}), 1) << c.name;
    const Outcome damaged = runOnServer("check " + file);
    EXPECT_EQ(damaged.exitStatus, 1) << c.name;
    EXPECT_TRUE(damaged.out.starts_with(file + ": on the server\n")) << c.name << ": " << damaged.out;
    EXPECT_NE(damaged.out.find(c.finding), std::string::npos) << c.name << ": " << damaged.out;
    EXPECT_EQ(damaged.err, "nxutil: " + file + ": damaged\n") << c.name;
    // A damaged file is not copied.
    const Outcome copied = runOnServer("copy server:" + file + " COPY" + file);
    EXPECT_EQ(copied.exitStatus, 1) << c.name;
    EXPECT_NE(copied.err.find("the file is damaged, or changed during the copy"), std::string::npos)
        << c.name << ": " << copied.err;
    EXPECT_FALSE(std::filesystem::exists(this->file("COPY" + file))) << c.name;
  }
  const Outcome missing = runOnServer("check NONE.DAT");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "nxutil: NONE.DAT: File not found (status 12)\n");
}

TEST_F(NxutilServerTest, StatShowsTheServersNameAndUpgradeIsRefused) {
  KORB_REQUIRE_SERVER();
  makeFile("Shop.Dat", kRecords, true);
  const Outcome stat = runOnServer("stat shop.dat");
  EXPECT_EQ(stat.exitStatus, 0) << stat.err;
  EXPECT_EQ(stat.out, "file: shop.dat\npath: " + serverName("SHOP.DAT") +
                          "\nrecord length: 12\npage size: 1024\nvariable part: no\nkeys: 2\n"
                          "key 0: 1:4:string:d\nkey 1: 5:4:autoincrement\nrecords: 5\n");
  EXPECT_FALSE(std::filesystem::exists(file("Shop.Dat"))) << "made on the server, not here";
  const Outcome upgrade = runOnServer("upgrade Shop.Dat");
  EXPECT_EQ(upgrade.exitStatus, 1);
  EXPECT_EQ(upgrade.out, "");
  EXPECT_EQ(upgrade.err,
            "nxutil: Shop.Dat: upgrade is for local files of an earlier format: the server's files "
            "have one format (unset KORB_SERVER for a local file)\n");
}

// A server that cannot be reached: every command ends with one line naming status 95, and
// neither the host nor the password of the connection string shows.
TEST_F(NxutilServerTest, AnUnreachableServerGivesOneLineWithoutTheConnectionString) {
  makeFile("L.DAT", kRecords, false);
  write("names.csv", "NAME\r\nann\r\n");
  const std::string unreachable =
      "host=127.0.0.1 port=1 dbname=korb user=korb password=hunter2 connect_timeout=2";
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"create N.DAT --record-length 4", "nxutil: N.DAT: "},
      {"stat L.DAT", "nxutil: L.DAT: "},
      {"dump L.DAT", "nxutil: L.DAT: "},
      {"load L.DAT records.txt", "nxutil: L.DAT: "},
      {"export L.DAT --layout 'NAME                C    12.0  ;'", "nxutil: L.DAT: "},
      {"import L.DAT --layout 'NAME                C    12.0  ;' names.csv", "nxutil: L.DAT: "},
      {"check L.DAT", "nxutil: L.DAT: "},
      {"copy L.DAT server:N.DAT", "nxutil: L.DAT: cannot copy to server:N.DAT: "},
      {"copy server:L.DAT N.DAT", "nxutil: server:L.DAT: "},
  };
  const std::string reason = "Cannot reach the server, or it refused the station's login (status 95)";
  for (const Case& c : cases) {
    const Outcome outcome = runOnServer(c.arguments, "/dev/null", unreachable);
    EXPECT_EQ(outcome.exitStatus, 1) << c.arguments;
    EXPECT_TRUE(outcome.err.starts_with(std::string(c.message) + reason)) << c.arguments << ": "
                                                                          << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.arguments;
    for (const char* secret : {"hunter2", "127.0.0.1", "port="}) {
      EXPECT_EQ(outcome.err.find(secret), std::string::npos) << c.arguments << ": " << secret;
      EXPECT_EQ(outcome.out.find(secret), std::string::npos) << c.arguments << ": " << secret;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file("N.DAT")));
}

}  // namespace
