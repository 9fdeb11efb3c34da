/*
 * Turns field values into text and text back into values, mostly as pairs of functions whose forms
 * match. Text passes byte by byte through one shared code page table, which ASCII bypasses in both
 * directions; numbers with fixed decimals, dates and time bytes go through the library and the
 * host runtime. A parsing function that cannot read its input returns false, with a reason in
 * `why` where it takes one, and throws no Failure itself, so the caller decides whether bad input
 * ends the command.
 */
#include "tools/nxutil_field_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "records/field_values.h"
#include "records/numeric_encodings.h"
#include "runtime/runtime.h"
#include "runtime/screen.h"
#include "tables/open_table.h"

namespace korb::nxutil {

namespace {

// The characters of code page 437 for data rather than for the screen: the control bytes
// 0x00 to 0x1F and 0x7F stay the same controls (a line feed in a note stays a line break), the
// other bytes are the host's characters of code page 437. Reading, the screen's pictures of the
// control bytes (U+263A for 0x01, U+2302 for 0x7F) are taken for them as well.
class CodePage437 {
 public:
  // Fills both directions of the mapping. The order of the two loops matters: the first gives each
  // byte its own character, the second only adds further characters that read as control bytes.
  CodePage437() {
    for (int byte = 0; byte < 256; ++byte) {
      const bool control = byte < 0x20 || byte == 0x7F;
      const char32_t point = control ? static_cast<char32_t>(byte)
                                     : cp437ToUnicode(static_cast<uint8_t>(byte));
      characters_[static_cast<size_t>(byte)] = point;
      bytes_[point] = static_cast<uint8_t>(byte);
    }
    for (int byte = 1; byte < 256; ++byte) {
      if (byte >= 0x20 && byte != 0x7F) continue;
      // try_emplace leaves an existing entry alone, so a picture can never take a character away
      // from the byte the first loop gave it. Byte 0 gets no picture and is reached through U+0000
      // only.
      bytes_.try_emplace(cp437ToUnicode(static_cast<uint8_t>(byte)), static_cast<uint8_t>(byte));
    }
  }
  char32_t character(uint8_t byte) const { return characters_[byte]; }
  bool byteOf(char32_t point, uint8_t& byte) const {
    auto found = bytes_.find(point);
    if (found == bytes_.end()) return false;
    byte = found->second;
    return true;
  }

 private:
  std::array<char32_t, 256> characters_{};
  std::unordered_map<char32_t, uint8_t> bytes_;
};

const CodePage437& codePage437() {
  // Built at the first call and constant from then on, so the references handed out stay valid
  // while the program runs.
  static const CodePage437 table;
  return table;
}

// The code point of the UTF-8 sequence at `text[at]`, moving `at` past it; false for a sequence
// that is not UTF-8 (overlong forms and surrogates included).
bool nextCodePoint(std::string_view text, size_t& at, char32_t& point) {
  // The caller must pass `at` inside the text. On failure `at` stays where it was, though `point`
  // may hold a partial value.
  const auto lead = static_cast<uint8_t>(text[at]);
  int more = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    point = lead;
    ++at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // `more` counts the continuation bytes, `point` starts with the payload bits of the lead byte,
    // and `least` is the smallest code point that needs this length.
    more = 1, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    more = 2, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    more = 3, point = lead & 0x07, least = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
    return false;
  }
  // The last byte needed is at `at + more`; a sequence cut off by the end of the text is refused
  // before anything beyond it is read.
  if (at + static_cast<size_t>(more) >= text.size()) return false;
  for (int i = 1; i <= more; ++i) {
    const auto next = static_cast<uint8_t>(text[at + static_cast<size_t>(i)]);
    if ((next & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    point = (point << 6) | (next & 0x3F);
  }
  // `least` catches overlong forms: C0 80 has the right shape but yields 0, below 0x80.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
  at += static_cast<size_t>(more) + 1;
  return true;
}

std::string codePointName(char32_t point) {
  // The longest name, U+10FFFF, takes eight characters and the terminator.
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(point));
  return name;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  // Empty text is no number, which is what refuses an exponent without digits, such as `1e` or
  // `1e+`.
  return !text.empty();
}

// Both characters must already be known as digits, and `at + 1` must lie inside the text: '5' and
// '9' give 59.
int twoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` must be given in lower case.
bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

// digits, optionally "." and more digits (at least one digit in all), then an optional exponent.
bool decimalNumberForm(std::string_view text) {
  size_t i = 0;
  // Counts digits on both sides of the point together, so `5.` and `.5` pass while a lone `.` does
  // not.
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!allDigits(text.substr(i))) return false;
    i = text.size();
  }
  // Anything left over, such as a blank or a second point, makes the text no number.
  return i == text.size();
}

}  // namespace

// Chooses one to four bytes by the size of `point` and does not check that it is a valid
// character; that is up to the caller. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void appendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

FieldForm fieldFormOf(uint8_t type) {
  switch (type) {
    case kTypeString:
    case kTypeLstring:
    case kTypeZstring:
    case kTypeNote:
    case kTypeLvar:
      return FieldForm::kText;
    case kTypeInteger:
    case kTypeAutoincrement:
      return FieldForm::kInteger;
    case kTypeFloat:
    case kTypeDecimal:
    case kTypeMoney:
    case kTypeNumeric:
    case kTypeBfloat:
    case kTypeNumericSts:
      return FieldForm::kNumber;
    case kTypeDate:
      return FieldForm::kDate;
    case kTypeTime:
      return FieldForm::kTime;
    case kTypeLogical:
      return FieldForm::kLogical;
    default:
      return FieldForm::kHex;
  }
}

bool needsEncoding(std::string_view bytes, TextCoding coding) {
  if (coding == TextCoding::kBytes) return false;
  for (char c : bytes) {
    // Only bytes from 0x80 up are written differently by the two converting codings, so one of
    // them is enough to decide. Without any, the exporter can pass its view on without a copy.
    if (static_cast<uint8_t>(c) >= 0x80) return true;
  }
  return false;
}

std::string encodeText(std::string_view bytes, TextCoding coding) {
  if (coding == TextCoding::kBytes) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const CodePage437& table = codePage437();
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // For byte 0x82, Latin-1 gives U+0082 and code page 437 gives U+00E9; either takes two bytes
      // of UTF-8, so the output may outgrow the reserved size.
      appendUtf8(out, coding == TextCoding::kLatin1 ? char32_t{byte} : table.character(byte));
    }
  }
  return out;
}

bool decodeText(std::string_view characters, TextCoding coding, std::string& bytes,
                std::string& why) {
  // Cleared before the input is read, so `characters` must not be a view of `bytes`. After a
  // failure `bytes` holds what was decoded up to the bad character.
  bytes.clear();
  if (coding == TextCoding::kBytes) {
    bytes.assign(characters);
    return true;
  }
  bytes.reserve(characters.size());
  const CodePage437& table = codePage437();
  size_t at = 0;
  while (at < characters.size()) {
    const auto lead = static_cast<uint8_t>(characters[at]);
    if (lead < 0x80) {
      bytes += static_cast<char>(lead);
      ++at;
      continue;
    }
    char32_t point = 0;
    // Moves `at` past the sequence, so the loop needs no step of its own on this path.
    if (!nextCodePoint(characters, at, point)) {
      why = "the text is not UTF-8";
      return false;
    }
    uint8_t byte = 0;
    if (coding == TextCoding::kLatin1) {
      // Above U+00FF the cast below would drop the high bits and store a different character.
      if (point > 0xFF) {
        why = "the character " + codePointName(point) + " is no byte (above U+00FF)";
        return false;
      }
      byte = static_cast<uint8_t>(point);
    } else if (!table.byteOf(point, byte)) {
      why = "the character " + codePointName(point) + " is not in code page 437";
      return false;
    }
    bytes += static_cast<char>(byte);
  }
  return true;
}

std::string quotedText(std::string_view text) {
  constexpr size_t kShown = 40;
  // Built by appending: GCC 12 warns falsely on "'" + std::string.
  std::string quoted(1, '\'');
  quoted += text.substr(0, kShown);
  if (text.size() > kShown) quoted += "...";
  quoted += '\'';
  return quoted;
}

// Drops blanks only, not tabs or zero bytes; a text of blanks becomes empty. The result points
// into the caller's characters and lives no longer than they do.
std::string_view withoutTrailingBlanks(std::string_view text) {
  size_t length = text.size();
  while (length > 0 && text[length - 1] == ' ') --length;
  return text.substr(0, length);
}

std::string hexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The high half comes first: 0x3F is written as `3f`, the order parseHex reads.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool parseHex(std::string_view text, size_t width, std::vector<uint8_t>& bytes, std::string& why) {
  // Checked first, because the loop below reads 2 * width characters without looking at the size
  // again.
  if (text.size() != 2 * width) {
    why = "hex of " + std::to_string(text.size()) + " digits for a field of " +
          std::to_string(width) + " bytes (" + std::to_string(2 * width) + " digits)";
    return false;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.resize(width);
  for (size_t i = 0; i < width; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      why = quotedText(text) + " is not hex";
      return false;
    }
    // The digits `0` and `a` make 0 << 4 | 10, which is 0x0A.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::string numberText(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const int shown = decimals > 0 ? decimals : 0;
  // Most numbers fit a narrow text; the largest double has 309 integer digits, a sign, the point
  // and the decimals.
  for (const int integerRoom : {24, 312}) {
    // The first try fits `narrow` up to 39 decimals (24 + 39 and the terminator make 64); beyond
    // that, and in every second try, the text is built in `wide`.
    const int width = integerRoom + shown;
    char narrow[64];
    std::string wide;
    char* text = narrow;
    if (width + 1 > static_cast<int>(sizeof narrow)) {
      wide.resize(static_cast<size_t>(width) + 1);
      text = wide.data();
    }
    formatFixed(value, width, decimals, text);
    // A leading asterisk is taken as the sign that the number did not fit, which leads to the
    // wider try.
    if (text[0] == '*') continue;
    int start = 0;
    while (text[start] == ' ') ++start;
    // The number stands at the right end of the field, so with width 26 and 20 leading blanks, six
    // characters remain.
    return std::string(text + start, static_cast<size_t>(width - start));
  }
  return "";
}

std::string shortestNumberText(double value) {
  // Handled apart so that a NaN's sign or payload never reaches the text. Infinities need no such
  // case: to_chars writes `inf` and `-inf`, which parseNumberText reads.
  if (std::isnan(value)) return "nan";
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

bool parseNumberText(std::string_view text, double& value) {
  bool negative = false;
  std::string_view magnitude = text;
  if (!magnitude.empty() && (magnitude[0] == '+' || magnitude[0] == '-')) {
    // The sign is taken off here because from_chars accepts no leading plus. Only one is removed,
    // so `+-5` fails the form check below.
    negative = magnitude[0] == '-';
    magnitude.remove_prefix(1);
  }
  if (equalsLower(magnitude, "inf") || equalsLower(magnitude, "infinity")) {
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (equalsLower(magnitude, "nan")) {
    value = std::nan("");
    return true;
  }
  // from_chars alone would stop at the first character it cannot use and accept the part before
  // it; this check holds the whole text to the plain decimal form.
  if (!decimalNumberForm(magnitude)) return false;
  double parsed = 0;
  const std::from_chars_result read =
      std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), parsed);
  // A well-formed number outside the range of a double, such as `1e400`, is refused here rather
  // than turned into infinity.
  if (read.ec != std::errc() || read.ptr != magnitude.data() + magnitude.size()) return false;
  // Negating after the parse keeps the sign of zero: `-0` reads as negative zero, which export
  // relies on when it compares the bits of a number read back.
  value = negative ? -parsed : parsed;
  return true;
}

std::string isoDate(int32_t dayNumber) {
  if (dayNumber == 0) return "";
  char text[9] = {};
  runtime().dayNumberToText(dayNumber, text);
  // The host's text counts only if it is eight digits, YYYYMMDD; anything else gives the same
  // empty result as day 0.
  if (!allDigits(std::string_view(text, 8))) return "";
  // The array has no terminator, so its size goes along with it: 20240229 becomes 2024-02-29.
  const char iso[10] = {text[0], text[1], text[2], text[3], '-', text[4], text[5], '-', text[6], text[7]};
  return std::string(iso, sizeof iso);
}

bool parseIsoDate(std::string_view text, int32_t& dayNumber, std::string& why) {
  if (text.empty()) {
    dayNumber = 0;
    return true;
  }
  // The size test stands first, so the fixed positions after it are read only when they exist.
  const bool form = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                    allDigits(text.substr(0, 4)) && allDigits(text.substr(5, 2)) &&
                    allDigits(text.substr(8, 2));
  if (!form) {
    why = quotedText(text) + " is no date of the form YYYY-MM-DD";
    return false;
  }
  const std::string compact = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) +
                              std::string(text.substr(8, 2));
  dayNumber = runtime().textToDayNumber(compact.c_str());
  // The runtime's 0 means that the digits name no date. It must not be passed on, since 0 is also
  // the empty date and a mistyped day would be stored as a blank one.
  if (dayNumber == 0) {
    why = "there is no date " + std::string(text);
    return false;
  }
  return true;
}

std::string timeText(std::span<const uint8_t> bytes, bool withHundredths) {
  // The number of bytes is passed on with them, as the decoding depends on the field's width.
  const TimeOfDay time = decodeTimeOfDay(bytes.data(), static_cast<int>(bytes.size()));
  char text[16];
  // The remainders hold each part below 100, which keeps the text within its 16 bytes; 7 hours, 5
  // minutes and 3 seconds give 07:05:03.
  std::snprintf(text, sizeof text, withHundredths ? "%02d:%02d:%02d.%02d" : "%02d:%02d:%02d",
                static_cast<int>(time.hours % 100), static_cast<int>(time.minutes % 100),
                static_cast<int>(time.seconds % 100), static_cast<int>(time.hundredths % 100));
  return text;
}

bool parseTimeText(std::string_view text, std::string& hhmmss, std::string& why) {
  // Only sizes 8 and 11 get past the first test, so all positions checked after it exist, and
  // twoDigits below can rely on finding digits.
  const bool form = (text.size() == 8 || text.size() == 11) && text[2] == ':' && text[5] == ':' &&
                    allDigits(text.substr(0, 2)) && allDigits(text.substr(3, 2)) &&
                    allDigits(text.substr(6, 2)) &&
                    (text.size() == 8 || (text[8] == '.' && allDigits(text.substr(9, 2))));
  if (!form) {
    why = quotedText(text) + " is no time of the form HH:MM:SS or HH:MM:SS.hh";
    return false;
  }
  const int hours = twoDigits(text, 0);
  const int minutes = twoDigits(text, 3);
  const int seconds = twoDigits(text, 6);
  // Hour 24 is accepted only with zero minutes and seconds: 24:00:00 passes, 24:00:01 does not.
  // `hhmmss` is left untouched when a time is refused.
  const bool midnight = hours == 24 && minutes == 0 && seconds == 0;
  if ((hours > 23 && !midnight) || minutes > 59 || seconds > 59) {
    why = "there is no time " + std::string(text);
    return false;
  }
  // A TIME store writes no hundredths: they are dropped, as the store drops them.
  hhmmss.assign(text.substr(0, 8));
  return true;
}

// Takes the two whole words only: `TRUE` passes, while `1`, `yes` or a word with a blank after it
// returns false and leaves `value` as it was.
bool parseLogicalText(std::string_view text, bool& value) {
  if (equalsLower(text, "true")) {
    value = true;
    return true;
  }
  if (equalsLower(text, "false")) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace korb::nxutil
