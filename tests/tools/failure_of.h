// What the nxutil unit tests share: the reason a piece of nxutil refuses its input with.
#pragma once

#include <string>

#include "tools/nxutil_failure.h"

namespace korb::nxutil {

// The reason `parse` fails with (nxutil's Failure), or "" when it does not.
template <typename Parse>
std::string failureOf(Parse parse) {
  try {
    parse();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

}  // namespace korb::nxutil
