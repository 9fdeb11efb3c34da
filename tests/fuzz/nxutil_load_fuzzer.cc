// nxutil load input: the input is the load file, loaded by nxutil's own load command into a data
// file with a unique key and a variable part, so that malformed lengths, missing separators,
// short and long records and duplicate keys all meet their refusals. The data file is made
// afresh now and then so that it stays small.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_world.h"
#include "tools/nxutil_commands.h"

namespace {

int nxutil(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"nxutil"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return korb::nxutil::runNxutil(static_cast<int>(argv.size()) - 1, argv.data());
}

void makeDataFile() {
  std::remove("LOAD.DAT");
  if (nxutil({"create", "LOAD.DAT", "--record-length", "8", "--variable", "--key", "1:4"}) != 0) {
    std::fprintf(stderr, "nxutil load fuzzer: cannot create LOAD.DAT\n");
    std::abort();
  }
}

int runs = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korb::fuzz::enterScratchDirectory();
  korb::fuzz::silenceStandardOutput();
  makeDataFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (++runs % 500 == 0) makeDataFile();
  {
    std::ofstream input("input.txt", std::ios::binary | std::ios::trunc);
    input.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  nxutil({"load", "LOAD.DAT", "input.txt"});
  // Whatever the input, the file stays sound.
  if (runs % 100 == 0 && nxutil({"check", "LOAD.DAT"}) != 0) {
    std::fprintf(stderr, "nxutil load fuzzer: LOAD.DAT is damaged after a load\n");
    std::abort();
  }
  return 0;
}
