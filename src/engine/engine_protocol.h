// What the engine adds to the record manager's interface (platform/record_manager_protocol.h):
// its version reply and the texts of its statuses. Used by the
// engine and nxutil; docs/status-codes.md says which situation gives which status. The waiting
// lock biases (100, 300) behave as their no-wait partners: the engine never waits for a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/record_manager_protocol.h"

namespace korb {

// Open of a data file of an earlier format (docs/file-format.md): `nxutil upgrade` converts it.
// Neither 30 (the file is ours) nor 2 (it is sound).
constexpr uint16_t kStatusEarlierFormat = 96;

// The multi-user interface's own (docs/multi-user.md): the server cannot be reached or refuses the
// station's login; it did not answer a request within the bound (KORB_SERVER_TIMEOUT); the
// connection was lost (the station reconnected under its number, but its locks, its transaction
// and every file it had open are gone: a file opened before answers this until opened again);
// an AB02h request with a process id that is not the station number the server gave.
constexpr uint16_t kStatusServerUnreachable = 95;
constexpr uint16_t kStatusServerTimeout = 97;
constexpr uint16_t kStatusConnectionLost = 98;
constexpr uint16_t kStatusUnknownStation = 99;

// Version reply: 6 bytes.
constexpr uint16_t kEngineVersion = 6;
constexpr uint16_t kEngineRevision = 15;
constexpr uint8_t kEngineProduct = 'N';
constexpr uint32_t kVersionReplySize = 6;

// A status with its text: every status the engine gives, and the library's own codes, as
// data/QELVA.ERR ships them.
struct StatusText {
  uint16_t status;
  std::string_view text;
  bool fromEngine;  // false for the library's own codes
};
std::span<const StatusText> statusTexts();
// The text of a status; "Unknown status" for one not listed.
std::string_view statusText(uint16_t status);

}  // namespace korb
