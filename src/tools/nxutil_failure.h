// The one error of nxutil: a Failure carries the reason a command stops with, which nxutil prints
// as "nxutil: FILE: reason" before it exits with status 1. Thrown by nxutil's pieces, caught
// only by runNxutil.
#pragma once

#include <stdexcept>

namespace korb::nxutil {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace korb::nxutil
