#include "tools/nxsh_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "runtime/runtime.h"

namespace korb::nxsh {

namespace {

// More decimals than this are not shown (no value of the host carries that many).
constexpr int kMaxShownDecimals = 60;
// Longest display of one value. Arrays are shared, so a few lines can build one whose display
// doubles with each line; past this length the array shows as {...} instead, and a text (which
// passes it only when longer than the host's texts are) as <text of N bytes>.
constexpr size_t kMaxDisplayLength = size_t{1} << 20;

void appendHexEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

void appendCharacter(std::string& out, const std::string& bytes) {
  out += '"';
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte >= 32 && byte <= 126) {
      out += c;
    } else {
      appendHexEscape(out, byte);
    }
  }
  out += '"';
}

bool isTerminalControl(unsigned char byte) { return byte < 0x20 || (byte >= 0x7F && byte <= 0x9F); }

// A display that reads as zero loses its sign: "-0" and "-0.00" become "0" and "0.00".
void dropNegativeZero(std::string& text) {
  if (text.size() > 1 && text[0] == '-' &&
      text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
}

std::string displayNumeric(const Value& value) {
  int decimals = std::clamp(value.decimals(), 0, kMaxShownDecimals);
  if (!value.isInteger()) return displayNumber(value.numberValue(), decimals);
  std::string text = std::to_string(value.integerValue());
  if (decimals > 0) text += "." + std::string(static_cast<size_t>(decimals), '0');
  return text;
}

std::string displayDate(const Value& value) {
  if (value.dayNumber() == 0) return "d\"\"";
  char text[9] = {};
  runtime().dayNumberToText(value.dayNumber(), text);
  return "d\"" + std::string(text, 8) + "\"";
}

// `open` holds the arrays being shown, so an array that contains itself shows as {...} there.
void appendDisplay(std::string& out, const Value& value, std::vector<const ValueArray*>& open) {
  switch (value.kind()) {
    case ValueKind::kNil: out += "NIL"; return;
    case ValueKind::kCharacter: appendCharacter(out, value.text()); return;
    case ValueKind::kNumeric: out += displayNumeric(value); return;
    case ValueKind::kLogical: out += value.logicalValue() ? ".T." : ".F."; return;
    case ValueKind::kDate: out += displayDate(value); return;
    case ValueKind::kReference: appendDisplay(out, value.dereference(), open); return;
    case ValueKind::kArray: break;
  }
  const ValueArray* elements = value.elements().get();
  if (elements == nullptr) {
    out += "{}";
    return;
  }
  if (std::find(open.begin(), open.end(), elements) != open.end()) {
    out += "{...}";
    return;
  }
  open.push_back(elements);
  out += '{';
  for (size_t i = 0; i < elements->size() && out.size() <= kMaxDisplayLength; ++i) {
    if (i > 0) out += ", ";
    appendDisplay(out, (*elements)[i], open);
  }
  out += '}';
  open.pop_back();
}

}  // namespace

std::string displayNumber(double number, int decimals) {
  decimals = std::clamp(decimals, 0, kMaxShownDecimals);
  int length = std::snprintf(nullptr, 0, "%.*f", decimals, number);
  if (length < 0) return "?";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, number);
  text.resize(static_cast<size_t>(length));
  dropNegativeZero(text);
  return text;
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (isTerminalControl(byte)) {
      appendHexEscape(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string display(const Value& value) {
  std::string out;
  std::vector<const ValueArray*> open;
  appendDisplay(out, value, open);
  if (out.size() <= kMaxDisplayLength) return out;
  const Value& shown = value.kind() == ValueKind::kReference ? value.dereference() : value;
  if (shown.kind() == ValueKind::kCharacter) {
    return "<text of " + std::to_string(shown.text().size()) + " bytes>";
  }
  return "{...}";
  return out;
}

}  // namespace korb::nxsh
