// Where a test finds the programs of this build and the files of the source tree. nxutil and
// nxsh are the ones the build made for this test program (their targets are built before it), the
// source tree is the one it was built from, unless KORB_SOURCE_DIR names another; so a test
// program runs the same under ctest and by hand, from any directory.
#pragma once

#include <string>

namespace korb::testing {

std::string nxutilPath();
std::string nxshPath();
// The source tree: scripts/, data/.
std::string sourceDirectory();

// The shell command that makes the demo directory `directory` (make-demo.sh with this build's
// nxutil), its output discarded.
std::string makeDemoCommand(const std::string& directory);

}  // namespace korb::testing
