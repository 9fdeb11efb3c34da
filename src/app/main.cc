// korb [MODE]: the test program on the terminal, in the current directory, which holds KORB.DAT,
// KORB2.DAT and QELVA.ERR. MODE is the open mode of the first open (0 to 4).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/korb_program.h"
#include "engine/record_manager.h"
#include "library/library.h"
#include "runtime/terminal.h"
#include "runtime/terminal_curses.h"

int main(int argc, char** argv) {
  using namespace korb;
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
