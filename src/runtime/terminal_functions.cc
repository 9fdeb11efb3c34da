/*
 * Turns named calls from the runtime into actions on one Terminal: arguments arrive as Values, are
 * read leniently with fallbacks instead of errors, and the result goes back as a Value. The
 * registered functions keep the addresses of the runtime and the terminal, so both must live as
 * long as the functions can be called. Memory variables are reached by name through the runtime,
 * which is how a menu choice or an edited text gets back to the program. Field editing takes two
 * steps: __GET shows a field and returns its description, and READMODAL rebuilds the edits from a
 * list of such descriptions and runs them.
 */
#include "runtime/terminal_functions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>

namespace korb {

namespace {

// A missing argument reads as NIL, so the callers' fallbacks cover absent and wrongly typed
// arguments alike. A by-reference argument is followed one level.
Value argumentAt(const std::vector<Value>& arguments, size_t n) {
  if (n >= arguments.size()) return Value();
  const Value& value = arguments[n];
  return value.kind() == ValueKind::kReference ? value.dereference() : value;
}

bool isNumber(const Value& value) { return value.kind() == ValueKind::kNumeric; }

int intAt(const std::vector<Value>& arguments, size_t n, int fallback) {
  Value value = argumentAt(arguments, n);
  if (!isNumber(value)) return fallback;
  double number = value.numberValue();
  // Written as a negated range so that NaN, which fails every comparison, takes the fallback too.
  // The bounds also keep the cast within int; 7.9 becomes 7.
  if (!(number > -1e6 && number < 1e6)) return fallback;
  return static_cast<int>(number);
}

// Gives empty text for a missing or non-character argument, which the functions below take as "not
// given".
std::string textAt(const std::vector<Value>& arguments, size_t n) {
  Value value = argumentAt(arguments, n);
  return value.kind() == ValueKind::kCharacter ? value.text() : std::string();
}

// A value as line and positioned output show it.
std::string displayText(const Value& value) {
  switch (value.kind()) {
    case ValueKind::kCharacter: return value.text();
    case ValueKind::kNumeric: {
      char text[64];
      if (value.isInteger()) {
        std::snprintf(text, sizeof text, "%10lld", static_cast<long long>(value.integerValue()));
      } else {
        // Ten columns for the sign and whole part, plus the point and the decimals: with 2
        // decimals the width is 13, so 3.5 shows as "3.50" after nine blanks.
        int width = 10 + (value.decimals() > 0 ? value.decimals() + 1 : 0);
        std::snprintf(text, sizeof text, "%*.*f", width, value.decimals(), value.numberValue());
      }
      return text;
    }
    case ValueKind::kLogical: return value.logicalValue() ? ".T." : ".F.";
    case ValueKind::kNil: return "NIL";
    default: return "";
  }
}

// Accepts the forms a setting may be held in: a logical, a number other than zero, or the word ON
// in any case with blanks ignored. NIL and the other kinds count as off.
bool settingIsOn(Runtime& runtime, int setting) {
  // Passing nullopt hands over no new value, so the setting is only read.
  Value value = runtime.set(setting, std::nullopt);
  if (value.kind() == ValueKind::kLogical) return value.logicalValue();
  if (value.kind() == ValueKind::kNumeric) return value.numberValue() != 0;
  if (value.kind() == ValueKind::kCharacter) {
    std::string word;
    for (char c : value.text()) {
      if (c != ' ') word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return word == "ON";
  }
  return false;
}

// The variable name of a GET or MENU TO, without an "M->" or "MEMVAR->" prefix.
std::string variableName(const std::string& name) {
  // Whatever stands before the first "->" is dropped: "M->TOTAL" gives "TOTAL", and "M->" gives an
  // empty name.
  size_t arrow = name.find("->");
  return arrow == std::string::npos ? name : name.substr(arrow + 2);
}

// A row or column of a pending edit. One off the screen stays off it, one place beyond the
// edge, so the field is not shown elsewhere and its cursor arithmetic stays within int.
int screenPosition(const Value& position, int size) {
  // Clamped as a 64-bit number before the cast, so a huge value cannot wrap round to a place on
  // the screen. With a size of 25, row 300 becomes 25 and row -7 becomes -1.
  return static_cast<int>(std::clamp<int64_t>(position.integerValue(), -1, size));
}

// Frames of the host's two box styles, by number.
std::string boxFrame(const Value& frame) {
  // A character value is itself the frame. Of the rest, only the number 2 selects the first
  // built-in frame; a missing or other value gets the second.
  if (frame.kind() == ValueKind::kCharacter) return frame.text();
  if (isNumber(frame) && frame.integerValue() == 2) return "\xC9\xCD\xBB\xBA\xBC\xCD\xC8\xBA";
  return "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3";
}

}  // namespace

MenuSettings menuSettings(Runtime& runtime) {
  MenuSettings settings;
  settings.wrap = settingIsOn(runtime, kSetWrap);
  Value row = runtime.set(kSetMessage, std::nullopt);
  // -1 stands for no message row; zero, a negative number and a non-numeric setting all lead to
  // it.
  settings.messageRow = isNumber(row) && row.integerValue() > 0 ? static_cast<int>(row.integerValue()) : -1;
  settings.centreMessage = settingIsOn(runtime, kSetMessageCentre);
  return settings;
}

EditSettings editSettings(Runtime& runtime) {
  EditSettings settings;
  settings.confirm = settingIsOn(runtime, kSetConfirm);
  return settings;
}

PendingEdit memoryVariableEdit(Runtime& runtime, int row, int column, const std::string& name) {
  PendingEdit edit;
  edit.row = row;
  edit.column = column;
  // The edit keeps the name as given, prefix included; only the accessors use the stripped one.
  edit.name = name;
  std::string variable = variableName(name);
  if (variable.empty()) return edit;
  Runtime* host = &runtime;
  edit.read = [host, variable]() -> std::string {
    std::shared_ptr<MemoryVariable> found = host->findVariable(variable);
    // A variable that does not exist or does not hold text reads as empty text.
    if (found == nullptr || found->value.kind() != ValueKind::kCharacter) return std::string();
    return found->value.text();
  };
  edit.assign = [host, variable](const std::string& text) {
    host->assign(variable, Value::character(text));
  };
  return edit;
}

namespace {

// SETCOLOR.
void registerColours(Runtime& runtime, Terminal& terminal) {
  Terminal* screen = &terminal;
  // Without a character argument the current colours are returned and nothing changes.
  runtime.registerFunction("SETCOLOR", [screen](std::vector<Value>& arguments) {
    Value colours = argumentAt(arguments, 0);
    if (colours.kind() != ValueKind::kCharacter) return Value::character(colourStringText(screen->colours()));
    return Value::character(screen->setColour(colours.text()));
  });
}

// SCROLL, SETPOS, DEVPOS, DEVOUT, QOUT and DISPBOX.
void registerScreenOutput(Runtime& runtime, Terminal& terminal) {
  Terminal* screen = &terminal;
  // Omitted bounds default to the whole screen and an omitted line count to 0.
  runtime.registerFunction("SCROLL", [screen](std::vector<Value>& arguments) {
    int top = intAt(arguments, 0, 0);
    int left = intAt(arguments, 1, 0);
    int bottom = intAt(arguments, 2, kScreenRows - 1);
    int right = intAt(arguments, 3, kScreenColumns - 1);
    int lines = intAt(arguments, 4, 0);
    screen->screen().scrollRegion(top, left, bottom, right, lines, screen->standard());
    return Value();
  });
  // One function serves both names, so SETPOS and DEVPOS cannot drift apart.
  auto setPosition = [screen](std::vector<Value>& arguments) {
    screen->setPosition(intAt(arguments, 0, 0), intAt(arguments, 1, 0));
    return Value();
  };
  runtime.registerFunction("SETPOS", setPosition);
  runtime.registerFunction("DEVPOS", setPosition);
  runtime.registerFunction("DEVOUT", [screen](std::vector<Value>& arguments) {
    std::string colour = textAt(arguments, 1);
    std::string before;
    // The colour applies to this output only: setColour hands back the setting it replaced, which
    // is put back after the write. Empty colour text skips both steps.
    if (!colour.empty()) before = screen->setColour(colour);
    screen->write(displayText(argumentAt(arguments, 0)));
    if (!colour.empty()) screen->setColour(before);
    return Value();
  });
  // Joins the values with one blank each, on top of the padding of numbers: "A" and 5 give "A",
  // ten blanks and "5". Without arguments an empty line is written.
  runtime.registerFunction("QOUT", [screen](std::vector<Value>& arguments) {
    std::string line;
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) line += ' ';
      line += displayText(argumentAt(arguments, i));
    }
    screen->writeLine(line);
    return Value();
  });
  runtime.registerFunction("DISPBOX", [screen](std::vector<Value>& arguments) {
    std::string colour = textAt(arguments, 5);
    std::string before;
    // Same colour swap as in DEVOUT, since drawBox is not given a colour.
    if (!colour.empty()) before = screen->setColour(colour);
    screen->drawBox(intAt(arguments, 0, 0), intAt(arguments, 1, 0), intAt(arguments, 2, 0),
                    intAt(arguments, 3, 0), boxFrame(argumentAt(arguments, 4)));
    if (!colour.empty()) screen->setColour(before);
    return Value();
  });
}

// __ATPROMPT and __MENUTO.
void registerMenu(Runtime& runtime, Terminal& terminal) {
  Runtime* host = &runtime;
  Terminal* screen = &terminal;
  runtime.registerFunction("__ATPROMPT", [screen](std::vector<Value>& arguments) {
    screen->addPrompt(intAt(arguments, 0, 0), intAt(arguments, 1, 0), textAt(arguments, 2),
                      textAt(arguments, 3));
    return Value();
  });
  runtime.registerFunction("__MENUTO", [host, screen](std::vector<Value>& arguments) {
    std::string variable = variableName(textAt(arguments, 1));
    // The menu starts from the variable's present number, or from 0 when the variable is missing
    // or not numeric.
    int initial = 0;
    if (std::shared_ptr<MemoryVariable> found = host->findVariable(variable)) {
      if (isNumber(found->value)) initial = static_cast<int>(found->value.integerValue());
    }
    // The settings are read afresh for each menu, so a SET made between two menus takes effect.
    int choice = screen->runMenu(initial, menuSettings(*host));
    // Assigned by name after the menu has ended. Without a name the choice is only returned.
    if (!variable.empty()) host->assign(variable, Value::integer(choice));
    return Value::integer(choice);
  });
}

// SETKEY, __KEYBOARD and LASTKEY.
void registerKeyboard(Runtime& runtime, Terminal& terminal) {
  Runtime* host = &runtime;
  Terminal* screen = &terminal;
  // The names of the procedures bound to keys, as SETKEY gives them back.
  auto boundNames = std::make_shared<std::map<int, Value>>();
  runtime.registerFunction("SETKEY", [host, screen, boundNames](std::vector<Value>& arguments) {
    int key = intAt(arguments, 0, -1);
    // Copied before the map changes, so the old name can still be returned after it is erased. A
    // key without a binding gives NIL.
    Value before = (*boundNames)[key];
    // A call with the key alone is a query and leaves the binding as it is.
    if (arguments.size() < 2) return before;
    std::string procedure = textAt(arguments, 1);
    // NIL, empty text or a value of another kind as second argument removes the binding. Keyboard
    // and name map must change together, or SETKEY would report a binding that no longer holds.
    if (procedure.empty()) {
      screen->keyboard().unbind(key);
      boundNames->erase(key);
      return before;
    }
    (*boundNames)[key] = Value::character(procedure);
    // The handler holds its own copy of the name, because it runs long after this call has
    // returned.
    screen->keyboard().bind(key, [host, procedure]() {
      // The procedure's result is not used; a name that nothing answers to does nothing.
      host->call(procedure, {Value::character(""), Value::integer(0), Value::character("")});
    });
    return before;
  });
  runtime.registerFunction("__KEYBOARD", [screen](std::vector<Value>& arguments) {
    screen->keyboard().stuff(textAt(arguments, 0));
    return Value();
  });
  runtime.registerFunction("LASTKEY", [screen](std::vector<Value>&) {
    return Value::integer(screen->keyboard().lastKey());
  });
}

// __GET, READMODAL and __KILLREAD.
void registerFieldEditing(Runtime& runtime, Terminal& terminal) {
  Runtime* host = &runtime;
  Terminal* screen = &terminal;
  runtime.registerFunction("__GET", [host, screen](std::vector<Value>& arguments) {
    // The field's place is the cursor's, not an argument, so the cursor must be positioned before
    // __GET is called.
    int row = screen->screen().cursorRow();
    int column = screen->screen().cursorColumn();
    std::string name = textAt(arguments, 1);
    screen->showEdit(memoryVariableEdit(*host, row, column, name));
    // Row, column and name in this order are what READMODAL expects of each list element.
    return Value::array(ValueArray{Value::integer(row), Value::integer(column), Value::character(name)});
  });
  runtime.registerFunction("READMODAL", [host, screen](std::vector<Value>& arguments) {
    Value list = argumentAt(arguments, 0);
    std::vector<PendingEdit> edits;
    if (list.kind() == ValueKind::kArray && list.elements() != nullptr) {
      for (const Value& get : *list.elements()) {
        // Elements that are not arrays of at least three parts are passed over, so one bad entry
        // does not stop the others.
        if (get.kind() != ValueKind::kArray || get.elements() == nullptr || get.elements()->size() < 3) continue;
        const ValueArray& parts = *get.elements();
        // A name that is not text becomes empty, which yields an edit without accessors.
        std::string name = parts[2].kind() == ValueKind::kCharacter ? parts[2].text() : std::string();
        // The array is open to change by the program between __GET and here, so its positions are
        // clamped again.
        edits.push_back(memoryVariableEdit(*host, screenPosition(parts[0], kScreenRows),
                                           screenPosition(parts[1], kScreenColumns), name));
      }
    }
    int key = screen->readModal(edits, editSettings(*host));
    // True unless the editing ended with Esc.
    return Value::logical(key != kKeyEscape);
  });
  runtime.registerFunction("__KILLREAD", [screen](std::vector<Value>&) {
    screen->killRead();
    return Value();
  });
}

}  // namespace

void registerTerminalFunctions(Runtime& runtime, Terminal& terminal) {
  registerColours(runtime, terminal);
  registerScreenOutput(runtime, terminal);
  registerMenu(runtime, terminal);
  registerKeyboard(runtime, terminal);
  registerFieldEditing(runtime, terminal);
}

}  // namespace korb
