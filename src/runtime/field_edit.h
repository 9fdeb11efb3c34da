// Field editing of the host (READMODAL over a list of pending edits made by __GET): each field is
// a text edited in place at its width, the field being edited in the enhanced pair and the others
// in the unselected pair. Keys: typing overwrites (Ins toggles insert), Left, Right, Home, End,
// Backspace, Del, Ctrl-Y (blanks from the cursor to the end), Ctrl-U (back to the value the field
// had when it was entered); Enter or Down to the next field, Up to the previous; Ctrl-W, PgUp and PgDn end
// and keep; Esc ends and drops the change of the field being edited; leaving the last field ends.
// A value reaches its variable when its field is left. With confirm on, a full field is left only
// by a key; with confirm off, typing its last character leaves it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korb {

class Terminal;

struct PendingEdit {
  int row = 0;
  int column = 0;
  std::string name;                                // the variable's name, as the program gave it
  std::function<std::string()> read;               // the variable's value (its width is the field's)
  std::function<void(const std::string&)> assign;  // stores the edited value
};

struct EditSettings {
  bool confirm = false;  // kSetConfirm
};

// Shows each field in the unselected pair.
void displayEdit(Terminal& terminal, const PendingEdit& edit);
// Edits the fields in order and gives the key that ended the editing (also the last key).
int editFields(Terminal& terminal, std::vector<PendingEdit>& edits, const EditSettings& settings);

}  // namespace korb
