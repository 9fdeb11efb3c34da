// The text forms that nxutil's export and import give the values of a layout's fields: which form
// each field type has, and the texts of numbers, ISO dates, times, logicals, hex bytes and texts
// in code page 437 or as their bytes. The values themselves are the library's: what N_XFETCH gives
// and N_XREPLACE takes (docs/nxutil.md); the library's number-to-text rule and the host runtime's
// dates and code page 437 are used, never copied. Used by nxutil_export, nxutil_import and
// nxutil_layout_table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korb::nxutil {

// How a field's value is written. kInteger: the fetch gives an integer (INTEGER, AUTOINCREMENT);
// kNumber: a number with decimals; kHex: the field has no value the library converts (BIT,
// UNSIGNED BINARY, an unknown type), so its bytes are written as they are.
enum class FieldForm { kText, kInteger, kNumber, kDate, kTime, kLogical, kHex };

// The form of a field of the layout's type code (tables/open_table.h).
FieldForm fieldFormOf(uint8_t type);

// How a text's bytes become the characters of an output and back.
enum class TextCoding {
  kCodePage437,  // UTF-8 of the code page 437 characters; control bytes as the same controls
  kBytes,        // the bytes as they are (CSV with --raw-text)
  kLatin1,       // each byte the character of its code, U+0000 to U+00FF (JSON with --raw-text)
};

// A text's bytes as the output's characters.
std::string encodeText(std::string_view bytes, TextCoding coding);
// Appends the UTF-8 bytes of the character `point`.
void appendUtf8(std::string& out, char32_t point);
// Whether encodeText changes the bytes (false for ASCII, which every coding keeps).
bool needsEncoding(std::string_view bytes, TextCoding coding);
// An input's characters as a text's bytes; false with the reason when one has no byte (or the
// input is not UTF-8).
[[nodiscard]] bool decodeText(std::string_view characters, TextCoding coding, std::string& bytes,
                              std::string& why);

// `text` in single quotes for a message, cut after 40 bytes ("...").
std::string quotedText(std::string_view text);

// `text` without its trailing blanks.
std::string_view withoutTrailingBlanks(std::string_view text);

// Lower-case hex of the bytes, two digits each.
std::string hexText(std::span<const uint8_t> bytes);
// Exactly `width` bytes written as 2 * width hex digits (either case); false with the reason.
[[nodiscard]] bool parseHex(std::string_view text, size_t width, std::vector<uint8_t>& bytes,
                            std::string& why);

// A number as the library writes it with `decimals` decimals (its formatFixed), without the
// leading blanks; "nan", "inf" and "-inf" for values that are no finite number.
std::string numberText(double value, int decimals);
// The shortest text that reads back as exactly this double.
std::string shortestNumberText(double value);
// A decimal number, optionally signed, with an optional fraction and exponent ("nan", "inf" and
// "-inf" as well); the whole text must be the number. False when it is not.
[[nodiscard]] bool parseNumberText(std::string_view text, double& value);

// A day number (0 = the empty date) as YYYY-MM-DD, "" for the empty date or one the host cannot
// write.
std::string isoDate(int32_t dayNumber);
// HH:MM:SS of a TIME field's bytes as the library reads them (decodeTimeOfDay), with .hh, the
// hundredths the fetch itself rounds into the seconds, when asked for.
std::string timeText(std::span<const uint8_t> bytes, bool withHundredths);
// YYYY-MM-DD of a real date into its day number, "" into 0 (the empty date); false with the
// reason for any other text.
[[nodiscard]] bool parseIsoDate(std::string_view text, int32_t& dayNumber, std::string& why);

// HH:MM:SS, or HH:MM:SS.hh with hundredths 00 (a TIME store writes none), into the HH:MM:SS text
// the store reads; false with the reason. Hours 00 to 23, and 24:00:00, which the fetch gives for
// 23:59:59.50.
[[nodiscard]] bool parseTimeText(std::string_view text, std::string& hhmmss, std::string& why);

// "true" and "false", either case, into the logical; false for any other text.
[[nodiscard]] bool parseLogicalText(std::string_view text, bool& value);

}  // namespace korb::nxutil
