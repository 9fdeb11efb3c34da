// Message files: the input is written as QELVA.ERR in the current directory, and the library
// looks up codes in it and reports errors with names attached (a line on standard output and a
// host error). Texts come back zero-terminated and at most 79 characters long, whatever the
// records hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "access/library_data.h"
#include "errors/error_reporting.h"
#include "fuzz_world.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korb::fuzz;
  enterScratchDirectory();
  silenceStandardOutput();
  bindLibrary();
  startSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korb::fuzz;
  Input input(data, size);
  // The first bytes choose the codes looked up; the rest is the file.
  uint16_t codes[4];
  for (uint16_t& code : codes) code = input.word();
  const std::string detail = input.bytes(input.byte() % 24);
  {
    std::ofstream file("QELVA.ERR", std::ios::binary | std::ios::trunc);
    const std::string contents = input.rest();
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  korb::closeMessageFile();  // the next lookup opens the file just written
  for (uint16_t code : codes) {
    char text[80 + 8];
    std::memset(text, 0x5A, sizeof text);
    korb::lookupMessage(code, text);
    if (std::memchr(text, '\0', 80) == nullptr) {
      std::fprintf(stderr, "message text for %u is not zero-terminated within 80 bytes\n", code);
      std::abort();
    }
    for (size_t i = 80; i < sizeof text; ++i) {
      if (text[i] != 0x5A) {
        std::fprintf(stderr, "message text for %u written past 80 bytes\n", code);
        std::abort();
      }
    }
  }
  // A whole report: line on standard output and host error, with a name attached.
  korb::setErrorDetail(detail.c_str());
  korb::setStatus(codes[0]);
  korb::reportError();
  return 0;
}
