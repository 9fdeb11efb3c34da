#include "records/numeric_encodings.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "platform/byte_order.h"

namespace korb {

namespace {

// Digit positions the decimal formats convert. A NUMERIC text form (width + 2 characters and a
// zero byte) fits a 32-byte work buffer up to 29 digits; a packed text form (2 * width + 1
// characters and a zero byte) fits 64 bytes up to 31 bytes, that is 61 digit nibbles. A wider
// field holds its value modulo 10 to the power of the limit: the encoders write zeros into the
// leading positions beyond it and the decoders do not read them.
constexpr int kNumericDigitLimit = 29;
constexpr int kPackedDigitLimit = 61;
constexpr int kSignificantDigits = 16;
constexpr int kParseLimit = 64;

constexpr char kNegativeOverPunch[] = "}JKLMNOPQR";

// The powers of ten that are exact doubles (up to 10^22).
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kExactPowers = 22;
constexpr uint8_t kPackedPositive = 0x0F;
constexpr uint8_t kPackedNegative = 0x0D;

// A double rounded to 16 significant digits (the 16th half up) and then at a number of decimals
// (half away from zero). digits[0] has the place value 10^exponent; places outside the `count`
// digits are 0. A zero result has no sign.
struct RoundedDecimal {
  char digits[kSignificantDigits + 1] = {};
  int count = 0;
  int exponent = 0;
  bool negative = false;
  bool zero = true;
  bool finite = true;

  int digitAt(int place) const {
    int index = exponent - place;
    if (zero || index < 0 || index >= count) return 0;
    return digits[index] - '0';
  }
};

// Reads "d.ddd...e+XX" as written by to_chars: the digits without the point, and the exponent.
int splitScientific(const char* text, const char* end, char* digits, int* exponent) {
  int count = 0;
  const char* p = text;
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits[count++] = *p;
  }
  *exponent = 0;
  if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, *exponent);
  return count;
}

// Whether `magnitude` is exactly the 17-digit decimal digits * 10^(exponent - 16). Used only for
// a 17th digit of 5, to tell a true half (which rounds up) from a value just below or above it.
bool isExactDecimal(double magnitude, const char* digits, int exponent) {
  uint64_t mantissa = 0;
  for (int i = 0; i < kSignificantDigits + 1; ++i) mantissa = mantissa * 10 + (digits[i] - '0');
  int scale = kSignificantDigits - exponent;  // the value is mantissa / 10^scale
  // An odd mantissa of 17 digits times a power of ten is never a double; neither is a mantissa
  // that 5^scale does not divide (the value would not be a binary fraction).
  if (scale <= 0 || scale > 24) return false;
  uint64_t powerOfFive = 1;
  for (int i = 0; i < scale; ++i) powerOfFive *= 5;
  if (mantissa % powerOfFive != 0) return false;
  uint64_t odd = mantissa / powerOfFive;
  double asDouble = static_cast<double>(odd);
  if (static_cast<uint64_t>(asDouble) != odd) return false;
  return std::ldexp(asDouble, -scale) == magnitude;
}

// Adds one unit at digits[last], carrying leftwards; false when the carry runs out of the front.
bool incrementDigits(char* digits, int last) {
  for (int i = last; i >= 0; --i) {
    if (digits[i] < '9') {
      ++digits[i];
      return true;
    }
    digits[i] = '0';
  }
  return false;
}

// Decimals beyond any double's last digit all round alike; the bound keeps place arithmetic small.
constexpr int kDecimalsBound = 1000;

int boundedDecimals(int decimals) {
  if (decimals < 0) return 0;
  return decimals > kDecimalsBound ? kDecimalsBound : decimals;
}

// A value that is a whole number of units of 10^-decimals, as most stored amounts are: when the
// nearest whole number of units, below 10^15, gives the value back exactly, its digits are the
// value's shortest digits (no two decimals of at most 15 digits lie within a double's rounding
// interval), and the rounding at the decimals keeps them all. False otherwise.
bool wholeUnits(double magnitude, int decimals, RoundedDecimal& result) {
  // Up to 10^22 the powers of ten are exact doubles, so the division below rounds only once.
  if (decimals >= static_cast<int>(std::size(kPowersOfTen))) return false;
  const double scale = kPowersOfTen[decimals];
  const double units = std::nearbyint(magnitude * scale);
  if (!(units >= 1.0 && units < 1e15) || units / scale != magnitude) return false;
  uint64_t whole = static_cast<uint64_t>(units);
  char reversed[kSignificantDigits];
  int count = 0;
  for (; whole != 0; whole /= 10) reversed[count++] = static_cast<char>('0' + whole % 10);
  for (int i = 0; i < count; ++i) result.digits[i] = reversed[count - 1 - i];
  result.count = count;
  result.exponent = count - 1 - decimals;
  return true;
}

// The value's shortest round-trip digits (at most 15 of them) stand for its 16 significant
// digits when they leave the rounding at the decimals as the 16 digits would: the exact value
// lies within half a unit in its last place of them, less than 1.2 units of the 16th digit, so
// its 16 digits are these digits or differ by one unit of the 16th digit. When the decimals keep
// fewer than 16 digits that unit moves the value by at most a tenth of the last kept place, which
// changes the rounding only where the shortest digits beyond the kept places are exactly a half
// (then the 16 digits decide). False when the shortest digits cannot stand for them.
bool shortestDigits(double magnitude, int decimals, RoundedDecimal& result) {
  char buffer[40];
  char digits[kSignificantDigits + 2];
  int exponent = 0;
  auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  int count = splitScientific(buffer, written.ptr, digits, &exponent);
  while (count > 1 && digits[count - 1] == '0') --count;
  if (count >= kSignificantDigits) return false;
  const int keep = exponent + decimals + 1;
  if (keep >= kSignificantDigits) return false;
  if (keep >= 0 && count == keep + 1 && digits[keep] == '5') return false;
  std::memcpy(result.digits, digits, count);
  result.count = count;
  result.exponent = exponent;
  return true;
}

// The 16 significant digits of the value, the 16th rounded half up, taken from one formatting at
// 17. The 17-digit text is the exact value rounded to nearest, within half a unit of its 17th
// digit; when that digit is not 5, rounding the text at 16 digits gives what rounding the exact
// value gives. A 17th digit of 5 may come from a value below the half (a true ...4999 rounded
// up), so only then is the exact half told apart (it rounds up) and anything else formatted again
// at 16 digits, where to_chars rounds the exact value itself.
void sixteenDigits(double magnitude, RoundedDecimal& result) {
  char buffer[40];
  char wide[kSignificantDigits + 2];
  int wideExponent = 0;
  auto written = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                               std::chars_format::scientific, kSignificantDigits);
  splitScientific(buffer, written.ptr, wide, &wideExponent);
  const char seventeenth = wide[kSignificantDigits];
  if (seventeenth != '5') {
    std::memcpy(result.digits, wide, kSignificantDigits);
    result.exponent = wideExponent;
    if (seventeenth > '5' && !incrementDigits(result.digits, kSignificantDigits - 1)) {
      result.digits[0] = '1';
      ++result.exponent;
    }
  } else if (isExactDecimal(magnitude, wide, wideExponent)) {
    std::memcpy(result.digits, wide, kSignificantDigits);
    result.exponent = wideExponent;
    if (!incrementDigits(result.digits, kSignificantDigits - 1)) {
      result.digits[0] = '1';
      ++result.exponent;
    }
  } else {
    written = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                            std::chars_format::scientific, kSignificantDigits - 1);
    splitScientific(buffer, written.ptr, result.digits, &result.exponent);
  }
  result.count = kSignificantDigits;
}

RoundedDecimal roundDecimal(double value, int decimals) {
  decimals = boundedDecimals(decimals);
  RoundedDecimal result;
  if (!std::isfinite(value)) {
    result.finite = false;
    return result;
  }
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return result;  // zero, negative zero included, carries no sign
  result.negative = std::signbit(value);
  if (!wholeUnits(magnitude, decimals, result) && !shortestDigits(magnitude, decimals, result)) {
    sixteenDigits(magnitude, result);
  }

  // Rounding at the decimals: `keep` digits have a place of 10^-decimals or above.
  int keep = result.exponent + decimals + 1;
  if (keep < result.count) {
    if (keep < 0) {
      result.count = 0;
    } else if (keep == 0) {
      bool roundsUp = result.digits[0] >= '5';
      result.count = roundsUp ? 1 : 0;
      result.digits[0] = '1';
      ++result.exponent;
    } else {
      bool roundsUp = result.digits[keep] >= '5';
      result.count = keep;
      if (roundsUp && !incrementDigits(result.digits, keep - 1)) {
        result.digits[0] = '1';
        result.count = 1;
        ++result.exponent;
      }
    }
  }
  result.zero = true;
  for (int i = 0; i < result.count; ++i) {
    if (result.digits[i] != '0') result.zero = false;
  }
  if (result.zero) result.negative = false;
  return result;
}

double withoutNegativeZero(double value) { return value == 0.0 ? 0.0 : value; }

// Exact for the exponents of the table, as std::pow is (its result is exact where it can be).
double powerOfTen(int exponent) {
  if (exponent >= 0 && exponent <= kExactPowers) return kPowersOfTen[exponent];
  return std::pow(10.0, exponent);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the text form the decimal decoders build: `digits` (most significant first,
// possibly holding non-digit characters, where reading stops as it does for parseNumber) with
// the point before the last `decimals` of them and a leading "-" when negative. When there are
// fewer digits than decimals the missing leading fraction digits are zeros.
double valueOfDigits(const char* digits, int count, int decimals, bool negative) {
  int integerCount = count - decimals;
  // The digits up to the first non-digit, read as an integer on the way (exact while it has at
  // most kExactDigits significant digits).
  constexpr int kExactDigits = 15;  // 10^15 < 2^53
  int valid = 0;
  while (valid < count && digits[valid] == '0') ++valid;
  const int firstSignificant = valid;
  uint64_t mantissa = 0;
  for (; valid < count; ++valid) {
    const unsigned digit = static_cast<unsigned>(digits[valid] - '0');
    if (digit > 9) break;
    mantissa = mantissa * 10 + digit;
  }
  const int significant = valid - firstSignificant;
  if (valid == 0) return 0.0;
  int exponent = 0;
  if (integerCount > 0 && valid < integerCount) {
    // Reading stops inside the integer part: only those leading digits count.
    exponent = 0;
  } else {
    exponent = integerCount - valid;
  }
  // Few significant digits and a small exponent: the digits are an exact integer and the power
  // of ten an exact double, so one multiplication or division rounds the exact value once, which
  // gives the double that reading the text gives.
  if (significant <= kExactDigits && exponent >= -kExactPowers && exponent <= kExactPowers) {
    double value = static_cast<double>(mantissa);
    value = exponent < 0 ? value / kPowersOfTen[-exponent] : value * kPowersOfTen[exponent];
    return withoutNegativeZero(negative ? -value : value);
  }
  char text[kPackedDigitLimit + 16];
  int length = 0;
  if (negative) text[length++] = '-';
  std::memcpy(text + length, digits, valid);
  length += valid;
  text[length++] = 'e';
  auto end = std::to_chars(text + length, text + sizeof text, exponent);
  double value = 0.0;
  std::from_chars(text, end.ptr, value);
  return withoutNegativeZero(value);
}

// Digit j of a packed field (0 = units, in the high nibble of the last byte).
int packedByteOf(int width, int digit) { return width - 1 - (digit + 1) / 2; }
bool packedHighNibble(int digit) { return digit % 2 == 0; }

// The positions (0 = the units of the value scaled by 10^decimals) among the first `positions`
// where the rounded value may have a digit that is not 0; empty (first > last) when there are
// none. The encoders start from zeros and write only these.
struct DigitSpan {
  int first = 0;
  int last = -1;
};

DigitSpan digitSpan(const RoundedDecimal& rounded, int decimals, int positions) {
  DigitSpan span;
  if (!rounded.finite || rounded.zero) return span;
  const int top = rounded.exponent + decimals;  // the position of digits[0]
  span.first = std::max(0, top - rounded.count + 1);
  span.last = std::min(positions - 1, top);
  return span;
}

}  // namespace

void formatFixed(double value, int width, int decimals, char* text) {
  if (width < 0) width = 0;
  decimals = boundedDecimals(decimals);
  if (decimals >= width) {
    // The point and the decimals alone do not fit.
    std::memset(text, '*', width);
    text[width] = '\0';
    return;
  }
  RoundedDecimal rounded = roundDecimal(value, decimals);
  int64_t integerDigits = (rounded.zero || rounded.exponent < 0) ? 1 : rounded.exponent + 1;
  int64_t length = (rounded.negative ? 1 : 0) + integerDigits + (decimals > 0 ? decimals + 1 : 0);
  if (!rounded.finite || length > width) {
    std::memset(text, '*', width);
    text[width] = '\0';
    return;
  }
  char* out = text;
  for (int64_t i = length; i < width; ++i) *out++ = ' ';
  if (rounded.negative) *out++ = '-';
  for (int place = static_cast<int>(integerDigits) - 1; place >= 0; --place) {
    *out++ = static_cast<char>('0' + rounded.digitAt(place));
  }
  if (decimals > 0) {
    *out++ = '.';
    for (int place = -1; place >= -decimals; --place) {
      *out++ = static_cast<char>('0' + rounded.digitAt(place));
    }
  }
  *out = '\0';
}

double parseNumber(const char* text, int limit) {
  if (text == nullptr || limit <= 0) return 0.0;
  int i = 0;
  while (i < limit && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  int end = limit < i + kParseLimit ? limit : i + kParseLimit;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The number without its sign, with a "0" in front so that ".5" reads like "0.5".
  char number[kParseLimit + 2];
  int length = 0;
  number[length++] = '0';
  int digits = 0;
  while (i < end && isDigit(text[i])) {
    number[length++] = text[i++];
    ++digits;
  }
  if (i + 1 < end && text[i] == '.' && isDigit(text[i + 1])) {
    number[length++] = text[i++];
    while (i < end && isDigit(text[i])) {
      number[length++] = text[i++];
      ++digits;
    }
  }
  if (digits == 0) return 0.0;
  double value = 0.0;
  std::from_chars(number, number + length, value);
  return withoutNegativeZero(negative ? -value : value);
}

double decodeSingle(const uint8_t bytes[4]) {
  uint32_t single = readLong(bytes);
  uint64_t sign = single >> 31;
  uint64_t exponent = (single >> 23) & 0xFF;
  uint64_t mantissa = single & 0x7FFFFF;
  if (exponent == 0) return 0.0;
  uint64_t bits = (sign << 63) | ((exponent + 896) << 52) | (mantissa << 29);
  return std::bit_cast<double>(bits);
}

void encodeSingle(double value, uint8_t bytes[4]) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint32_t sign = static_cast<uint32_t>(bits >> 63) << 31;
  int singleExponent = exponent - 896;
  // Out of the single's range: what no single can hold is stored as the nearest one that can
  // (the largest finite single beyond the top, zero below the bottom); not a number as zero.
  if (exponent == 0 || std::isnan(value) || singleExponent <= 0) {
    writeLong(bytes, 0);
    return;
  }
  uint32_t single = 0;
  if (singleExponent >= 0xFF) {
    single = sign | (0xFEu << 23) | 0x7FFFFF;
  } else {
    single = sign | (static_cast<uint32_t>(singleExponent) << 23) |
             static_cast<uint32_t>((bits & 0xFFFFFFFFFFFFFull) >> 29);
  }
  writeLong(bytes, single);
}

double decodeBfloat(const uint8_t* bytes, int width) {
  if (width != 4 && width != 8) return 0.0;
  uint64_t exponent = bytes[width - 1];
  if (exponent == 0) return 0.0;
  // The sign and mantissa bits below the exponent byte, placed as in an 8-byte value.
  uint64_t low = 0;
  for (int i = width - 2; i >= 0; --i) low = (low << 8) | bytes[i];
  if (width == 4) low <<= 32;
  uint64_t sign = (low >> 55) & 1;
  uint64_t mantissa = (low & 0x7FFFFFFFFFFFFFull) >> 3;
  uint64_t bits = (sign << 63) | ((exponent + 894) << 52) | mantissa;
  return std::bit_cast<double>(bits);
}

void encodeBfloat(double value, uint8_t* bytes, int width) {
  if (width != 4 && width != 8) return;
  uint64_t bits = std::bit_cast<uint64_t>(value);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  int bfloatExponent = exponent - 894;
  std::memset(bytes, 0, width);
  // Out of range as for singles: the largest value beyond the top, zero below the bottom.
  if (exponent == 0 || std::isnan(value) || bfloatExponent <= 0) return;
  uint64_t mantissa = (bits & 0xFFFFFFFFFFFFFull) << 3;
  if (bfloatExponent > 0xFF) {
    bfloatExponent = 0xFF;
    mantissa = 0x7FFFFFFFFFFFFFull;
  }
  uint64_t low = ((bits >> 63) << 55) | mantissa;
  if (width == 4) low >>= 32;
  for (int i = 0; i < width - 1; ++i) bytes[i] = static_cast<uint8_t>(low >> (8 * i));
  bytes[width - 1] = static_cast<uint8_t>(bfloatExponent);
}

double decodePacked(const uint8_t* bytes, int width, int decimals) {
  if (width <= 0) return 0.0;
  decimals = boundedDecimals(decimals);
  int count = 2 * width - 1;
  if (count > kPackedDigitLimit) count = kPackedDigitLimit;
  // Filled from the units (digit 0, the high nibble of the last byte) leftwards, a byte at a
  // time: digit 2k - 1 is the low nibble and digit 2k the high nibble of the same byte.
  char digits[kPackedDigitLimit];
  char* out = digits + count;
  *--out = static_cast<char>('0' + (bytes[packedByteOf(width, 0)] >> 4));
  for (int digit = 1; digit < count; digit += 2) {
    const uint8_t byte = bytes[packedByteOf(width, digit)];
    *--out = static_cast<char>('0' + (byte & 0x0F));
    if (digit + 1 < count) *--out = static_cast<char>('0' + (byte >> 4));
  }
  bool negative = (bytes[width - 1] & 0x0F) == kPackedNegative;
  return valueOfDigits(digits, count, decimals, negative);
}

void encodePacked(double value, uint8_t* bytes, int width, int decimals) {
  if (width <= 0) return;
  decimals = boundedDecimals(decimals);
  RoundedDecimal rounded = roundDecimal(value, decimals);
  std::memset(bytes, 0, width);
  int count = 2 * width - 1;
  if (count > kPackedDigitLimit) count = kPackedDigitLimit;
  bool anyDigit = false;
  DigitSpan span = digitSpan(rounded, decimals, count);
  for (int digit = span.first; digit <= span.last; ++digit) {
    int nibble = rounded.digitAt(digit - decimals);
    if (nibble != 0) anyDigit = true;
    uint8_t& byte = bytes[packedByteOf(width, digit)];
    byte |= static_cast<uint8_t>(packedHighNibble(digit) ? nibble << 4 : nibble);
  }
  // The sign has its own nibble, so a negative value keeps it even when its digits fill the field.
  bool negative = rounded.finite && rounded.negative && anyDigit;
  bytes[width - 1] |= negative ? kPackedNegative : kPackedPositive;
}

double decodeNumeric(const uint8_t* bytes, int width, int decimals) {
  if (width <= 0) return 0.0;
  decimals = boundedDecimals(decimals);
  uint8_t last = bytes[width - 1];
  int lastDigit = last & 0x0F;
  bool negative = false;
  if (last == '{') {
    lastDigit = 0;
  } else if (last == '}') {
    lastDigit = 0;
    negative = true;
  } else if (last >= 'J' && last <= 'R') {
    lastDigit = last - 'J' + 1;
    negative = true;
  } else if (last >= 128) {
    negative = true;  // not an over-punch of ours: read as negative, its low four bits the digit
  }
  int count = width < kNumericDigitLimit ? width : kNumericDigitLimit;
  char digits[kNumericDigitLimit];
  for (int i = 0; i < count; ++i) {
    uint8_t character = bytes[width - count + i];
    digits[i] = static_cast<char>('0' + (character & 0x0F));
  }
  digits[count - 1] = static_cast<char>('0' + lastDigit);
  return valueOfDigits(digits, count, decimals, negative);
}

void encodeNumeric(double value, uint8_t* bytes, int width, int decimals) {
  if (width <= 0) return;
  decimals = boundedDecimals(decimals);
  RoundedDecimal rounded = roundDecimal(value, decimals);
  bool anyDigit = false;
  std::memset(bytes, '0', width);
  DigitSpan span = digitSpan(rounded, decimals, width < kNumericDigitLimit ? width : kNumericDigitLimit);
  for (int position = span.first; position <= span.last; ++position) {
    int digit = rounded.digitAt(position - decimals);
    if (digit != 0) anyDigit = true;
    bytes[width - 1 - position] = static_cast<uint8_t>('0' + digit);
  }
  // The over-punch carries the sign on the last digit, so it needs no position of its own: a
  // negative value keeps its sign even when its digits fill the field.
  if (rounded.finite && rounded.negative && anyDigit) {
    bytes[width - 1] = static_cast<uint8_t>(kNegativeOverPunch[bytes[width - 1] - '0']);
  }
}

double decodeNumericSts(const uint8_t* bytes, int width, int decimals) {
  if (width <= 0) return 0.0;
  decimals = boundedDecimals(decimals);
  double value = parseNumber(reinterpret_cast<const char*>(bytes), width - 1);
  if (decimals > 0) value /= powerOfTen(decimals);
  if (bytes[width - 1] == '-') value = -value;
  return withoutNegativeZero(value);
}

void encodeNumericSts(double value, uint8_t* bytes, int width, int decimals) {
  if (width <= 0) return;
  decimals = boundedDecimals(decimals);
  if (decimals > 0) value *= powerOfTen(decimals);
  RoundedDecimal rounded = roundDecimal(value, 0);
  int positions = width - 1;
  // The digits right-aligned with leading blanks, as the fixed text form writes them; the sign
  // goes to the last position, so digits that fill all the others keep it. A value with more
  // digits than positions keeps its rightmost digits.
  int digitCount = 1;
  if (rounded.finite && !rounded.zero) digitCount = rounded.exponent + 1;
  if (digitCount > positions) digitCount = positions;
  bool anyDigit = false;
  for (int position = 0; position < positions; ++position) {
    uint8_t character = ' ';
    if (position < digitCount) {
      int digit = rounded.finite ? rounded.digitAt(position) : 0;
      if (digit != 0) anyDigit = true;
      character = static_cast<uint8_t>('0' + digit);
    }
    bytes[positions - 1 - position] = character;
  }
  bool negative = rounded.finite && rounded.negative && anyDigit;
  bytes[width - 1] = negative ? '-' : '+';
}

}  // namespace korb
