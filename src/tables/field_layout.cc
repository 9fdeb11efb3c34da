#include "tables/field_layout.h"

#include <cstring>
#include <new>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "host/host_contract.h"

namespace korb {

namespace {

// Columns of one layout entry, 0-based.
constexpr int kNameColumn = 0;
constexpr int kNameLength = 20;
constexpr int kTypeColumn = 20;
constexpr int kWidthColumn = 22;
constexpr int kWidthLength = 6;
constexpr int kDecimalsColumn = 28;
constexpr int kDecimalsLength = 4;

// The longest name text lookupField looks at.
constexpr size_t kLookupTextLength = 79;

// The selector cache: selector texts of at most kCachedSelectorLength bytes (after leading
// blanks), each with the field it names. A layout of n fields gets 2n slots, a power of two
// between the bounds below; a text is looked for in kSelectorProbes slots from its hash's, and a
// new one that finds none of them free takes the first, so the cache never grows.
constexpr uint32_t kCachedSelectorLength = 40;
constexpr uint32_t kMinimumSelectorSlots = 8;
constexpr uint32_t kMaximumSelectorSlots = 256;
constexpr uint32_t kSelectorProbes = 4;
// Names are compared over at least this many characters in the second pass.
constexpr size_t kShortNameLength = 10;

struct TypeCode {
  char letters[2];
  uint8_t type;
};

// The type-code table: row number = the record manager's data type code. UNSIGNED BINARY is
// "U" and a zero byte, which a layout cannot hold at column 22 (a zero byte ends the text), so
// "U " is accepted for it as well: the one-letter codes of the other types are written so too.
constexpr TypeCode kTypeCodes[] = {
    {{'C', ' '}, kTypeString},      {{'N', 'I'}, kTypeInteger},
    {{'N', 'F'}, kTypeFloat},       {{'D', ' '}, kTypeDate},
    {{'C', 'T'}, kTypeTime},        {{'N', 'P'}, kTypeDecimal},
    {{'N', '$'}, kTypeMoney},       {{'L', ' '}, kTypeLogical},
    {{'N', ' '}, kTypeNumeric},     {{'N', 'B'}, kTypeBfloat},
    {{'C', 'L'}, kTypeLstring},     {{'C', 'Z'}, kTypeZstring},
    {{'M', ' '}, kTypeNote},        {{'M', 'L'}, kTypeLvar},
    {{'U', '\0'}, kTypeUnsignedBinary}, {{'N', '+'}, kTypeAutoincrement},
    {{'L', 'B'}, kTypeBit},         {{'N', 'C'}, kTypeNumericSts},
    {{'U', ' '}, kTypeUnsignedBinary},
};

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A decimal number in `count` columns: leading blanks, an optional sign, digits up to the first
// non-digit or the end of the columns.
int readColumnNumber(const char* columns, int count) {
  int i = 0;
  while (i < count && columns[i] == ' ') ++i;
  bool negative = false;
  if (i < count && (columns[i] == '+' || columns[i] == '-')) {
    negative = columns[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < count && isDigit(columns[i]); ++i) value = value * 10 + (columns[i] - '0');
  return negative ? -value : value;
}

// Digits of a selector text as a field number; large numbers saturate (no field has them).
int32_t readSelectorNumber(const char* text) {
  int32_t value = 0;
  for (; isDigit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > 0xFFFF) return 0x10000;
  }
  return value;
}

// Columns 1-20 upper-cased (a-z only), trailing blanks removed; only blanks give one blank.
void takeName(const char* entry, char name[22]) {
  int length = kNameLength;
  while (length > 0 && entry[kNameColumn + length - 1] == ' ') --length;
  if (length == 0) {
    name[0] = ' ';
    name[1] = '\0';
    return;
  }
  for (int i = 0; i < length; ++i) name[i] = upperAscii(entry[kNameColumn + i]);
  name[length] = '\0';
}

uint16_t clampWord(int32_t value) {
  if (value < 0) return 0;
  return value > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(value);
}

// The width of the value on the host side. A width too small for its length prefix gives 0;
// one too large for 16 bits gives the largest.
uint16_t hostWidthOf(uint8_t type, uint16_t width) {
  const int32_t w = width;
  switch (type) {
    case kTypeInteger:
    case kTypeAutoincrement: return clampWord(3 * w + 1);
    case kTypeFloat:
    case kTypeDecimal:
    case kTypeMoney:
    case kTypeBfloat: return clampWord(2 * w);
    case kTypeDate:
    case kTypeTime: return 8;
    case kTypeLogical: return 1;
    case kTypeLstring:
    case kTypeZstring:
    case kTypeNote: return clampWord(w - 1);
    case kTypeLvar: return clampWord(w - 4);
    default: return width;
  }
}

// Upper-cases `source` (at most `limit` bytes) into `target` and removes trailing blanks.
void upperTrimmed(const char* source, size_t limit, char* target) {
  size_t length = strnlen(source, limit);
  while (length > 0 && source[length - 1] == ' ') --length;
  for (size_t i = 0; i < length; ++i) target[i] = upperAscii(source[i]);
  target[length] = '\0';
}

bool equalIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (upperAscii(*a) != upperAscii(*b)) return false;
    if (*a == '\0') return true;
  }
}

// Compares over at most `count` characters, stopping where both end.
bool equalIgnoringCase(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

bool qualifierAccepted(const char* wanted, const FieldDescriptor& field) {
  return wanted[0] == '\0' || field.qualifier[0] == '\0' || std::strcmp(wanted, field.qualifier) == 0;
}

// The field name as the second pass compares it: every character other than a letter, a digit
// or "_" becomes "_".
void plainName(const char* name, char plain[22]) {
  size_t length = strnlen(name, kNameLength);
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    plain[i] = (isLetter(c) || isDigit(c) || c == '_') ? c : '_';
  }
  plain[length] = '\0';
}

// A slot's text is kept zero-padded to its whole size, as is the key's copy, so that texts are
// compared a word at a time.
constexpr uint32_t kSelectorWords = kCachedSelectorLength / 8;
static_assert(kCachedSelectorLength % 8 == 0, "selector texts are compared in whole words");

struct CachedSelector {
  uint32_t hash = 0;
  uint16_t field = 0;  // 1-based; 0: the slot is free
  uint8_t length = 0;
  uint64_t words[kSelectorWords] = {};
};

// A selector text as the cache keys it: its bytes up to the zero byte, zero-padded, when there
// are at most kCachedSelectorLength of them.
struct SelectorKey {
  uint64_t words[kSelectorWords] = {};
  uint32_t length = 0;
  uint32_t hash = 0;
  bool cacheable = false;
};

SelectorKey selectorKey(const char* text) {
  SelectorKey key;
  char* bytes = reinterpret_cast<char*>(key.words);
  uint32_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (length == kCachedSelectorLength) return key;
    bytes[length] = text[length];
  }
  uint64_t hash = length;
  for (uint32_t i = 0; i * 8 < length; ++i) {
    hash = (hash ^ key.words[i]) * 0x9E3779B97F4A7C15ull;
    hash ^= hash >> 29;
  }
  key.length = length;
  key.hash = static_cast<uint32_t>(hash);
  key.cacheable = true;
  return key;
}

uint32_t selectorSlotCount(uint32_t fieldCount) {
  uint32_t slots = kMinimumSelectorSlots;
  while (slots < kMaximumSelectorSlots && slots < 2 * fieldCount) slots *= 2;
  return slots;
}

// Where the cache starts in the layout's block: after the descriptors, aligned for its header.
uint32_t selectorCacheOffset(uint32_t fieldCount);

bool sameSelector(const CachedSelector& slot, const SelectorKey& key) {
  if (slot.hash != key.hash || slot.length != key.length) return false;
  for (uint32_t i = 0; i * 8 < key.length; ++i) {
    if (slot.words[i] != key.words[i]) return false;
  }
  return true;
}

}  // namespace

// The cache header; its slots follow it in the same block.
struct FieldSelectorCache {
  uint32_t mask = 0;  // the slot count - 1
  CachedSelector* slots = nullptr;
};

namespace {

uint32_t selectorCacheOffset(uint32_t fieldCount) {
  const uint32_t descriptors = fieldCount * static_cast<uint32_t>(sizeof(FieldDescriptor));
  constexpr uint32_t kAlign = alignof(FieldSelectorCache);
  return (descriptors + kAlign - 1) / kAlign * kAlign;
}

// The field the cache holds for the key; 0 when it holds none.
int cachedField(const OpenTable& table, const SelectorKey& key) {
  const FieldSelectorCache* cache = table.selectors;
  if (cache == nullptr || !key.cacheable) return 0;
  for (uint32_t probe = 0; probe < kSelectorProbes; ++probe) {
    const CachedSelector& slot = cache->slots[(key.hash + probe) & cache->mask];
    if (slot.field == 0) return 0;
    if (sameSelector(slot, key)) return slot.field;
  }
  return 0;
}

void rememberField(OpenTable& table, const SelectorKey& key, int field) {
  FieldSelectorCache* cache = table.selectors;
  if (cache == nullptr || !key.cacheable || field < 1 || field > table.fieldCount) return;
  CachedSelector* target = &cache->slots[key.hash & cache->mask];
  for (uint32_t probe = 0; probe < kSelectorProbes; ++probe) {
    CachedSelector& slot = cache->slots[(key.hash + probe) & cache->mask];
    if (slot.field == 0 || sameSelector(slot, key)) {
      target = &slot;
      break;
    }
  }
  target->hash = key.hash;
  target->length = static_cast<uint8_t>(key.length);
  std::memcpy(target->words, key.words, sizeof key.words);
  target->field = static_cast<uint16_t>(field);
}

int searchField(OpenTable* table, const char* name);

FieldDescriptor* fieldNumbered(OpenTable& table, int32_t number) {
  if (number < 1 || number > table.fieldCount) return nullptr;
  return &table.fields[number - 1];
}

}  // namespace

uint8_t typeCodeIndex(const char code[2]) {
  for (const TypeCode& row : kTypeCodes) {
    if (row.letters[0] == code[0] && row.letters[1] == code[1]) return row.type;
  }
  return kTypeUnknown;
}

// Rows 0 to 17 are the types 0 to 17 in order (the first row of each type).
constexpr bool rowsNumberedByType() {
  for (int row = 0; row <= kTypeNumericSts; ++row) {
    if (kTypeCodes[row].type != row) return false;
  }
  return true;
}
static_assert(rowsNumberedByType(), "the type-code rows are numbered by type");

char typeFirstLetter(uint8_t type) {
  // Every store asks, so the row is found by its number instead of a search.
  if (type > kTypeNumericSts) return '\0';
  return kTypeCodes[type].letters[0];
}

int parseLayout(OpenTable& table, const char* layout, uint32_t length) {
  const uint32_t textLength = layout == nullptr ? 0 : static_cast<uint32_t>(strnlen(layout, length));
  uint32_t count = textLength / kLayoutEntryLength;
  // The count is a 16-bit word; entries beyond what it can number are not read.
  if (count > kMaxLayoutFields) count = kMaxLayoutFields;

  table.fieldCount = static_cast<uint16_t>(count);
  table.recordLength = 0;
  table.fixedLength = 0;
  table.fields = nullptr;
  table.selectors = nullptr;
  if (count > 0) {
    // One block: the descriptors, then the selector cache (its header and its slots), so that
    // the cache lives exactly as long as the layout it was filled from.
    const uint32_t cacheOffset = selectorCacheOffset(count);
    const uint32_t slotCount = selectorSlotCount(count);
    const uint32_t slotsOffset = cacheOffset + static_cast<uint32_t>(sizeof(FieldSelectorCache));
    auto* block = static_cast<uint8_t*>(
        fixedAllocZeroed(slotsOffset + slotCount * static_cast<uint32_t>(sizeof(CachedSelector))));
    if (block == nullptr) {
      table.fieldCount = 0;
      return 0;
    }
    table.fields = reinterpret_cast<FieldDescriptor*>(block);
    for (uint32_t i = 0; i < count; ++i) new (&table.fields[i]) FieldDescriptor();
    auto* slots = reinterpret_cast<CachedSelector*>(block + slotsOffset);
    for (uint32_t i = 0; i < slotCount; ++i) new (&slots[i]) CachedSelector();
    table.selectors = new (block + cacheOffset) FieldSelectorCache{slotCount - 1, slots};
  }

  const int decimalsSetting = hostDecimals();
  uint16_t offset = 2;
  for (uint32_t i = 0; i < count; ++i) {
    const char* entry = layout + i * kLayoutEntryLength;
    FieldDescriptor& field = table.fields[i];
    takeName(entry, field.name);
    field.type = typeCodeIndex(entry + kTypeColumn);
    field.width = static_cast<uint16_t>(readColumnNumber(entry + kWidthColumn, kWidthLength));
    const int decimals = readColumnNumber(entry + kDecimalsColumn, kDecimalsLength);
    field.decimals = static_cast<uint8_t>(decimals);
    if ((field.type == kTypeFloat || field.type == kTypeBfloat) && field.decimals == 0) {
      field.decimals = static_cast<uint8_t>(decimalsSetting);
    } else if (field.type == kTypeNote || field.type == kTypeLvar) {
      table.fixedLength = table.recordLength;
      table.variableTerminator = static_cast<uint16_t>(decimals);
      field.decimals = 0;
    }
    field.hostWidth = hostWidthOf(field.type, field.width);
    field.offset = offset;
    offset = static_cast<uint16_t>(offset + field.width);
    table.recordLength = static_cast<uint16_t>(table.recordLength + field.width);
  }
  if (table.fixedLength == 0) table.fixedLength = table.recordLength;
  return static_cast<int>(count);
}

uint32_t layoutRecordLength(const OpenTable& table) {
  uint32_t total = 0;
  for (uint16_t i = 0; i < table.fieldCount; ++i) total += table.fields[i].width;
  return total;
}

void releaseLayout(OpenTable& table) {
  fixedRelease(table.fields);
  table.fields = nullptr;
  table.selectors = nullptr;
  table.fieldCount = 0;
}

FieldDescriptor* resolveKnownSelector(int argument, bool* found) {
  *found = true;
  OpenTable* table = currentTable();
  if (table == nullptr) return nullptr;
  const uint16_t type = paramType(argument) & ~kHostByReference;
  int32_t number = 0;
  if (type == kHostNumeric) {
    number = paramLong(argument);
  } else if (type == kHostCharacter) {
    const char* text = paramString(argument);
    if (text == nullptr) return nullptr;
    while (isLeadingSpace(*text)) ++text;
    if (isDigit(*text)) {
      number = readSelectorNumber(text);
    } else {
      // As lookupField: the status is cleared, and a blank name names no field. Only a name
      // that no field has is left to the lookup, which reports it.
      status = 0;
      if (*text == '\0') return nullptr;
      number = searchField(table, text);
      if (number == 0) {
        *found = false;
        return nullptr;
      }
    }
  } else {
    return nullptr;
  }
  return fieldNumbered(*table, number);
}

FieldDescriptor* resolveFieldSelector(int argument) {
  bool found = false;
  FieldDescriptor* field = resolveKnownSelector(argument, &found);
  if (found) return field;
  const int number = lookupField(paramString(argument));
  // The lookup's report may have run a host error handler that released the table.
  OpenTable* table = currentTable();
  return table == nullptr ? nullptr : fieldNumbered(*table, number);
}

namespace {

// A selector text as the lookup compares it: upper case, without trailing blanks, its qualifier
// (before "->" or ".") apart from the name wanted.
struct SplitSelector {
  char text[kLookupTextLength + 1];
  char qualifier[kLookupTextLength + 1] = {};
  const char* wanted = text;
};

void splitSelector(const char* name, SplitSelector& split) {
  upperTrimmed(name, kLookupTextLength, split.text);
  split.wanted = split.text;
  if (const char* arrow = std::strchr(split.text, '>')) {
    size_t qualifierLength = arrow > split.text ? static_cast<size_t>(arrow - split.text - 1) : 0;
    std::memcpy(split.qualifier, split.text, qualifierLength);
    split.qualifier[qualifierLength] = '\0';
    split.wanted = arrow + 1;
  } else if (const char* dot = std::strchr(split.text, '.')) {
    size_t qualifierLength = static_cast<size_t>(dot - split.text);
    std::memcpy(split.qualifier, split.text, qualifierLength);
    split.qualifier[qualifierLength] = '\0';
    split.wanted = dot + 1;
  }
}

// The field (from 1) that a name without leading blanks selects in `table`, 0 when none; reports
// nothing. A name found is kept in the layout's cache, where the next search finds it first.
int searchField(OpenTable* table, const char* name) {
  if (table == nullptr) return 0;
  const SelectorKey key = selectorKey(name);
  if (const int cached = cachedField(*table, key)) return cached;

  SplitSelector split;
  splitSelector(name, split);
  const int count = table->fieldCount;
  for (int i = count - 1; i >= 0; --i) {
    const FieldDescriptor& field = table->fields[i];
    if (equalIgnoringCase(field.name, split.wanted) && qualifierAccepted(split.qualifier, field)) {
      rememberField(*table, key, i + 1);
      return i + 1;
    }
  }
  for (int i = count - 1; i >= 0; --i) {
    const FieldDescriptor& field = table->fields[i];
    char plain[22];
    plainName(field.name, plain);
    size_t span = std::strlen(plain);
    if (span < kShortNameLength) span = kShortNameLength;
    if (equalIgnoringCase(plain, split.wanted, span) && qualifierAccepted(split.qualifier, field)) {
      rememberField(*table, key, i + 1);
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

int lookupField(const char* name) {
  status = 0;
  if (name == nullptr) return 0;
  while (isLeadingSpace(*name)) ++name;
  if (*name == '\0') return 0;
  if (const int found = searchField(currentTable(), name)) return found;

  SplitSelector split;
  splitSelector(name, split);
  setStatus(kErrorNameNotFound);
  setErrorDetail(split.wanted);
  reportError();
  return 0;
}

}  // namespace korb
