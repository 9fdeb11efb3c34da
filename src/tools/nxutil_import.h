// nxutil import: the rows of CSV, JSON or JSON Lines (a file or the standard input) stored field
// by field through a layout, the way N_XREPLACE stores them, and inserted as new records, all in
// one transaction (docs/nxutil.md). Called by runNxutil.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korb::nxutil {

// Runs `nxutil import FILE OPTIONS... [INPUT]`; returns the exit status, throws a Failure with
// the reason it stops for.
int importRecords(const std::string& file, const std::vector<std::string_view>& options);

}  // namespace korb::nxutil
