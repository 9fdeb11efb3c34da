// The library bound to the process's host runtime, as a program that uses it is bound at
// start-up: the host and the DOS services, every library entry registered, and the process's
// record manager loaded at INT 7Bh. Shared by the tests of the upper folders, the app's tests,
// the fuzzers and the drills.
#pragma once

#include "engine/loaded_record_manager.h"
#include "library/library.h"
#include "support/host_binding.h"

namespace korb::testing {

// The entries are registered and the record manager loaded once per process; the host and the
// DOS services are bound on every call.
inline void bindLibraryToRuntime() {
  bindHostRuntime();
  static const bool bound = [] {
    registerLibraryEntries();
    loadRecordManager();
    return true;
  }();
  (void)bound;
}

}  // namespace korb::testing
