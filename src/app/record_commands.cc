// The record commands behind the menu: next, previous, add, edit, delete, open mode, lock,
// unlock, transaction tracking, and the closing actions of "Quit".
#include <cmath>
#include <string>

#include "app/korb_program.h"

namespace korb {

namespace {

// An answer that is not a number counts as no error.
bool hadError() {
  Value code = hostCall("N_XERROR");
  return code.kind() == ValueKind::kNumeric && code.numberValue() != 0;
}

// Edits NAME at (8,20) and PHONE at (9,20) through the list of pending edits, then empties it.
void editNameAndPhone() {
  // Needs a ProcedureScope opened by the caller, as GETLIST is declared private in it. The edits
  // are pushed after GETLIST is assigned, so this relies on the variable sharing the array that
  // getList points to.
  Runtime& host = runtime();
  host.declarePrivate("GETLIST");
  auto getList = std::make_shared<ValueArray>();
  host.assign("GETLIST", Value::array(getList));
  hostCall("SETPOS", {number(8), number(20)});
  // M-> names the memory variable, so the edit changes whichever NAME is visible: the private one
  // in ADDREC, the program-wide one in EDITREC.
  getList->push_back(hostCall("__GET", {Value(), text("M->NAME"), Value(), Value(), Value()}));
  hostCall("SETPOS", {number(9), number(20)});
  getList->push_back(hostCall("__GET", {Value(), text("M->PHONE"), Value(), Value(), Value()}));
  hostCall("READMODAL", {variable("GETLIST")});
  host.assign("GETLIST", Value::array(ValueArray{}));
}

// Key 27 is Esc. Ask right after the edit, before another key is read.
bool editingAbandoned() {
  Value key = hostCall("LASTKEY");
  return key.kind() == ValueKind::kNumeric && key.integerValue() == 27;
}

// Goes to the record number that is already current, ahead of an update or delete. RECNO is
// private, so the caller must have opened a ProcedureScope.
void reselectCurrentRecord() {
  runtime().declarePrivate("RECNO");
  runtime().assign("RECNO", hostCall("N_XRECNO"));
  hostCall("N_XGOTO", {variable("RECNO")});
}

void storeNameAndPhone() {
  hostCall("N_XREPLACE", {text("NAME"), variable("NAME"), text("PHONE"), variable("PHONE")});
}

}  // namespace

// A skip past the last record is taken back by going to the bottom, so a current record remains.
// The display is left alone then, and only the message changes.
void NEXTREC() {
  hostCall("N_XSKIP");
  if (isTrue(hostCall("N_XEOF"))) {
    hostCall("N_XGOTOBOT");
    STATMSG("End of file!");
    return;
  }
  STATMSG("");
  DISPREC();
}

void PREVREC() {
  hostCall("N_XSKIP", {number(-1)});
  if (isTrue(hostCall("N_XBOF"))) {
    hostCall("N_XGOTOTOP");
    STATMSG("Beginning of file!");
    return;
  }
  STATMSG("");
  DISPREC();
}

void ADDREC() {
  Runtime::ProcedureScope scope(runtime());
  // The command's own NAME and PHONE hide the program-wide ones until it returns.
  runtime().declarePrivate("NAME");
  runtime().declarePrivate("PHONE");
  runtime().assign("NAME", text(std::string(30, ' ')));
  runtime().assign("PHONE", text(std::string(14, ' ')));
  STATMSG("Enter new record. ^W to save; Esc to abandon");
  editNameAndPhone();
  STATMSG("");
  // Esc leaves before anything is stored; the private NAME and PHONE vanish with the scope.
  if (editingAbandoned()) return;
  storeNameAndPhone();
  hostCall("N_XINSERT");
  DISPREC();
}

void EDITREC() {
  Runtime::ProcedureScope scope(runtime());
  STATMSG("Edit record. ^W to save; Esc to abandon");
  editNameAndPhone();
  STATMSG("");
  if (editingAbandoned()) return;
  // The order is reposition, put in the edited values, update: the values are set last before the
  // write.
  reselectCurrentRecord();
  storeNameAndPhone();
  hostCall("N_XUPDATE");
  DISPREC();
}

void DELREC() {
  Runtime::ProcedureScope scope(runtime());
  reselectCurrentRecord();
  hostCall("N_XDELETE");
  // Steps back from the deleted place, so the display that follows shows the record before it.
  hostCall("N_XSKIP", {number(-1)});
  STATMSG("");
  DISPREC();
}

// Closes the file and opens it again in the next mode, going round from 4 to 0. KORB uses it for
// the first open as well, with CURFILEMOD set one lower than the mode wanted.
void FILEMODE() {
  Runtime::ProcedureScope scope(runtime());
  double next = variable("CURFILEMOD").numberValue() + 1;
  if (next > 4) next = 0;
  // A start-up mode that is no whole number from 0 to 4 opens in mode 0.
  if (!(next >= 0) || next != std::floor(next)) next = 0;
  // Only whole numbers from 0 to 4 get this far, since the negated comparison above also catches a
  // NaN. The index therefore fits the five mode texts.
  int mode = static_cast<int>(next);
  runtime().assign("CURFILEMOD", number(mode));
  runtime().declarePrivate("OPENFMODE");
  runtime().assign("OPENFMODE", text(kOpenModeTexts[mode]));

  hostCall("SETCOLOR", {text("MnuColor")});
  hostCall("DEVPOS", {number(3), number(0)});
  hostCall("DEVOUT", {variable("OPENFMODE")});
  STATMSG("");
  hostCall("N_XCLOSE");
  // This answer is dropped; the check after N_XUSE decides whether the open worked.
  hostCall("N_XERROR");
  hostCall("N_XLOGIN");
  // The mode has to be set before N_XUSE opens the file.
  hostCall("N_XOPENMOD", {variable("CURFILEMOD")});
  hostCall("N_XUSE", {text("KORB.DAT"), text(kBaseLayout)});
  // CURFILEMOD keeps the failed mode, so the next File-Mode choice tries the one after it.
  if (hadError()) {
    hostCall("QOUT", {text("Error opening KORB datafile")});
    return;
  }
  DISPREC();
}

void LOCKREC() { hostCall("N_XRLOCK"); }

void UNLOCKRECS() { hostCall("N_XUNLOCK"); }

void TRANSTRACK() {
  hostCall("SETCOLOR", {text("MnuColor")});
  if (!isTrue(variable("TRANSTRACK"))) {
    runtime().assign("TRANSTRACK", Value::logical(true));
    hostCall("N_XTRANON");
    hostCall("DEVPOS", {number(3), number(25)});
    // The blank after ON covers the last letter of OFF from the earlier text.
    hostCall("DEVOUT", {text("Transaction Tracking is ON ")});
  } else {
    runtime().assign("TRANSTRACK", Value::logical(false));
    hostCall("N_XTRANOFF");
    hostCall("DEVPOS", {number(3), number(25)});
    hostCall("DEVOUT", {text("Transaction Tracking is OFF")});
  }
  DISPREC();
}

// KORB calls this before N_XLOGOUT. GETLIST is emptied too, so no pending edits are left behind.
void QUITSTUFF() {
  hostCall("DBCLOSEALL");
  hostCall("SETCOLOR", {text("\"+W/B,B/W,N\"")});
  hostCall("SCROLL");
  hostCall("SETPOS", {number(0), number(0)});
  hostCall("__KILLREAD");
  runtime().assign("GETLIST", Value::array(ValueArray{}));
}

}  // namespace korb
