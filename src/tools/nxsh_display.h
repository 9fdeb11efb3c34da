// How nxsh shows a value: character in double quotes with \\, \" and \xNN escapes, numeric with
// exactly its decimals (never a negative zero), logical .T./.F., date d"YYYYMMDD" (d"" empty),
// NIL, arrays as {a, b}; a display past 1 MiB as <text of N bytes> for a text, {...} for an array.
// Used by the `?` statement of nxsh; the escape of control bytes by every line nxsh writes to a
// terminal.
#pragma once

#include <string>
#include <string_view>

#include "runtime/value.h"

namespace korb::nxsh {

std::string display(const Value& value);

// The numeric part alone: `number` with `decimals` digits after the point, "-0.00" shown as "0.00".
std::string displayNumber(double number, int decimals);

// `text` safe to write to a terminal: every byte a terminal acts on rather than shows (below
// 0x20, 0x7F, and the C1 controls 0x80 to 0x9F, which an 8-bit terminal takes as they stand) as
// \xNN with upper-case hex digits; every other byte, a backslash too, as it is.
std::string escapeControlBytes(std::string_view text);

}  // namespace korb::nxsh
