// The host's horizontal (or any) menu of prompts: the options registered with __ATPROMPT and
// the choice loop of __MENUTO with its keys. Shown and read through the terminal.
#pragma once

#include <string>
#include <vector>

namespace korb {

class Terminal;

struct MenuPrompt {
  int row = 0;
  int column = 0;
  std::string word;
  std::string message;
};

// The SET values the menu follows: wrap-around (kSetWrap), the message row (kSetMessage; outside
// the screen: no message) and centring of the message (kSetMessageCentre).
struct MenuSettings {
  bool wrap = false;
  int messageRow = -1;
  bool centreMessage = false;
};

// Runs the menu: option words in the standard pair, the highlighted one in the enhanced pair and
// its message on the message row. Starts on `initialChoice` when it is an option number, else on
// the first. Up/Left and Down/Right move (wrapping when asked), Home and End go to the first and
// last, Enter, PgUp and PgDn choose, a character chooses the first option whose word starts with
// it (case ignored), Esc gives 0. Gives the chosen option number (1-based); 0 when no options.
int chooseFromMenu(Terminal& terminal, const std::vector<MenuPrompt>& prompts, int initialChoice,
                   const MenuSettings& settings);

}  // namespace korb
