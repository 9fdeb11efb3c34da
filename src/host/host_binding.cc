#include "host/host_contract.h"

#include <cstdio>
#include <cstdlib>

namespace korb {

namespace {
// The one host runtime the library calls; bound by the runtime before the first entry runs.
HostRuntime* boundHost = nullptr;
}  // namespace

void bindHost(HostRuntime* runtime) { boundHost = runtime; }

HostRuntime& host() {
  if (boundHost == nullptr) {
    std::fputs("fatal: the library was called before a host runtime was bound\n", stderr);
    std::abort();
  }
  return *boundHost;
}

}  // namespace korb
