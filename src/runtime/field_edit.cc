/*
 * Runs a full-screen edit over a list of fields, one key at a time. Each field's text is read into
 * a buffer of fixed length, changed there by the keys, and handed to the field's assign function
 * only when the cursor leaves it. The key that ends one field also chooses the next step: forward,
 * back, or out of the whole edit. The last key is noted with the keyboard and returned.
 */
#include "runtime/field_edit.h"

#include "runtime/terminal.h"

namespace korb {

namespace {

// The text of one field while it is edited, and the cursor in it.
struct FieldBuffer {
  std::string text;
  size_t position = 0;
  bool changed = false;

  // The length of the text read is the field's width, so every edit below must keep it, trailing
  // blanks included.
  size_t width() const { return text.size(); }

  void type(char character, bool insert) {
    if (position >= width()) return;
    if (insert) {
      // The last character drops off to keep the width: X typed at position 1 of "ABC" gives
      // "AXB".
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(position), character);
      text.pop_back();
    } else {
      text[position] = character;
    }
    // May reach width(), one past the last character; editFields takes that as a full field.
    ++position;
    changed = true;
  }

  void deleteAt(size_t at) {
    if (at >= width()) return;
    text.erase(text.begin() + static_cast<std::ptrdiff_t>(at));
    text.push_back(' ');
    changed = true;
  }

  void blankFromCursor() {
    for (size_t at = position; at < width(); ++at) text[at] = ' ';
    changed = true;
  }

  // End: just after the last character that is not a blank, within the field.
  void toEnd() {
    size_t end = text.find_last_not_of(' ');
    // "AB   " gives 2; a full "ABCDE" gives 5, which the next line pulls back to 4.
    position = end == std::string::npos ? 0 : end + 1;
    if (position >= width() && width() > 0) position = width() - 1;
  }
};

void showField(Terminal& terminal, const PendingEdit& edit, const std::string& text,
               ColourSlot slot) {
  Screen& screen = terminal.screen();
  screen.setCursor(edit.row, edit.column);
  screen.write(text, terminal.colours().pairs[slot]);
}

enum class Leave { kStay, kNext, kPrevious, kEndKeep, kEndDrop };

}  // namespace

void displayEdit(Terminal& terminal, const PendingEdit& edit) {
  showField(terminal, edit, edit.read ? edit.read() : std::string(), kUnselectedPair);
}

int editFields(Terminal& terminal, std::vector<PendingEdit>& edits, const EditSettings& settings) {
  for (const PendingEdit& edit : edits) displayEdit(terminal, edit);
  // Kept outside the loop, so insert mode carries over from field to field.
  bool insert = false;
  size_t index = 0;
  int key = 0;
  terminal.setCursorVisible(true);
  while (index < edits.size()) {
    PendingEdit& edit = edits[index];
    const std::string original = edit.read ? edit.read() : std::string();
    FieldBuffer field{original};
    Leave leave = Leave::kStay;
    while (leave == Leave::kStay) {
      showField(terminal, edit, field.text, kEnhancedPair);
      // After the last character is typed the position lies past the field, so the cursor is drawn
      // on the last cell.
      size_t shown = field.position < field.width() ? field.position
                                                    : (field.width() > 0 ? field.width() - 1 : 0);
      terminal.screen().setCursor(edit.row, edit.column + static_cast<int>(shown));
      key = terminal.waitKey();
      // A killed read ends like Esc, whatever key came back.
      if (terminal.takeReadKilled()) key = kKeyEscape;
      switch (key) {
        case kKeyLeft: if (field.position > 0) --field.position; break;
        case kKeyRight: if (field.position + 1 < field.width()) ++field.position; break;
        case kKeyHome: field.position = 0; break;
        case kKeyEnd: field.toEnd(); break;
        case kKeyInsert: insert = !insert; break;
        case kKeyDelete: field.deleteAt(field.position); break;
        case kKeyCtrlY: field.blankFromCursor(); break;
        // A fresh buffer also resets the cursor and the changed flag, so leaving now assigns
        // nothing.
        case kKeyCtrlU: field = FieldBuffer{original}; break;
        case kKeyBackspace:
          if (field.position > 0) {
            --field.position;
            field.deleteAt(field.position);
          }
          break;
        case kKeyEnter:
        case kKeyDown: leave = Leave::kNext; break;
        case kKeyUp: leave = Leave::kPrevious; break;
        case kKeyCtrlW:
        case kKeyPageUp:
        case kKeyPageDown: leave = Leave::kEndKeep; break;
        case kKeyEscape: leave = Leave::kEndDrop; break;
        default:
          if (key >= kKeySpace && key <= 255 && key != 127) {
            field.type(static_cast<char>(key), insert);
            if (field.position >= field.width() && !settings.confirm) leave = Leave::kNext;
          }
          break;
      }
    }
    // Esc drops only the current field's text; fields left earlier are already assigned.
    if (leave != Leave::kEndDrop && field.changed && edit.assign) edit.assign(field.text);
    // After Esc the typed text stays on the screen until the program redraws it.
    bool showTyped = leave == Leave::kEndDrop || !edit.read;
    showField(terminal, edit, showTyped ? field.text : edit.read(), kUnselectedPair);
    if (leave == Leave::kEndKeep || leave == Leave::kEndDrop) break;
    if (leave == Leave::kPrevious) {
      // On the first field the index stays 0, and that field is read and edited again.
      if (index > 0) --index;
    } else {
      ++index;
    }
  }
  terminal.setCursorVisible(false);
  terminal.keyboard().noteKey(key);
  return key;
}

}  // namespace korb
