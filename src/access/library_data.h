// The library's globals that have far addresses, laid out in the machine's data segment, and the
// two global words `status` and `lastError`, and the session's two directories. Every routine of the library reads and writes these;
// the record manager writes `status`, data lengths and buffers through the parameter block.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"
#include "platform/data_segment.h"

namespace korb {

// Offsets in the data segment. Each buffer is owned by the routine named beside it and is used
// only between its own prepareRequest and the end of that request (requests never nest).
constexpr uint16_t kParameterBlockOffset = 0x0000;  // 28 bytes, the one parameter block
constexpr uint16_t kStatusOffset = 0x0020;          // 16-bit status word
constexpr uint16_t kVersionInfoOffset = 0x0030;     // 6 bytes, reply of Version (session)
constexpr uint16_t kPositionBufferOffset = 0x0040;  // 2 + 32 bytes: N_XRECNO and N_XGOTO work buffer
constexpr uint16_t kStatBufferOffset = 0x0080;      // 665 bytes: Stat reply (statTable)
constexpr uint16_t kDosBufferOffset = 0x0400;       // 256 bytes: DOS path names and reads (errors)
constexpr uint16_t kErrorLineOffset = 0x0500;       // 256 bytes: the error line written to stdout
constexpr uint16_t kStatBufferLength = 665;
constexpr uint16_t kDosBufferLength = 256;
constexpr uint16_t kErrorLineLength = 256;

// A signed 16-bit word at a fixed offset of the data segment, used like a variable.
class DataWord {
 public:
  explicit constexpr DataWord(uint16_t offset) : offset_(offset) {}
  operator int16_t() const { return static_cast<int16_t>(readWord(dataSegmentBytes().data() + offset_)); }
  DataWord& operator=(int value) {
    writeWord(dataSegmentBytes().data() + offset_, static_cast<uint16_t>(value));
    return *this;
  }
  FarAddress address() const { return dataAddress(offset_); }
 private:
  uint16_t offset_;
};

// `status`: the outcome of the last request or check; 0 or less is success (-109: no record
// there). It lives in the data segment because the record manager writes it.
inline DataWord status{kStatusOffset};

// `lastError`: the code to report and what N_XERROR returns; cleared by enterEntry.
extern uint16_t lastError;

// status = lastError = code.
void setStatus(int code);

// The two directories N_XLOGIN sets and keeps across sessions: where the message file is looked
// for, and what every data file name given to N_XUSE is joined to.
constexpr int kDirectoryLength = 63;
extern char messageDirectory[kDirectoryLength + 1];
extern char dataDirectory[kDirectoryLength + 1];

}  // namespace korb
