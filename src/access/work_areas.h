// The tables that map a work area (1..kAreaCount) to its open table and record-manager handle. Slot 0
// is the current table, a copy of the current area's slots refreshed at the start of every entry
// that works on a table.
#pragma once

#include <cstdint>

#include "host/host_contract.h"

namespace korb {

struct OpenTable;  // tables/open_table.h

extern OpenTable* areaTables[kAreaCount + 1];
extern uint16_t areaHandles[kAreaCount + 1];

// Slot 0 = the current area's slots; whether that area holds a table.
bool selectCurrentArea();
// selectCurrentArea; with a table status = 0 and true, else setStatus(202) and false.
[[nodiscard]] bool requireOpenTable();
// The current table (slot 0), null when none.
inline OpenTable* currentTable() { return areaTables[0]; }

}  // namespace korb
