/*
 * Creates a uniquely named directory with mkdtemp and tries to delete its tree at most once, on
 * request or in the destructor.
 */
#include "support/scratch_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korb::testing {

namespace {

std::string temporaryRoot() {
  const char* configured = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, or the path would start at "/".
  return configured != nullptr && *configured != '\0' ? configured : "/tmp";
}

}  // namespace

ScratchDirectory::ScratchDirectory(std::string_view prefix) {
  std::string pattern = temporaryRoot() + "/" + std::string(prefix) + "XXXXXX";
  // Replaces the six X's in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (!kept_) remove();
}

std::string ScratchDirectory::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

bool ScratchDirectory::remove() {
  if (removed_) return true;
  removed_ = true;
  std::error_code error;
  // Reports failure through `error` instead of throwing, since the destructor comes here too.
  std::filesystem::remove_all(path_, error);
  return !error;
}

}  // namespace korb::testing
