// nxutil: creates, inspects, loads, dumps, checks and copies data files (docs/nxutil.md).
#include "tools/nxutil_commands.h"

int main(int argc, char** argv) { return korb::nxutil::runNxutil(argc, argv); }
