#include "records/locks_transactions.h"

#include "access/library_data.h"
#include "access/request_layer.h"
#include "access/work_areas.h"
#include "errors/error_reporting.h"
#include "access/entry_frame.h"
#include "host/host_contract.h"
#include "tables/movement_core.h"
#include "tables/open_table.h"

namespace korb {

namespace {

enum TransactionKind { kBegin = 0, kEnd = 1, kAbort = 2 };

// Statuses a refused lock keeps to itself: another station holds the record or the file, or the
// table is at end of file. The caller learns them from N_XERROR.
bool silentLockFailure(int code) {
  return code == kStatusRecordLocked || code == kStatusFileLocked || code == kErrorEndOfFile;
}

void transactionEntry(int kind) {
  enterEntry();
  transactionRequest(kind);
  finishEntry();
  leaveEntry();
}

}  // namespace

bool lockRecord(int area) {
  if (area < 0 || area > kAreaCount || areaTables[area] == nullptr) {
    setStatus(kErrorNoTable);
    return false;
  }
  if (areaTables[area]->eof) {
    setStatus(kErrorEndOfFile);
    return false;
  }
  // Get Position, then Get Direct with the no-wait multiple-record lock; the record buffer then
  // holds the record as read under the lock. The lock stays until the next Unlock.
  reportsSuppressed = true;
  moveRecord(kMoveReread | kMoveLockBias, area);
  reportsSuppressed = false;
  return status <= 0;
}

bool unlockRecords(int area) { return moveRecord(kMoveUnlock, area); }

int transactionRequest(int kind) {
  uint16_t operation = kOpBeginTransaction;
  if (kind == kEnd) operation = kOpEndTransaction;
  if (kind == kAbort) operation = kOpAbortTransaction;
  prepareRequest(0);
  setRequest(operation, 0, 0);
  return callRecordManager();
}

void N_XRLOCK() {
  enterEntry();
  bool locked = false;
  if (requireOpenTable()) {
    locked = lockRecord(0);
    if (!locked && !silentLockFailure(status)) reportError();
  }
  returnLogical(locked);
  leaveEntry();
}

void N_XUNLOCK() {
  enterEntry();
  if (requireOpenTable()) {
    unlockRecords(0);
    finishEntry();
  } else {
    returnLogical(false);
  }
  leaveEntry();
}

void N_XTRANON() { transactionEntry(kBegin); }
void N_XTRANOFF() { transactionEntry(kEnd); }
void N_XTRANABT() { transactionEntry(kAbort); }
void N_XTRANSET() { transactionEntry(paramFlag(1) ? kBegin : kEnd); }

void N_XREFRESH() {
  enterEntry();
  if (selectCurrentArea()) {
    moveRecord(kMoveReread, 0);
    returnLogical(currentTable()->recordValid != 0);
  } else {
    returnLogical(false);
  }
  leaveEntry();
}

void registerLockEntries() {
  HostRuntime& runtime = host();
  runtime.registerEntry("N_XRLOCK", N_XRLOCK);
  runtime.registerEntry("N_XUNLOCK", N_XUNLOCK);
  runtime.registerEntry("N_XTRANON", N_XTRANON);
  runtime.registerEntry("N_XTRANOFF", N_XTRANOFF);
  runtime.registerEntry("N_XTRANABT", N_XTRANABT);
  runtime.registerEntry("N_XTRANSET", N_XTRANSET);
  runtime.registerEntry("N_XREFRESH", N_XREFRESH);
}

}  // namespace korb
