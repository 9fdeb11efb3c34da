// nxutil's commands: create, stat, load, dump and check of a data file, and the dispatch to
// export, import, upgrade and copy. Every request goes to the record manager nxutil loads (the
// single-user engine at INT 7Bh, or the multi-user interface when KORB_SERVER is set), as a
// program's would; the check and the copy read the storage directly (docs/nxutil.md). Called by
// nxutil's main and by the load fuzzer.
#pragma once

namespace korb::nxutil {

// Runs one command line, argv[0] being the program's name, as nxutil does: its output on
// standard output, its usage or failure message on standard error; nxutil --help and
// nxutil --version print on standard output. Returns the exit status, 0 on success and 1
// otherwise.
[[nodiscard]] int runNxutil(int argc, const char* const* argv);

}  // namespace korb::nxutil
