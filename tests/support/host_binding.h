// The host runtime as the tests of the library's folders bind it: the process's runtime bound as
// the host with the DOS services at INT 21h, and a host that stands in for it while a test needs
// a DOS before 3.0. Tests of one folder register that folder's entries themselves; the whole
// library is bound by library_binding.h.
#pragma once

#include <cstdint>

#include "host/host_contract.h"
#include "platform/dos_services.h"
#include "runtime/runtime.h"

namespace korb::testing {

// Binds the process's runtime as the host (the first use creates and binds it) and installs the
// DOS services again, in case a test before replaced them.
inline void bindHostRuntime() {
  runtime();
  installDosServices();
}

// A host that recorded DOS 2.11 at start-up, bound in place of the process's runtime while it
// lives.
class HostOnDos2 : public Runtime {
 public:
  HostOnDos2() { bindHost(this); }
  ~HostOnDos2() override { bindHost(&runtime()); }
  uint16_t dosVersion() override { return 0x0B02; }
};

}  // namespace korb::testing
