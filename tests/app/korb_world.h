// The smallest world in which korb's procedures run for real: a fresh demo directory made by
// make-demo.sh (KORB.DAT with Anderson, Baker, Carter, Dawson and Evans; KORB2.DAT with Foster,
// Garcia and Hughes) as the current directory, the library bound to the runtime with the
// process's record manager, every korb procedure registered, and the headless terminal with a key
// script. Runtime errors are recorded instead of shown, unless a test shows them itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/korb_program.h"
#include "runtime/terminal.h"
#include "runtime/terminal_headless.h"
#include "support/build_tree.h"
#include "support/library_binding.h"
#include "support/record_text.h"
#include "support/scratch_directory.h"

namespace korb::testing {

class KorbWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    bindLibraryToRuntime();
    registerKorbProcedures(runtime());
  }

  void SetUp() override {
    directory = root.file("demo");
    const std::string command = makeDemoCommand(directory);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);

    terminal().setFrontEnd(&keys);
    terminal().colours() = ColourState{};
    terminal().screen() = Screen{};
    terminal().keyboard().stuff("");
    runtime().pushErrorHandler([this](const HostError& error) { errors.push_back(error.generalCode); });
    runtime().selectArea(1);
    // The program-wide variables as KORB sets them up.
    runtime().assign("NAME", Value::character(std::string(30, ' ')));
    runtime().assign("PHONE", Value::character(std::string(14, ' ')));
    runtime().assign("CURFILEMOD", Value::integer(-1));
    runtime().assign("TRANSTRACK", Value::logical(false));
    runtime().assign("MCHOICE", Value::integer(0));
  }

  void TearDown() override {
    hostCall("N_XLOGOUT");
    runtime().popErrorHandler();
    terminal().setFrontEnd(nullptr);
    if (!previous.empty()) std::filesystem::current_path(previous);
  }

  // FILEMODE from the start: the session, mode 0 and KORB.DAT open on its first record.
  void openBaseFile() {
    FILEMODE();
    ASSERT_EQ(hostCall("N_XERROR").integerValue(), 0);
  }

  std::string variableText(const char* name) {
    std::shared_ptr<MemoryVariable> found = runtime().findVariable(name);
    return found && found->value.kind() == ValueKind::kCharacter ? found->value.text() : "<none>";
  }
  std::string shown(int row, int column, int length) {
    return terminal().screen().rowText(row, column, length);
  }
  ColourPair colourAt(int row, int column) { return terminal().screen().cell(row, column).colour; }
  int64_t recordCount() { return hostCall("N_XLASTREC").integerValue(); }

  HeadlessFrontEnd keys;
  std::vector<uint16_t> errors;
  ScratchDirectory root{"korb-app-"};
  std::string directory;
  std::filesystem::path previous;
};

}  // namespace korb::testing
