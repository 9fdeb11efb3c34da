// nxutil export: every record of a data file, field by field through a layout, as CSV, JSON or
// JSON Lines on standard output, in the order of a key or in physical order, all read in one
// transaction of a read-only open (docs/nxutil.md). Called by runNxutil.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korb::nxutil {

// Runs `nxutil export FILE OPTIONS...`; returns the exit status, throws a Failure with the
// reason it stops for.
int exportRecords(const std::string& file, const std::vector<std::string_view>& options);

}  // namespace korb::nxutil
