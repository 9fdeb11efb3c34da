// The smallest world in which the library's record entries run for real: a temporary directory
// with data files made by nxutil, the process's record manager (and a second station when a test
// asks for one), the host runtime with every library entry registered, and an open session.
// Shared by the tests of records/ and access/.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/work_areas.h"
#include "engine/record_manager.h"
#include "errors/error_reporting.h"
#include "library/library.h"
#include "platform/byte_order.h"
#include "platform/dos_services.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "tables/open_table.h"

namespace korb::testing {

inline const char kLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";
constexpr int kNameWidth = 30;
constexpr int kPhoneWidth = 14;

struct Person {
  std::string name;
  std::string phone;
};

inline std::string padded(const std::string& text, size_t width) {
  std::string result = text.substr(0, width);
  result.resize(width, ' ');
  return result;
}

inline std::string nxutilPath() {
  const char* build = getenv("KORB_BUILD_DIR");
  return std::string(build == nullptr ? "." : build) + "/src/tools/nxutil";
}

// One request as it reached the record manager: its operation and key number.
struct RecordedRequest {
  uint16_t operation;
  int keyNumber;
  bool operator==(const RecordedRequest&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const RecordedRequest& request) {
    return out << "{op " << request.operation << ", key " << request.keyNumber << "}";
  }
};

class LibraryWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = false;
    if (!registered) {
      runtime();  // binds the host before the library registers its entries
      installDosServices();
      registerLibraryEntries();
      loadRecordManager();
      registered = true;
    }
    primary_ = installRecordManager(nullptr);
    installRecordManager(primary_);
    runtime().setMoveOnEveryLock(true);
    runtime().pushErrorHandler([this](const HostError& error) { hostErrors.push_back(error.subCode); });
    runtime().assign("N_XERRLVL", Value::integer(1));
    runtime().selectArea(1);

    char pattern[] = "/tmp/korbrecXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    const std::string dataDirectory = directory + "/";
    ASSERT_TRUE(logical(call("N_XLOGIN", {Value(), Value(), Value::character(dataDirectory),
                                          Value::character(dataDirectory)})));
  }

  void TearDown() override {
    if (second_ != nullptr) {
      asSecondStation();
      call("N_XCLOSE", {Value::logical(false)});
      asFirstStation();
    }
    call("N_XLOGOUT", {});
    second_.reset();
    installRecordManager(primary_);
    runtime().popErrorHandler();
    runtime().setMoveOnEveryLock(false);
    std::filesystem::remove_all(directory);
  }

  // A data file of NAME (30) and PHONE (14) holding `people` in this physical order; indexed on
  // NAME (duplicates allowed, modifiable) or without any index.
  void makeFile(const std::string& file, bool indexed, const std::vector<Person>& people) {
    const std::string path = directory + "/" + file;
    std::string command = nxutilPath() + " create '" + path + "' --record-length 44";
    if (indexed) command += " --key 1:30:string:dm";
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    if (people.empty()) return;
    const std::string input = directory + "/load.txt";
    {
      std::ofstream out(input, std::ios::binary);
      for (const Person& person : people) {
        out << (kNameWidth + kPhoneWidth) << ','
            << padded(person.name, kNameWidth) << padded(person.phone, kPhoneWidth) << "\r\n";
      }
    }
    command = nxutilPath() + " load '" + path + "' '" + input + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  bool useFile(const std::string& file) {
    return logical(call("N_XUSE", {Value::character(file), Value::character(kLayout)}));
  }

  // The three people of most tests, loaded out of name order so that key order and physical
  // order differ: physical CAROL, ALICE, BOB; by name ALICE, BOB, CAROL.
  static std::vector<Person> threePeople() {
    return {{"CAROL", "555-0003"}, {"ALICE", "555-0001"}, {"BOB", "555-0002"}};
  }

  Value call(const std::string& name, std::vector<Value> arguments) {
    std::optional<Value> result = runtime().call(name, std::move(arguments));
    EXPECT_TRUE(result.has_value()) << name << " is not callable";
    return result.value_or(Value());
  }
  Value call(const std::string& name) { return call(name, {}); }

  static bool logical(const Value& value) {
    EXPECT_EQ(value.kind(), ValueKind::kLogical);
    return value.kind() == ValueKind::kLogical && value.logicalValue();
  }
  static int64_t number(const Value& value) {
    EXPECT_EQ(value.kind(), ValueKind::kNumeric);
    return value.kind() == ValueKind::kNumeric ? value.integerValue() : -1;
  }
  static std::string text(const Value& value) {
    EXPECT_EQ(value.kind(), ValueKind::kCharacter);
    return value.text();
  }

  std::string fetchName() { return text(call("N_XFETCH", {Value::character("NAME")})); }
  std::string fetchPhone() { return text(call("N_XFETCH", {Value::character("PHONE")})); }
  int64_t lastError() { return number(call("N_XERROR")); }

  // A second station on the same files: another record-manager instance, reached by the library
  // through work area 2 while it is installed.
  void asSecondStation() {
    if (second_ == nullptr) second_ = std::make_unique<RecordManager>();
    installRecordManager(second_.get());
    runtime().selectArea(2);
  }
  void asFirstStation() {
    installRecordManager(primary_);
    runtime().selectArea(1);
  }

  // The current table's record buffer: length word and record bytes.
  std::vector<uint8_t> recordBufferBytes() {
    OpenTable* table = areaTables[runtime().hostCurrentArea()];
    if (table == nullptr) return {};
    refreshBlock(table->recordBuffer);
    const uint8_t* bytes = blockBytes(table->recordBuffer, table->recordLength + 4u);
    std::vector<uint8_t> copy;
    if (bytes != nullptr) copy.assign(bytes, bytes + table->recordLength + 4u);
    floatBlock(table->recordBuffer);
    return copy;
  }

  // Answers a request in place of the record manager when it returns true (given the
  // parameter block's 28 bytes); false passes the request on to the first station.
  using Interceptor = std::function<bool(uint8_t* block)>;

  // From now on every request to the first station is recorded in `requests` on its way in.
  // `before` may answer a request in the station's place; `after` sees (and may change) the
  // station's answer.
  void recordRequests(Interceptor before = nullptr, std::function<void(uint8_t*)> after = nullptr) {
    requests.clear();
    RecordManager* station = primary_;
    setVector(kRecordManagerVector, getVector(kRecordManagerVector),
              [this, station, before, after](Registers& registers) {
                std::span<uint8_t> block = resolve(makeFarAddress(registers.ds, registers.dx), 28);
                if (block.data() == nullptr) return;
                requests.push_back({readWord(block.data() + 14), static_cast<int8_t>(block[21])});
                if (before && before(block.data())) return;
                station->handleRequest(registers);
                if (after) after(block.data());
              });
  }

  // Requests go straight to the first station again.
  void stopRecording() { installRecordManager(primary_); }

  // The status word the last request was answered with, as the parameter block points at it.
  static void setAnswerStatus(uint8_t* block, uint16_t answerStatus) {
    std::span<uint8_t> statusWord = resolve(readLong(block + 22), 2);
    if (statusWord.data() != nullptr) writeWord(statusWord.data(), answerStatus);
  }

  // What an interceptor uses to answer: the status word, the returned data length and the data.
  static void answer(uint8_t* block, uint16_t answerStatus, const std::string& data) {
    std::span<uint8_t> statusWord = resolve(readLong(block + 22), 2);
    if (statusWord.data() != nullptr) writeWord(statusWord.data(), answerStatus);
    std::span<uint8_t> buffer = resolve(readLong(block), readWord(block + 4));
    if (buffer.data() == nullptr || buffer.size() < data.size()) return;
    std::copy(data.begin(), data.end(), buffer.begin());
    writeWord(block + 4, static_cast<uint16_t>(data.size()));
  }

  std::string directory;
  std::vector<uint16_t> hostErrors;
  std::vector<RecordedRequest> requests;

 private:
  RecordManager* primary_ = nullptr;
  std::unique_ptr<RecordManager> second_;
};

}  // namespace korb::testing
