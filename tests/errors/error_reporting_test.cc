/*
 * Checks how a failing entry's status code becomes a printed line, a host error, both or neither,
 * and how the text is found in the message file. Tests either run T_FAIL through the runtime,
 * which takes the same enter, set status, finish and leave path as a real entry, or call the
 * message lookup directly. The fixture collects host errors through a handler it pushes, and a
 * capture object collects standard output. The error level, the directories, the pending detail
 * and the open message file are process-wide, so the fixture resets them around each test. Because
 * the message file stays open between lookups, a test that changes where it should be found must
 * close it first.
 */
#include "errors/error_reporting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "tables/session.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "platform/dos_services.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "support/host_binding.h"
#include "support/scratch_directory.h"

namespace korb {
namespace {

using testing::HostOnDos2;

// An entry that fails with the code of its first argument (and the name of its second, when
// given, as the detail), then finishes as every entry does.
void failingEntry() {
  enterEntry();
  setStatus(paramInt(1));
  // Without a second argument the pending detail is left untouched, so one set by an earlier call
  // can still show up here. DetailWaitsForTheNextComposedLine depends on that.
  if (paramCount() >= 2) setErrorDetail(paramString(2));
  finishEntry();
  leaveEntry();
}

// A message record: the code in 5 columns, a blank, the text, zeros up to 88 bytes.
std::string record(int code, const std::string& text) {
  char prefix[16];
  // Code 20 gives "   20 ", so the text starts at byte 6. Five digits, as in 65558, still fit the
  // column.
  std::snprintf(prefix, sizeof prefix, "%5d ", code);
  std::string bytes = prefix + text;
  // Pads with zeros, or cuts a text longer than 82 bytes, so that records stay 88 bytes apart in
  // the file.
  bytes.resize(88, '\0');
  return bytes;
}

// The writes to standard output (DOS handle 1) while it lives, one string per write.
class StandardOutputCapture {
 public:
  StandardOutputCapture() {
    // The writer holds a pointer to this object, so the object has to stay in place until the
    // destructor removes the writer. The destructor installs none in its stead, so captures cannot
    // be nested.
    setStandardOutputWriter([this](const uint8_t* bytes, size_t length) {
      writes.emplace_back(reinterpret_cast<const char*>(bytes), length);
    });
  }
  ~StandardOutputCapture() { setStandardOutputWriter(nullptr); }
  std::string text() const {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
  }
  std::vector<std::string> writes;
};

// Gives each test an empty current directory, cleared reporting state and a handler that records
// host errors. Tests start at level 1, without an N_XERRLVL variable and with no message file
// present, so each one writes the file it needs.
class ErrorReportingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::bindHostRuntime();
    registerErrorEntries();
    registerSessionEntries();
    runtime().registerEntry("T_FAIL", failingEntry);
    // A file kept open by an earlier test would otherwise go on answering lookups from that test's
    // directory.
    closeMessageFile();
    // Saved before the change below, so that TearDown can leave the scratch directory before the
    // member that owns it is destroyed.
    previousDirectory = std::filesystem::current_path();
    directory = scratch_.path();
    std::filesystem::current_path(directory);
    messageDirectory[0] = '\0';
    dataDirectory[0] = '\0';
    errorDetail[0] = '\0';
    errorLevel = 1;
    // Goes on the runtime's handler stack and captures this, so TearDown must pop it before the
    // fixture goes away. A test that pushes its own handler has to pop that one first.
    runtime().pushErrorHandler([this](const HostError& error) { errors.push_back(error); });
  }
  void TearDown() override {
    runtime().popErrorHandler();
    runtime().release("N_XERRLVL");
    closeMessageFile();
    std::filesystem::current_path(previousDirectory);
    messageDirectory[0] = '\0';
    dataDirectory[0] = '\0';
    errorDetail[0] = '\0';
    errorLevel = 1;
    reportsSuppressed = false;
  }
  // Replaces the file at a path relative to the scratch directory, creating its parent
  // directories. Binary mode keeps zeros and line ends exactly as given, which the fixed record
  // length needs.
  void writeMessages(const std::vector<std::string>& records, const std::string& where = "QELVA.ERR") {
    std::filesystem::path path = directory / where;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (const std::string& bytes : records) out << bytes;
  }
  void writeStandardMessages() {
    writeMessages({record(20, "Record manager inactive"), record(207, "Field not found"),
                   record(5, "Record not found")});
  }
  // An entry that returns nothing yields a default Value here, so callers can read the result
  // without checking for its absence.
  static Value call(const char* name, std::vector<Value> arguments = {}) {
    return runtime().call(name, std::move(arguments)).value_or(Value());
  }
  static std::string lookup(uint16_t code) {
    // Room for the longest text, 79 characters, and its terminating zero.
    char text[80];
    lookupMessage(code, text);
    return text;
  }
  // Runs T_FAIL(code [, detail]) and gives what it wrote on standard output.
  static std::string fail(int code, const char* detail = nullptr) {
    std::vector<Value> arguments = {Value::integer(code)};
    if (detail != nullptr) arguments.push_back(Value::character(detail));
    // Lives only for this call, so the result holds just what this failure wrote. No write at all
    // is accepted too, since some levels print nothing.
    StandardOutputCapture capture;
    call("T_FAIL", arguments);
    EXPECT_LE(capture.writes.size(), 1u) << "the line goes out in one write";
    return capture.text();
  }

  std::filesystem::path previousDirectory;
  std::filesystem::path directory;
  std::vector<HostError> errors;

 private:
  testing::ScratchDirectory scratch_{"korb_errors_"};
};

TEST_F(ErrorReportingTest, ErrorLevelChoosesLineAndHostError) {
  struct Case {
    const char* name;
    std::optional<Value> variable;
    // Chosen to differ in effect from the level the variable should give, so a variable that was
    // ignored would show. In the last two cases it is the level expected to stay in force.
    uint16_t levelBefore;
    bool line;
    bool hostError;
  };
  // Bit 1 asks for the host error and bit 2 for the line: 3 gives both, while 4 has neither bit
  // and gives nothing. A number loses its fraction, so 2.7 acts as 2. The character "3" is not
  // converted, as the host error bit 1 would bring stays absent.
  const Case cases[] = {
      {"level 0", Value::integer(0), 1, false, false},
      {"level 1", Value::integer(1), 0, false, true},
      {"level 2", Value::integer(2), 1, true, false},
      {"level 3", Value::integer(3), 0, true, true},
      {"other bits only", Value::integer(4), 1, false, false},
      {"fraction dropped", Value::number(2.7, 1), 1, true, false},
      {"true is 1", Value::logical(true), 2, false, true},
      {"false is 0", Value::logical(false), 3, false, false},
      {"character keeps the last level", Value::character("3"), 2, true, false},
      {"no variable keeps the last level", std::nullopt, 3, true, true},
  };
  writeStandardMessages();
  const std::string line = "  20:Record manager inactive";
  for (const Case& c : cases) {
    // Removes the variable of the previous case, so that the case without a variable really runs
    // without one.
    runtime().release("N_XERRLVL");
    if (c.variable) runtime().assign("N_XERRLVL", *c.variable);
    errorLevel = c.levelBefore;
    errors.clear();

    std::string written = fail(20);

    // The printed line starts with a carriage return and line feed, which the host error's
    // description below does not carry.
    EXPECT_EQ(written, c.line ? "\r\n" + line : "") << c.name;
    if (c.hostError) {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      // Host errors carry the code plus 10000, so 20 arrives as 10020 in both code fields.
      EXPECT_EQ(errors[0].generalCode, 10020) << c.name;
      EXPECT_EQ(errors[0].subCode, 10020) << c.name;
      EXPECT_EQ(errors[0].description, line) << c.name;
    } else {
      EXPECT_TRUE(errors.empty()) << c.name;
    }
    EXPECT_EQ(call("N_XERROR").integerValue(), 20) << c.name << ": reporting keeps lastError";
  }
}

TEST_F(ErrorReportingTest, MissingMessageFileGivesFixedTextAndKeepsTheCode) {
  runtime().assign("N_XERRLVL", Value::integer(2));
  EXPECT_EQ(fail(20), "\r\n  20:Error opening file QELVA.ERR");
  EXPECT_EQ(call("N_XERROR").integerValue(), 20);
  // The failed open is not remembered: the next failure finds this file, and the fixed text
  // changes because the file lacks code 20.
  writeMessages({record(5, "Record not found")});
  EXPECT_EQ(fail(20), "\r\n  20:No text for error code");
}

TEST_F(ErrorReportingTest, DetailIsShownAfterTextInThirtyColumns) {
  struct Case {
    const char* name;
    const char* detail;
    std::string line;
  };
  writeMessages({record(207, "Field not found"), record(249, std::string(40, 'W'))});
  // With a detail the text fills exactly 30 columns before the colon: "Field not found" has 15
  // characters and gets 15 blanks. Nine characters of the detail follow, so "ABCDEFGHIJKL" ends at
  // I.
  const Case cases[] = {
      {"padded text", "NAME", "\r\n 207:Field not found" + std::string(15, ' ') + ":NAME"},
      {"nine characters of the detail", "ABCDEFGHIJKL", "\r\n 207:Field not found" + std::string(15, ' ') + ":ABCDEFGHI"},
  };
  runtime().assign("N_XERRLVL", Value::integer(2));
  for (const Case& c : cases) EXPECT_EQ(fail(207, c.detail), c.line) << c.name;
  EXPECT_EQ(fail(249, "PRICE"), "\r\n 249:" + std::string(30, 'W') + ":PRICE") << "text cut to 30";
  // With no detail pending the text is not padded to 30 columns either.
  EXPECT_EQ(fail(207), "\r\n 207:Field not found") << "the detail is used once";
}

TEST_F(ErrorReportingTest, DetailWaitsForTheNextComposedLine) {
  writeStandardMessages();
  runtime().assign("N_XERRLVL", Value::integer(0));
  // Level 0 composes no line, so the detail is not consumed. It then appears behind the text of
  // code 5, a failure that set no detail itself, and is gone on the one after.
  EXPECT_EQ(fail(207, "KEPT"), "");
  runtime().assign("N_XERRLVL", Value::integer(2));
  EXPECT_EQ(fail(5), "\r\n   5:Record not found" + std::string(14, ' ') + ":KEPT");
  EXPECT_EQ(fail(5), "\r\n   5:Record not found");
}

TEST_F(ErrorReportingTest, MessageRecordsAreMatchedByLeadingNumber) {
  // A record ending in a line break instead of zeros: 86 bytes of text and blanks plus two for the
  // break make 88.
  std::string blankPadded = "   30 Padded line";
  blankPadded.resize(86, ' ');
  blankPadded += "\r\n";
  std::string longText = record(31, "");
  // Fills the record to its last byte, so no zero ends the text and only the limit of 79
  // characters can stop it.
  for (size_t i = 6; i < longText.size(); ++i) longText[i] = 'L';
  // Cut to 60 bytes, this record is incomplete and must stay last, or the records after it would
  // no longer start at multiples of 88.
  std::string shortLast = record(6, "Never used").substr(0, 60);
  writeMessages({
      "# 20 commented out" + std::string(70, ' '),
      "*   20 starred" + std::string(74, ' '),
      record(20, "First"),
      record(20, "Second"),
      "+21   Plus sign" + std::string(73, '\0'),
      "-3    Minus sign" + std::string(72, '\0'),
      record(65558, "Low sixteen bits"),
      "      No digits" + std::string(73, '\0'),
      blankPadded,
      longText,
      shortLast,
  });
  struct Case {
    const char* name;
    uint16_t code;
    std::string text;
  };
  // The number is compared in 16 bits: 65558 is 65536 + 22 and answers to 22, and -3 answers to
  // 65533. The text runs from byte 6 for at most 79 characters, to byte 84, so the padded record's
  // line break at bytes 86 and 87 is not reached. A record without digits does not count as code
  // 0.
  const Case cases[] = {
      {"first record wins, comments skipped", 20, "First"},
      {"plus sign", 21, "Plus sign"},
      {"minus sign", static_cast<uint16_t>(-3), "Minus sign"},
      {"low 16 bits", 22, "Low sixteen bits"},
      {"blank-padded line keeps 79 characters", 30, ("Padded line" + std::string(68, ' '))},
      {"text stops at 79 characters", 31, std::string(79, 'L')},
      {"short last record is never used", 6, "No text for error code"},
      {"missing code", 99, "No text for error code"},
      {"no code in a record without digits", 0, "No text for error code"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.code), c.text) << c.name;
  // A code without a record is not a file error, even though the search ran to the end of the
  // file.
  EXPECT_EQ(runtime().fileError(), 0);
}

TEST_F(ErrorReportingTest, MessageFileIsFoundInItsDirectoriesAndKeptOpen) {
  EXPECT_EQ(lookup(20), "Error opening file QELVA.ERR");
  EXPECT_EQ(runtime().fileError(), 2) << "file not found";

  writeMessages({record(20, "From the message directory")}, "msgs/QELVA.ERR");
  writeMessages({record(20, "From the data directory")}, "data/QELVA.ERR");
  // This directory ends in a backslash and the message directory below does not; both forms find
  // the file.
  std::strcpy(dataDirectory, "data\\");
  EXPECT_EQ(lookup(20), "From the data directory") << "the next report tries again";
  // Without closing, the file already open from the data directory would answer again and the
  // message directory would not be tried.
  closeMessageFile();
  std::strcpy(messageDirectory, "msgs");
  EXPECT_EQ(lookup(20), "From the message directory") << "message directory before data directory";
  EXPECT_EQ(runtime().fileError(), 0);

  // An open file stays readable after its name is removed, so the old text can still come back.
  // Once it is closed, the search falls through to the data directory.
  std::filesystem::remove_all(directory / "msgs");
  EXPECT_EQ(lookup(20), "From the message directory") << "the open file is kept";
  closeMessageFile();
  EXPECT_EQ(lookup(20), "From the data directory");

  closeMessageFile();
  writeMessages({record(20, "From a directory starting with a blank")}, " blank/QELVA.ERR");
  std::strcpy(messageDirectory, " blank");  // not tried: its first byte is not above a blank
  dataDirectory[0] = '\0';
  EXPECT_EQ(lookup(20), "Error opening file QELVA.ERR");
}

TEST_F(ErrorReportingTest, OnlyAFileIsReadAsTheMessageFile) {
  // A device named QELVA.ERR is passed over as a refused open, and the next place is tried.
  ASSERT_EQ(mkfifo((directory / "fifo").c_str(), 0600), 0);
  writeMessages({record(20, "From the data directory")}, "data/QELVA.ERR");
  struct Case {
    const char* name;
    std::filesystem::path device;
  };
  const Case cases[] = {{"a FIFO nobody writes", directory / "fifo"}, {"an endless device", "/dev/zero"}};
  for (const Case& c : cases) {
    closeMessageFile();
    // Removes the link of the previous case, not the device it points to; creating a link over an
    // existing name would fail.
    std::filesystem::remove(directory / "QELVA.ERR");
    std::filesystem::create_symlink(c.device, directory / "QELVA.ERR");
    // Leaves no other place to look, so the refusal itself is what the lookup reports, as error 5.
    // With the data directory set further down, the same device is merely passed over.
    dataDirectory[0] = '\0';
    alarm(20);  // a report that blocks or never ends fails the test program instead of hanging
    EXPECT_EQ(lookup(20), "Error opening file QELVA.ERR") << c.name;
    EXPECT_EQ(runtime().fileError(), 5) << c.name;
    closeMessageFile();
    std::strcpy(dataDirectory, "data\\");
    EXPECT_EQ(lookup(20), "From the data directory") << c.name;
    alarm(0);
  }
}

TEST_F(ErrorReportingTest, ALookupReadsAtMostOneMebibyteOfMessages) {
  // 12000 records of 88 bytes are 1,056,000 bytes, more than the 1,048,576 of a mebibyte. The
  // record for code 30 starts behind them, outside what a lookup reads, and counts as missing.
  std::vector<std::string> records(12000, record(1, "Filler"));
  records[10] = record(20, "Near the start");
  records.push_back(record(30, "Beyond the bound"));
  writeMessages(records);
  EXPECT_EQ(lookup(20), "Near the start");
  EXPECT_EQ(lookup(30), "No text for error code");
}

TEST_F(ErrorReportingTest, FailedOpenSetsFileErrorAndExtendedError) {
  EXPECT_EQ(lookup(20), "Error opening file QELVA.ERR");
  Registers extended;
  // DOS function 59h returns the extended error: the code in AX, the class in BH, the action in BL
  // and the locus in CH. The runtime's own record must agree with it field by field.
  extended.ax = 0x5900;
  interrupt(kDosServicesVector, extended);
  EXPECT_EQ(runtime().fileError(), kDosFileNotFound);
  Runtime::ExtendedErrorRecord record = runtime().extendedError();
  EXPECT_EQ(record.code, extended.ax);
  EXPECT_EQ(record.errorClass, extended.bx >> 8);
  EXPECT_EQ(record.action, extended.bx & 0xFF);
  EXPECT_EQ(record.locus, extended.cx >> 8);

  // DOS 2 has no function 59h, so the record can carry only the code of the failed open, with
  // class, action and locus left at zero.
  HostOnDos2 oldDos;
  EXPECT_EQ(lookup(20), "Error opening file QELVA.ERR");
  EXPECT_EQ(oldDos.fileError(), kDosFileNotFound);
  Runtime::ExtendedErrorRecord before3 = oldDos.extendedError();
  EXPECT_EQ(before3.code, kDosFileNotFound);
  EXPECT_EQ(before3.errorClass + before3.action + before3.locus, 0);
}

TEST_F(ErrorReportingTest, RedirectorCodesOfFailedOpenAreMapped) {
  struct Case {
    uint16_t code;
    uint16_t mapped;
  };
  // File error gets the mapped code, while the extended error record keeps the raw one: 80h reads
  // as 5 in the first and as 80h in the second. An ordinary code such as 5 passes unchanged.
  const Case cases[] = {{0x80, 5}, {0x81, 4}, {0x84, 5}, {0x85, 5}, {0x86, 5},
                        {0x87, 3}, {0x88, 6}, {0x90, 2}, {0x05, 5}};
  for (const Case& c : cases) {
    // DOS services whose opens fail with the redirector's code; 59h describes it.
    setVector(kDosServicesVector, makeFarAddress(0xF000, 0x1000), [&](Registers& registers) {
      // Function 3Dh opens a file; the carry flag marks the failure and AX holds its code.
      if ((registers.ax >> 8) == 0x3D) {
        registers.ax = c.code;
        registers.carry = true;
      } else if ((registers.ax >> 8) == 0x59) {
        registers.ax = c.code;
        // Splits into class 0Ch and action 03h; CX below gives locus 02h from its high byte.
        registers.bx = 0x0C03;
        registers.cx = 0x0200;
      }
    });
    std::string text = lookup(20);
    // Puts the real services back before the checks, and before the handler's reference to this
    // case goes out of scope.
    installDosServices();
    EXPECT_EQ(text, "Error opening file QELVA.ERR") << c.code;
    EXPECT_EQ(runtime().fileError(), c.mapped) << c.code;
    Runtime::ExtendedErrorRecord record = runtime().extendedError();
    EXPECT_EQ(record.code, c.code) << c.code;
    EXPECT_EQ(record.errorClass, 0x0C) << c.code;
    EXPECT_EQ(record.action, 0x03) << c.code;
    EXPECT_EQ(record.locus, 0x02) << c.code;
  }
}

TEST_F(ErrorReportingTest, ErrorEntriesReadAndSetLastError) {
  runtime().assign("N_XERRLVL", Value::integer(0));
  fail(5);
  EXPECT_EQ(call("N_XERROR").integerValue(), 5);
  EXPECT_EQ(call("N_XERROR").integerValue(), 5) << "N_XERROR does not clear";
  call("N_XOPENMOD");
  EXPECT_EQ(call("N_XERROR").integerValue(), 0) << "any other entry clears";

  EXPECT_EQ(call("N_XERROR", {Value::integer(7)}).integerValue(), 7);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(call("N_XERROR").integerValue(), 7);
  // A character argument still sets the code, to 0, and so replaces the 7.
  EXPECT_EQ(call("N_XERROR", {Value::character("x")}).integerValue(), 0);
  EXPECT_EQ(call("N_XERROR", {Value::integer(4), Value::integer(4)}).integerValue(), 0)
      << "only exactly one argument sets";

  call("N_XERROR", {Value::integer(803)});  // 0323h
  // The high part keeps its place value instead of being shifted down: 23h and 300h add up to
  // 323h.
  EXPECT_EQ(call("N_XERRLO").integerValue(), 0x23);
  EXPECT_EQ(call("N_XERRHI").integerValue(), 0x300);
  // With an argument, both entries return their half of the old code but replace the whole code:
  // 1234h is stored in full, and then 9 leaves no high byte.
  EXPECT_EQ(call("N_XERRLO", {Value::integer(0x1234)}).integerValue(), 0x23) << "old value returned";
  EXPECT_EQ(call("N_XERROR").integerValue(), 0x1234);
  EXPECT_EQ(call("N_XERRHI", {Value::integer(9)}).integerValue(), 0x1200);
  EXPECT_EQ(call("N_XERROR").integerValue(), 9);
}

TEST_F(ErrorReportingTest, SetLevelAndSuppressedReports) {
  // Level 2 would print a line, so the empty output below comes from the suppression. Suppressing
  // also clears the status and the last error, so the failure leaves no trace.
  EXPECT_EQ(call("N_XSETLVL", {Value::integer(2)}).integerValue(), 2);
  EXPECT_EQ(call("N_XSETLVL").integerValue(), 2);
  EXPECT_EQ(errorLevel, 2);

  writeStandardMessages();
  reportsSuppressed = true;
  std::string written = fail(20);
  reportsSuppressed = false;
  EXPECT_EQ(written, "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lastError, 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ErrorReportingTest, FinishReturnsWhetherStatusIsSuccess) {
  runtime().assign("N_XERRLVL", Value::integer(0));
  struct Case {
    int code;
    bool result;
  };
  // Success is not the same as zero: -109 also returns true.
  const Case cases[] = {{0, true}, {-109, true}, {9, false}, {22, false}};
  for (const Case& c : cases) {
    Value result = call("T_FAIL", {Value::integer(c.code)});
    ASSERT_EQ(result.kind(), ValueKind::kLogical) << c.code;
    EXPECT_EQ(result.logicalValue(), c.result) << c.code;
  }
}

TEST_F(ErrorReportingTest, HandlerCallingEntriesDoesNotChangeTheFailingEntry) {
  writeStandardMessages();
  runtime().assign("N_XERRLVL", Value::integer(1));
  // The handler sets the last error to 0 while the failure with code 5 is being reported. T_FAIL
  // must still return false, and N_XERROR must still read 5 afterwards.
  runtime().pushErrorHandler([](const HostError&) { call("N_XERROR", {Value::integer(0)}); });
  Value result = call("T_FAIL", {Value::integer(5)});
  runtime().popErrorHandler();
  EXPECT_FALSE(result.logicalValue());
  EXPECT_EQ(call("N_XERROR").integerValue(), 5);
}

TEST_F(ErrorReportingTest, FormatIntegerRightAligns) {
  struct Case {
    int value;
    int width;
    const char* text;
  };
  // A number too long for its width loses leading digits but keeps its sign: 12345 in 4 columns
  // becomes "2345" and -1234 becomes "-234". -32768 fills 6 columns exactly.
  const Case cases[] = {
      {20, 4, "  20"}, {0, 5, "    0"}, {-5, 4, "  -5"}, {803, 4, " 803"},
      {12345, 4, "2345"}, {-1234, 4, "-234"}, {-32768, 6, "-32768"},
  };
  for (const Case& c : cases) {
    char text[16];
    formatInteger(c.value, c.width, text);
    EXPECT_STREQ(text, c.text) << c.value << " in " << c.width;
  }
}

}  // namespace
}  // namespace korb
