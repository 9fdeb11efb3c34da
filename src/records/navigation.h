// Navigation entries: top, bottom, skip, goto, record number, eof, bof, record count.
#pragma once

namespace korb {

void N_XGOTOTOP();
void N_XGOTOBOT();
void N_XSKIP();
void N_XGOTO();
void N_XRECNO();
void N_XEOF();
void N_XBOF();
void N_XLASTREC();

void registerNavigationEntries();

}  // namespace korb
