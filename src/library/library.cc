/*
 * Chains the modules' own registration functions into one call, keeping no state.
 */
#include "library/library.h"

#include "records/locks_transactions.h"
#include "tables/session.h"
#include "errors/error_reporting.h"
#include "records/navigation.h"
#include "records/record_io.h"
#include "tables/table_files.h"

namespace korb {

// bindHost must run first: registerErrorEntries calls host(), which aborts while no runtime is
// bound.
void registerLibraryEntries() {
  registerErrorEntries();
  registerSessionEntries();
  registerTableEntries();
  registerNavigationEntries();
  registerRecordEntries();
  registerLockEntries();
}

}  // namespace korb
