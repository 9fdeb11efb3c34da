/*
 * Paths are fixed at compile time by macros; only the source tree's can change at run time.
 */
#include "support/build_tree.h"

#include <cstdlib>

namespace korb::testing {

std::string nxutilPath() { return KORB_TEST_NXUTIL; }

std::string nxshPath() { return KORB_TEST_NXSH; }

// An empty KORB_SOURCE_DIR counts as unset.
std::string sourceDirectory() {
  const char* configured = std::getenv("KORB_SOURCE_DIR");
  return configured != nullptr && *configured != '\0' ? configured : KORB_TEST_SOURCE_DIR;
}

// Quoted so blanks don't split a path, which must itself hold no single quote; stderr still shows.
std::string makeDemoCommand(const std::string& directory) {
  return "'" + sourceDirectory() + "/scripts/make-demo.sh' '" + directory + "' '" + nxutilPath() +
         "' >/dev/null";
}

}  // namespace korb::testing
