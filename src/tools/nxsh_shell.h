// The nxsh session: start-up of the host runtime, the library and the record manager, the shell's
// own functions (HOSTUSE, HOSTFREE, RMLOAD, RMUNLOAD), the host error handler, and running one
// statement line at a time. All output goes to standard output with write(2), so that it stays in
// order with what the library writes through the DOS services. Used by nxsh's main.
#pragma once

#include <string_view>

namespace korb::nxsh {

class Shell {
 public:
  // Loads everything nxsh runs on; call once per process.
  Shell();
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
// Writes a line feed unless standard output already stands at the start of a line.
void startFreshLine();
// Tells the DOS services that standard output now stands at the start of a line (a terminal
// after the user's Enter).
void noteLineStart();

}  // namespace korb::nxsh
