// The main program KORB, the horizontal menu and its space-bar handler, korb's display of host
// runtime errors, and the registration of the procedures by name.
#include <algorithm>
#include <string>

#include "app/korb_program.h"
#include "platform/dos_services.h"
#include "runtime/terminal.h"
#include "runtime/terminal_functions.h"

namespace korb {

namespace {

// One menu item: the word shown in row 23 and the message handed over with it. KORB copies the two
// into separate arrays, MENUOPT and MENUMSG, where the same index means the same item.
struct MenuEntry {
  const char* word;
  const char* message;
};

// The entry at index i belongs to the MenuChoice value i + 1, so a change of order or number has
// to be made in both. With two blanks between words the row is exactly full: Next starts at column
// 0, Previous at 6, Add at 16, and Quit takes columns 76 to 79. One more letter in a word before
// it would push Quit past column 79.
constexpr MenuEntry kMenu[11] = {
    {"Next", "Skip to the next record"},
    {"Previous", "Move backwards one record"},
    {"Add", "Enter a new record"},
    {"Edit", "Edit an existing record"},
    {"Delete", "Delete an existing record"},
    {"File-Mode", "Change File Open Mode"},
    {"Post", "Post Transactions to Base File"},
    {"Lock", "Lock Current Record"},
    {"Unlock", "Unlock All Records"},
    {"TransTra", "Toggle Transaction Tracking"},
    {"Quit", "Exit this program"},
};

// Counting starts at 1 because 0 stands for no choice, on which HORZMNU asks again.
enum MenuChoice { kNext = 1, kPrevious, kAdd, kEdit, kDelete, kFileMode, kPost, kLock, kUnlock,
                  kTransTrack, kQuit };

// Empties the prompt row and the message row below it. HORZMNU does this before drawing the
// prompts and again after a choice, so that no menu text stays while a command runs.
void clearMenuRows() {
  for (int row : {23, 24}) {
    hostCall("SCROLL", {number(row), number(0), number(row)});
    hostCall("SETPOS", {number(row), number(0)});
  }
}

// A missing or non-numeric MCHOICE counts as 0, so HORZMNU repeats the menu rather than passing on
// a choice that was not made.
int menuChoice() {
  std::shared_ptr<MemoryVariable> choice = runtime().findVariable("MCHOICE");
  if (!choice || choice->value.kind() != ValueKind::kNumeric) return 0;
  return static_cast<int>(choice->value.integerValue());
}

// The host's own text for a runtime error raised without a description.
std::string hostErrorText(uint16_t code) {
  // A code without a text here gives an empty string; the error box then shows only the heading
  // with its number.
  switch (code) {
    case 1: return "Wrong number of arguments";
    case 11: return "Out of memory";
    case 33: return "Argument of the wrong type";
    case 35: return "No table open in the current work area";
    default: return "";
  }
}

}  // namespace

// Runs the whole session: settings and title, the program-wide variables, the first open of the
// file, then the menu loop until Quit. The variables come before FILEMODE and DISPREC because both
// work on them by name. A failed first open does not end the session; the menu still appears.
void KORB(std::optional<std::string> argument) {
  Runtime& host = runtime();
  hostCall("SET", {number(kSetScoreboard), text("off")});
  hostCall("SET", {number(kSetConfirm), text("on")});
  hostCall("SET", {number(kSetExact), text("off")});
  hostCall("SET", {number(kSetWrap), text("on")});
  hostCall("DBSELECTAR", {text("0")});
  hostCall("SCROLL");
  hostCall("SETPOS", {number(0), number(0)});
  hostCall("SETCOLOR", {text("+BG/B")});
  hostCall("DEVPOS", {number(0), number(0)});
  hostCall("DEVOUT", {text(kKorbTitle)});

  for (const char* name : {"SFILEMODE", "NAME", "PHONE", "CURFILEMOD", "TRANSTRACK", "MENUOPT",
                           "MENUMSG", "MCHOICE"}) {
    host.declarePublic(name);
  }
  host.assign("SFILEMODE", argument ? text(*argument) : Value());
  host.assign("PHONE", hostCall("SPACE", {number(14)}));
  host.assign("NAME", hostCall("SPACE", {number(30)}));
  // FILEMODE adds one before it opens, so -1 makes the first open use mode 0.
  host.assign("CURFILEMOD", number(-1));
  if (argument) {
    // One is taken off to make up for the step in FILEMODE: "3" is stored as 2 and opens in mode
    // 3. A fraction is kept, so "2.5" becomes 1.5 here and 2.5 there, which is not whole and falls
    // back to mode 0.
    Value requested = hostCall("VAL", {text(*argument)});
    host.assign("CURFILEMOD", Value::number(requested.numberValue() - 1, requested.decimals()));
  }
  FILEMODE();
  STATMSG("Your Wish is my Command...");
  // Must agree with the OFF text written below, since TRANSTRACK flips this value and rewrites the
  // text at the same place.
  host.assign("TRANSTRACK", Value::logical(false));
  hostCall("SETCOLOR", {text("MnuColor")});
  hostCall("DEVPOS", {number(3), number(25)});
  hostCall("DEVOUT", {text("Transaction Tracking is OFF")});

  ValueArray words;
  ValueArray messages;
  for (const MenuEntry& entry : kMenu) {
    words.push_back(text(entry.word));
    messages.push_back(text(entry.message));
  }
  host.assign("MENUOPT", Value::array(std::move(words)));
  host.assign("MENUMSG", Value::array(std::move(messages)));
  host.assign("MCHOICE", number(0));
  // FILEMODE returns before its own display when the open fails, so this call draws the record box
  // in that case too.
  DISPREC();

  for (;;) {
    HORZMNU();
    switch (menuChoice()) {
      case kNext: NEXTREC(); break;
      case kPrevious: PREVREC(); break;
      case kAdd: ADDREC(); break;
      case kEdit: EDITREC(); break;
      case kDelete: DELREC(); break;
      case kFileMode: FILEMODE(); break;
      // POSTREC does not redraw the record itself, so the display follows here.
      case kPost: POSTREC(); DISPREC(); break;
      case kLock: LOCKREC(); break;
      case kUnlock: UNLOCKRECS(); break;
      case kTransTrack: TRANSTRACK(); break;
      case kQuit:
        // The tables are closed first, while the session is still logged in; the logout comes
        // last.
        QUITSTUFF();
        hostCall("N_XLOGOUT");
        return;
      default: break;
    }
  }
}

// Shows the menu until MCHOICE holds something other than 0, so leaving the menu without a choice
// only draws it again. The result reaches KORB through that variable, not through a return value.
void HORZMNU() {
  hostCall("SET", {number(kSetMessage), number(24)});
  hostCall("SET", {number(kSetMessageCentre), Value::logical(false)});
  // The space bar runs RGTARROW, found by its registered name, while the menu waits. The key is
  // released at the end, because otherwise a blank could not be typed into a name or phone field.
  hostCall("SETKEY", {number(32), text("RGTARROW")});
  do {
    hostCall("SETCOLOR", {text("\"+GR/N,N/W,N\"")});
    clearMenuRows();
    std::shared_ptr<MemoryVariable> words = runtime().findVariable("MENUOPT");
    std::shared_ptr<MemoryVariable> messages = runtime().findVariable("MENUMSG");
    if (words && messages && words->value.kind() == ValueKind::kArray &&
        messages->value.kind() == ValueKind::kArray) {
      const ValueArray& wordList = *words->value.elements();
      const ValueArray& messageList = *messages->value.elements();
      int column = 0;
      for (size_t i = 0; i < wordList.size(); ++i) {
        Value message = i < messageList.size() ? messageList[i] : text("");
        hostCall("__ATPROMPT", {number(23), number(column), wordList[i], message});
        // The next word starts two columns after the end of this one: Next is 4 long, so Previous
        // starts at 0 + 4 + 2 = 6.
        column += static_cast<int>(wordList[i].text().size()) + 2;
      }
    }
    runtime().assign("MCHOICE", hostCall("__MENUTO", {Value(), text("MCHOICE")}));
  } while (menuChoice() == 0);
  hostCall("SETCOLOR", {text("\"+W/B,B/W,N\"")});
  clearMenuRows();
  hostCall("SETKEY", {number(32), Value()});
}

// Puts key code 4, the right arrow, into the keyboard buffer, so the waiting menu moves on as if
// that key had been pressed.
void RGTARROW() { hostCall("__KEYBOARD", {hostCall("CHR", {number(4)})}); }

// Makes the commands callable by name from the host runtime. main calls this before KORB, which
// needs the terminal functions and the RGTARROW handler.
void registerKorbProcedures(Runtime& runtime) {
  registerTerminalFunctions(runtime, terminal());
  struct Procedure {
    const char* name;
    void (*run)();
  };
  static constexpr Procedure kProcedures[] = {
      {"HORZMNU", HORZMNU}, {"RGTARROW", RGTARROW}, {"NEXTREC", NEXTREC},
      {"PREVREC", PREVREC}, {"ADDREC", ADDREC}, {"EDITREC", EDITREC}, {"DELREC", DELREC},
      {"FILEMODE", FILEMODE}, {"POSTREC", POSTREC}, {"LOCKREC", LOCKREC},
      {"UNLOCKRECS", UNLOCKRECS}, {"TRANSTRACK", TRANSTRACK}, {"QUITSTUFF", QUITSTUFF},
      {"DISPREC", DISPREC}};
  for (const Procedure& procedure : kProcedures) {
    // The lambda captures this copy of the function pointer, so it does not depend on the loop
    // variable.
    void (*run)() = procedure.run;
    runtime.registerFunction(procedure.name, [run](std::vector<Value>&) {
      run();
      return Value();
    });
  }
  // An argument passed by reference is resolved first. A missing or non-character message becomes
  // an empty one, which blanks the status line.
  runtime.registerFunction("STATMSG", [](std::vector<Value>& arguments) {
    Value message = arguments.empty() ? Value() : arguments[0];
    if (message.kind() == ValueKind::kReference) message = message.dereference();
    STATMSG(message.kind() == ValueKind::kCharacter ? message.text() : std::string());
    return Value();
  });
  runtime.registerFunction("N_XSELECT", [](std::vector<Value>& arguments) {
    if (arguments.empty()) return N_XSELECT(std::nullopt);
    return N_XSELECT(arguments[0]);
  });
}

// main switches this off before it detaches the front end.
void showStandardOutputOnScreen(bool on) {
  if (!on) {
    setStandardOutputWriter(nullptr);
    return;
  }
  setStandardOutputWriter([](const uint8_t* bytes, size_t length) {
    terminal().writeTeletype(std::string_view(reinterpret_cast<const char*>(bytes), length));
  });
}

void showRuntimeError(const HostError& error) {
  Terminal& screen = terminal();
  // kInside is 69 - 10 - 3 = 56. Text starts at column 12 and ends at 67 at the latest, which
  // leaves a blank column before the border at 69.
  constexpr int kTop = 10, kLeft = 10, kBottom = 15, kRight = 69;
  constexpr size_t kInside = kRight - kLeft - 3;
  // The cells under the box, the cursor and the colours come back as they were.
  Screen saved = screen.screen();
  ColourState colours = screen.colours();

  screen.setColour("+W/R");
  screen.drawBox(kTop, kLeft, kBottom, kRight, "\xC9\xCD\xBB\xBA\xBC\xCD\xC8\xBA ");
  std::string heading = "Runtime error " + std::to_string(error.generalCode);
  std::string description = error.description.empty() ? hostErrorText(error.generalCode)
                                                      : error.description;
  // Leading blanks and trailing line ends go before the length is measured, so they neither cause
  // a needless break nor reach the box.
  size_t first = description.find_first_not_of(' ');
  description = first == std::string::npos ? std::string() : description.substr(first);
  while (!description.empty() && (description.back() == '\r' || description.back() == '\n')) {
    description.pop_back();
  }
  // The description on two lines, broken at a blank when it is longer than one.
  std::string secondLine;
  if (description.size() > kInside) {
    // The search includes index 56, so a blank right after 56 characters still allows a full first
    // line. Without a usable blank the text is cut at 56. A text of 70 characters with its last
    // such blank at index 50 gives lines of 50 and 19; what exceeds the second line is dropped.
    size_t cut = description.rfind(' ', kInside);
    if (cut == std::string::npos || cut == 0) cut = kInside;
    secondLine = description.substr(cut);
    description.resize(cut);
    size_t start = secondLine.find_first_not_of(' ');
    secondLine = start == std::string::npos ? std::string() : secondLine.substr(start, kInside);
  }
  screen.writeAt(kTop + 1, kLeft + 2, heading.substr(0, kInside));
  screen.writeAt(kTop + 2, kLeft + 2, description);
  screen.writeAt(kTop + 3, kLeft + 2, secondLine);
  screen.writeAt(kTop + 4, kLeft + 2, "Press any key to go on");

  // Without a front end there is no key to wait for, and the saved screen is put back at once.
  if (FrontEnd* frontEnd = screen.frontEnd()) {
    screen.refresh();
    frontEnd->readKey();
  }
  screen.screen() = saved;
  screen.colours() = colours;
  screen.refresh();
}

}  // namespace korb
