// The world of an nxutil test: a scratch directory of its own, which is also the station folder,
// and nxutil run there as its users run it, its standard output, standard error and exit status
// kept for the test to compare.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/file_text.h"
#include "support/scratch_directory.h"

namespace korb::testing {

struct Outcome {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

class NxutilWorld : public ::testing::Test {
 protected:
  explicit NxutilWorld(const char* prefix) : scratch(prefix) {}
  void SetUp() override { ::setenv("KORB_STATION_DIR", scratch.path().c_str(), 1); }

  std::string file(const std::string& name) const { return scratch.file(name); }
  void write(const std::string& name, const std::string& contents) { writeFile(file(name), contents); }
  // nxutil with `arguments` (shell words) in the scratch directory, reading `input`.
  Outcome run(const std::string& arguments, const std::string& input = "/dev/null") {
    const std::string command = "cd '" + scratch.path() + "' && '" + nxutilPath() + "' " +
                                arguments + " <" + input + " >out.txt 2>err.txt";
    Outcome outcome;
    const int status = std::system(command.c_str());
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = readFile(file("out.txt"));
    outcome.err = readFile(file("err.txt"));
    return outcome;
  }

  ScratchDirectory scratch;
};

}  // namespace korb::testing
