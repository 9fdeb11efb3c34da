// The runtime's own functions, callable by name: work areas (SELECT, DBSELECTAR, DBCLOSEALL),
// texts (SPACE, REPLICATE, CHR, SUBSTR, LEN, ALLTRIM), conversions (STR, VAL, STOD, DTOS),
// VALTYPE, SET and PCOUNT. Bad arguments raise the host's argument error and give a neutral
// result, so the caller goes on.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace korb {

namespace {

// Code given to raiseHostError for each argument error of these functions; the description tells
// which function failed.
constexpr uint16_t kArgumentError = 1;
// Longest text the host builds: texts are at most 64K bytes.
constexpr size_t kMaxTextLength = 0xFFFF;
// Widest number STR writes.
constexpr int64_t kMaxNumberWidth = 255;
constexpr int kDefaultNumberWidth = 10;

// An argument the caller left out reads as NIL, so the functions below test isNil() and need no
// count check. A reference is replaced by the value it refers to, so a variable passed by
// reference works like its value.
Value argumentAt(const std::vector<Value>& arguments, size_t index) {
  if (index >= arguments.size()) return Value();
  const Value& value = arguments[index];
  return value.kind() == ValueKind::kReference ? value.dereference() : value;
}

bool isNumeric(const Value& value) { return value.kind() == ValueKind::kNumeric; }

// Gives the neutral value back only after the error has been raised, so a handler that returns
// lets the caller go on with a result of the expected type.
Value argumentError(Runtime& host, const char* function, Value neutral) {
  std::string description = std::string("argument error in ") + function;
  host.raiseHostError(kArgumentError, description.c_str());
  return neutral;
}

// The digits of a number with `decimals` places, rounded half away from zero; "-" only when the
// shown value is not zero.
std::string numberText(const Value& number, int decimals) {
  std::string text;
  // Integers skip the floating-point path, so large ones keep all their digits; the places asked
  // for are plain zeros, 7 with 2 places giving "7.00".
  if (number.isInteger()) {
    text = std::to_string(number.integerValue());
    if (decimals > 0) {
      text += '.';
      text.append(static_cast<size_t>(decimals), '0');
    }
    return text;
  }
  double value = number.numberValue();
  // Infinity and NaN have no digits; the empty text makes STR answer with asterisks.
  if (!std::isfinite(value)) return "";
  double scale = std::pow(10.0, decimals);
  // Rounding before printing settles exact halves away from zero: 0.125 with 2 places becomes
  // 12.5, then 13, then 0.13, where snprintf alone may give 0.12. From 1e15 on the scaled value
  // nears the precision of a double, so it is printed as it is.
  if (std::fabs(value) * scale < 1e15) value = std::round(value * scale) / scale;
  // The first call only measures. The buffer then gets one byte more for the terminator, which the
  // last resize takes off again.
  int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length <= 0) return "";
  text.resize(static_cast<size_t>(length) + 1);
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  text.resize(static_cast<size_t>(length));
  // A small negative can round to zero: -0.004 with 2 places prints as "-0.00" and loses its sign
  // here, giving "0.00".
  if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

// Right-aligns the number in its columns: 3.14159 with width 6 and 2 places gives two blanks and
// "3.14". Places count only when a width is given too.
Value str(Runtime& host, std::vector<Value>& arguments) {
  Value number = argumentAt(arguments, 0);
  Value width = argumentAt(arguments, 1);
  Value places = argumentAt(arguments, 2);
  if (!isNumeric(number) || (!width.isNil() && !isNumeric(width)) ||
      (!places.isNil() && !isNumeric(places))) {
    return argumentError(host, "STR", Value::character(""));
  }
  int64_t decimals = number.decimals();
  // Without a width, the point and the decimals are added to the default: a number with 2 decimals
  // gets 10 + 3 = 13 columns.
  int64_t columns = kDefaultNumberWidth + (decimals > 0 ? decimals + 1 : 0);
  if (!width.isNil()) {
    columns = width.integerValue();
    // A width without places means no decimals, whatever the number carries: 2.75 with width 4
    // gives three blanks and "3".
    decimals = places.isNil() ? 0 : places.integerValue();
  }
  // A width of zero or less falls back to the default width and is no error.
  if (columns < 1) columns = kDefaultNumberWidth;
  if (decimals < 0) decimals = 0;
  // Checked before the casts below, so both values fit an int and the result stays at 255 bytes or
  // less.
  if (columns > kMaxNumberWidth || decimals >= kMaxNumberWidth) {
    return argumentError(host, "STR", Value::character(""));
  }
  std::string text = numberText(number, static_cast<int>(decimals));
  size_t size = static_cast<size_t>(columns);
  // A number that does not fit is shown as a full row of asterisks, never cut: 12345 with width 3
  // gives "***".
  if (text.empty() || text.size() > size) return Value::character(std::string(size, '*'));
  return Value::character(std::string(size - text.size(), ' ') + text);
}

// The number at the start of a text: blanks, a sign, digits, a point and digits; the decimals are
// the digits written after the point.
Value val(Runtime& host, std::vector<Value>& arguments) {
  // Reading stops at the first byte that does not fit and the rest is ignored: "  -12.50xyz" gives
  // -12.5 with 2 decimals. A text without a number gives 0.
  Value text = argumentAt(arguments, 0);
  if (text.kind() != ValueKind::kCharacter) return argumentError(host, "VAL", Value::integer(0));
  const std::string& s = text.text();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  // Either sign is stepped over, but only "-" sets the flag; the index moves on after the byte is
  // read.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::string digits;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) digits += s[i++];
  int decimals = 0;
  bool point = i < s.size() && s[i] == '.';
  std::string fraction;
  if (point) {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) fraction += s[i++];
    decimals = static_cast<int>(fraction.size());
  }
  // Any 18 digits fit in 64 bits, so stoll cannot throw here. Longer numbers, and those with a
  // point, go on as a double.
  if (!point && digits.size() <= 18) {
    int64_t whole = digits.empty() ? 0 : std::stoll(digits);
    return Value::integer(negative ? -whole : whole);
  }
  // Empty parts are filled with "0", so ".5" is read as "0.5" and "12." as "12.0"; the decimals
  // still count only the digits written.
  std::string number = (digits.empty() ? "0" : digits) + "." + (fraction.empty() ? "0" : fraction);
  double value = std::strtod(number.c_str(), nullptr);
  return Value::number(negative ? -value : value, decimals);
}

// Positions count bytes from 1: "HELLO" from -3 for 2 bytes starts at 5 - 3 + 1 = 3 and gives
// "LL".
Value substr(Runtime& host, std::vector<Value>& arguments) {
  Value text = argumentAt(arguments, 0);
  Value start = argumentAt(arguments, 1);
  Value count = argumentAt(arguments, 2);
  if (text.kind() != ValueKind::kCharacter || !isNumeric(start) || (!count.isNil() && !isNumeric(count))) {
    return argumentError(host, "SUBSTR", Value::character(""));
  }
  const std::string& s = text.text();
  int64_t length = static_cast<int64_t>(s.size());
  int64_t first = start.integerValue();  // 1-based; 0 is the first byte, negative counts from the end
  // A start before the first byte is held at 1: -9 on a text of 5 bytes gives -3, raised to 1.
  if (first < 0) first = std::max<int64_t>(length + first + 1, 1);
  if (first == 0) first = 1;
  if (first > length) return Value::character("");
  int64_t available = length - first + 1;
  // The count is cut to what is left of the text; a zero or negative count gives an empty text,
  // not an error.
  int64_t take = count.isNil() ? available : std::min(count.integerValue(), available);
  if (take <= 0) return Value::character("");
  return Value::character(s.substr(static_cast<size_t>(first - 1), static_cast<size_t>(take)));
}

Value dbSelectArea(Runtime& host, std::vector<Value>& arguments) {
  Value area = argumentAt(arguments, 0);
  // Stays -1 when the argument is neither a number nor a short text of digits, which the range
  // check below turns into an error.
  int64_t number = -1;
  if (isNumeric(area)) {
    number = area.integerValue();
  } else if (area.kind() == ValueKind::kCharacter) {
    const std::string& s = area.text();
    size_t first = s.find_first_not_of(' ');
    size_t last = s.find_last_not_of(' ');
    std::string word = first == std::string::npos ? "" : s.substr(first, last - first + 1);
    // At most three digits, so stoll cannot overflow; a text with other characters is refused as
    // an area.
    if (!word.empty() && word.size() <= 3 && word.find_first_not_of("0123456789") == std::string::npos) {
      number = std::stoll(word);
    }
  }
  if (number < 0 || number > kAreaCount) return argumentError(host, "DBSELECTAR", Value());
  // Area 0 asks for the first area without a table. When all are taken the answer is 0 again, and
  // the current area stays selected without an error.
  if (number == 0) number = host.firstFreeHostArea();
  if (number != 0) host.selectArea(static_cast<int>(number));
  return Value();
}

// Only blanks are trimmed; tabs and other control bytes at the ends stay.
Value alltrim(Runtime& host, std::vector<Value>& arguments) {
  Value text = argumentAt(arguments, 0);
  if (text.kind() != ValueKind::kCharacter) return argumentError(host, "ALLTRIM", Value::character(""));
  const std::string& s = text.text();
  size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return Value::character("");
  size_t last = s.find_last_not_of(' ');
  return Value::character(s.substr(first, last - first + 1));
}

Value space(Runtime& host, std::vector<Value>& arguments) {
  Value count = argumentAt(arguments, 0);
  if (!isNumeric(count)) return argumentError(host, "SPACE", Value::character(""));
  int64_t n = count.integerValue();
  if (n <= 0) return Value::character("");
  // 65535 blanks are the most allowed; the check comes before the text is built, so a huge count
  // allocates nothing.
  if (static_cast<uint64_t>(n) > kMaxTextLength) return argumentError(host, "SPACE", Value::character(""));
  return Value::character(std::string(static_cast<size_t>(n), ' '));
}

Value replicate(Runtime& host, std::vector<Value>& arguments) {
  Value text = argumentAt(arguments, 0);
  Value count = argumentAt(arguments, 1);
  if (text.kind() != ValueKind::kCharacter || !isNumeric(count)) {
    return argumentError(host, "REPLICATE", Value::character(""));
  }
  int64_t n = count.integerValue();
  // An empty text must leave here, since its size is the divisor in the next check.
  if (n <= 0 || text.text().empty()) return Value::character("");
  // Dividing the limit avoids an overflow of the product: a text of 2 bytes may be repeated 65535
  // / 2 = 32767 times, and 32768 is an error.
  if (static_cast<uint64_t>(n) > kMaxTextLength / text.text().size()) {
    return argumentError(host, "REPLICATE", Value::character(""));
  }
  std::string result;
  result.reserve(text.text().size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) result += text.text();
  return Value::character(std::move(result));
}

Value chr(Runtime& host, std::vector<Value>& arguments) {
  Value code = argumentAt(arguments, 0);
  if (!isNumeric(code)) return argumentError(host, "CHR", Value::character(""));
  // Only the low eight bits count, also for negative codes: 321 gives byte 65 and -1 gives byte
  // 255.
  return Value::character(std::string(1, static_cast<char>(static_cast<uint64_t>(code.integerValue()) & 0xFF)));
}

// Counts bytes for a text and elements for an array; other kinds are an argument error.
Value len(Runtime& host, std::vector<Value>& arguments) {
  Value value = argumentAt(arguments, 0);
  if (value.kind() == ValueKind::kCharacter) return Value::integer(static_cast<int64_t>(value.text().size()));
  if (value.kind() == ValueKind::kArray) return Value::integer(static_cast<int64_t>(value.elements()->size()));
  return argumentError(host, "LEN", Value::integer(0));
}

Value stod(Runtime& host, std::vector<Value>& arguments) {
  Value text = argumentAt(arguments, 0);
  if (text.kind() != ValueKind::kCharacter) return argumentError(host, "STOD", Value::date(0));
  // Bytes after the eighth are ignored. A shorter text, or one that is no calendar date such as
  // "20240230", gives day 0 without an error.
  std::string digits = text.text().substr(0, 8);
  if (digits.size() < 8) return Value::date(0);
  return Value::date(host.textToDayNumber(digits.c_str()));
}

Value dtos(Runtime& host, std::vector<Value>& arguments) {
  Value date = argumentAt(arguments, 0);
  if (date.kind() != ValueKind::kDate) return argumentError(host, "DTOS", Value::character(""));
  char text[9];
  host.dayNumberToText(date.dayNumber(), text);
  // The length is given so that the terminator in the ninth byte stays out of the result.
  return Value::character(std::string(text, 8));
}

Value setFunction(Runtime& host, std::vector<Value>& arguments) {
  Value setting = argumentAt(arguments, 0);
  if (!isNumeric(setting)) return argumentError(host, "SET", Value());
  std::optional<Value> newValue;
  // A NIL second argument counts as none, so the call then only reads the setting.
  if (arguments.size() >= 2 && !argumentAt(arguments, 1).isNil()) newValue = argumentAt(arguments, 1);
  int64_t number = setting.integerValue();
  // The bound keeps the cast to int exact. A number that passes but is not below kSettingCount
  // gets NIL from Runtime::set, without an error.
  if (number < 0 || number > 1000) return argumentError(host, "SET", Value());
  return host.set(static_cast<int>(number), newValue);
}

}  // namespace

// Runs at the end of the Runtime constructor. The lambdas hold the host by reference, so the
// functions must not be called after it is gone.
void registerHostFunctions(Runtime& host) {
  using Arguments = std::vector<Value>;
  host.registerFunction("SELECT", [&host](Arguments&) { return Value::integer(host.currentArea()); });
  host.registerFunction("DBSELECTAR", [&host](Arguments& a) { return dbSelectArea(host, a); });
  host.registerFunction("DBCLOSEALL", [&host](Arguments&) {
    host.closeAllHostTables();
    return Value();
  });
  host.registerFunction("SPACE", [&host](Arguments& a) { return space(host, a); });
  host.registerFunction("REPLICATE", [&host](Arguments& a) { return replicate(host, a); });
  host.registerFunction("CHR", [&host](Arguments& a) { return chr(host, a); });
  host.registerFunction("SUBSTR", [&host](Arguments& a) { return substr(host, a); });
  host.registerFunction("LEN", [&host](Arguments& a) { return len(host, a); });
  host.registerFunction("ALLTRIM", [&host](Arguments& a) { return alltrim(host, a); });
  host.registerFunction("VALTYPE", [](Arguments& a) {
    return Value::character(std::string(1, typeLetter(argumentAt(a, 0))));
  });
  host.registerFunction("STOD", [&host](Arguments& a) { return stod(host, a); });
  host.registerFunction("DTOS", [&host](Arguments& a) { return dtos(host, a); });
  host.registerFunction("SET", [&host](Arguments& a) { return setFunction(host, a); });
  host.registerFunction("STR", [&host](Arguments& a) { return str(host, a); });
  host.registerFunction("VAL", [&host](Arguments& a) { return val(host, a); });
  // Counts the arguments of the function that calls PCOUNT, not those given to PCOUNT itself.
  host.registerFunction("PCOUNT", [&host](Arguments&) { return Value::integer(host.callerArgumentCount()); });
}

}  // namespace korb
