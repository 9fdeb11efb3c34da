/*
 * Holds the shared error code and directory paths; setStatus writes both error words together.
 */
#include "access/library_data.h"

namespace korb {

uint16_t lastError = 0;
char messageDirectory[kDirectoryLength + 1] = {};
char dataDirectory[kDirectoryLength + 1] = {};

void setStatus(int code) {
  status = code;
  lastError = static_cast<uint16_t>(code);
}

}  // namespace korb
