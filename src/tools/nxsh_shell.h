// The nxsh session: start-up of the host runtime, the library and the record manager, the shell's
// own functions (HOSTUSE, HOSTFREE, RMLOAD, RMUNLOAD), the host error handler, and running one
// statement line at a time. All output goes to standard output with write(2), so that it stays in
// order with what the library writes through the DOS services, which on a terminal the shell
// takes over to escape it. Used by nxsh's main.
#pragma once

#include <string_view>

namespace korb::nxsh {

// What nxsh's standard output is. Into a file or a pipe every byte goes as it is. On a terminal
// the texts in its lines (the library's error lines, host error lines, syntax errors) show every
// control byte as \xNN, so that no message text, file name or record can drive the terminal.
enum class OutputKind { kExact, kTerminal };

class Shell {
 public:
  // Loads everything nxsh runs on; call once per process.
  explicit Shell(OutputKind output = OutputKind::kExact);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs one line (without its line feed). Returns false when the session ends: the line was
  // QUIT, or it raised a host error while the shell stops at host errors.
  [[nodiscard]] bool runLine(std::string_view line);

  // Whether a host error ends the session (nxsh -e). Either way the handler prints the error
  // line and returns, so the entry that raised it goes on and its statement completes; when
  // stopping, runLine then returns false and no later line runs.
  void setStopAtHostError(bool stop) { stopAtHostError_ = stop; }

  // 3 once a host error ended the session; else 1 once any line had a syntax error or named an
  // unknown function or variable; else 0.
  [[nodiscard]] int exitStatus() const;

 private:
  // runLine without the stop at a host error: false when the line was QUIT.
  bool runStatement(std::string_view line);

  bool failed_ = false;
  bool stopAtHostError_ = false;
  bool stoppedAtHostError_ = false;
  int hostErrors_ = 0;  // host errors raised since the Shell began, counted by its handler
};

// The exit statuses of nxsh.
constexpr int kStatusSound = 0;
constexpr int kStatusFaultyLine = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusHostError = 3;

// Writes bytes to standard output as they are, and records the last one with the DOS services.
void writeOutput(std::string_view bytes);
// Writes `text` as a line of its own: on a fresh line, its control bytes escaped on a terminal,
// a line feed after it.
void writeLine(std::string_view text);
// Writes a line feed unless standard output already stands at the start of a line.
void startFreshLine();
// Tells the DOS services that standard output now stands at the start of a line (a terminal
// after the user's Enter).
void noteLineStart();

}  // namespace korb::nxsh
