// nxsh input lines: the input is split at line feeds and each line is parsed and run by the
// shell, in a directory holding a data file and the message file, so that calls of the library's
// entries reach real tables. Any line gives its output or a syntax error, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "tools/nxsh_language.h"
#include "tools/nxsh_shell.h"

namespace {
korb::nxsh::Shell* shell = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korb::fuzz;
  enterScratchDirectory();
  silenceStandardOutput();
  mustRun(nxutilPath() + " create KORB.DAT --record-length 44 --key 1:30:string:dm"
          " >/dev/null");
  mustRun("printf '44,%-30s%-14s\\r\\n' ALICE 555-0001 BOB 555-0002 > people.txt && " +
          nxutilPath() + " load KORB.DAT people.txt >/dev/null");
  mustRun("cp '" + sourceDirectory() + "/data/QELVA.ERR' .");
  shell = new korb::nxsh::Shell();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A refused line always says why and where.
    const korb::nxsh::ParseResult parsed = korb::nxsh::parseLine(line);
    if (!parsed.ok && parsed.error.find(" at column ") == std::string::npos) {
      std::fprintf(stderr, "nxsh line fuzzer: syntax error without a column: %s\n",
                   parsed.error.c_str());
      std::abort();
    }
    // QUIT ends a script, not the fuzzer: the lines after it run as well.
    static_cast<void>(shell->runLine(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
