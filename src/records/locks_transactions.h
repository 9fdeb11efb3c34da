// Record locks and transactions: the library only asks the record manager for them.
#pragma once

namespace korb {

bool lockRecord(int area);
bool unlockRecords(int area);
// kind 0 Begin, 1 End, 2 Abort Transaction.
int transactionRequest(int kind);

void N_XRLOCK();
void N_XUNLOCK();
void N_XTRANON();
void N_XTRANOFF();
void N_XTRANABT();
void N_XTRANSET();
void N_XREFRESH();

void registerLockEntries();

}  // namespace korb
