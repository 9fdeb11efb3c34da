// Reading and writing records: N_XFETCH, N_XREPLACE on the record buffer; N_XUPDATE, N_XINSERT,
// N_XDELETE to the file, with the rereading and repositioning that follow.
#pragma once

namespace korb {

bool requestUpdate();
bool requestInsert();
bool requestDelete();

void N_XFETCH();
void N_XREPLACE();
void N_XUPDATE();
void N_XINSERT();
void N_XDELETE();

void registerRecordEntries();

}  // namespace korb
