// Posting: every record of KORB2.DAT copied into KORB.DAT as a new record inside one transaction,
// and N_XSELECT, the work-area selection the command moves between the two files with.
#include <string>

#include "app/korb_program.h"

namespace korb {

namespace {

int currentArea() { return static_cast<int>(hostCall("SELECT").integerValue()); }

}  // namespace

Value N_XSELECT(std::optional<Value> target) {
  if (!target || target->isNil()) return number(currentArea());
  Value wanted = target->kind() == ValueKind::kReference ? target->dereference() : *target;
  int64_t area = 0;
  if (wanted.kind() == ValueKind::kNumeric && wanted.numberValue() > 0) {
    area = wanted.integerValue();
  } else if (wanted.kind() == ValueKind::kNumeric || wanted.kind() == ValueKind::kCharacter) {
    // The area query answers a number; anything else (its answer to a negative number) is no
    // area, and the current area stays.
    Value found = hostCall("N__XSELECT", {wanted});
    if (found.kind() == ValueKind::kNumeric) area = found.integerValue();
  }
  if (area > 0) hostCall("DBSELECTAR", {number(area)});
  return number(currentArea());
}

void POSTREC() {
  Runtime::ProcedureScope scope(runtime());
  runtime().declarePrivate("NEWNAME");
  runtime().declarePrivate("NEWPHONE");
  runtime().assign("NEWNAME", text(std::string(30, ' ')));
  runtime().assign("NEWPHONE", text(std::string(14, ' ')));

  N_XSELECT(number(0));
  hostCall("N_XUSE", {text("KORB2.DAT"), text(kPostingLayout)});
  Value code = hostCall("N_XERROR");
  if (code.kind() == ValueKind::kNumeric && code.numberValue() != 0) {
    hostCall("DEVPOS", {number(1), number(1)});
    hostCall("DEVOUT", {text("Error opening KORB2 Posting datafile")});
    N_XSELECT(text("KORB"));
    return;
  }
  hostCall("N_XTRANON");
  for (;;) {
    Value atEnd = hostCall("N_XEOF");
    if (atEnd.kind() != ValueKind::kLogical || atEnd.logicalValue()) break;
    runtime().assign("NEWNAME", hostCall("N_XFETCH", {text("NAME2")}));
    runtime().assign("NEWPHONE", hostCall("N_XFETCH", {text("PHONE2")}));
    N_XSELECT(text("KORB"));
    hostCall("N_XREPLACE", {text("NAME"), variable("NEWNAME"), text("PHONE"), variable("NEWPHONE")});
    hostCall("N_XINSERT");
    N_XSELECT(text("KORB2"));
    // A skip that fails leaves the posting file where it was; going on would copy the same
    // record for ever.
    Value moved = hostCall("N_XSKIP");
    if (moved.kind() == ValueKind::kLogical && !moved.logicalValue()) break;
  }
  N_XSELECT(text("KORB2"));
  hostCall("N_XTRANOFF");
  hostCall("N_XCLOSE");
  N_XSELECT(text("KORB"));
}

}  // namespace korb
