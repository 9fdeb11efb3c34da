// The one error of nxutil: a Failure carries the reason a command stops with, which nxutil prints
// as "nxutil: FILE: reason" before it exits with status 1. Thrown by nxutil's pieces, caught
// only by runNxutil.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/engine_protocol.h"

namespace korb::nxutil {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A status as nxutil names it in a reason: "File not found (status 12)".
inline std::string statusMessage(uint16_t status) {
  return std::string(statusText(status)) + " (status " + std::to_string(status) + ")";
}

}  // namespace korb::nxutil
