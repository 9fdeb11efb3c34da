// The nxsh session in-process: lines run one after another through one Shell, each with what it
// writes to standard output and whether the session goes on; the stop at a host error (nxsh -e);
// and the work areas HOSTUSE and HOSTFREE accept.
#include "tools/nxsh_shell.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace korb::nxsh {
namespace {

struct LineRun {
  bool goesOn = false;
  std::string output;
};

class NxshShellTest : public ::testing::Test {
 protected:
  // The one session of the test program: a Shell loads everything once per process.
  static Shell& shell() {
    static Shell* session = new Shell();
    return *session;
  }

  // Runs `line` with standard output caught in a temporary file.
  static LineRun run(std::string_view line) {
    Shell& session = shell();
    noteLineStart();
    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    EXPECT_NE(capture, nullptr);
    if (capture == nullptr) return {};
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(capture), STDOUT_FILENO);
    LineRun result;
    result.goesOn = session.runLine(line);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(capture);
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, capture)) > 0) result.output.append(buffer, count);
    std::fclose(capture);
    return result;
  }
};

TEST_F(NxshShellTest, EachLineGivesItsOutput) {
  struct Case {
    const char* line;
    const char* output;
    bool goesOn = true;
  };
  // In order: later lines see the variables earlier ones made.
  const Case cases[] = {
      {"* a comment prints nothing", ""},
      {"", ""},
      {"? 1 + 2, 10 - 15, -(2 + 3), 1 - 2 + 3", "3 -5 -5 2\n"},
      {"? 1.5 + 1, 2 - 0.25, 1.10 + 2.2", "2.5 1.75 3.30\n"},
      {"? 'ab' + \"cd\", 9223372036854775807 + 1", "\"abcd\" 9223372036854775808\n"},
      {"? {1, 'a', {}, NIL, .T.}, .F.", "{1, \"a\", {}, NIL, .T.} .F.\n"},
      {"?", "\n"},
      {"SHELLTEST_A := 41", ""},
      {"? SHELLTEST_A + 1, shelltest_a", "42 41\n"},
      {"PUBLIC SHELLTEST_B := {SHELLTEST_A}", ""},
      {"? SHELLTEST_B", "{41}\n"},
      {"RELEASE SHELLTEST_A", ""},
      {"? SHELLTEST_A", "unknown variable SHELLTEST_A\n"},
      {"? NOSUCHFUNCTION(1)", "unknown function NOSUCHFUNCTION\n"},
      // Names are checked before anything runs: the host error of the first item never comes.
      {"? HOSTUSE(0), NOSUCHVARIABLE", "unknown variable NOSUCHVARIABLE\n"},
      {"? 1 +", "syntax error: expected an expression at column 6\n"},
      // A host error prints its line at once and the statement goes on with NIL.
      {"? 1 + 'a', 2", "host error 1: argument error in +\nNIL 2\n"},
      {"? -'a'", "host error 1: argument error in -\nNIL\n"},
      {"SHELLTEST_C := .T. - 1", "host error 1: argument error in -\n"},
      {"? SHELLTEST_C", "NIL\n"},
      {"QUIT", "", false},
      {"quit(1)", "unknown function QUIT\n"},
  };
  for (const Case& c : cases) {
    const LineRun result = run(c.line);
    EXPECT_EQ(result.output, c.output) << c.line;
    EXPECT_EQ(result.goesOn, c.goesOn) << c.line;
  }
}

// Stopping at host errors ends the session after the statement that raised one has completed;
// syntax errors and unknown names do not stop it. The session is the process's one Shell, so the
// status it ends with is checked last.
TEST_F(NxshShellTest, AHostErrorEndsTheSessionWhenTheShellStopsAtOne) {
  struct Case {
    const char* line;
    bool stopAtHostError;
    const char* output;
    bool goesOn;
  };
  const Case cases[] = {
      {"? 1 + 2", true, "3\n", true},
      {"? 1 +", true, "syntax error: expected an expression at column 6\n", true},
      {"? NOSUCHFUNCTION()", true, "unknown function NOSUCHFUNCTION\n", true},
      {"? 1 + 'a'", false, "host error 1: argument error in +\nNIL\n", true},
      {"? -'a', 'completes'", true, "host error 1: argument error in -\nNIL \"completes\"\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_NE(shell().exitStatus(), kStatusHostError) << c.line << ": not stopped yet";
    shell().setStopAtHostError(c.stopAtHostError);
    const LineRun result = run(c.line);
    EXPECT_EQ(result.output, c.output) << c.line;
    EXPECT_EQ(result.goesOn, c.goesOn) << c.line;
  }
  EXPECT_EQ(shell().exitStatus(), kStatusHostError);
  shell().setStopAtHostError(false);
}

TEST_F(NxshShellTest, HostTablesAreMarkedInTheHostsWorkAreasOnly) {
  struct Case {
    const char* area;
    int number;  // the area marked, 0 when the argument is refused
  };
  const Case cases[] = {
      {"1", 1},       {"250", 250}, {"0", 0},         {"251", 0}, {"0.5", 0},
      {"250.5", 0},   {"-1", 0},    {"'one'", 0},     {"", 0},    {"NIL", 0},
  };
  for (const Case& c : cases) {
    const std::string area = c.area;
    const LineRun use = run("HOSTUSE(" + area + ")");
    if (c.number == 0) {
      EXPECT_EQ(use.output, "host error 1: argument error in HOSTUSE\n") << c.area;
      EXPECT_EQ(run("HOSTFREE(" + area + ")").output, "host error 1: argument error in HOSTFREE\n")
          << c.area;
      continue;
    }
    EXPECT_EQ(use.output, "") << c.area;
    EXPECT_TRUE(runtime().hostTableInArea(c.number)) << c.area;
    EXPECT_EQ(run("HOSTFREE(" + area + ")").output, "") << c.area;
    EXPECT_FALSE(runtime().hostTableInArea(c.number)) << c.area;
  }
}

}  // namespace
}  // namespace korb::nxsh
