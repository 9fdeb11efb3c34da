// Runs every nxsh script case of this folder through the real nxsh binary: each case runs in a
// fresh directory, after its set-up commands, once with the script as FILE and once on standard
// input (and a script whose first line starts with #! once more as a program), and every run
// must give the expected standard output, standard error and exit status. Also checks the
// command line and the prompt on a terminal.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/file_text.h"
#include "support/scratch_directory.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using korb::testing::nxshPath;
using korb::testing::nxutilPath;
using korb::testing::readFile;
using korb::testing::writeFile;

// This folder of the source tree, which holds the cases.
fs::path casesDirectory() { return fs::path(korb::testing::sourceDirectory()) / "tests/e2e/nxsh"; }

const std::vector<std::string> kCaseNames = {
#include "nxsh_case_names.inc"
};

// A scratch directory of its own, removed at the end unless the test failed (then its path is
// printed, for a look at what the case left behind).
class TempDirectory : public korb::testing::ScratchDirectory {
 public:
  TempDirectory() : ScratchDirectory("nxsh-case-") {}
  ~TempDirectory() {
    if (!::testing::Test::HasFailure()) return;
    std::fprintf(stderr, "case files kept in %s\n", ScratchDirectory::path().c_str());
    keep();
  }
  fs::path path() const { return ScratchDirectory::path(); }
};

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
  std::vector<std::string> localDataFiles;  // SQLite databases the run left in its directory
};

// The files of `directory` that are SQLite databases: the local data files a run made.
std::vector<std::string> sqliteFilesIn(const fs::path& directory) {
  static const std::string kHeader("SQLite format 3", 16);
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && readFile(entry.path()).starts_with(kHeader)) {
      found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

// Settings given to a child in its environment, over the test's own: KORB_SERVER for a run on
// the server.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `argv` in `directory` with standard input from `input` (or /dev/null when empty) and
// standard output and error into the files given, with `environment` set for it.
int runProcess(const std::vector<std::string>& argv, const fs::path& directory,
               const fs::path& input, const fs::path& outPath, const fs::path& errPath,
               const Environment& environment = {}) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::string inputPath = input.empty() ? "/dev/null" : input.string();
    int in = open(inputPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A script case: its set-up commands, nxsh's options and expected exit status from the `#` lines
// at its top; the rest is the script nxsh reads.
struct ScriptCase {
  std::vector<std::string> setup;
  std::vector<std::string> options;  // before FILE, or alone when nxsh reads standard input
  int expectedStatus = 0;
  std::string script;
  std::string localOnly;  // why the case is about local files only (#local); empty when it is not
  std::string error;      // a directive this runner does not know
};

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

ScriptCase readCase(const std::string& text) {
  ScriptCase scriptCase;
  std::istringstream lines(text);
  std::string line;
  bool inHeader = true;
  while (std::getline(lines, line)) {
    if (inHeader && line.starts_with("#")) {
      if (line.starts_with("#!")) {
        scriptCase.setup.push_back(line.substr(2));
      } else if (line.starts_with("#exit ")) {
        scriptCase.expectedStatus = std::atoi(line.c_str() + 6);
      } else if (line.starts_with("#options ")) {
        scriptCase.options = splitAtBlanks(line.substr(9));
      } else if (line.starts_with("#local ") && line.find_first_not_of(' ', 7) != std::string::npos) {
        scriptCase.localOnly = line.substr(line.find_first_not_of(' ', 7));
      } else if (line == "#script") {
        inHeader = false;  // the next line is the script's first, whatever it starts with
      } else {
        scriptCase.error = "unknown directive: " + line;
      }
      continue;
    }
    inHeader = false;
    scriptCase.script += line + "\n";
  }
  return scriptCase;
}

// Runs `argv` in `directory` with a pseudo-terminal as its standard input, output and error, and
// returns what reached the terminal as `out`. The terminal passes the program's bytes on as they
// are (no output processing: a line feed stays one byte), so `out` is exactly what it wrote.
Outcome runOnTerminal(const std::vector<std::string>& argv, const fs::path& directory,
                      const Environment& environment = {}) {
  Outcome outcome;
  termios mode{};
  cfmakeraw(&mode);
  cfsetispeed(&mode, B38400);
  cfsetospeed(&mode, B38400);
  int master = -1;
  pid_t child = forkpty(&master, nullptr, &mode, nullptr);
  if (child < 0) return outcome;
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    setenv("TERM", "dumb", 1);
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  char buffer[4096];
  while (true) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has gone
    outcome.out.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return outcome;
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.status = 128 + WTERMSIG(status);
  return outcome;
}

// The bytes of `screen` a terminal would take as controls, as \xNN at their offsets: every byte
// below 0x20, DEL and the C1 controls 0x80 to 0x9F, except a line feed and a carriage return
// just before one. Empty when there is none.
std::string terminalControls(const std::string& screen) {
  std::string found;
  for (size_t i = 0; i < screen.size(); ++i) {
    auto byte = static_cast<unsigned char>(screen[i]);
    if (byte == '\n' || (byte == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n')) continue;
    if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) {
      char text[32];
      std::snprintf(text, sizeof text, " \\x%02X at %zu", byte, i);
      found += text;
    }
  }
  return found;
}

enum class InputMode { kFileArgument, kStandardInput, kProgram, kTerminal };

// Whether the script's first line names the program that runs it.
bool runsAsProgram(const ScriptCase& scriptCase) { return scriptCase.script.starts_with("#!"); }

// Runs one case in a fresh directory: the set-up commands, then nxsh on the script. As a program
// the script is made executable and run by its path, so that the kernel starts what its first
// line names (found through PATH) with the script's path as its last argument; the case's options
// are then those of that line. On a terminal nxsh reads the script as FILE and what reached the
// terminal is `out`.
Outcome runCase(const ScriptCase& scriptCase, InputMode mode, const Environment& environment,
                std::string& setupFailure) {
  TempDirectory root;
  Outcome outcome;
  if (root.path().empty()) {
    setupFailure = "no temporary directory";
    return outcome;
  }
  fs::path work = root.path() / "work";
  fs::create_directory(work);
  fs::path script = root.path() / "script.nxs";
  writeFile(script, scriptCase.script);
  fs::path setupLog = root.path() / "setup.log";
  for (const std::string& command : scriptCase.setup) {
    int status = runProcess({"/bin/sh", "-c", command}, work, {}, setupLog, setupLog, environment);
    if (status != 0) {
      setupFailure = "set-up command failed with status " + std::to_string(status) + ": " +
                     command + "\n" + readFile(setupLog);
      return outcome;
    }
  }
  std::vector<std::string> nxsh = {nxshPath()};
  nxsh.insert(nxsh.end(), scriptCase.options.begin(), scriptCase.options.end());
  std::vector<std::string> withFile = nxsh;
  withFile.push_back(script.string());
  if (mode == InputMode::kTerminal) {
    outcome = runOnTerminal(withFile, work, environment);
    outcome.localDataFiles = sqliteFilesIn(work);
    return outcome;
  }
  fs::path outPath = root.path() / "stdout";
  fs::path errPath = root.path() / "stderr";
  if (mode == InputMode::kFileArgument) {
    outcome.status = runProcess(withFile, work, {}, outPath, errPath, environment);
  } else if (mode == InputMode::kProgram) {
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    outcome.status = runProcess({script.string()}, work, {}, outPath, errPath, environment);
  } else {
    outcome.status = runProcess(nxsh, work, script, outPath, errPath, environment);
  }
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  outcome.localDataFiles = sqliteFilesIn(work);
  return outcome;
}

// Where a case runs: on local files (KORB_SERVER unset for nxsh and the set-up commands alike),
// or on the test server (KORB_SERVER naming it for both).
enum class Place { kLocalFiles, kServer };

Environment environmentFor(Place place) {
  if (place == Place::kLocalFiles) return {{"KORB_SERVER", ""}};
  return {{"KORB_SERVER", korb::testing::testServer().value_or("")}};
}

// The file of a case's expectation with `extension` (".out", ".err", ".tty"): on the server its
// <case>.server<extension> when there is one, the case's own otherwise.
fs::path expectationFile(const std::string& caseName, const std::string& extension, Place place) {
  const fs::path base = casesDirectory() / caseName;
  const fs::path onServer = base.string() + ".server" + extension;
  if (place == Place::kServer && fs::exists(onServer)) return onServer;
  return base.string() + extension;
}

// Runs the case in every way it can be given to nxsh, each in a fresh directory: every run must
// give the expected standard output, standard error and exit status.
void expectEveryRunAsWritten(const std::string& caseName, Place place) {
  ScriptCase scriptCase = readCase(readFile(casesDirectory() / (caseName + ".nxs")));
  ASSERT_EQ(scriptCase.error, "");
  const fs::path outPath = expectationFile(caseName, ".out", place);
  const fs::path errPath = expectationFile(caseName, ".err", place);
  ASSERT_TRUE(fs::exists(outPath)) << "no expected output " << outPath;
  std::string expectedOut = readFile(outPath);
  std::string expectedErr = fs::exists(errPath) ? readFile(errPath) : "";

  struct Mode {
    InputMode mode;
    const char* name;
  };
  std::vector<Mode> modes = {{InputMode::kFileArgument, "nxsh FILE"},
                             {InputMode::kStandardInput, "nxsh < FILE"}};
  if (runsAsProgram(scriptCase)) modes.push_back({InputMode::kProgram, "./FILE"});
  const char* where = place == Place::kServer ? " on the server" : "";
  for (const Mode& mode : modes) {
    std::string setupFailure;
    Outcome outcome = runCase(scriptCase, mode.mode, environmentFor(place), setupFailure);
    ASSERT_EQ(setupFailure, "") << mode.name << where;
    EXPECT_EQ(outcome.out, expectedOut) << mode.name << where << " (expected " << outPath << ")";
    EXPECT_EQ(outcome.err, expectedErr) << mode.name << where;
    EXPECT_EQ(outcome.status, scriptCase.expectedStatus) << mode.name << where;
    // On the server the files are the server's: a local data file means a program fell back to
    // the local engine.
    if (place == Place::kServer) {
      EXPECT_EQ(outcome.localDataFiles, std::vector<std::string>()) << mode.name;
    }
  }
}

std::string testNameOf(const ::testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class NxshScript : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // Set-up commands find nxutil and nxsh by name, and this folder's files in $NXSH_CASES.
    const std::string tools = fs::path(nxutilPath()).parent_path().string() + ":" +
                              fs::path(nxshPath()).parent_path().string();
    std::string path = tools + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    setenv("NXSH_CASES", casesDirectory().c_str(), 1);
  }
};

TEST_P(NxshScript, GivesItsExpectedOutput) { expectEveryRunAsWritten(GetParam(), Place::kLocalFiles); }

INSTANTIATE_TEST_SUITE_P(Cases, NxshScript, ::testing::ValuesIn(kCaseNames), testNameOf);

// The cases that run on the server too: all but those marked #local.
std::vector<std::string> serverCaseNames() {
  std::vector<std::string> names;
  for (const std::string& name : kCaseNames) {
    if (readCase(readFile(casesDirectory() / (name + ".nxs"))).localOnly.empty()) names.push_back(name);
  }
  return names;
}

// Every case that is not about local files alone runs again with the files on the test server,
// and must give the same output there, or its <case>.server.out where the server answers
// differently.
class NxshScriptOnServer : public NxshScript {};

TEST_P(NxshScriptOnServer, GivesItsExpectedOutput) {
  KORB_REQUIRE_SERVER();
  expectEveryRunAsWritten(GetParam(), Place::kServer);
}

INSTANTIATE_TEST_SUITE_P(Cases, NxshScriptOnServer, ::testing::ValuesIn(serverCaseNames()), testNameOf);

// A server expectation belongs to a case that runs on the server, beside the case's own, and
// says something else: otherwise it is left over from an earlier state of the case.
TEST(NxshScriptFiles, ServerExpectationsDifferFromTheCasesOwn) {
  for (const fs::directory_entry& entry : fs::directory_iterator(casesDirectory())) {
    const std::string file = entry.path().filename().string();
    const size_t at = file.find(".server.");
    if (at == std::string::npos) continue;
    const std::string caseName = file.substr(0, at);
    const std::string extension = file.substr(at + 7);
    const fs::path script = casesDirectory() / (caseName + ".nxs");
    ASSERT_TRUE(fs::exists(script)) << file << ": no case " << caseName;
    const ScriptCase scriptCase = readCase(readFile(script));
    EXPECT_EQ(scriptCase.localOnly, "") << file << ": the case does not run on the server";
    EXPECT_TRUE(extension == ".out" || extension == ".err" || extension == ".tty") << file;
    const fs::path own = casesDirectory() / (caseName + extension);
    const std::string ownText = fs::exists(own) ? readFile(own) : "";
    EXPECT_NE(readFile(entry.path()), ownText) << file << " says what " << own.filename() << " says";
  }
}

// The cases that say what reaches a terminal: those with a <case>.tty; on the server those of
// them that run there.
std::vector<std::string> terminalCaseNames(const std::vector<std::string>& among) {
  std::vector<std::string> names;
  for (const std::string& name : among) {
    if (fs::exists(casesDirectory() / (name + ".tty"))) names.push_back(name);
  }
  return names;
}

void expectTerminalOutput(const std::string& caseName, Place place) {
  ScriptCase scriptCase = readCase(readFile(casesDirectory() / (caseName + ".nxs")));
  ASSERT_EQ(scriptCase.error, "");
  std::string setupFailure;
  Outcome outcome = runCase(scriptCase, InputMode::kTerminal, environmentFor(place), setupFailure);
  ASSERT_EQ(setupFailure, "");
  EXPECT_EQ(outcome.out, readFile(expectationFile(caseName, ".tty", place)));
  EXPECT_EQ(terminalControls(outcome.out), "");
  EXPECT_EQ(outcome.status, scriptCase.expectedStatus);
  if (place == Place::kServer) {
    EXPECT_EQ(outcome.localDataFiles, std::vector<std::string>());
  }
}

class NxshScriptOnTerminal : public NxshScript {};

TEST_P(NxshScriptOnTerminal, GivesItsExpectedTerminalOutput) {
  expectTerminalOutput(GetParam(), Place::kLocalFiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, NxshScriptOnTerminal, ::testing::ValuesIn(terminalCaseNames(kCaseNames)),
                         testNameOf);

class NxshScriptOnTerminalOnServer : public NxshScript {};

TEST_P(NxshScriptOnTerminalOnServer, GivesItsExpectedTerminalOutput) {
  KORB_REQUIRE_SERVER();
  expectTerminalOutput(GetParam(), Place::kServer);
}

INSTANTIATE_TEST_SUITE_P(Cases, NxshScriptOnTerminalOnServer,
                         ::testing::ValuesIn(terminalCaseNames(serverCaseNames())), testNameOf);

TEST(NxshCommandLine, RefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* input;  // standard input, in the case's directory; none for /dev/null
    const char* errorStart;
  };
  const Case cases[] = {
      {"missing file", {"no-such-script.nxs"}, nullptr, "nxsh: cannot read no-such-script.nxs"},
      {"two files", {"a.nxs", "b.nxs"}, nullptr,
       "nxsh: more than one FILE: b.nxs\nusage: nxsh [-e | --exit-on-error] [--] [FILE]\n"},
      {"unknown option", {"-x", "a.nxs"}, nullptr, "nxsh: unknown option -x\nusage: nxsh"},
      {"misspelt option", {"--exit-on-errors"}, nullptr,
       "nxsh: unknown option --exit-on-errors\nusage: nxsh"},
      {"missing file after -e", {"-e", "no-such-script.nxs"}, nullptr,
       "nxsh: cannot read no-such-script.nxs"},
      {"a FILE starting with a dash after --", {"--", "-x.nxs"}, nullptr,
       "nxsh: cannot read -x.nxs: No such file or directory\n"},
      {"directory as FILE", {"DIR"}, nullptr, "nxsh: cannot read DIR: Is a directory\n"},
      {"directory as standard input", {}, "DIR",
       "nxsh: cannot read the standard input: Is a directory\n"},
  };
  for (const Case& c : cases) {
    TempDirectory root;
    ASSERT_FALSE(root.path().empty());
    ASSERT_TRUE(fs::create_directory(root.path() / "DIR"));
    std::vector<std::string> argv = {nxshPath()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const fs::path input = c.input == nullptr ? fs::path() : root.path() / c.input;
    int status = runProcess(argv, root.path(), input, root.path() / "out", root.path() / "err");
    EXPECT_EQ(status, 2) << c.name;
    EXPECT_EQ(readFile(root.path() / "out"), "") << c.name;
    EXPECT_TRUE(readFile(root.path() / "err").starts_with(c.errorStart))
        << c.name << ": " << readFile(root.path() / "err");
  }
}

// On a terminal nxsh prompts with ". " at the start of a line, also after an error line of the
// library, and runs what is typed; QUIT ends it with its status.
TEST(NxshTerminal, PromptsAndRunsTypedLines) {
  TempDirectory root;
  ASSERT_FALSE(root.path().empty());
  const std::string nxsh = nxshPath();
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(root.path().c_str()) != 0) _exit(126);
    setenv("TERM", "dumb", 1);
    execl(nxsh.c_str(), nxsh.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string typed =
      "? 40 + 2\rRMUNLOAD()\rPUBLIC N_XERRLVL := 2\rN_XLOGIN()\rQUIT\r";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string screen;
  char buffer[512];
  while (true) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once nxsh has gone
    screen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(screen.find(". "), std::string::npos) << screen;
  EXPECT_NE(screen.find("42\r\n"), std::string::npos) << screen;
  // The error line ("  20:" and its text) has no line feed of its own; the prompt still starts
  // on the next line.
  size_t errorLine = screen.find("\r\n  20:");
  ASSERT_NE(errorLine, std::string::npos) << screen;
  size_t lineEnd = screen.find("\r\n", errorLine + 2);
  ASSERT_NE(lineEnd, std::string::npos) << screen;
  EXPECT_EQ(screen.substr(lineEnd, 4), "\r\n. ") << screen;
}

// The name of a FILE that cannot be read reaches a terminal with its control bytes escaped.
TEST(NxshTerminal, NamesAnUnreadableFileWithItsControlBytesEscaped) {
  TempDirectory root;
  ASSERT_FALSE(root.path().empty());
  Outcome outcome = runOnTerminal({nxshPath(), "\x1B]0;t\x07\x9B.nxs"}, root.path());
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "nxsh: cannot read \\x1B]0;t\\x07\\x9B.nxs: No such file or directory\n");
  EXPECT_EQ(terminalControls(outcome.out), "");
}

}  // namespace
