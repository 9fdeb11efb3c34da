/*
 * Exercises record locks, transactions and rereads through named entries called as a program would
 * call them. Each test starts on the first station with a three-person file in use at ALICE, and
 * most bring in a rival: a second station in this process or, in the last tests, a separate shell
 * process. The station chosen last is the one that later calls act for, so the order of switches
 * decides whose lock or buffer is tested. Outcomes are checked by the logical result, the last
 * error and the list of reported host errors, which separates silent refusals from reported ones.
 */
#include "records/locks_transactions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "access/request_layer.h"
#include "support/build_tree.h"
#include "support/library_world.h"

// POSIX leaves this declaration to the program; it is handed to the spawn so the child inherits
// the environment.
extern char** environ;

namespace korb::testing {
namespace {

class LocksTransactionsTest : public LibraryWorld {
 protected:
  void SetUp() override {
    LibraryWorld::SetUp();
    makeFile("KORB.DAT", true, threePeople());
    ASSERT_TRUE(useFile("KORB.DAT"));
  }

  // The second station stands on the record the first station stands on.
  void secondStationOnRecord(int skips) {
    // The second station stays current on return, so callers must switch back themselves. The skip
    // count starts from the record the file opens on: 0 is ALICE, 1 is BOB.
    asSecondStation();
    ASSERT_TRUE(useFile("KORB.DAT"));
    ASSERT_TRUE(logical(call("N_XSKIP", {Value::integer(skips)})));
  }

  // Searches from the top and moves the table, leaving it on the match or at the end. EXPECT is
  // used because gtest's ASSERT macros need a void function. The limit of 100 ends the loop even
  // if the end of file is never signalled.
  bool nameExists(const std::string& name) {
    EXPECT_TRUE(logical(call("N_XGOTOTOP")));
    for (int i = 0; i < 100 && !logical(call("N_XEOF")); ++i) {
      if (fetchName() == padded(name, kNameWidth)) return true;
      call("N_XSKIP");
    }
    return false;
  }
};

TEST_F(LocksTransactionsTest, LockAtEndOfFileIssuesNothingAndSaysNine) {
  makeFile("EMPTY.DAT", true, {});
  ASSERT_TRUE(useFile("EMPTY.DAT"));
  EXPECT_FALSE(logical(call("N_XRLOCK")));
  EXPECT_EQ(lastError(), 9);
  EXPECT_TRUE(hostErrors.empty());
  EXPECT_TRUE(logical(call("N_XEOF")));
}

TEST_F(LocksTransactionsTest, WithoutATableLockAndUnlockAreFalseAndSilent) {
  runtime().selectArea(9);
  for (const char* entry : {"N_XRLOCK", "N_XUNLOCK", "N_XREFRESH"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(logical(call(entry)));
    EXPECT_TRUE(hostErrors.empty());
  }
  // The loop ended with N_XREFRESH, so the lock is tried again to make sure that 202 is its own
  // error.
  EXPECT_FALSE(logical(call("N_XRLOCK")));
  EXPECT_EQ(lastError(), 202);
}

TEST_F(LocksTransactionsTest, ARecordLockedByAnotherStationIsRefusedSilentlyWith84) {
  ASSERT_TRUE(logical(call("N_XSKIP")));  // BOB
  EXPECT_TRUE(logical(call("N_XRLOCK")));
  EXPECT_EQ(fetchName(), padded("BOB", kNameWidth));  // read under the lock

  secondStationOnRecord(1);
  EXPECT_FALSE(logical(call("N_XRLOCK")));
  EXPECT_EQ(lastError(), 84);
  EXPECT_TRUE(hostErrors.empty());
  // Another record is free.
  ASSERT_TRUE(logical(call("N_XSKIP")));
  EXPECT_TRUE(logical(call("N_XRLOCK")));

  asFirstStation();
  EXPECT_TRUE(logical(call("N_XUNLOCK")));
  asSecondStation();
  // The second station moved on to the third record above, so one step back returns it to BOB, now
  // released.
  ASSERT_TRUE(logical(call("N_XSKIP", {Value::integer(-1)})));
  EXPECT_TRUE(logical(call("N_XRLOCK")));
  EXPECT_EQ(lastError(), 0);
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(LocksTransactionsTest, OnlyAnotherStationsHoldIsKeptSilent) {
  struct Case {
    uint16_t answerStatus;
    bool reported;
  };
  // Statuses 84 and 85 set only the last error. The others are also reported with the base added,
  // so 43 must leave exactly one entry, kReportedHostErrorBase + 43.
  const Case cases[] = {{84, false}, {85, false}, {2, true}, {43, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answerStatus);
    // Reports pile up across cases, so without this the entry from status 2 would still be there
    // when 43 is compared.
    hostErrors.clear();
    // The answer is keyed to the operation with the lock bias added, which is the request that a
    // record lock issues.
    scriptFirstStation().standingAnswers[kOpGetDirect + kLockBias] = Answer::returning(c.answerStatus, "");
    EXPECT_FALSE(logical(call("N_XRLOCK")));
    stopScripting();
    EXPECT_EQ(lastError(), c.answerStatus);
    EXPECT_EQ(hostErrors, c.reported ? std::vector<uint16_t>{static_cast<uint16_t>(kReportedHostErrorBase + c.answerStatus)}
                                     : std::vector<uint16_t>{});
    EXPECT_FALSE(logical(call("N_XEOF")));  // a refused lock does not move the table
  }
}

TEST_F(LocksTransactionsTest, OneUnlockReleasesEveryLockOfTheFile) {
  ASSERT_TRUE(logical(call("N_XRLOCK")));  // ALICE
  ASSERT_TRUE(logical(call("N_XSKIP")));
  ASSERT_TRUE(logical(call("N_XRLOCK")));  // BOB, ALICE still locked

  secondStationOnRecord(0);
  // The first pass tries ALICE and the second BOB, proving that the later lock did not replace the
  // earlier one.
  for (int record = 0; record < 2; ++record) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(logical(call("N_XRLOCK")));
    EXPECT_EQ(lastError(), 84);
    call("N_XSKIP");
  }
  asFirstStation();
  EXPECT_TRUE(logical(call("N_XUNLOCK")));
  asSecondStation();
  // The two skips above left this station on the third record, so it must go back before trying
  // ALICE and BOB again.
  ASSERT_TRUE(logical(call("N_XGOTOTOP")));
  for (int record = 0; record < 2; ++record) {
    SCOPED_TRACE(record);
    EXPECT_TRUE(logical(call("N_XRLOCK")));
    call("N_XSKIP");
  }
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(LocksTransactionsTest, AfterAnUnlockTheRecordCanStillBeWritten) {
  ASSERT_TRUE(logical(call("N_XSKIP")));  // BOB
  ASSERT_TRUE(logical(call("N_XRLOCK")));
  EXPECT_TRUE(logical(call("N_XUNLOCK")));
  ASSERT_EQ(readWord(recordBufferBytes().data()), 44);  // the length of the record read
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("PHONE"), Value::character("555-1234")})));
  EXPECT_TRUE(logical(call("N_XUPDATE")));
  EXPECT_EQ(lastError(), 0);
  // Leaving the record and coming back makes the phone come from the file, not from the buffer
  // that was just edited.
  ASSERT_TRUE(logical(call("N_XGOTOTOP")));
  ASSERT_TRUE(logical(call("N_XSKIP")));
  EXPECT_EQ(fetchPhone(), padded("555-1234", kPhoneWidth));
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(LocksTransactionsTest, AfterARefusedLockTheRecordCanStillBeWritten) {
  ASSERT_TRUE(logical(call("N_XSKIP")));  // BOB
  ASSERT_TRUE(logical(call("N_XRLOCK")));
  secondStationOnRecord(1);
  ASSERT_FALSE(logical(call("N_XRLOCK")));
  ASSERT_EQ(lastError(), 84);
  EXPECT_EQ(readWord(recordBufferBytes().data()), 44);  // still the record read before
  // The first station gives up BOB before the second writes, so the update meets no lock held by
  // another station.
  asFirstStation();
  ASSERT_TRUE(logical(call("N_XUNLOCK")));

  asSecondStation();
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("PHONE"), Value::character("555-4321")})));
  EXPECT_TRUE(logical(call("N_XUPDATE")));
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(fetchName(), padded("BOB", kNameWidth));
  EXPECT_EQ(fetchPhone(), padded("555-4321", kPhoneWidth));
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(LocksTransactionsTest, AnAbortedTransactionLeavesNothing) {
  EXPECT_TRUE(logical(call("N_XTRANON")));
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("DORA")})));
  ASSERT_TRUE(logical(call("N_XINSERT")));
  ASSERT_TRUE(logical(call("N_XGOTOTOP")));
  ASSERT_TRUE(logical(call("N_XDELETE")));  // ALICE
  // One insert and one delete cancel out: 3 + 1 - 1 = 3. The count is therefore the same before
  // and after the abort, and only the name searches below show that both changes were undone.
  EXPECT_EQ(number(call("N_XLASTREC")), 3);
  EXPECT_TRUE(logical(call("N_XTRANABT")));
  EXPECT_EQ(number(call("N_XLASTREC")), 3);
  EXPECT_FALSE(nameExists("DORA"));
  EXPECT_TRUE(nameExists("ALICE"));
  EXPECT_TRUE(hostErrors.empty());
}

TEST_F(LocksTransactionsTest, TransactionSetBeginsAndEnds) {
  EXPECT_TRUE(logical(call("N_XTRANSET", {Value::logical(true)})));
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("NAME"), Value::character("DORA")})));
  ASSERT_TRUE(logical(call("N_XINSERT")));
  // Called without an argument, the entry ends the transaction that the true value began.
  EXPECT_TRUE(logical(call("N_XTRANSET")));
  EXPECT_TRUE(hostErrors.empty());

  secondStationOnRecord(0);
  // Three original records plus DORA, seen by a station that opened the file after the transaction
  // ended.
  EXPECT_EQ(number(call("N_XLASTREC")), 4);
  EXPECT_TRUE(nameExists("DORA"));
}

TEST_F(LocksTransactionsTest, RefusedTransactionRequestsAreReported) {
  struct Case {
    const char* label;
    // Entries that must succeed first to set up the state in which the tested entry is refused.
    std::vector<const char*> before;
    const char* entry;
    std::vector<Value> arguments;
  };
  const Case cases[] = {
      {"begin while active", {"N_XTRANON"}, "N_XTRANON", {}},
      {"begin by flag while active", {"N_XTRANON"}, "N_XTRANSET", {Value::integer(1)}},
      {"end without a transaction", {}, "N_XTRANOFF", {}},
      {"end by flag without a transaction", {}, "N_XTRANSET", {Value::logical(false)}},
      {"abort without a transaction", {}, "N_XTRANABT", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* entry : c.before) ASSERT_TRUE(logical(call(entry)));
    hostErrors.clear();
    EXPECT_FALSE(logical(call(c.entry, c.arguments)));
    // The exact code is left open: it must be positive and match the one reported. It is saved at
    // once, before another call can replace it.
    const int64_t refused = lastError();
    EXPECT_GT(refused, 0);
    EXPECT_EQ(hostErrors, std::vector<uint16_t>{static_cast<uint16_t>(kReportedHostErrorBase + refused)});
    // Ends the transaction that the case opened. Otherwise the next case would fail on its own
    // N_XTRANON, since beginning twice is refused.
    if (!c.before.empty()) { ASSERT_TRUE(logical(call("N_XTRANABT"))); }
  }
}

TEST_F(LocksTransactionsTest, RefreshRereadsWithoutALock) {
  secondStationOnRecord(0);
  ASSERT_TRUE(logical(call("N_XREPLACE", {Value::character("PHONE"), Value::character("555-4242")})));
  ASSERT_TRUE(logical(call("N_XUPDATE")));

  asFirstStation();
  // The first station still shows the phone it read before the other station's update; only the
  // refresh replaces it.
  EXPECT_EQ(fetchPhone(), padded("555-0001", kPhoneWidth));
  EXPECT_TRUE(logical(call("N_XREFRESH")));
  EXPECT_EQ(fetchPhone(), padded("555-4242", kPhoneWidth));
  // Nothing was locked: the other station locks the record at once.
  asSecondStation();
  EXPECT_TRUE(logical(call("N_XRLOCK")));

  asFirstStation();
  makeFile("EMPTY.DAT", true, {});
  ASSERT_TRUE(useFile("EMPTY.DAT"));
  EXPECT_FALSE(logical(call("N_XREFRESH")));  // nothing to reread, and nothing reported
  EXPECT_GT(lastError(), 0);
  EXPECT_TRUE(logical(call("N_XEOF")));
  EXPECT_TRUE(hostErrors.empty());
}

// A second process on the same file: nxsh, fed one statement at a time through a pipe.
class Nxsh {
 public:
  // If a pipe or the spawn fails, pid_ stays or becomes -1, and callers learn of it through
  // running().
  explicit Nxsh(const std::string& directory) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // The child drops its copies of the parent's ends. If it kept the write end of its own input,
    // it would never see end-of-file there.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    // Starts the child in the test's directory, so that the bare name KORB.DAT means the same file
    // in both processes.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    const std::string program = nxshPath();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // posix_spawn returns an error number on failure and leaves the pid unspecified, hence the
    // explicit reset.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must not keep the child's ends: with the write end of the output still open here,
    // a read after the child's exit would block instead of ending.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }
  ~Nxsh() {
    // The input is closed before the wait, because a child still reading from an open pipe would
    // keep waitpid blocked.
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Tells only that the spawn succeeded, not that the child is still alive.
  bool running() const { return pid_ > 0; }
  // Sends `? expression` and gives the line it prints.
  std::string ask(const std::string& expression) {
    const std::string line = "? " + expression + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string reply;
    // Reading byte by byte stops right at the newline, so nothing of a later reply is consumed.
    // The call blocks until a full line or end-of-file arrives, which keeps the two processes in
    // strict turns.
    char byte = 0;
    while (read(out_, &byte, 1) == 1 && byte != '\n') reply += byte;
    return reply;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

TEST_F(LocksTransactionsTest, ARecordLockedByAnotherProcessIsRefusedAtOnce) {
  Nxsh other(directory);
  ASSERT_TRUE(other.running());
  ASSERT_EQ(other.ask("N_XLOGIN()"), ".T.");
  ASSERT_EQ(other.ask(std::string("N_XUSE(\"KORB.DAT\", \"") + kLayout + "\")"), ".T.");
  // Comma-separated expressions come back on one line with spaces between them, here the lock's
  // result and then the quoted, padded name.
  ASSERT_EQ(other.ask("N_XRLOCK(), N_XFETCH(\"NAME\")"), ".T. \"" + padded("ALICE", kNameWidth) + "\"");

  EXPECT_FALSE(logical(call("N_XRLOCK")));
  EXPECT_EQ(lastError(), 84);
  EXPECT_TRUE(hostErrors.empty());

  ASSERT_EQ(other.ask("N_XUNLOCK()"), ".T.");
  EXPECT_TRUE(logical(call("N_XRLOCK")));
  // And the other way round: the other process is refused while this one holds the record.
  EXPECT_EQ(other.ask("N_XRLOCK(), N_XERROR()"), ".F. 84");
  EXPECT_TRUE(logical(call("N_XUNLOCK")));
  EXPECT_EQ(other.ask("N_XRLOCK(), N_XERROR()"), ".T. 0");
  other.ask("N_XLOGOUT()");
}

TEST_F(LocksTransactionsTest, AnotherProcessesWritesShow) {
  Nxsh other(directory);
  ASSERT_TRUE(other.running());
  ASSERT_EQ(other.ask("N_XLOGIN()"), ".T.");
  ASSERT_EQ(other.ask(std::string("N_XUSE(\"KORB.DAT\", \"") + kLayout + "\")"), ".T.");
  ASSERT_EQ(other.ask("N_XREPLACE(\"PHONE\", \"555-6666\"), N_XUPDATE()"), ".T. .T.");
  // The insert reuses the buffer of ALICE's record with a new name, and the count goes from 3 to
  // 4.
  ASSERT_EQ(other.ask("N_XREPLACE(\"NAME\", \"ZOE\"), N_XINSERT(), N_XLASTREC()"), ".T. .T. 4");

  EXPECT_EQ(fetchPhone(), padded("555-0001", kPhoneWidth));
  // A skip of zero stays on the record but reads it again, which brings in the phone written by
  // the other process.
  EXPECT_TRUE(logical(call("N_XSKIP", {Value::integer(0)})));
  EXPECT_EQ(fetchPhone(), padded("555-6666", kPhoneWidth));
  EXPECT_EQ(number(call("N_XLASTREC")), 4);
  EXPECT_TRUE(logical(call("N_XGOTOBOT")));
  EXPECT_EQ(fetchName(), padded("ZOE", kNameWidth));
  EXPECT_TRUE(hostErrors.empty());
  other.ask("N_XLOGOUT()");
}

}  // namespace
}  // namespace korb::testing
