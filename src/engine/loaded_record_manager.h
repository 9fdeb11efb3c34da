// The record manager a program loads, and the way a program's request reaches it. With KORB_SERVER
// set (docs/multi-user.md) that is the multi-user interface on the server, at INT 2Fh; otherwise
// the single-user engine on the local files, at INT 7Bh. korb, nxsh (RMLOAD, RMUNLOAD) and nxutil
// load and remove it through here.
#pragma once

#include "platform/interrupts.h"

namespace korb {

// The process's own station, created on first use, installed / removed at its interrupt.
void loadRecordManager();
void unloadRecordManager();
// Whether the station loaded is the multi-user interface.
bool multiUserLoaded();

// Issues the request DS:DX addresses to the station loaded here, as a program does, and returns
// when it is processed: INT 2Fh AB01h / AB02h with INT 7Fh while not yet processed when the
// multi-user interface is loaded (the process id it returns kept for the run), INT 7Bh otherwise.
void issueRequest(Registers& registers);
// The loop of a program on the multi-user interface: AB01h while `processId` is 0, else AB02h with
// BX = `processId`, INT 7Fh and again while AL is not 0. Takes the BX of the processed request
// into a `processId` of 0; `registers` are the processed request's.
void issueMultiUserRequest(Registers& registers, uint16_t& processId);

}  // namespace korb
