// Stores of random host values into every field type: the input chooses the widths and decimals
// of a layout holding each type once (the NOTE or LVAR field last, as the start
// of the variable part), then a sequence of stores, fetches, inserts, updates and moves. Every
// conversion must stay inside its field's bytes and give a sound value back.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_world.h"

namespace korb::fuzz {
namespace {

DataFiles* files = nullptr;

struct FieldType {
  const char code[3];
  int minWidth;
  int maxWidth;
};

// The fixed-part types, then the two that start the variable part.
// Widths run past what each type normally takes: a conversion must hold for any width. UNSIGNED
// BINARY is not among them: its code "U" with a zero byte ends the layout text at that field.
constexpr FieldType kFixedTypes[] = {
    {"C ", 1, 300}, {"NI", 1, 16}, {"NF", 1, 16}, {"D ", 1, 8},   {"CT", 1, 8},  {"NP", 1, 64},
    {"N$", 1, 64},  {"L ", 1, 4},  {"N ", 1, 64}, {"NB", 1, 16},  {"CL", 1, 300}, {"CZ", 1, 300},
    {"N+", 1, 16}, {"LB", 1, 8},  {"NC", 1, 64},
};
constexpr FieldType kVariableTypes[] = {{"M ", 1, 300}, {"ML", 1, 300}};

// One 32-column layout entry.
std::string entry(const std::string& name, const char code[2], int width, int decimals) {
  char text[33];
  std::snprintf(text, sizeof text, "%-20s%c%c%6d%4d", name.c_str(), code[0], code[1], width,
                decimals);
  std::string result(text, 32);
  result[20] = code[0];
  result[21] = code[1];
  return result;
}

struct Layout {
  std::string text;
  uint32_t fixedLength = 0;
  int fieldCount = 0;
};

Layout layoutFrom(Input& input) {
  Layout layout;
  int number = 0;
  auto add = [&](const FieldType& type, bool fixed) {
    const int width = type.minWidth + input.byte() % (type.maxWidth - type.minWidth + 1);
    const int decimals = input.byte() % 12;
    layout.text += entry("F" + std::to_string(++number), type.code, width, decimals);
    if (fixed) layout.fixedLength += static_cast<uint32_t>(width);
  };
  for (const FieldType& type : kFixedTypes) add(type, true);
  // A filler rounds the record length up to a multiple of 64, so that few data files serve.
  const int filler = static_cast<int>((64 - layout.fixedLength % 64) % 64);
  if (filler > 0) {
    layout.text += entry("FILLER", "C ", filler, 0);
    layout.fixedLength += static_cast<uint32_t>(filler);
    ++number;
  }
  if (input.byte() & 1) add(kVariableTypes[input.byte() & 1], false);
  layout.fieldCount = number;
  return layout;
}

}  // namespace
}  // namespace korb::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korb::fuzz::files = korb::fuzz::startTableWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korb::fuzz;
  using korb::Value;
  Input input(data, size);
  const Layout layout = layoutFrom(input);
  const std::string file = files->nameFor(layout.fixedLength);
  if (file.empty() || !isTrue(call("N_XUSE", {Value::character(file), Value::character(layout.text)}))) {
    std::fprintf(stderr, "store fuzzer: %s did not open with its own layout (error %lld)\n",
                 file.c_str(), static_cast<long long>(call("N_XERROR").integerValue()));
    std::abort();
  }
  int inserts = 0;
  while (!input.empty()) {
    const uint8_t operation = input.byte();
    const Value field = Value::integer(1 + operation % layout.fieldCount);
    switch ((operation >> 5) & 7) {
      case 0: case 1: case 2: call("N_XREPLACE", {field, valueFrom(input)}); break;
      case 3: case 4: call("N_XFETCH", {field}); break;
      case 5:
        // A few inserts per input keep the file small; each is read back.
        if (inserts++ < 3) call("N_XINSERT");
        break;
      case 6: call("N_XUPDATE", {Value::logical(input.byte() & 1)}); break;
      default: call(input.byte() & 1 ? "N_XGOTOTOP" : "N_XSKIP"); break;
    }
  }
  call("N_XCLOSE");
  return 0;
}
