// The check of a data file on the server (nxutil check of a server file): its kept counts against
// its records, every record's entries against the record's own encoding of each key, entries
// without their record, repeated values in a key without duplicates, and each autoincrement
// segment's last value against the values stored. Reads the file in one snapshot (a read-only
// transaction of its own), so that a file other stations write at the same time is checked as
// it stood at one moment.
#pragma once

#include <string>

#include "engine/server_connection.h"

namespace korb {

// 0 when the file is sound (report empty), 1 when damaged, with a line in `report` for each
// finding; or the status that kept it from being read: 11 for an empty or too long name, 12 no
// such file, 30 a definition that does not parse, 94 no right to read it, 95, 97 or 98 as the
// connection gives them (connecting first when it has no connection).
[[nodiscard]] int checkServerFile(ServerConnection& connection, const std::string& name,
                                  std::string& report);

}  // namespace korb
