/*
 * Runs a menu as a loop that draws all options, waits for a key, and then moves the highlight or
 * returns. The highlight is a 0-based index while the loop runs; callers give and get 1-based
 * option numbers, with 0 for no choice. Each pass redraws everything, so moving needs no erasing
 * of the old highlight.
 */
#include "runtime/menu.h"

#include <cctype>

#include "runtime/terminal.h"

namespace korb {

namespace {

// Needs at least one prompt, since it reads the message of the current one; chooseFromMenu returns
// early on an empty list.
void drawMenu(Terminal& terminal, const std::vector<MenuPrompt>& prompts, size_t current,
              const MenuSettings& settings) {
  Screen& screen = terminal.screen();
  for (size_t i = 0; i < prompts.size(); ++i) {
    const MenuPrompt& prompt = prompts[i];
    screen.setCursor(prompt.row, prompt.column);
    ColourSlot slot = i == current ? kEnhancedPair : kStandardPair;
    screen.write(prompt.word, terminal.colours().pairs[slot]);
  }
  const std::string& message = prompts[current].message;
  if (settings.messageRow >= 0 && settings.messageRow < kScreenRows) {
    ColourPair colour = terminal.standard();
    // The whole row is cleared first, so a short message leaves nothing of a longer one before it.
    screen.clear(settings.messageRow, 0, settings.messageRow, kScreenColumns - 1, colour);
    int column = 0;
    // A message as wide as the screen or wider starts at column 0, as the subtraction would
    // otherwise wrap below zero.
    if (settings.centreMessage && message.size() < kScreenColumns) {
      column = static_cast<int>((kScreenColumns - message.size()) / 2);
    }
    screen.setCursor(settings.messageRow, column);
    screen.write(message, colour);
  }
  // Writing moved the cursor; it waits for the key on the highlighted option.
  screen.setCursor(prompts[current].row, prompts[current].column);
}

// The option whose word starts with `key`, case ignored; -1 when none.
int optionStartingWith(const std::vector<MenuPrompt>& prompts, int key) {
  for (size_t i = 0; i < prompts.size(); ++i) {
    const std::string& word = prompts[i].word;
    if (word.empty()) continue;
    int first = static_cast<unsigned char>(word[0]);
    // Codes from 128 up must match exactly; case is ignored only for keys below 128.
    if (first == key || (key < 128 && std::toupper(first) == std::toupper(key))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

int chooseFromMenu(Terminal& terminal, const std::vector<MenuPrompt>& prompts, int initialChoice,
                   const MenuSettings& settings) {
  if (prompts.empty()) return 0;
  const size_t last = prompts.size() - 1;
  size_t current = 0;
  // Checked as a signed number first, so a negative choice is not turned into a huge index; 0 and
  // numbers past the end start on the first option.
  if (initialChoice >= 1 && static_cast<size_t>(initialChoice) <= prompts.size()) {
    current = static_cast<size_t>(initialChoice - 1);
  }
  for (;;) {
    drawMenu(terminal, prompts, current, settings);
    int key = terminal.waitKey();
    switch (key) {
      case kKeyUp:
      case kKeyLeft:
        if (current > 0) {
          --current;
        } else if (settings.wrap) {
          current = last;
        }
        break;
      case kKeyDown:
      case kKeyRight:
        if (current < last) {
          ++current;
        } else if (settings.wrap) {
          current = 0;
        }
        break;
      case kKeyHome: current = 0; break;
      case kKeyEnd: current = last; break;
      case kKeyEnter:
      case kKeyPageUp:
      case kKeyPageDown:
        return static_cast<int>(current + 1);
      case kKeyEscape:
        return 0;
      default:
        if (key >= kKeySpace && key <= 255) {
          int option = optionStartingWith(prompts, key);
          if (option >= 0) {
            // Drawn once more so that the screen shows the chosen option highlighted when the menu
            // ends.
            drawMenu(terminal, prompts, static_cast<size_t>(option), settings);
            return option + 1;
          }
        }
        break;
    }
  }
}

}  // namespace korb
