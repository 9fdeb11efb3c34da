/*
 * Logs in through the host entries against a scripted record manager and checks the requests sent,
 * the directories stored and the errors reported. A login takes its directory arguments and, when
 * no session is open, issues Reset, Reset and Version; the six version bytes land in the data
 * segment, where N_XVERSION finds them. Session state is global, so the fixture clears it, and
 * loops set sessionOpen to false before a login that should open a session anew.
 */
#include "tables/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/request_layer.h"
#include "errors/error_reporting.h"
#include "platform/data_segment.h"
#include "platform/dos_services.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "support/host_binding.h"
#include "support/scripted_record_manager.h"

namespace korb {
namespace {

using testing::ScriptedRecordManager;

class SessionTest : public ::testing::Test {
 protected:
  // The runtime is bound first, because the later steps register entries and assign variables in
  // it. The remembered detection is cleared so that a login looks for the manager again, and the
  // version bytes are zeroed for the test that reads them before any login.
  void SetUp() override {
    testing::bindHostRuntime();
    registerSessionEntries();
    registerErrorEntries();
    setReportedDosVersion(5, 0);
    clearVector(kMultiplexVector);
    recordManagerDetection() = RecordManagerDetection{};
    manager.install();
    manager.versionReply = {5, 0, 10, 0, 'N', 0};
    sessionOpen = false;
    messageDirectory[0] = '\0';
    dataDirectory[0] = '\0';
    openMode = 0;
    std::memset(dataSegmentBytes().data() + kVersionInfoOffset, 0, 6);
    runtime().assign("N_XERRLVL", Value::integer(1));
    runtime().pushErrorHandler([this](const HostError& error) { errors.push_back(error.generalCode); });
  }
  // The detection is forgotten along with the manager, so that the next test does not start from a
  // result that no longer holds.
  void TearDown() override {
    runtime().popErrorHandler();
    runtime().release("N_XERRLVL");
    ScriptedRecordManager::uninstall();
    recordManagerDetection() = RecordManagerDetection{};
    sessionOpen = false;
    messageDirectory[0] = '\0';
    dataDirectory[0] = '\0';
  }
  static Value call(const char* name, std::vector<Value> arguments = {}) {
    std::optional<Value> result = runtime().call(name, std::move(arguments));
    return result.value_or(Value());
  }
  // A result that is not logical, such as the nil that call gives for an entry without a result,
  // counts as a failed login.
  static bool login(std::vector<Value> arguments = {}) {
    Value result = call("N_XLOGIN", std::move(arguments));
    return result.kind() == ValueKind::kLogical && result.logicalValue();
  }
  static std::vector<Value> withDataDirectory(const std::string& text) {
    return {Value(), Value(), Value(), Value::character(text)};
  }
  std::vector<uint16_t> operations() const {
    std::vector<uint16_t> codes;
    for (const auto& request : manager.requests) codes.push_back(request.operation());
    return codes;
  }
  static int64_t lastErrorByEntry() { return call("N_XERROR").integerValue(); }

  ScriptedRecordManager manager;
  std::vector<uint16_t> errors;
};

// The Version request has to carry the address and length of the six bytes in the data segment;
// the reply of 5, 10 and N then comes out as " 5.10N".
TEST_F(SessionTest, LoginResetsTwiceAndReadsVersion) {
  EXPECT_TRUE(login());
  EXPECT_TRUE(sessionOpen);
  EXPECT_EQ(operations(), (std::vector<uint16_t>{kOpReset, kOpReset, kOpVersion}));
  const auto& version = manager.requests.back().block;
  EXPECT_EQ(readLong(version.data() + kPbDataBuffer), dataAddress(kVersionInfoOffset));
  EXPECT_EQ(readWord(version.data() + kPbDataLength), 6);
  EXPECT_EQ(call("N_XVERSION").text(), std::string(" 5.10N", 6));
  EXPECT_TRUE(errors.empty());
}

// With the session open a login just passes on whether status is clear: the 5 makes it return
// false, though no request is issued.
TEST_F(SessionTest, SecondLoginIssuesNothingAndFollowsTheStatusLeft) {
  ASSERT_TRUE(login());
  ASSERT_EQ(manager.requests.size(), 3u);
  EXPECT_TRUE(login());
  status = 5;  // as a failing call before it left it
  EXPECT_FALSE(login());
  EXPECT_EQ(manager.requests.size(), 3u);
  EXPECT_TRUE(errors.empty()) << "nothing new to report";
}

// The text is trimmed and cut to 63 characters, then gets a backslash unless it is empty or ends
// in a colon, slash or backslash. Of the 70 characters the first 63 already end in one; 62
// characters leave room for one more.
TEST_F(SessionTest, DataDirectoryIsTrimmedCutAndGetsItsSeparator) {
  struct Case {
    const char* name;
    std::string argument;
    std::string directory;
  };
  const Case cases[] = {
      {"separator appended", "C:\\DATA", "C:\\DATA\\"},
      {"drive only", "C:", "C:"},
      {"blanks only", "   ", ""},
      {"trimmed, slash kept", "  D:/X/  ", "D:/X/"},
      {"case unchanged", "c:\\Data", "c:\\Data\\"},
      {"63 kept of 70", std::string(62, 'X') + "\\" + std::string(7, 'Y'), std::string(62, 'X') + "\\"},
      {"62 characters take the separator", std::string(62, 'Z'), std::string(62, 'Z') + "\\"},
  };
  for (const Case& c : cases) {
    sessionOpen = false;
    dataDirectory[0] = '\0';
    EXPECT_TRUE(login(withDataDirectory(c.argument))) << c.name;
    EXPECT_EQ(std::string(dataDirectory), c.directory) << c.name;
  }
}

// With 63 characters the backslash no longer fits, and login fails instead of shortening the path.
// The session is still shut, so the next login can start over with a shorter directory.
TEST_F(SessionTest, DataDirectoryWithoutRoomForSeparatorRefusesSession) {
  const std::string full(63, 'Q');
  EXPECT_FALSE(login(withDataDirectory(full)));
  EXPECT_FALSE(sessionOpen);
  EXPECT_EQ(lastErrorByEntry(), kStatusInvalidFileName);
  EXPECT_EQ(errors, (std::vector<uint16_t>{10000 + kStatusInvalidFileName}));
  EXPECT_EQ(std::string(dataDirectory), full);

  errors.clear();
  EXPECT_TRUE(login(withDataDirectory("C:\\SHORT")));
  EXPECT_TRUE(errors.empty());
}

// Values that are not text leave both directories alone. The separator is added while a session is
// being opened, so a login into an open one stores C:\NEW as given.
TEST_F(SessionTest, OtherArgumentsLeaveDirectoriesAndOpenSessionAppendsNoSeparator) {
  ASSERT_TRUE(login({Value(), Value(), Value::character("  /tmp/messages "), Value::character("C:\\DATA")}));
  EXPECT_EQ(std::string(messageDirectory), "/tmp/messages");
  EXPECT_EQ(std::string(dataDirectory), "C:\\DATA\\");

  EXPECT_TRUE(login({Value(), Value(), Value::integer(3), Value::logical(true)}));
  EXPECT_EQ(std::string(messageDirectory), "/tmp/messages");
  EXPECT_EQ(std::string(dataDirectory), "C:\\DATA\\");

  EXPECT_TRUE(login(withDataDirectory("C:\\NEW")));
  EXPECT_EQ(std::string(dataDirectory), "C:\\NEW");
  EXPECT_EQ(manager.requests.size(), 3u);
}

// A failing second Reset is reported, as 10003, yet login still returns true and the session
// opens; only Version can keep it shut here.
TEST_F(SessionTest, RecordManagerAnswersDecideTheSession) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // Reset, Reset, Version
    bool result;
    uint16_t lastError;
  };
  const Case cases[] = {
      {"all succeed", {0, 0, 0}, true, 0},
      {"failing first Reset is forgiven", {3, 0, 0}, true, 0},
      {"failing second Reset is reported", {0, 3, 0}, true, 3},
      {"failing Version keeps the session shut", {0, 0, 7}, false, 7},
  };
  for (const Case& c : cases) {
    sessionOpen = false;
    errors.clear();
    manager.statuses.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(login(), c.result) << c.name;
    EXPECT_EQ(sessionOpen, c.result) << c.name;
    EXPECT_EQ(lastErrorByEntry(), c.lastError) << c.name;
    std::vector<uint16_t> reported;
    if (c.lastError != 0) reported.push_back(static_cast<uint16_t>(10000 + c.lastError));
    EXPECT_EQ(errors, reported) << c.name;
  }
}

// A failing Version does not stop the separator from being appended. When there is no room as
// well, Version's 7 is the error that remains, not the one for the file name.
TEST_F(SessionTest, DataDirectoryGetsItsSeparatorWhateverVersionAnswers) {
  struct Case {
    const char* name;
    int versionAnswer;
    std::string argument;
    std::string directory;
    uint16_t lastError;
  };
  const Case cases[] = {
      {"version answers", 0, "C:\\DATA", "C:\\DATA\\", 0},
      {"version fails", 7, "C:\\DATA", "C:\\DATA\\", 7},
      {"no room, version fails: its own code", 7, std::string(63, 'Q'), std::string(63, 'Q'), 7},
  };
  for (const Case& c : cases) {
    sessionOpen = false;
    dataDirectory[0] = '\0';
    errors.clear();
    manager.statuses = {0, 0, c.versionAnswer};
    EXPECT_EQ(login(withDataDirectory(c.argument)), c.lastError == 0) << c.name;
    EXPECT_EQ(std::string(dataDirectory), c.directory) << c.name;
    EXPECT_EQ(lastErrorByEntry(), c.lastError) << c.name;
  }
}

TEST_F(SessionTest, LoginWithoutRecordManagerFailsWith20) {
  ScriptedRecordManager::uninstall();
  EXPECT_FALSE(login());
  EXPECT_FALSE(sessionOpen);
  EXPECT_EQ(lastErrorByEntry(), 20);
  EXPECT_EQ(errors, (std::vector<uint16_t>{10020}));
  EXPECT_TRUE(manager.requests.empty());
}

// openMode starts at 2, which no case but the call without arguments expects, so a mode that was
// not set shows up. The absolute value of -32768 does not fit in 16 signed bits, and the mode
// becomes 0.
TEST_F(SessionTest, OpenModeTakesAbsoluteValueInRange) {
  struct Case {
    const char* name;
    std::vector<Value> arguments;
    int16_t mode;
  };
  const Case cases[] = {
      {"negative taken absolute", {Value::integer(-3)}, 3},
      {"above 4 gives 0", {Value::integer(7)}, 0},
      {"exclusive", {Value::integer(4)}, 4},
      {"no argument only returns", {}, 2},
      {"not numeric gives 0", {Value::character("3")}, 0},
      {"most negative gives 0", {Value::integer(-32768)}, 0},
  };
  for (const Case& c : cases) {
    openMode = 2;
    Value result = call("N_XOPENMOD", c.arguments);
    EXPECT_EQ(result.integerValue(), c.mode) << c.name;
    EXPECT_EQ(openMode, c.mode) << c.name;
  }
}

// The reply holds two 16-bit numbers, low byte first, and a letter: 7, 1 and M give " 7.01M".
// Before any login the sixth character is a zero byte, so the expected string needs its length of
// 6 spelled out.
TEST_F(SessionTest, VersionTextFromTheLastLogin) {
  EXPECT_EQ(call("N_XVERSION").text(), std::string("  . 0\0", 6)) << "before any login";
  struct Case {
    std::array<uint8_t, 6> reply;
    std::string text;
  };
  const Case cases[] = {
      {{5, 0, 10, 0, 'N', 0}, " 5.10N"},
      {{6, 0, 0, 0, 'B', 0}, " 6.00B"},
      {{7, 0, 1, 0, 'M', 0}, " 7.01M"},
  };
  for (const Case& c : cases) {
    // An open session would skip the Version request and keep the earlier bytes.
    sessionOpen = false;
    manager.versionReply = c.reply;
    ASSERT_TRUE(login()) << c.text;
    EXPECT_EQ(call("N_XVERSION").text(), c.text);
  }
}

}  // namespace
}  // namespace korb
