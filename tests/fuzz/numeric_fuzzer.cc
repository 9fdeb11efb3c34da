// Every decoder and encoder of the numeric formats with random bytes, widths and decimals: the
// decoders read only their field's bytes, the encoders write only theirs (guard bytes around the
// field stay as they were), and a value encoded and decoded again is finite when it went in
// finite.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_world.h"
#include "records/numeric_encodings.h"

namespace korb::fuzz {
namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr int kGuardLength = 8;

// A field of `width` bytes between two guards, in a vector of exactly that size so that the
// sanitizer sees any access past either guard too.
struct Field {
  explicit Field(int width) : bytes(static_cast<size_t>(width) + 2 * kGuardLength, kGuard) {}
  uint8_t* data() { return bytes.data() + kGuardLength; }
  void checkGuards(const char* what, int width) const {
    for (int i = 0; i < kGuardLength; ++i) {
      if (bytes[i] != kGuard || bytes[kGuardLength + width + i] != kGuard) {
        std::fprintf(stderr, "%s wrote outside a field of width %d\n", what, width);
        std::abort();
      }
    }
  }
  std::vector<uint8_t> bytes;
};

double doubleFrom(Input& input) {
  switch (input.byte() % 4) {
    case 0: {
      uint64_t bits = input.longWord() | (static_cast<uint64_t>(input.longWord()) << 32);
      double value = 0;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    case 1: return static_cast<int32_t>(input.longWord()) / std::pow(10.0, input.byte() % 12);
    case 2: return std::ldexp(static_cast<int32_t>(input.longWord()), input.byte() - 128);
    default: return static_cast<int8_t>(input.byte());
  }
}

using Decoder = double (*)(const uint8_t*, int, int);
using Encoder = void (*)(double, uint8_t*, int, int);

double decodeSingleField(const uint8_t* bytes, int, int) { return decodeSingle(bytes); }
void encodeSingleField(double value, uint8_t* bytes, int, int) { encodeSingle(value, bytes); }
double decodeBfloatField(const uint8_t* bytes, int width, int) { return decodeBfloat(bytes, width); }
void encodeBfloatField(double value, uint8_t* bytes, int width, int) {
  encodeBfloat(value, bytes, width);
}

struct Format {
  const char* name;
  Decoder decode;
  Encoder encode;
  bool fixedWidth4;  // the format has exactly four bytes
  int maxWidth;
};

constexpr Format kFormats[] = {
    {"single", decodeSingleField, encodeSingleField, true, 4},
    {"bfloat", decodeBfloatField, encodeBfloatField, false, 16},
    {"packed", decodePacked, encodePacked, false, 80},
    {"numeric", decodeNumeric, encodeNumeric, false, 80},
    {"numericsts", decodeNumericSts, encodeNumericSts, false, 80},
};

void checkFormat(const Format& format, Input& input) {
  const int width = format.fixedWidth4 ? 4 : input.byte() % (format.maxWidth + 1);
  const int decimals = input.byte() % 40;
  Field field(width);
  for (int i = 0; i < width; ++i) field.data()[i] = input.byte();
  format.decode(field.data(), width, decimals);
  field.checkGuards(format.name, width);

  const double value = doubleFrom(input);
  format.encode(value, field.data(), width, decimals);
  field.checkGuards(format.name, width);
  const double back = format.decode(field.data(), width, decimals);
  if (std::isfinite(value) && !std::isfinite(back) && width > 0) {
    std::fprintf(stderr, "%s: %.17g came back as %g (width %d, decimals %d)\n", format.name, value,
                 back, width, decimals);
    std::abort();
  }
}

void checkText(Input& input) {
  const int width = input.byte() % 100;
  const int decimals = input.byte() % 40;
  const double value = doubleFrom(input);
  std::vector<char> text(static_cast<size_t>(width) + 1 + kGuardLength, static_cast<char>(kGuard));
  formatFixed(value, width, decimals, text.data());
  if (text[width] != '\0') {
    std::fprintf(stderr, "formatFixed: no zero byte after %d characters\n", width);
    std::abort();
  }
  for (int i = width + 1; i < width + 1 + kGuardLength; ++i) {
    if (text[i] != static_cast<char>(kGuard)) {
      std::fprintf(stderr, "formatFixed wrote past a text of width %d\n", width);
      std::abort();
    }
  }
  // parseNumber reads at most `limit` characters of a text that need not end with a zero byte.
  const std::string digits = input.bytes(input.byte());
  std::vector<char> exact(digits.begin(), digits.end());
  if (exact.empty()) return;
  parseNumber(exact.data(), static_cast<int>(exact.size()));
}

}  // namespace
}  // namespace korb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korb::fuzz;
  Input input(data, size);
  while (!input.empty()) {
    const uint8_t choice = input.byte() % 6;
    if (choice == 5) {
      checkText(input);
    } else {
      checkFormat(kFormats[choice], input);
    }
  }
  return 0;
}
