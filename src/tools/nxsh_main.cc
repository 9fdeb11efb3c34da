// nxsh [FILE]: reads statements from FILE or standard input and runs them one line at a time.
// On a terminal it prompts with ". " and keeps a line history (GNU readline); reading a file or a
// pipe it shows no prompt and echoes nothing. Exit status 0, or 1 when any line had a syntax error
// or named an unknown function or variable; 2 when FILE or the standard input cannot be read.
#include <fcntl.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/nxsh_display.h"
#include "tools/nxsh_shell.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr char kPrompt[] = ". ";

// A line read from a script written on DOS keeps no carriage return at its end.
void dropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The name goes to a terminal with its control bytes escaped, as every text nxsh shows there.
void reportUnreadable(const std::string& name, int error) {
  const std::string shown = isatty(STDERR_FILENO) ? korb::nxsh::escapeControlBytes(name) : name;
  std::fprintf(stderr, "nxsh: cannot read %s: %s\n", shown.c_str(), std::strerror(error));
}

// Runs the lines read from `fd` until its end or QUIT; a last line without a line feed runs too.
// A read error stops nxsh with a message naming `name` and the usage status: a directory fails
// so at its first read, before any line has run.
int runDescriptor(int fd, const std::string& name, korb::nxsh::Shell& shell) {
  std::string pending;  // read, not yet run: the start of a line whose line feed is still to come
  size_t scanned = 0;   // bytes of `pending` known to hold no line feed
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reportUnreadable(name, errno);
      return kUsageStatus;
    }
    if (got == 0) break;
    pending.append(buffer.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = pending.find('\n', scanned); end != std::string::npos;
         end = pending.find('\n', start)) {
      std::string line = pending.substr(start, end - start);
      start = end + 1;
      dropCarriageReturn(line);
      if (!shell.runLine(line)) return shell.exitStatus();
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  if (!pending.empty()) {
    dropCarriageReturn(pending);
    static_cast<void>(shell.runLine(pending));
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
  int file = -1;
  if (argc == 2) {
    file = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      reportUnreadable(argv[1], errno);
      return kUsageStatus;
    }
  }
  korb::nxsh::Shell shell(isatty(STDOUT_FILENO) ? korb::nxsh::OutputKind::kTerminal
                                                : korb::nxsh::OutputKind::kExact);
  if (file >= 0) return runDescriptor(file, argv[1], shell);
  if (isatty(STDIN_FILENO)) return runTerminal(shell);
  return runDescriptor(STDIN_FILENO, "the standard input", shell);
}
