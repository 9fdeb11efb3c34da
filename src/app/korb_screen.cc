// The status line, the record display, and the texts of korb's screen.
#include <string>

#include "app/korb_program.h"

namespace korb {

const char* const kKorbTitle =
    "       Pelko's Transaction Tracking/File Mode Test Program - Version 1.0\xE1       ";
const char* const kBaseLayout = "NAME                C    30.0  ;PHONE               C    14.0  ;";
const char* const kPostingLayout = "NAME2               C    30.0  ;PHONE2              C    14.0  ;";
const char* const kOpenModeTexts[5] = {" Normal        - 0", " Accelerated   - 1",
                                       " Read Only     - 2", " Write Verify  - 3",
                                       " Exclusive R/W - 4"};

namespace {

// The frame of the record box: double lines top and bottom, single lines at the sides.
constexpr const char* kRecordFrame = "\xD5\xCD\xB8\xB3\xBE\xCD\xD4\xB3";
// Columns from the record count's position to the end of the row.
constexpr size_t kCountColumns = 80 - 69;


}  // namespace

Value hostCall(std::string_view name, std::vector<Value> arguments) {
  std::optional<Value> result = runtime().call(name, std::move(arguments));
  return result ? *result : Value();
}

void STATMSG(std::string_view message) {
  hostCall("SETCOLOR", {text("MnuColor")});
  hostCall("DEVPOS", {number(4), number(0)});
  std::string line = " " + std::string(message);
  if (message.size() < 79) line += std::string(79 - message.size(), ' ');
  hostCall("DEVOUT", {text(line)});
}

void DISPREC() {
  runtime().assign("NAME", hostCall("N_XFETCH", {text("NAME")}));
  runtime().assign("PHONE", hostCall("N_XFETCH", {text("PHONE")}));

  hostCall("SETCOLOR", {text("+BG/B")});
  hostCall("DISPBOX", {number(5), number(0), number(22), number(79), text(kRecordFrame)});
  hostCall("SETCOLOR", {text("+W/B")});
  hostCall("DISPBOX", {number(6), number(1), number(21), number(78), text(std::string(9, ' '))});
  hostCall("DEVPOS", {number(8), number(14)});
  hostCall("DEVOUT", {text("Name:")});
  hostCall("DEVPOS", {number(9), number(13)});
  hostCall("DEVOUT", {text("Phone:")});

  hostCall("SETCOLOR", {text("\"B/W,B/W,N\"")});
  hostCall("DEVPOS", {number(8), number(20)});
  hostCall("DEVOUT", {runtime().findVariable("NAME")->value});
  hostCall("DEVPOS", {number(9), number(20)});
  hostCall("DEVOUT", {runtime().findVariable("PHONE")->value});

  hostCall("SETCOLOR", {text("\"+W/B,B/W,N\"")});
  hostCall("SETCOLOR", {text("MnuColor")});
  hostCall("DEVPOS", {number(3), number(60)});
  hostCall("DEVOUT", {text("Records:")});
  hostCall("DEVPOS", {number(3), number(69)});
  // The count is padded to the end of the row, so a shorter count leaves no digits of a longer
  // one behind it.
  Value count = hostCall("ALLTRIM", {hostCall("STR", {hostCall("N_XLASTREC")})});
  std::string shown = count.kind() == ValueKind::kCharacter ? count.text() : std::string();
  if (shown.size() < kCountColumns) shown += std::string(kCountColumns - shown.size(), ' ');
  hostCall("DEVOUT", {text(shown)});
}

}  // namespace korb
