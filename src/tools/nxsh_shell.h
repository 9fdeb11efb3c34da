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

  // Runs one line (without its line feed). Returns false when the line was QUIT.
  [[nodiscard]] bool runLine(std::string_view line);

  // 1 once any line had a syntax error or named an unknown function or variable, else 0.
  [[nodiscard]] int exitStatus() const { return failed_ ? 1 : 0; }

 private:
  bool failed_ = false;
};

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
