// nxutil as its users run it: each test in a directory of its own, the program's standard
// output, standard error and exit status compared with what the command promises.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/file_text.h"
#include "support/record_text.h"
#include "support/scratch_directory.h"
#include "nxutil_world.h"

namespace {

using korb::testing::loadFileText;
using korb::testing::nxutilPath;
using korb::testing::sourceDirectory;
using korb::testing::readFile;
using korb::testing::writeFile;

using korb::testing::Outcome;

class NxutilTest : public korb::testing::NxutilWorld {
 protected:
  NxutilTest() : NxutilWorld("nxutil-test-") {}

  // The absolute path of `name` in the test's directory as the program sees it (the directory's
  // own path with its symbolic links resolved, as the current directory is).
  std::string reached(const std::string& name) const {
    return (std::filesystem::canonical(scratch.path()) / name).string();
  }
  // As run, with no file of the program growing past `limitBytes`: a write beyond it fails with
  // EFBIG (SIGXFSZ is ignored), as on a full disk.
  Outcome runWithFileSizeLimit(const std::string& arguments, rlim_t limitBytes) {
    const std::string command = "cd '" + scratch.path() + "' && '" + nxutilPath() + "' " + arguments +
                                " </dev/null >out.txt 2>err.txt";
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit limit{limitBytes, limitBytes};
      std::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return outcome;
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = readFile(file("out.txt"));
    outcome.err = readFile(file("err.txt"));
    return outcome;
  }

};

std::string records(std::initializer_list<std::string> list) { return loadFileText(list); }

TEST_F(NxutilTest, CreateThenStatDescribesTheFile) {
  ASSERT_EQ(run("create P.DAT --record-length 12 --page-size 2048 --variable "
                "--key 1:8:string:di+9:2:integer --key 11:2:unsigned:mD").exitStatus, 0);
  const Outcome stat = run("stat P.DAT");
  EXPECT_EQ(stat.exitStatus, 0) << stat.err;
  EXPECT_EQ(stat.out,
            "file: P.DAT\npath: " + reached("P.DAT") +
                "\nrecord length: 12\npage size: 2048\nvariable part: yes\nkeys: 2\n"
            "key 0: 1:8:string:di+9:2:integer\nkey 1: 11:2:unsigned:mD\nrecords: 0\n");
}

// --help and --version print on standard output with status 0; a wrong command line prints the
// usage on standard error with status 1.
TEST_F(NxutilTest, HelpGoesToStandardOutputAndAWrongCommandLineToStandardError) {
  struct Case {
    const char* name;
    const char* arguments;
    int status;
    const char* outStart;  // "" for an empty standard output
    const char* errStart;  // "" for an empty standard error
  };
  const Case cases[] = {
      {"help", "--help", 0, "usage: nxutil create FILE", ""},
      {"version", "--version", 0, "nxutil (Korb) ", ""},
      {"no arguments", "", 1, "", "usage: nxutil create FILE"},
      {"no file", "stat", 1, "", "usage: nxutil create FILE"},
      {"unknown command", "frobnicate P.DAT", 1, "", "usage: nxutil create FILE"},
      {"help with more", "--help P.DAT", 1, "", "usage: nxutil create FILE"},
      {"stat with an option", "stat P.DAT --key 0", 1, "", "usage: nxutil create FILE"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, c.status) << c.name;
    EXPECT_TRUE(outcome.out.starts_with(c.outStart) && (*c.outStart != '\0' || outcome.out.empty()))
        << c.name << ": " << outcome.out;
    EXPECT_TRUE(outcome.err.starts_with(c.errStart) && (*c.errStart != '\0' || outcome.err.empty()))
        << c.name << ": " << outcome.err;
  }
}

// stat shows the name as given and the file it reached: one found ignoring case, in a folder
// found so too, through a drive letter mapped to an absolute or a relative folder.
TEST_F(NxutilTest, StatShowsThePathADosNameReached) {
  ASSERT_EQ(::mkdir(file("Data").c_str(), 0700), 0);
  ASSERT_EQ(run("create korb.dat --record-length 4").exitStatus, 0);
  ASSERT_EQ(run("create Data/Korb.Dat --record-length 4").exitStatus, 0);
  struct Case {
    const char* name;
    const char* driveQ;  // KORB_DRIVE_Q, or none
    const char* dosName;
    const char* path;  // in the test's directory
  };
  const std::string data = reached("Data");
  const Case cases[] = {
      {"as written", nullptr, "korb.dat", "korb.dat"},
      {"ignoring case", nullptr, "KORB.DAT", "korb.dat"},
      {"folder and file ignoring case", nullptr, "DATA\\KORB.DAT", "Data/Korb.Dat"},
      {"drive to an absolute folder", data.c_str(), "q:\\korb.DAT", "Data/Korb.Dat"},
      {"drive to a relative folder", "Data", "Q:KORB.DAT", "Data/Korb.Dat"},
  };
  for (const Case& c : cases) {
    if (c.driveQ != nullptr) ::setenv("KORB_DRIVE_Q", c.driveQ, 1);
    const Outcome stat = run("stat '" + std::string(c.dosName) + "'");
    ::unsetenv("KORB_DRIVE_Q");
    EXPECT_EQ(stat.exitStatus, 0) << c.name << ": " << stat.err;
    EXPECT_EQ(stat.out.substr(0, stat.out.find("record length")),
              "file: " + std::string(c.dosName) + "\npath: " + reached(c.path) + "\n")
        << c.name;
  }
}

TEST_F(NxutilTest, LoadThenDumpGivesTheRecordsBack) {
  ASSERT_EQ(run("create P.DAT --record-length 6 --key 1:4::d").exitStatus, 0);
  const std::string input = records({"carol1", "alice1", "bob  1", "alice2"});
  write("in.txt", input);
  const Outcome load = run("load P.DAT in.txt");
  EXPECT_EQ(load.exitStatus, 0) << load.err;
  EXPECT_EQ(load.out, "loaded 4 records\n");
  EXPECT_EQ(run("dump P.DAT").out, input) << "physical order is the order of loading";
  EXPECT_EQ(run("dump P.DAT --key 0").out, records({"alice1", "alice2", "bob  1", "carol1"}));
  // From standard input as well, appended.
  write("more.txt", records({"dave 1"}));
  EXPECT_EQ(run("load P.DAT", "more.txt").out, "loaded 1 records\n");
  EXPECT_NE(run("stat P.DAT").out.find("records: 5\n"), std::string::npos);
  EXPECT_EQ(run("check P.DAT").exitStatus, 0);
}

TEST_F(NxutilTest, BadInputStopsTheLoadAtTheRecordItNames) {
  struct Case {
    const char* name;
    std::string input;
    const char* message;
    int stored;  // the records before the bad one
  };
  const Case cases[] = {
      {"no comma", records({"aaaa"}) + "4;bbbb\r\n", "record 2 of the input is malformed", 1},
      {"short record", records({"aaaa", "bbbb"}) + "4,cc", "record 3 of the input is malformed", 2},
      {"no CR LF", "4,aaaa\n", "record 1 of the input is malformed", 0},
      {"wrong length", records({"aaaa", "toolong"}), "record 2 not loaded", 1},
      {"duplicate key", records({"aaaa", "bbbb", "aaaa"}), "record 3 not loaded", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "F" + std::to_string(n++) + ".DAT";
    ASSERT_EQ(run("create " + name + " --record-length 4 --key 1:4").exitStatus, 0) << c.name;
    write("in.txt", c.input);
    const Outcome load = run("load " + name + " in.txt");
    EXPECT_EQ(load.exitStatus, 1) << c.name;
    EXPECT_NE(load.err.find("nxutil: " + name + ": " + c.message), std::string::npos)
        << c.name << ": " << load.err;
    // Every record before the bad one is stored, nothing of it.
    EXPECT_NE(load.out.find("loaded " + std::to_string(c.stored) + " records"), std::string::npos)
        << c.name;
    EXPECT_NE(load.err.find("; records stored: " + std::to_string(c.stored) + "\n"),
              std::string::npos)
        << c.name << ": " << load.err;
    EXPECT_NE(run("stat " + name).out.find("records: " + std::to_string(c.stored) + "\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(run("check " + name).exitStatus, 0) << c.name;
  }
}

TEST_F(NxutilTest, FailuresNameTheFileAndTheReason) {
  ASSERT_EQ(run("create P.DAT --record-length 4").exitStatus, 0);
  write("TEXT.DAT", "just some text\n");
  struct Case {
    const char* name;
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", "stat NONE.DAT", "nxutil: NONE.DAT: File not found"},
      {"not a data file", "dump TEXT.DAT", "nxutil: TEXT.DAT: Not a data file"},
      {"existing file", "create P.DAT --record-length 8", "nxutil: P.DAT: File already exists"},
      {"key past the record", "create Q.DAT --record-length 4 --key 3:4",
       "nxutil: Q.DAT: Invalid key position"},
      {"unknown type", "create Q.DAT --record-length 4 --key 1:4:text", "unknown key type 'text'"},
      {"unknown flag", "create Q.DAT --record-length 4 --key 1:4:string:x", "unknown key flag"},
      {"no record length", "create Q.DAT", "--record-length is required"},
      {"no such key", "dump P.DAT --key 0", "no key 0"},
      {"check of a missing file", "check NONE.DAT", "nxutil: NONE.DAT: File not found"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.name << ": " << outcome.err;
  }
  EXPECT_NE(::access(file("Q.DAT").c_str(), F_OK), 0) << "a refused create leaves no file";
}

// A commit that fails (here: the data file may not grow, as on a full disk) loses its batch. The
// count said is what the file holds afterwards, and the error names the record it came at.
TEST_F(NxutilTest, ALoadWhoseCommitFailsSaysWhatWasStored) {
  ASSERT_EQ(run("create P.DAT --record-length 100 --key 1:8").exitStatus, 0);
  std::string input;
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", i);
    input += "100," + std::string(key) + std::string(92, 'x') + "\r\n";
  }
  write("in.txt", input);
  const Outcome load = runWithFileSizeLimit("load P.DAT in.txt", 1 << 20);
  EXPECT_EQ(load.exitStatus, 1) << load.out << load.err;
  const Outcome dump = run("dump P.DAT");
  ASSERT_EQ(dump.exitStatus, 0) << dump.err;
  size_t stored = 0;
  for (size_t at = dump.out.find("\r\n"); at != std::string::npos; at = dump.out.find("\r\n", at + 2)) {
    ++stored;
  }
  ASSERT_GT(stored, 0u) << "the limit leaves room for some batches";
  ASSERT_LT(stored, static_cast<size_t>(kRecords)) << "the limit stops the load";
  EXPECT_EQ(dump.out, input.substr(0, stored * 106)) << "the batches before the failing one";
  const std::string count = std::to_string(stored);
  EXPECT_EQ(load.out, "loaded " + count + " records\n");
  EXPECT_NE(run("stat P.DAT").out.find("records: " + count + "\n"), std::string::npos);
  // The batch after the stored records is the one whose commit failed, at its last record.
  const std::string last = std::to_string(stored + 1000);
  EXPECT_NE(load.err.find("nxutil: P.DAT: record " + last + ": commit of records " +
                          std::to_string(stored + 1) + " to " + last + " failed: "),
            std::string::npos)
      << load.err;
  EXPECT_NE(load.err.find("; records stored: " + count + "\n"), std::string::npos) << load.err;
  EXPECT_EQ(run("check P.DAT").exitStatus, 0);
}

// The record manager takes a name up to its first blank, so a name with a blank would reach
// another file: every command refuses it before anything is opened or created.
TEST_F(NxutilTest, ANameWithABlankIsRefusedByEveryCommand) {
  ASSERT_EQ(::mkdir(file("My Data").c_str(), 0700), 0);
  write("in.txt", records({"aaaa"}));
  struct Case {
    const char* name;
    std::string arguments;
  };
  const Case cases[] = {
      {"create", "create 'My Data/K.DAT' --record-length 4"},
      {"create with a trailing blank", "create 'K.DAT ' --record-length 4"},
      {"create with a leading blank", "create ' K.DAT' --record-length 4"},
      {"stat", "stat 'My Data/K.DAT'"},
      {"load", "load 'My Data/K.DAT' in.txt"},
      {"dump", "dump 'My Data/K.DAT'"},
      {"check", "check 'My Data/K.DAT'"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_NE(outcome.err.find(": a file name cannot hold a blank"), std::string::npos)
        << c.name << ": " << outcome.err;
  }
  for (const char* name : {"My", "K.DAT", "My Data/K.DAT", "K.DAT ", " K.DAT"}) {
    EXPECT_NE(::access(file(name).c_str(), F_OK), 0) << name << " was created";
  }
}

// A definition too long for one request is refused before anything is written or sent.
// Input that cannot be read is a failure, not an empty input.
TEST_F(NxutilTest, LoadFromUnreadableInputFails) {
  ASSERT_EQ(run("create P.DAT --record-length 4").exitStatus, 0);
  ASSERT_EQ(::mkdir(file("DIR").c_str(), 0700), 0);
  const Outcome load = run("load P.DAT DIR");
  EXPECT_EQ(load.exitStatus, 1);
  EXPECT_NE(load.err.find("nxutil: P.DAT: cannot read DIR"), std::string::npos) << load.err;
}

// A name longer than the key buffer holds is refused, not cut to one that names another file.
TEST_F(NxutilTest, ANameLongerThanTheKeyBufferIsRefused) {
  const std::string directory = std::string(200, 'a') + "/" + std::string(30, 'b');
  ASSERT_EQ(std::system(("mkdir -p '" + file(directory) + "'").c_str()), 0);
  const std::string name = directory + "/" + std::string(30, 'C') + ".DAT";
  ASSERT_GT(name.size(), 254u);
  const Outcome outcome = run("create " + name + " --record-length 4");
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.err.find("file name too long"), std::string::npos) << outcome.err;
  EXPECT_NE(::access(file(name.substr(0, 254)).c_str(), F_OK), 0) << "no file under a cut name";
}

TEST_F(NxutilTest, CreateRefusesADefinitionLongerThanARequest) {
  std::string key = "1:1";
  for (int i = 0; i < 4100; ++i) key += "+1:1";
  const Outcome outcome = run("create Q.DAT --record-length 4 --key " + key);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.err.find("nxutil: Q.DAT: key definitions too long"), std::string::npos)
      << outcome.err;
  EXPECT_NE(::access(file("Q.DAT").c_str(), F_OK), 0);
}

TEST_F(NxutilTest, CheckReportsADamagedIndex) {
  ASSERT_EQ(run("create P.DAT --record-length 4 --key 1:4").exitStatus, 0);
  write("in.txt", records({"aaaa", "bbbb", "cccc"}));
  ASSERT_EQ(run("load P.DAT in.txt").exitStatus, 0);
  const Outcome sound = run("check P.DAT");
  EXPECT_EQ(sound.exitStatus, 0);
  EXPECT_EQ(sound.out, "P.DAT: sound (format 2)\n");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file("P.DAT").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE korb_record SET k0 = x'00' WHERE position = 2", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const Outcome damaged = run("check P.DAT");
  EXPECT_EQ(damaged.exitStatus, 1);
  EXPECT_NE(damaged.out.find("key 0: 1 records without their index entry (first at position 2)"),
            std::string::npos)
      << damaged.out;
  EXPECT_NE(damaged.err.find("nxutil: P.DAT: damaged"), std::string::npos);
}

// A file of format 1 (made by the engine of that format: tests/engine/data/format1.dat, five
// records) is refused by every command but check and upgrade, and upgraded in place once.
TEST_F(NxutilTest, UpgradeConvertsAFileOfFormat1AndTheOtherCommandsRefuseItBefore) {
  std::filesystem::copy_file(sourceDirectory() + "/tests/engine/data/format1.dat", file("F1.DAT"));
  const std::string earlier =
      "nxutil: F1.DAT: Data file of an earlier format: run nxutil upgrade (status 96)\n";
  struct Refused {
    const char* name;
    const char* arguments;
  };
  const Refused refused[] = {{"stat", "stat F1.DAT"},
                             {"dump", "dump F1.DAT"},
                             {"dump along a key", "dump F1.DAT --key 1"},
                             {"load", "load F1.DAT in.txt"}};
  write("in.txt", records({std::string(16, 'x')}));
  for (const Refused& c : refused) {
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_NE(outcome.err.find(earlier), std::string::npos) << c.name << ": " << outcome.err;
  }
  const Outcome before = run("check F1.DAT");
  EXPECT_EQ(before.exitStatus, 0) << before.err;
  EXPECT_EQ(before.out, "F1.DAT: sound (format 1, earlier: run nxutil upgrade)\n");

  const Outcome upgrade = run("upgrade F1.DAT");
  EXPECT_EQ(upgrade.exitStatus, 0) << upgrade.err;
  EXPECT_EQ(upgrade.out, "F1.DAT: upgraded to format 2\n");
  EXPECT_EQ(run("check F1.DAT").out, "F1.DAT: sound (format 2)\n");
  const Outcome stat = run("stat F1.DAT");
  EXPECT_EQ(stat.exitStatus, 0) << stat.err;
  EXPECT_NE(stat.out.find("records: 5\n"), std::string::npos) << stat.out;
  const Outcome dump = run("dump F1.DAT --key 0");
  EXPECT_EQ(dump.exitStatus, 0) << dump.err;
  EXPECT_EQ(dump.out.substr(0, 11), "16,alpha   ") << dump.out;
  const Outcome again = run("upgrade F1.DAT");
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out, "F1.DAT: format 2 already\n");

  const Outcome missing = run("upgrade NONE.DAT");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "nxutil: NONE.DAT: File not found (status 12)\n");
  EXPECT_EQ(run("upgrade F1.DAT --key 0").exitStatus, 1) << "upgrade takes no option";
}

}  // namespace
