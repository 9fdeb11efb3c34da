// The field layout string: parsing it into the current table's descriptors and schema fields,
// the type-code table, and the lookup of a field selector (number or name). Every name found is
// kept in the layout's selector cache (in the block of its descriptors, dropped with them by
// releaseLayout), so that a name asked again costs one hash and one comparison.
#pragma once

#include <cstdint>

#include "tables/open_table.h"

namespace korb {

constexpr int kLayoutEntryLength = 32;
// fieldCount is a 16-bit word: a layout gives at most this many fields.
constexpr uint32_t kMaxLayoutFields = 0xFFFF;
// The longest record a layout may describe: its record buffer (length word, record, two spare
// bytes) must fit one movable block.
constexpr uint32_t kMaxRecordLength = 0xFFFF - 5;

// Row 0..17 for a two-character type code, kTypeUnknown when none.
uint8_t typeCodeIndex(const char code[2]);
// Fills the schema fields of `table` and allocates its descriptor table with an empty selector
// cache; returns the field count.
// `layout` is read as a zero-terminated text of at most `length` bytes.
int parseLayout(OpenTable& table, const char* layout, uint32_t length);
// The sum of the field widths without 16-bit wrap-around; a layout whose sum is above
// kMaxRecordLength describes no record the table could hold.
uint32_t layoutRecordLength(const OpenTable& table);
// Frees the descriptor table and its selector cache: the table has no layout afterwards.
void releaseLayout(OpenTable& table);
// Host argument k as a field selector: the descriptor of the current table, or null. An unknown
// name is reported (207), which may run the host's error handler.
FieldDescriptor* resolveFieldSelector(int argument);
// As resolveFieldSelector where that reports nothing and so runs no host code: a number, digits,
// a blank text, or a name of a field (*found set). For a name that no field has *found is false,
// the result null, and resolveFieldSelector must report it.
FieldDescriptor* resolveKnownSelector(int argument, bool* found);
// 1-based field number of a name in the current table; 0 when none (sets 207 and reports it).
[[nodiscard]] int lookupField(const char* name);

}  // namespace korb
