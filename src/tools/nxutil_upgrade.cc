/*
 * Runs the upgrade of one data file and words the outcome, throwing on any status but success.
 * Messages show the path as the user typed it, not as mapped.
 */
#include "tools/nxutil_upgrade.h"

#include <cstdio>

#include "engine/engine_protocol.h"
#include "engine/sqlite_storage.h"
#include "platform/dos_paths.h"
#include "tools/nxutil_failure.h"

namespace korb::nxutil {

int upgrade(const std::string& file) {
  bool upgraded = false;
  const uint16_t status = upgradeDataFile(mapDosPath(file), upgraded);
  if (status != kStatusSuccess) {
    throw Failure(statusMessage(status));
  }
  // Success covers both cases; only this flag tells a converted file from a current one.
  if (upgraded) {
    std::printf("%s: upgraded to format %d\n", file.c_str(), kFormatVersion);
  } else {
    std::printf("%s: format %d already\n", file.c_str(), kFormatVersion);
  }
  return 0;
}

std::string formatDescription(int format) {
  std::string text = "format " + std::to_string(format);
  if (format != kFormatVersion) text += ", earlier: run nxutil upgrade";
  return text;
}

}  // namespace korb::nxutil
