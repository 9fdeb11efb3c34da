#include "access/entry_frame.h"

#include "access/library_data.h"
#include "access/work_areas.h"
#include "host/host_contract.h"

namespace korb {

namespace {

constexpr uint8_t kTypeBits = 0x1F;
// An array argument is checked as an array passed by reference: the host passes arrays so.
constexpr uint16_t kArrayCountsAs = kArgArray | kArgByReference;

// The type bits of argument k as the masks write them.
uint16_t argumentTypeBits(int k) {
  uint16_t type = paramType(k);
  if (type & kHostArray) type = static_cast<uint16_t>((type & ~kHostArray) | kArrayCountsAs);
  return type;
}

// The argument masks of a descriptor agree with the argument actually passed.
bool argumentMatches(uint8_t mask, uint16_t type) {
  if ((type & kTypeBits) != 0 && (mask & kTypeBits) != 0) {
    uint16_t accepted = mask & kTypeBits;
    if (accepted & kArgLogical) accepted |= kArgNumeric;
    if ((accepted & type) == 0) return false;
  }
  if ((mask & kArgByReference) && !(type & kArgByReference)) return false;
  return true;
}

int failArgs(uint8_t flags, uint16_t code) {
  bool silent = code == kHostErrorNoTable && (flags & kArgsNoTableSilent);
  if (!silent) raiseHostError(code, nullptr);
  if (flags & kArgsFailReturnsZero) {
    returnInt(0);
  } else if (flags & kArgsFailReturnsEmptyString) {
    returnString("");
  }
  return -1;
}

}  // namespace

void enterEntry() { lastError = 0; }

void leaveEntry() {}

int checkArgs(const uint8_t* descriptor, int maximum) {
  uint8_t flags = descriptor[0];
  int count = paramCount();
  if (count < (flags & kArgsMinimumMask) || count > maximum) {
    return failArgs(flags, kHostErrorArgumentCount);
  }
  for (int k = count; k >= 1; --k) {
    if (!argumentMatches(descriptor[k], argumentTypeBits(k))) {
      return failArgs(flags, kHostErrorArgumentType);
    }
  }
  if ((flags & kArgsNeedHostTable) && !host().hostTableInArea(hostCurrentArea())) {
    return failArgs(flags, kHostErrorNoTable);
  }
  if ((flags & kArgsNeedOpenTable) && !requireOpenTable()) {
    return failArgs(flags, kHostErrorNoTable);
  }
  return 0;
}

}  // namespace korb
