// nxsh [-e] [FILE]: reads statements from FILE or standard input and runs them one line at a
// time. On a terminal it prompts with ". " and keeps a line history (GNU readline); reading a file
// or a pipe it shows no prompt and echoes nothing, and skips a first line starting with "#!", so
// that a script can run as a program. The exit statuses are the Shell's (nxsh_shell.h); 2 when
// FILE or the standard input cannot be read or the command line is wrong. nxsh --help and
// nxsh --version print and exit.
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

#include "korb_version.h"
#include "tools/nxsh_display.h"
#include "tools/nxsh_shell.h"

namespace {

using korb::nxsh::kStatusUsage;

constexpr char kPrompt[] = ". ";

constexpr char kUsage[] =
    "usage: nxsh [-e | --exit-on-error] [--] [FILE]\n"
    "       nxsh --help | --version\n";

constexpr char kHelp[] =
    "\n"
    "A prompt over the entries of the Korb data-access library: it runs one statement a line,\n"
    "calls of N_XLOGIN, N_XUSE, N_XSKIP and the other entries, assignments of memory variables\n"
    "and ? to print values, from FILE or the standard input. On a terminal it prompts with\n"
    "\". \" and keeps a line history; reading a file or a pipe it shows no prompt and echoes\n"
    "nothing. A first line starting with #! is skipped, so that a script made executable runs\n"
    "as a program (#!/usr/bin/env nxsh, or #!/usr/bin/env -S nxsh -e). The data files are\n"
    "found in the current directory, as DOS programs find them.\n"
    "\n"
    "Arguments:\n"
    "  FILE   the script to run; without it, the standard input\n"
    "\n"
    "Options:\n"
    "  -e, --exit-on-error  end nxsh at the first host error, once the statement that raised\n"
    "                       it has completed, with exit status 3\n"
    "  --                   end of the options: the next argument is FILE\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Environment:\n"
    "  KORB_DRIVE_X          the folder that DOS drive X: names (for X from A to Z)\n"
    "  KORB_STATION_DIR      the sticky folder of the record manager's station files\n"
    "                        (default /var/tmp)\n"
    "  KORB_BUSY_TIMEOUT_MS  how long a request waits for another station's SQLite lock, in\n"
    "                        milliseconds (default 2000)\n"
    "  KORB_SERVER           a libpq connection string or service=NAME: use the data files on\n"
    "                        that PostgreSQL server (docs/multi-user.md); a password only in\n"
    "                        PGPASSFILE or a service file, never here\n"
    "  KORB_SERVER_TIMEOUT   seconds a request waits for the server's answer (default 30)\n"
    "  TERM                  the terminal type, for editing lines on a terminal\n"
    "\n"
    "Files, in the current directory:\n"
    "  QELVA.ERR  the message file of the library's error texts\n"
    "\n"
    "Exit status:\n"
    "  0  every line was sound, or nxsh printed its help or version\n"
    "  1  some line had a syntax error or named an unknown function or variable (the\n"
    "     other lines still ran)\n"
    "  2  FILE or the standard input cannot be read, or the command line is wrong\n"
    "  3  with -e, a host error ended nxsh; or the host runtime's fatal error (no memory\n"
    "     left)\n"
    "\n"
    "See nxsh(1), korb(1) and nxutil(1).\n";

constexpr char kVersion[] =
    "nxsh (Korb) " KORB_VERSION "\n"
    "A prompt over the entries of the Korb data-access library.\n";

void print(const char* text) { std::fputs(text, stdout); }


// A line read from a script written on DOS keeps no carriage return at its end.
void dropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The name goes to a terminal with its control bytes escaped, as every text nxsh shows there.
void reportUnreadable(const std::string& name, int error) {
  const std::string shown = isatty(STDERR_FILENO) ? korb::nxsh::escapeControlBytes(name) : name;
  std::fprintf(stderr, "nxsh: cannot read %s: %s\n", shown.c_str(), std::strerror(error));
}

// The lines of a file or a pipe, run one by one. A first line starting with "#!" tells the kernel
// what runs the script when it runs as a program; it is no statement, and is skipped.
class ScriptLines {
 public:
  explicit ScriptLines(korb::nxsh::Shell& shell) : shell_(shell) {}

  // Runs one line, its line feed taken away; false once the session has ended.
  bool run(std::string line) {
    const bool first = first_;
    first_ = false;
    if (first && line.starts_with("#!")) return true;
    dropCarriageReturn(line);
    return shell_.runLine(line);
  }

 private:
  korb::nxsh::Shell& shell_;
  bool first_ = true;
};

// A wrong command line: the reason, the argument (escaped as above) and the usage.
int usageError(const char* reason, const std::string& argument) {
  const std::string shown =
      isatty(STDERR_FILENO) ? korb::nxsh::escapeControlBytes(argument) : argument;
  std::fprintf(stderr, "nxsh: %s%s\n%s", reason, shown.c_str(), kUsage);
  return kStatusUsage;
}

// Runs the lines read from `fd` until its end, QUIT, or a host error that ends the session; a
// last line without a line feed runs too. A read error stops nxsh with a message naming `name`
// and the usage status: a directory fails so at its first read, before any line has run.
int runDescriptor(int fd, const std::string& name, korb::nxsh::Shell& shell) {
  ScriptLines lines(shell);
  std::string pending;  // read, not yet run: the start of a line whose line feed is still to come
  size_t scanned = 0;   // bytes of `pending` known to hold no line feed
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reportUnreadable(name, errno);
      return kStatusUsage;
    }
    if (got == 0) break;
    pending.append(buffer.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end = pending.find('\n', scanned); end != std::string::npos;
         end = pending.find('\n', start)) {
      std::string line = pending.substr(start, end - start);
      start = end + 1;
      if (!lines.run(std::move(line))) return shell.exitStatus();
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  if (!pending.empty()) static_cast<void>(lines.run(std::move(pending)));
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

// The command line: options first, then at most one FILE.
struct CommandLine {
  bool stopAtHostError = false;
  const char* file = nullptr;
};

int main(int argc, char** argv) {
  CommandLine command;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options && argument == "--help") {
      print(kUsage);
      print(kHelp);
      return korb::nxsh::kStatusSound;
    }
    if (options && argument == "--version") {
      print(kVersion);
      return korb::nxsh::kStatusSound;
    }
    if (options && (argument == "-e" || argument == "--exit-on-error")) {
      command.stopAtHostError = true;
    } else if (options && argument == "--") {
      options = false;
    } else if (options && argument.size() > 1 && argument.starts_with("-")) {
      return usageError("unknown option ", argument);
    } else if (command.file != nullptr) {
      return usageError("more than one FILE: ", argument);
    } else {
      command.file = argv[i];
      options = false;
    }
  }
  int file = -1;
  if (command.file != nullptr) {
    file = ::open(command.file, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      reportUnreadable(command.file, errno);
      return kStatusUsage;
    }
  }
  korb::nxsh::Shell shell(isatty(STDOUT_FILENO) ? korb::nxsh::OutputKind::kTerminal
                                                : korb::nxsh::OutputKind::kExact);
  shell.setStopAtHostError(command.stopAtHostError);
  if (file >= 0) return runDescriptor(file, command.file, shell);
  if (isatty(STDIN_FILENO)) return runTerminal(shell);
  return runDescriptor(STDIN_FILENO, "the standard input", shell);
}
