// Opening and closing tables: N_XUSE, N_XCLOSE, N_XLOGOUT and the area query N__XSELECT, with
// the open sequence, the Stat refresh and the release of an area that they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/open_table.h"

namespace korb {

// dataDirectory followed by the file name may hold at most this many characters; a longer path
// is refused with the record manager's invalid-file-name status (11) before anything is opened.
constexpr size_t kMaxPathLength = 65;

[[nodiscard]] bool openTable(const char* fileName, const char* layout, uint32_t layoutLength, int mode);
void closeArea(int area);
// Issues Stat, refreshes recordCount and keyCount; returns the file's record length.
uint16_t statTable(OpenTable& table);
[[nodiscard]] int findAreaByAlias(const char* name);

void N_XUSE();
void N_XCLOSE();
void N_XLOGOUT();
void N__XSELECT();

void registerTableEntries();

}  // namespace korb
