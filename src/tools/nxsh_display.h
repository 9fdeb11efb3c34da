// How nxsh shows a value: character in double quotes with \\, \" and \xNN escapes, numeric with
// exactly its decimals (never a negative zero), logical .T./.F., date d"YYYYMMDD" (d"" empty),
// NIL, arrays as {a, b}; a display past 1 MiB as <text of N bytes> for a text, {...} for an array.
// Used by the `?` statement of nxsh.
#pragma once

#include <string>

#include "runtime/value.h"

namespace korb::nxsh {

std::string display(const Value& value);

// The numeric part alone: `number` with `decimals` digits after the point, "-0.00" shown as "0.00".
std::string displayNumber(double number, int decimals);

}  // namespace korb::nxsh
