// The multi-user interface as programs reach it: INT 2Fh and INT 7Fh, the station number as the
// process id, requests the server holds back, a server that stops answering or ends the session,
// two stations sharing files, and a station killed in the middle of a transaction.
#include "engine/multi_user_interface.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine_client.h"
#include "support/server_admin.h"
#include "support/test_server.h"

extern char** environ;

namespace korb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kLength = 10;  // a name of 8 bytes (key 0, duplicates) and 2 bytes of data

FileDefinition names() { return definitionOf(kLength, {keyOf({segment(1, 8)}, true)}); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The test's own session on the server, for what a station never does: finding a station's
// backend, ending another session.
class AdminSession : public testing::ServerAdmin {
 public:
  // The process id of the backend of the session that names itself "korb station N" (0: none).
  int backendOf(uint32_t station) {
    const std::string pid =
        run("SELECT pid FROM pg_stat_activity WHERE application_name = $1 "
            "ORDER BY backend_start DESC LIMIT 1",
            {"korb station " + std::to_string(station)});
    return pid.empty() || pid.starts_with("ERROR") ? 0 : std::atoi(pid.c_str());
  }
};

// The backend a test stopped, for the alarm: it must go on whatever becomes of the test, or the
// shared server could not end its session.
volatile sig_atomic_t stoppedBackendPid = 0;

void onHang(int) {
  if (stoppedBackendPid != 0) ::kill(stoppedBackendPid, SIGCONT);
  static const char message[] = "the test hung: its alarm ended it\n";
  static_cast<void>(::write(STDERR_FILENO, message, sizeof message - 1));
  ::_exit(1);
}

// A bound on a test that might hang: at the alarm the process ends with a message (a failure).
class HangAlarm {
 public:
  explicit HangAlarm(unsigned seconds) {
    ::signal(SIGALRM, onHang);
    ::alarm(seconds);
  }
  ~HangAlarm() {
    ::alarm(0);
    ::signal(SIGALRM, SIG_DFL);
  }
  HangAlarm(const HangAlarm&) = delete;
  HangAlarm& operator=(const HangAlarm&) = delete;
};

// A station's backend on the server, stopped (SIGSTOP) until resumed or the object goes.
class StoppedBackend {
 public:
  explicit StoppedBackend(int pid) : pid_(pid) {
    stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
    if (stopped_) stoppedBackendPid = pid_;
  }
  ~StoppedBackend() { resume(); }
  StoppedBackend(const StoppedBackend&) = delete;
  StoppedBackend& operator=(const StoppedBackend&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (!stopped_) return;
    ::kill(pid_, SIGCONT);
    stoppedBackendPid = 0;
    stopped_ = false;
  }

 private:
  int pid_;
  bool stopped_ = false;
};

ServerSettings testSettings() {
  ServerSettings settings;
  settings.connection = testing::testServer().value_or("");
  return settings;
}

// One station on the test server with a client, and a file of three records it has open on
// block 0.
class MultiUserInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORB_REQUIRE_SERVER();
    admin = std::make_unique<AdminSession>();
    ASSERT_TRUE(admin->ok()) << "the test's own session on the server";
  }
  std::string file(const std::string& name) const { return folder + "\\" + name; }
  // Creates NAME with three records and opens it on block 0 of `on`.
  void makeFile(EngineClient& on, const std::string& name) {
    ASSERT_EQ(on.create(file(name), names()), 0);
    ASSERT_EQ(on.open(0, file(name)), 0);
    for (const char* record : {"alice   1", "bob     1", "carol   1"}) {
      ASSERT_EQ(on.insert(0, padded(record, kLength)), 0);
    }
  }
  // The backend of `station`'s session, found as an administrator finds it.
  int backendOf(MultiUserInterface& station) { return admin->backendOf(station.stationNumber()); }

  TempDirectory dir;
  const std::string folder = testing::serverFolder();
  std::unique_ptr<AdminSession> admin;
};

TEST_F(MultiUserInterfaceTest, AnswersTheProbeAndGivesTheStationNumberAsTheProcessId) {
  MultiUserInterface station(testSettings());
  EngineClient client(station);
  installMultiUserInterface(&station);
  Registers probe;
  probe.ax = kMultiUserProbe;
  interrupt(kMultiplexVector, probe);
  EXPECT_EQ(probe.ax & 0xFF, kMultiUserPresent);

  ASSERT_NO_FATAL_FAILURE(makeFile(client, "P.DAT"));
  const uint16_t processId = client.processId();
  EXPECT_NE(processId, 0) << "the first request returns the station number";
  EXPECT_EQ(processId, station.stationNumber());
  for (uint16_t operation : {kOpGetFirst, kOpGetNext, kOpStat, kOpGetLast}) {
    ASSERT_EQ(client.read(0, operation, 0, 665), 0) << operation;
    EXPECT_EQ(client.answeredId(), processId) << operation << ": every request answers it";
  }

  // An AB02h with another process id is answered at once with 99, and nothing is done.
  client.prepare(kOpInsert, 0, {}, 0, {}, kLength);
  std::memcpy(client.bytes(EngineClient::kDataOffset), padded("dave    1", kLength).data(),
              kLength);
  Registers stranger = client.request();
  stranger.ax = kMultiUserRequestWithId;
  stranger.bx = static_cast<uint16_t>(processId + 1);
  interrupt(kMultiplexVector, stranger);
  EXPECT_EQ(stranger.ax & 0xFF, 0) << "processed at once";
  EXPECT_EQ(client.status(), kStatusUnknownStation);
  EXPECT_EQ(client.recordCount(0), 3u) << "the insert was not done";
  EXPECT_EQ(client.answeredId(), processId);
  EXPECT_EQ(station.stationNumber(), processId);

  // Once the interface is removed, a request is answered 20 at once: a program never loops.
  installMultiUserInterface(nullptr);
  Registers gone;
  gone.ax = kMultiUserProbe;
  interrupt(kMultiplexVector, gone);
  EXPECT_NE(gone.ax & 0xFF, kMultiUserPresent);
  for (uint16_t function : {kMultiUserRequest, kMultiUserRequestWithId}) {
    client.prepare(kOpStat, 0, {}, 0, {}, 665);
    Registers request = client.request();
    request.ax = function;
    request.bx = processId;
    interrupt(kMultiplexVector, request);
    EXPECT_EQ(request.ax & 0xFF, 0) << function;
    EXPECT_EQ(client.status(), kStatusRecordManagerInactive) << function;
  }
}

// A request the server holds back is "not yet processed": the program's INT 7Fh waits on the
// connection's socket (a slice at a time, not spinning) until the answer comes.
TEST_F(MultiUserInterfaceTest, ARequestHeldBackWaitsInIntSevenFAndThenCompletes) {
  MultiUserInterface station(testSettings());
  EngineClient client(station);
  ASSERT_NO_FATAL_FAILURE(makeFile(client, "H.DAT"));
  const int backend = backendOf(station);
  ASSERT_NE(backend, 0) << "no session named korb station " << station.stationNumber();
  HangAlarm alarm(60);
  const uint64_t yieldsBefore = station.yields();
  const uint64_t notYetBefore = station.notYetProcessed();
  StoppedBackend stopped(backend);
  if (!stopped.stopped()) GTEST_SKIP() << "the server's processes cannot be stopped from here";
  std::thread resumer([&stopped] {
    std::this_thread::sleep_for(300ms);
    stopped.resume();
  });
  const Clock::time_point start = Clock::now();
  const uint16_t status = client.insert(0, padded("dave    1", kLength));
  const double waited = secondsSince(start);
  resumer.join();
  EXPECT_EQ(status, 0);
  EXPECT_GE(waited, 0.25);
  const uint64_t yields = station.yields() - yieldsBefore;
  EXPECT_GE(yields, 2u);
  EXPECT_LT(yields, 200u) << "INT 7Fh waits on the socket rather than spinning";
  EXPECT_GE(station.notYetProcessed() - notYetBefore, yields);
  EXPECT_EQ(client.recordCount(0), 4u);
}

// With KORB_SERVER_TIMEOUT=1 a server that does not answer ends the request with 97 in about a
// second; once it answers again the station goes on under its number, its files opened before
// answering 98 until they are opened again.
TEST_F(MultiUserInterfaceTest, AStoppedServerGivesATimeoutAndTheStationGoesOn) {
  ::setenv("KORB_SERVER", testing::testServer()->c_str(), 1);
  ::setenv("KORB_SERVER_TIMEOUT", "1", 1);
  std::optional<ServerSettings> settings = ServerSettings::fromEnvironment();
  ::unsetenv("KORB_SERVER");
  ::unsetenv("KORB_SERVER_TIMEOUT");
  ASSERT_TRUE(settings.has_value());
  MultiUserInterface station(std::move(*settings));
  EngineClient client(station);
  ASSERT_NO_FATAL_FAILURE(makeFile(client, "T.DAT"));
  const uint32_t number = station.stationNumber();
  HangAlarm alarm(60);
  {
    StoppedBackend stopped(backendOf(station));
    if (!stopped.stopped()) GTEST_SKIP() << "the server's processes cannot be stopped from here";
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client.read(0, kOpGetFirst), kStatusServerTimeout);
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0) << "about the timeout of one second";
  }
  EXPECT_EQ(client.read(0, kOpGetFirst), kStatusConnectionLost) << "opened before";
  EXPECT_EQ(client.read(0, kOpGetFirst), kStatusConnectionLost) << "until opened again";
  ASSERT_EQ(client.open(1, file("T.DAT")), 0);
  EXPECT_EQ(client.recordCount(1), 3u);
  ASSERT_EQ(client.open(0, file("T.DAT")), 0);
  EXPECT_EQ(client.read(0, kOpGetFirst), 0);
  EXPECT_EQ(station.stationNumber(), number);
  EXPECT_EQ(client.answeredId(), number);
}

TEST_F(MultiUserInterfaceTest, ASessionTheServerEndsGivesConnectionLostOnceAndNoHang) {
  MultiUserInterface station(testSettings());
  EngineClient client(station);
  ASSERT_NO_FATAL_FAILURE(makeFile(client, "K.DAT"));
  const uint32_t number = station.stationNumber();
  const int backend = backendOf(station);
  ASSERT_NE(backend, 0);
  ASSERT_EQ(admin->run("SELECT pg_terminate_backend($1::int, 5000)", {std::to_string(backend)}),
            "t");
  HangAlarm alarm(60);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.read(0, kOpGetFirst), kStatusConnectionLost);
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(client.read(0, kOpGetNext), kStatusConnectionLost) << "opened before the loss";
  ASSERT_EQ(client.open(0, file("K.DAT")), 0) << "open again";
  EXPECT_EQ(client.all(0).size(), 3u);
  EXPECT_EQ(station.stationNumber(), number);
  EXPECT_EQ(client.answeredId(), number);
  EXPECT_NE(backendOf(station), backend) << "a new session";
}

// Two stations in one process, each with its own client, sharing a file of three records.
class TwoStationsTest : public MultiUserInterfaceTest {
 protected:
  void SetUp() override {
    MultiUserInterfaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(makeFile(first, "SHARED.DAT"));
    ASSERT_EQ(second.open(0, file("SHARED.DAT")), 0);
    ASSERT_NE(firstStation.stationNumber(), secondStation.stationNumber());
  }
  // The names of the records `client` reads along the key.
  static std::vector<std::string> namesSeenBy(EngineClient& client) {
    std::vector<std::string> seen = client.all(0);
    for (std::string& record : seen) record.resize(8);
    return seen;
  }

  MultiUserInterface firstStation{testSettings()};
  MultiUserInterface secondStation{testSettings()};
  EngineClient first{firstStation};
  EngineClient second{secondStation};
};

TEST_F(TwoStationsTest, ARecordLockIsRefusedAtOnce) {
  ASSERT_EQ(first.read(0, kOpGetFirst + kBiasMultipleNoWait), 0);
  const uint32_t alice = first.position(0);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(second.getDirect(0, alice, 512, kBiasSingleNoWait), kStatusRecordLocked);
  EXPECT_EQ(second.read(0, kOpGetFirst + kBiasMultipleNoWait), kStatusRecordLocked);
  EXPECT_LT(secondsSince(start), 1.0);
  ASSERT_EQ(second.read(0, kOpGetLast + kBiasMultipleNoWait), 0) << "another record is free";
  ASSERT_EQ(first.call(kOpUnlock, 0, {}, kUnlockAllMultiple), 0);
  EXPECT_EQ(second.getDirect(0, alice, 512, kBiasSingleNoWait), 0) << "unlocked";
}

TEST_F(TwoStationsTest, ExclusiveOpensKeepTheOtherStationOut) {
  ASSERT_EQ(first.open(1, file("SHARED.DAT"), kModeExclusive), kStatusIncompatibleMode)
      << "the other station has it open";
  ASSERT_EQ(second.close(0), 0);
  ASSERT_EQ(first.open(1, file("SHARED.DAT"), kModeExclusive), 0);
  EXPECT_EQ(second.open(0, file("SHARED.DAT")), kStatusFileLocked);
  EXPECT_EQ(second.open(0, file("SHARED.DAT"), kModeExclusive), kStatusFileLocked);
  ASSERT_EQ(first.close(1), 0);
  EXPECT_EQ(second.open(0, file("SHARED.DAT")), 0) << "the exclusive open is gone";
}

TEST_F(TwoStationsTest, TheOtherStationSeesATransactionOnlyAfterItsEnd) {
  struct Case {
    const char* name;
    uint16_t ending;
    const char* inserted;
    bool seenAfter;
  };
  const Case cases[] = {{"end", kOpEndTransaction, "dave    ", true},
                        {"abort", kOpAbortTransaction, "erin    ", false}};
  for (const Case& c : cases) {
    const std::vector<std::string> before = namesSeenBy(second);
    const uint32_t countBefore = second.recordCount(0);
    ASSERT_EQ(first.call(kOpBeginTransaction, -1), 0) << c.name;
    ASSERT_EQ(first.insert(0, padded(std::string(c.inserted) + "1", kLength)), 0) << c.name;
    EXPECT_EQ(first.recordCount(0), countBefore + 1) << c.name << ": its own station sees it";
    EXPECT_EQ(namesSeenBy(second), before) << c.name;
    EXPECT_EQ(second.recordCount(0), countBefore) << c.name;
    ASSERT_EQ(first.call(c.ending, -1), 0) << c.name;
    const std::vector<std::string> after = namesSeenBy(second);
    EXPECT_EQ(std::count(after.begin(), after.end(), c.inserted), c.seenAfter ? 1 : 0) << c.name;
    EXPECT_EQ(second.recordCount(0), countBefore + (c.seenAfter ? 1 : 0)) << c.name;
  }
}

TEST_F(TwoStationsTest, AWriteOfARowTheOtherTransactionHoldsIsRefusedAtOnce) {
  ASSERT_EQ(first.call(kOpBeginTransaction, -1), 0);
  ASSERT_EQ(first.read(0, kOpGetFirst), 0);
  ASSERT_EQ(first.update(0, padded("alice   2", kLength)), 0);
  ASSERT_EQ(second.read(0, kOpGetFirst), 0);
  EXPECT_EQ(second.returnedText(), padded("alice   1", kLength)) << "the row as it was";
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(second.update(0, padded("alice   3", kLength)), kStatusRecordLocked);
  EXPECT_EQ(second.call(kOpDelete, 0), kStatusRecordLocked);
  EXPECT_LT(secondsSince(start), 1.0);
  ASSERT_EQ(second.read(0, kOpGetLast), 0);
  EXPECT_EQ(second.update(0, padded("carol   3", kLength)), 0) << "other rows go on";
  ASSERT_EQ(first.call(kOpEndTransaction, -1), 0);
  ASSERT_EQ(second.read(0, kOpGetFirst), 0);
  EXPECT_EQ(second.returnedText(), padded("alice   2", kLength));
  EXPECT_EQ(second.update(0, padded("alice   3", kLength)), 0) << "released with the end";
}

// korb_station_child as a station of the multi-user interface in a process of its own, talked
// to a line at a time.
class StationProcess {
 public:
  StationProcess() {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("KORB_SERVER=")) variables.push_back(*variable);
    }
    variables.push_back("KORB_SERVER=" + testing::testServer().value_or(""));
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>(KORB_STATION_CHILD), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::execve(KORB_STATION_CHILD, arguments, environment.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    out_ = toChild[1];
    in_ = fromChild[0];
  }
  ~StationProcess() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    kill();
  }
  StationProcess(const StationProcess&) = delete;
  StationProcess& operator=(const StationProcess&) = delete;

  // Sends one request line and returns the answer line ("" when none came within 20 seconds).
  std::string ask(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    for (;;) {
      pollfd ready{in_, POLLIN, 0};
      if (::poll(&ready, 1, 20000) <= 0) return "";
      char byte = 0;
      if (::read(in_, &byte, 1) != 1) return "";
      if (byte == '\n') return answer;
      answer += byte;
    }
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// A station killed with SIGKILL while it holds a record lock and an open transaction: the server
// ends its session, so the other station takes the lock and never sees the insert.
TEST_F(TwoStationsTest, AStationKilledInsideATransactionLeavesNoLockAndNoInsert) {
  HangAlarm alarm(60);
  ASSERT_EQ(second.close(0), 0);
  StationProcess child;
  const std::string shared = file("SHARED.DAT");
  ASSERT_EQ(child.ask("open 0 " + shared + " 0"), "0");
  const std::string station = child.ask("station");
  ASSERT_TRUE(station.starts_with("0 ")) << station;
  EXPECT_NE(station, "0 0") << "a station of the multi-user interface";
  ASSERT_EQ(child.ask("begin"), "0");
  ASSERT_EQ(child.ask("lock 0"), "0");
  ASSERT_EQ(child.ask("insert 0 ghost"), "0");
  ASSERT_EQ(child.ask("count 0"), "0 4") << "its own station sees its insert";

  ASSERT_EQ(second.open(0, shared), 0);
  ASSERT_EQ(second.read(0, kOpStepFirst), 0);
  const uint32_t locked = second.position(0);
  EXPECT_EQ(second.getDirect(0, locked, 512, kBiasSingleNoWait), kStatusRecordLocked)
      << "the child holds the lock";
  child.kill();

  const Clock::time_point start = Clock::now();
  uint16_t status = kStatusRecordLocked;
  while (status == kStatusRecordLocked && secondsSince(start) < 10.0) {
    status = second.getDirect(0, locked, 512, kBiasSingleNoWait);
    if (status == kStatusRecordLocked) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 0) << "the lock went with the killed station's session";
  EXPECT_EQ(second.recordCount(0), 3u);
  EXPECT_EQ(namesSeenBy(second),
            (std::vector<std::string>{"alice   ", "bob     ", "carol   "}));
  ASSERT_EQ(first.call(kOpBeginTransaction, -1), 0);
  EXPECT_EQ(first.all(0, -1).size(), 3u) << "nothing of the transaction is left";
  ASSERT_EQ(first.call(kOpEndTransaction, -1), 0);
}

}  // namespace
}  // namespace korb::test
