// korb, the full-screen test program: its procedures (the main program and menu, the record
// commands, posting, the status line and the record display) and the texts, colours and
// positions of its screen. The procedures reach data only through the library's entries, called
// by name, and share the program-wide memory variables NAME, PHONE, CURFILEMOD, TRANSTRACK,
// MENUOPT, MENUMSG, MCHOICE and SFILEMODE through the runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"

namespace korb {

// The title row and the field layouts of the two files.
extern const char* const kKorbTitle;
extern const char* const kBaseLayout;
extern const char* const kPostingLayout;
// The open-mode texts shown at (3,0), by mode 0 to 4.
extern const char* const kOpenModeTexts[5];

// Calls a library entry or host function by name; NIL when it gives nothing or does not exist.
Value hostCall(std::string_view name, std::vector<Value> arguments = {});

// Shorthands the procedures build their arguments with.
inline Value text(std::string characters) { return Value::character(std::move(characters)); }
inline Value number(int64_t value) { return Value::integer(value); }
// The value of a memory variable; NIL when there is none.
inline Value variable(std::string_view name) {
  std::shared_ptr<MemoryVariable> found = runtime().findVariable(name);
  return found ? found->value : Value();
}
inline bool isTrue(const Value& value) {
  return value.kind() == ValueKind::kLogical && value.logicalValue();
}

// Main program and menu.
void KORB(std::optional<std::string> argument);
void HORZMNU();
void RGTARROW();
// Record commands.
void NEXTREC();
void PREVREC();
void ADDREC();
void EDITREC();
void DELREC();
void FILEMODE();
void LOCKREC();
void UNLOCKRECS();
void TRANSTRACK();
void QUITSTUFF();
// Posting and the work-area selection it uses.
void POSTREC();
Value N_XSELECT(std::optional<Value> target);
// Status line and record display.
void STATMSG(std::string_view text);
void DISPREC();

// Registers the procedures by name (RGTARROW is bound to the space bar by name, N_XSELECT is
// callable like an entry) and the terminal's host functions.
void registerKorbProcedures(Runtime& runtime);

// While on, what is written to standard output (DOS handle 1) goes into the screen as teletype
// output instead of onto the raw terminal, where it would break the screen map.
void showStandardOutputOnScreen(bool on);

// What korb shows for a host runtime error: a small box with the error's code and description
// in the middle of the screen, removed by the next key; the screen under it comes back as it was.
void showRuntimeError(const HostError& error);

}  // namespace korb
