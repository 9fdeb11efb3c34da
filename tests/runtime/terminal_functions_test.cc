/*
 * Calls the terminal's functions by name through the runtime, the way a running program reaches
 * them, and checks the effect on the screen, the variables and the keyboard. Keys come from a
 * headless front end, and they must be queued before a call that waits for input, such as __MENUTO
 * or READMODAL. The tests work on the objects behind runtime() and terminal(), not on their own
 * copies. SetUp resets the colours but does not itself blank the screen, so tests that need empty
 * rows call SCROLL first.
 */
#include "runtime/terminal_functions.h"

#include <gtest/gtest.h>

#include "runtime/terminal_headless.h"

namespace korb {
namespace {

Value text(const char* characters) { return Value::character(characters); }
Value number(int64_t value) { return Value::integer(value); }

class TerminalFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTerminalFunctions(runtime(), terminal());
    // Lets each test feed keys to the terminal through its own queue.
    terminal().setFrontEnd(&keys);
    terminal().colours() = ColourState{};
  }
  void TearDown() override {
    // The terminal holds a pointer to a member of this fixture, so it must be detached before the
    // fixture is destroyed.
    terminal().setFrontEnd(nullptr);
    // Stuffing replaces the buffer, so an empty text drops keys a test left unread.
    terminal().keyboard().stuff("");
  }
  // An unknown name fails the test but still yields NIL, so the test goes on instead of reading an
  // empty optional.
  Value call(const char* name, std::vector<Value> arguments = {}) {
    std::optional<Value> result = runtime().call(name, std::move(arguments));
    EXPECT_TRUE(result.has_value()) << name;
    return result ? *result : Value();
  }
  const Screen& screen() { return terminal().screen(); }

  HeadlessFrontEnd keys;
};

TEST_F(TerminalFunctionsTest, SetColourGivesThePreviousColours) {
  // The result is the setting before the change, here the defaults put back by SetUp. The second
  // call, without arguments, shows the new one, with the bright mark now after the letters: "+W/B"
  // reads back as "W+/B".
  EXPECT_EQ(call("SETCOLOR", {text("+W/B")}).text(), "W/N,N/W,N/N,N/N,N/W");
  EXPECT_EQ(call("SETCOLOR").text(), "W+/B,N/W,N/N,N/N,N/W");
}

TEST_F(TerminalFunctionsTest, PositionedAndLineOutputInTheStandardPair) {
  call("SETCOLOR", {text("GR/B")});
  call("SCROLL");
  call("DEVPOS", {number(3), number(60)});
  call("DEVOUT", {text("Records:")});
  // A number is written right-aligned in ten columns, so 12 follows eight blanks, and "Records:"
  // plus the number takes 18 columns.
  call("DEVOUT", {number(12)});
  EXPECT_EQ(screen().rowText(3, 60, 18), "Records:        12");
  EXPECT_EQ(screen().cell(3, 60).colour, (ColourPair{kBrown, kBlue, false}));
  call("DEVPOS", {number(6), number(0)});
  // The second argument colours this output alone.
  call("DEVOUT", {text("red"), text("R/N")});
  EXPECT_EQ(screen().cell(6, 0).colour, (ColourPair{kRed, kBlack, false}));
  EXPECT_EQ(terminal().standard(), (ColourPair{kBrown, kBlue, false}));  // colour given back
  // QOUT starts a new line first, so its text goes from row 6 to row 7; its arguments are joined
  // by one blank.
  call("QOUT", {text("Error opening"), text("KORB")});
  EXPECT_EQ(screen().rowText(7, 0, 18), "Error opening KORB");
  // Row 7 is both top and bottom, so it alone is blanked and row 6 keeps "red".
  call("SCROLL", {number(7), number(0), number(7)});
  EXPECT_EQ(screen().rowText(7, 0, 5), "     ");
  EXPECT_EQ(screen().rowText(6, 0, 3), "red");
}

TEST_F(TerminalFunctionsTest, BoxWithAFrameTextOrAFrameNumber) {
  // Digits as frame characters show where each position goes: 1 at the top left, then clockwise
  // round to 8 on the left side.
  call("DISPBOX", {number(1), number(1), number(3), number(5), text("12345678")});
  EXPECT_EQ(screen().rowText(1, 1, 5), "12223");
  EXPECT_EQ(screen().rowText(2, 1, 5), "8   4");
  EXPECT_EQ(screen().rowText(3, 1, 5), "76665");
  call("DISPBOX", {number(1), number(1), number(3), number(5), number(2)});
  EXPECT_EQ(screen().cell(1, 1).character, 0xC9);
}

TEST_F(TerminalFunctionsTest, MenuToReadsAndWritesItsVariable) {
  // The variable's value picks the option the menu starts on, here the second.
  runtime().assign("CHOICE", number(2));
  call("SET", {number(35), text("on")});
  call("SET", {number(36), number(24)});
  call("__ATPROMPT", {number(23), number(0), text("One"), text("first")});
  call("__ATPROMPT", {number(23), number(5), text("Two"), text("second")});
  keys.press(4);  // Right from the last wraps to the first
  keys.press(13);
  EXPECT_EQ(call("__MENUTO", {Value(), text("CHOICE")}).integerValue(), 1);
  EXPECT_EQ(runtime().findVariable("CHOICE")->value.integerValue(), 1);
  // The message of the option now lit appears on row 24. The sixth column must be blank, so a
  // leftover from the longer "second" would show.
  EXPECT_EQ(screen().rowText(24, 0, 6), "first ");
}

TEST_F(TerminalFunctionsTest, SetKeyRunsTheBoundProcedureByName) {
  int calls = 0;
  runtime().registerFunction("PUSHRIGHT", [&](std::vector<Value>& arguments) {
    ++calls;
    EXPECT_EQ(arguments.size(), 3u);
    // The stuffed Right is read before the Enter already waiting in the front end, so the menu
    // moves from option 1 to option 2 before it closes.
    call("__KEYBOARD", {text("\x04")});
    return Value();
  });
  EXPECT_TRUE(call("SETKEY", {number(32), text("PUSHRIGHT")}).isNil());
  call("__ATPROMPT", {number(23), number(0), text("One"), text("")});
  call("__ATPROMPT", {number(23), number(5), text("Two"), text("")});
  keys.press(' ');
  keys.press(13);
  runtime().assign("CHOICE", number(1));
  EXPECT_EQ(call("__MENUTO", {Value(), text("CHOICE")}).integerValue(), 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(call("LASTKEY").integerValue(), 13);
  // Passing NIL removes the binding and returns the name that was bound.
  EXPECT_EQ(call("SETKEY", {number(32), Value()}).text(), "PUSHRIGHT");
  EXPECT_EQ(terminal().keyboard().handlerFor(32), nullptr);
}

TEST_F(TerminalFunctionsTest, GetEditsTheVisiblePrivateVariable) {
  // Assigned outside the scope below, this value must be hidden by the private variable while the
  // scope lasts and be back unchanged after it.
  runtime().assign("FIELD", text("public"));
  {
    Runtime::ProcedureScope scope(runtime());
    runtime().declarePrivate("FIELD");
    // The six blanks set the width of the field: typing "priv" replaces four of them and two stay
    // at the end.
    runtime().assign("FIELD", text("      "));
    call("SET", {number(27), text("on")});
    call("SETCOLOR", {text("B/W,B/W,N")});
    call("SETPOS", {number(8), number(20)});
    // The M-> prefix is accepted before the variable's name.
    Value get = call("__GET", {Value(), text("M->FIELD"), Value(), Value(), Value()});
    for (char key : std::string("priv")) keys.press(key);
    keys.press(23);
    EXPECT_TRUE(call("READMODAL", {Value::array(ValueArray{get})}).logicalValue());
    EXPECT_EQ(runtime().findVariable("FIELD")->value.text(), "priv  ");
    EXPECT_EQ(call("LASTKEY").integerValue(), 23);
    EXPECT_EQ(screen().rowText(8, 20, 6), "priv  ");
  }
  EXPECT_EQ(runtime().findVariable("FIELD")->value.text(), "public");
}

TEST_F(TerminalFunctionsTest, EditsPlacedOffTheScreenStayOffIt) {
  Runtime::ProcedureScope scope(runtime());
  runtime().declarePrivate("FAR");
  runtime().assign("FAR", text("ab"));
  call("SCROLL");
  const int64_t beyondInt = (int64_t{1} << 32) + 8;  // row 8 if cut to 32 bits
  // Each get is a plain array of row, column and variable name, the form READMODAL accepts in its
  // list.
  const ValueArray rowFar{number(beyondInt), number(20), text("FAR")};
  // The largest int as a column: adding even the text's length to it would overflow.
  const ValueArray columnFar{number(8), number(INT32_MAX), text("FAR")};
  for (const ValueArray& get : {rowFar, columnFar}) {
    // Right steps over "a" and Z replaces "b", giving "aZ"; the second round does the same again.
    // Editing must work although nothing is drawn.
    keys.press(kKeyRight);
    keys.press('Z');
    keys.press(kKeyCtrlW);
    EXPECT_TRUE(call("READMODAL", {Value::array(ValueArray{Value::array(get)})}).logicalValue());
    EXPECT_EQ(screen().rowText(8, 0, 80), std::string(80, ' '));
  }
  EXPECT_EQ(runtime().findVariable("FAR")->value.text(), "aZ");
}

// SET, DBSELECTAR and DBCLOSEALL stay the runtime's own once the terminal's functions are there:
// its DBSELECTAR refuses an area beyond the last and a name that is no number with the argument
// error, and its SET takes NIL as no new value.
TEST_F(TerminalFunctionsTest, SetAndWorkAreasStayTheRuntimesOwn) {
  std::vector<HostError> errors;
  // The handler keeps a reference to the local list, so it has to be popped before this test
  // returns.
  runtime().pushErrorHandler([&errors](const HostError& error) { errors.push_back(error); });
  runtime().closeAllHostTables();
  // An area other than the first, so that a refused or misdirected selection would show in
  // currentArea.
  runtime().selectArea(7);
  struct Case {
    const char* name;
    std::vector<Value> arguments;
    size_t errorsRaised;
  };
  const Case cases[] = {
      {"DBSELECTAR", {number(kAreaCount + 1)}, 1},
      {"DBSELECTAR", {text("ALIAS")}, 1},
      {"SET", {number(kSetDateFormat), Value()}, 0},
      {"DBCLOSEALL", {}, 0},
  };
  for (const Case& c : cases) {
    errors.clear();
    call(c.name, c.arguments);
    EXPECT_EQ(errors.size(), c.errorsRaised) << c.name;
    EXPECT_EQ(runtime().currentArea(), 7) << c.name;
    EXPECT_EQ(call("SET", {number(kSetDateFormat)}).text(), "mm/dd/yy") << c.name;
  }
  runtime().popErrorHandler();
  runtime().selectArea(1);
}

TEST_F(TerminalFunctionsTest, ArgumentsOutOfTheScreenOrOfTheWrongKindDoNoHarm) {
  struct Case {
    const char* name;
    std::vector<Value> arguments;
  };
  // Mixes negative and oversized positions, reversed box corners, missing arguments and values of
  // the wrong kind.
  const Case cases[] = {
      {"DEVPOS", {number(-5), number(1000000000)}},
      {"DEVOUT", {Value::array(ValueArray{})}},
      {"SETPOS", {text("x"), Value()}},
      {"SCROLL", {number(30), number(-3), number(-7), number(200), number(99999)}},
      {"DISPBOX", {number(-10), number(-10), number(100), number(300), text("")}},
      {"DISPBOX", {number(20), number(70), number(2), number(3), number(1)}},
      {"QOUT", {}},
      {"SETCOLOR", {number(3)}},
      {"__ATPROMPT", {number(99), number(-4), Value(), number(2)}},
      {"__KEYBOARD", {number(4)}},
      {"SETKEY", {text("x"), text("NOSUCHPROCEDURE")}},
      {"READMODAL", {text("not a list")}},
      {"READMODAL", {Value::array(ValueArray{number(1), Value::array(ValueArray{number(1)})})}},
  };
  // Nothing is compared here: each call only has to be known by name and return. The __ATPROMPT
  // entry also leaves behind the option used by the menu below.
  for (const Case& c : cases) call(c.name, c.arguments);
  // The one option registered with a row off the screen is still a menu of one option.
  keys.press(13);
  EXPECT_EQ(call("__MENUTO", {Value(), text("")}).integerValue(), 1);
  // The option was given row 99, which is brought back to the last row.
  EXPECT_EQ(screen().cursorRow(), kScreenRows - 1);
}

}  // namespace
}  // namespace korb
