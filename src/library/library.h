// The library as a whole: registers every N_X entry with the bound host runtime.
#pragma once

namespace korb {

void registerLibraryEntries();

}  // namespace korb
