// How nxsh shows values: each kind in its own notation, and a display too long to show cut in the
// notation of its kind; and how a text reaches a terminal, its control bytes escaped.
#include "tools/nxsh_display.h"

#include <string>

#include <gtest/gtest.h>

namespace korb::nxsh {
namespace {

TEST(NxshDisplay, ShowsEachKindInItsNotation) {
  struct Case {
    const char* name;
    Value value;
    std::string shown;
  };
  const Case cases[] = {
      {"NIL", Value(), "NIL"},
      {"plain text", Value::character("abc"), "\"abc\""},
      {"quote and backslash", Value::character("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {"control, delete and high bytes", Value::character(std::string("\x00\x1B\x7F\x9B\xE9", 5)),
       "\"\\x00\\x1B\\x7F\\x9B\\xE9\""},
      {"integer", Value::integer(-3), "-3"},
      {"decimals", Value::number(1.5, 2), "1.50"},
      {"negative zero", Value::number(-0.001, 2), "0.00"},
      {"logical", Value::logical(true), ".T."},
      {"empty date", Value::date(0), "d\"\""},
      {"array", Value::array(ValueArray{Value::integer(1), Value::character("a"), Value()}),
       "{1, \"a\", NIL}"},
  };
  for (const Case& c : cases) EXPECT_EQ(display(c.value), c.shown) << c.name;
}

// Past 1 MiB a display is cut: a text shows as <text of N bytes>, an array as {...}.
TEST(NxshDisplay, CutsADisplayPastOneMebibyteInTheNotationOfItsKind) {
  constexpr size_t kLongest = size_t{1} << 20;
  // Each control byte shows as four characters, so 262143 of them and the quotes fit exactly.
  const std::string fits(kLongest / 4 - 1, '\x01');
  const std::string passes(kLongest / 4, '\x01');
  struct Case {
    const char* name;
    Value value;
    std::string shown;  // empty: shown in full
  };
  const Case cases[] = {
      {"text that fits", Value::character(fits), ""},
      {"text one byte longer", Value::character(passes), "<text of 262144 bytes>"},
      {"long plain text", Value::character(std::string(kLongest + 5, 'a')),
       "<text of 1048581 bytes>"},
      {"array holding a text that passes", Value::array(ValueArray{Value::character(passes)}),
       "{...}"},
  };
  for (const Case& c : cases) {
    const std::string shown = display(c.value);
    if (c.shown.empty()) {
      EXPECT_EQ(shown.size(), 4 * fits.size() + 2) << c.name;
      EXPECT_EQ(shown.substr(0, 5), "\"\\x01") << c.name;
    } else {
      EXPECT_EQ(shown, c.shown) << c.name;
    }
  }
}

// Every byte a terminal acts on rather than shows: C0 controls, DEL and the C1 controls, which
// an 8-bit terminal takes as they stand (0x9B starts a control sequence as ESC [ does).
TEST(NxshDisplay, EscapesWhatATerminalTakesAsControls) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"printable text stays", "a b~\\\"'", "a b~\\\"'"},
      {"empty", "", ""},
      {"window title", "\x1B]0;title\x07", "\\x1B]0;title\\x07"},
      {"clear screen", "\x1B[2J", "\\x1B[2J"},
      {"zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"line breaks and tab", "\r\n\t", "\\x0D\\x0A\\x09"},
      {"last C0 control and blank", "\x1F ", "\\x1F "},
      {"delete", "\x7F", "\\x7F"},
      {"C1 controls", "\x80\x9B\x9F", "\\x80\\x9B\\x9F"},
      {"C1 control encoded in UTF-8", "\xC2\x9B", "\xC2\\x9B"},
      {"high bytes past C1 stay", "\xA0\xE9\xFF", "\xA0\xE9\xFF"},
      {"UTF-8 letter stays", "M\xC3\xBCller", "M\xC3\xBCller"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControlBytes(c.text), c.shown) << c.name;
}

}  // namespace
}  // namespace korb::nxsh
