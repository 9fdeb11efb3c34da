// korb [MODE]: the test program on the terminal, in the current directory, which holds KORB.DAT,
// KORB2.DAT and QELVA.ERR. MODE is the open mode of the first open (0 to 4). korb --help and
// korb --version print and exit without touching the terminal.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/korb_program.h"
#include "app/korb_usage.h"
#include "engine/loaded_record_manager.h"
#include "library/library.h"
#include "runtime/terminal.h"
#include "runtime/terminal_curses.h"

int main(int argc, char** argv) {
  using namespace korb;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    const std::string_view text = std::strcmp(argv[1], "--help") == 0 ? korbHelpText() : korbVersionText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string problem;
  std::unique_ptr<CursesFrontEnd> frontEnd = CursesFrontEnd::start(problem);
  if (!frontEnd) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  terminal().setFrontEnd(frontEnd.get());
  runtime().setFatalHook(restoreTerminal);
  loadRecordManager();
  registerLibraryEntries();
  registerKorbProcedures(runtime());
  runtime().pushErrorHandler(showRuntimeError);
  showStandardOutputOnScreen(true);

  KORB(argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt);

  terminal().refresh();
  showStandardOutputOnScreen(false);
  terminal().setFrontEnd(nullptr);
  frontEnd.reset();
  unloadRecordManager();
  return 0;
}
