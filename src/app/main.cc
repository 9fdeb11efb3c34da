// korb [MODE]: the test program on the terminal, in the current directory, which holds KORB.DAT,
// KORB2.DAT and QELVA.ERR. MODE is the open mode of the first open (0 to 4).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/korb_program.h"
#include "engine/record_manager.h"
#include "library/library.h"
#include "platform/dos_services.h"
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
  // What the library writes to standard output would break the screen map on the raw terminal;
  // while korb shows its screen it goes into the screen instead, as line output.
  setStandardOutputWriter([](const uint8_t* bytes, size_t length) {
    terminal().writeTeletype(std::string_view(reinterpret_cast<const char*>(bytes), length));
  });

  KORB(argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt);

  terminal().refresh();
  setStandardOutputWriter(nullptr);
  terminal().setFrontEnd(nullptr);
  frontEnd.reset();
  unloadRecordManager();
  return 0;
}
