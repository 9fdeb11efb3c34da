// nxsh [FILE]: reads statements from FILE or standard input and runs them one line at a time.
// On a terminal it prompts with ". " and keeps a line history (GNU readline); reading a file or a
// pipe it shows no prompt and echoes nothing. Exit status 0, or 1 when any line had a syntax error
// or named an unknown function or variable; 2 when FILE cannot be read.
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <istream>
#include <string>

#include "tools/nxsh_shell.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr char kPrompt[] = ". ";

// A line read from a script written on DOS keeps no carriage return at its end.
void dropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

int runStream(std::istream& input, korb::nxsh::Shell& shell) {
  std::string line;
  while (std::getline(input, line)) {
    dropCarriageReturn(line);
    if (!shell.runLine(line)) break;
  }
  return shell.exitStatus();
}

int runTerminal(korb::nxsh::Shell& shell) {
  while (true) {
    // The prompt starts a line of its own, also after an error line of the library.
    korb::nxsh::startFreshLine();
    char* text = readline(kPrompt);
    if (text == nullptr) break;
    std::string line(text);
    std::free(text);
    // The user's Enter left the cursor at the start of a line.
    korb::nxsh::noteLineStart();
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    if (!shell.runLine(line)) return shell.exitStatus();
  }
  korb::nxsh::writeOutput("\n");
  return shell.exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: nxsh [FILE]\n");
    return kUsageStatus;
  }
  std::ifstream file;
  if (argc == 2) {
    file.open(argv[1], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "nxsh: cannot read %s: %s\n", argv[1], std::strerror(errno));
      return kUsageStatus;
    }
  }
  korb::nxsh::Shell shell;
  if (file.is_open()) return runStream(file, shell);
  if (isatty(STDIN_FILENO)) return runTerminal(shell);
  return runStream(std::cin, shell);
}
