// nxutil load input: the input is the load file, loaded by nxutil's own load command into a data
// file with a unique key and a variable part, so that malformed lengths, missing separators,
// short and long records and duplicate keys all meet their refusals. The data file is made
// afresh now and then so that it stays small.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_world.h"

// nxutil's commands, compiled into this program; its main becomes an ordinary function.
#define main nxutilMain
#include "tools/nxutil.cc"
#undef main

namespace {

int runNxutil(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  std::string program = "nxutil";
  argv.push_back(program.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return korb::run(static_cast<int>(argv.size()) - 1, argv.data());
}

void makeDataFile() {
  std::remove("LOAD.DAT");
  if (runNxutil({"create", "LOAD.DAT", "--record-length", "8", "--variable", "--key", "1:4"}) != 0) {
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
  runNxutil({"load", "LOAD.DAT", "input.txt"});
  // Whatever the input, the file stays sound.
  if (runs % 100 == 0 && runNxutil({"check", "LOAD.DAT"}) != 0) {
    std::fprintf(stderr, "nxutil load fuzzer: LOAD.DAT is damaged after a load\n");
    std::abort();
  }
  return 0;
}
