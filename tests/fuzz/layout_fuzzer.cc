// Layout strings and field selectors: the input's first bytes are a layout (given as one text or
// cut into an array of texts), opened on a data file whose record length fits it, and the rest
// drives fetches and stores by field number and by field name. Nothing may read or write outside
// the record buffer, whatever the widths, names and type codes say.
#include <cstdint>
#include <string>

#include "fuzz_world.h"
#include "access/memory_blocks.h"
#include "tables/field_layout.h"
#include "tables/open_table.h"

namespace korb::fuzz {
namespace {

DataFiles* files = nullptr;

// The fixed record length a layout describes, as the open will compute it.
uint32_t fixedLengthOf(const std::string& layout) {
  OpenTable table;
  parseLayout(table, layout.c_str(), static_cast<uint32_t>(layout.size()));
  uint32_t length = table.fixedLength != 0 ? table.fixedLength : table.recordLength;
  if (layoutRecordLength(table) > kMaxRecordLength) length = 0;
  fixedRelease(table.fields);
  return length;
}

Value layoutValue(const std::string& layout, Input& input) {
  if ((input.byte() & 1) == 0) return Value::character(layout);
  // The same text cut into pieces: entries are re-cut wherever the pieces end.
  ValueArray pieces;
  size_t start = 0;
  while (start < layout.size()) {
    const size_t piece = 1 + input.byte() % 40;
    pieces.push_back(Value::character(layout.substr(start, piece)));
    start += piece;
  }
  return Value::array(std::move(pieces));
}

Value selectorFrom(Input& input, const std::string& layout) {
  switch (input.byte() % 4) {
    case 0: return Value::integer(static_cast<int16_t>(input.word()));
    case 1: return Value::integer(input.byte() % 8);
    case 2: {
      // A name taken from the layout's own name columns, in any case, with its blanks.
      const size_t entries = layout.size() / 32;
      if (entries == 0) return Value::character("");
      std::string name = layout.substr((input.byte() % entries) * 32, 20);
      for (char& c : name) {
        if (input.byte() & 1) c = static_cast<char>(c ^ 0x20);
      }
      return Value::character(name.substr(0, input.byte() % 24));
    }
    default: return valueFrom(input);
  }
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
  const std::string layout = input.bytes(input.word() % 2048);
  const std::string file = files->nameFor(fixedLengthOf(layout));
  call("N_XUSE", {Value::character(file.empty() ? "R1.DAT" : file), layoutValue(layout, input)});
  while (!input.empty()) {
    const uint8_t operation = input.byte() % 4;
    Value selector = selectorFrom(input, layout);
    switch (operation) {
      case 0: call("N_XFETCH", {selector}); break;
      case 1: call("N_XREPLACE", {selector, valueFrom(input)}); break;
      case 2: call("N_XFETCH", {selector, valueFrom(input)}); break;
      default: call("N_XREPLACE", {selector}); break;
    }
  }
  call("N_XCLOSE");
  return 0;
}
