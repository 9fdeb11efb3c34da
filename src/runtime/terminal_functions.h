// The terminal's host functions, registered by name with the runtime: SETCOLOR, SCROLL, SETPOS,
// DEVPOS, DEVOUT, QOUT, DISPBOX, __ATPROMPT, __MENUTO, SETKEY, __KEYBOARD, LASTKEY, __GET,
// READMODAL and __KILLREAD. SET, DBSELECTAR and DBCLOSEALL are the runtime's own
// (registerHostFunctions). Programs (korb, nxsh) call them through Runtime::call.
#pragma once

#include "runtime/field_edit.h"
#include "runtime/menu.h"
#include "runtime/runtime.h"
#include "runtime/terminal.h"

namespace korb {

void registerTerminalFunctions(Runtime& runtime, Terminal& terminal);

// The menu's and field editing's SET values as the runtime holds them now.
MenuSettings menuSettings(Runtime& runtime);
EditSettings editSettings(Runtime& runtime);

// A pending edit over the memory variable named `name` ("M->NAME" or "NAME"), looked up each time
// it is read or assigned, so a PRIVATE declared later is the one edited. Null accessors when
// the name is empty.
PendingEdit memoryVariableEdit(Runtime& runtime, int row, int column, const std::string& name);

}  // namespace korb
