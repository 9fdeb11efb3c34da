// The smallest world in which the library's record entries run for real: a scratch directory
// with data files made by nxutil, the process's record manager (and a second station when a test
// asks for one), the library bound to the host runtime, and an open session. Requests to the
// first station may go through a ScriptedRecordManager in front of it, which records them and
// answers some in its place. Shared by the tests of tables/ and records/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/work_areas.h"
#include "engine/record_manager.h"
#include "errors/error_reporting.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "support/build_tree.h"
#include "support/library_binding.h"
#include "support/record_text.h"
#include "support/scratch_directory.h"
#include "support/scripted_record_manager.h"
#include "tables/open_table.h"

namespace korb::testing {

inline const char kLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";
constexpr int kNameWidth = 30;
constexpr int kPhoneWidth = 14;

struct Person {
  std::string name;
  std::string phone;
};

class LibraryWorld : public ::testing::Test {
 protected:
  using Answer = ScriptedRecordManager::Answer;

  void SetUp() override {
    bindLibraryToRuntime();
    primary_ = installRecordManager(nullptr);
    installRecordManager(primary_);
    runtime().setMoveOnEveryLock(true);
    runtime().pushErrorHandler([this](const HostError& error) { hostErrors.push_back(error.subCode); });
    runtime().assign("N_XERRLVL", Value::integer(1));
    runtime().selectArea(1);

    directory = scratch_.path();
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
      std::vector<std::string> records;
      for (const Person& person : people) {
        records.push_back(padded(person.name, kNameWidth) + padded(person.phone, kPhoneWidth));
      }
      std::ofstream(input, std::ios::binary) << loadFileText(records);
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

  // From now on every request to the first station goes through `script` on its way in: it
  // records each one and answers those its script has answers for; the others go on to the
  // station. The script starts empty.
  ScriptedRecordManager& scriptFirstStation() {
    RecordManager* station = primary_;
    script = ScriptedRecordManager();
    script.behind = [station](Registers& registers) { station->handleRequest(registers); };
    script.install();
    return script;
  }
  // The requests the script has recorded.
  std::vector<RecordedRequest> requests() const { return script.recordedRequests(); }
  void clearRequests() { script.requests.clear(); }

  // Requests go straight to the first station again.
  void stopScripting() { installRecordManager(primary_); }

  std::string directory;
  std::vector<uint16_t> hostErrors;
  ScriptedRecordManager script;

 private:
  ScratchDirectory scratch_{"korbrec"};
  RecordManager* primary_ = nullptr;
  std::unique_ptr<RecordManager> second_;
};

}  // namespace korb::testing
