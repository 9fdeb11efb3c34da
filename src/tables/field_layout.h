// The field layout string: parsing it into the current table's descriptors and schema fields,
// the type-code table, and the lookup of a field selector (number or name).
#pragma once

#include <cstdint>

#include "tables/open_table.h"

namespace korb {

constexpr int kLayoutEntryLength = 32;

// Row 0..17 for a two-character type code, kTypeUnknown when none.
uint8_t typeCodeIndex(const char code[2]);
// Fills the schema fields of `table` and allocates its descriptor table; returns the field count.
// `layout` is read as a zero-terminated text of at most `length` bytes.
int parseLayout(OpenTable& table, const char* layout, uint32_t length);
// Host argument k as a field selector: the descriptor of the current table, or null.
FieldDescriptor* resolveFieldSelector(int argument);
// 1-based field number of a name in the current table; 0 when none (sets 207 and reports it).
int lookupField(const char* name);

}  // namespace korb
