// The request layer: the one parameter block, the routine that fills it from a file's control
// block, the detection of the record manager (single-user INT 7Bh, multi-user INT 2Fh) and the
// routine that issues a request. Every record-manager operation of the library goes through here.
#pragma once

#include <cstdint>

#include "access/library_data.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "platform/record_manager_protocol.h"

namespace korb {

// The lock bias the library adds: a multiple-record lock that does not wait.
constexpr uint16_t kLockBias = kBiasMultipleNoWait;
// The movement core's end of file (the library's own status, never the record manager's).
constexpr int kStatusNoRecord = -109;
constexpr uint8_t kKeyBufferLength = 255;

// FileControlBlock layout (385 bytes of movable memory).
constexpr uint16_t kFcbPositionBlock = 0;    // 128 bytes, the record manager's
constexpr uint16_t kFcbKeyBuffer = 128;      // 255 bytes
constexpr uint16_t kFcbKeyNumberWord = 383;  // key number + 1; 0 = no index
constexpr uint16_t kFileControlBlockSize = 385;
constexpr uint16_t kPositionBlockOffset = 38;  // position block address = file block + 38

// The parameter block's bytes in the data segment.
uint8_t* parameterBlock();

// Fills the block for one request; handle 0 means no file. The handle's control block must be
// locked by the caller (lockControlBlock).
void prepareRequest(int handle);
// Sets the block's operation code, data buffer address and offered length.
void setRequest(uint16_t operation, FarAddress dataBuffer, uint16_t dataLength);
// The data length the record manager returned in the block.
uint16_t returnedDataLength();

// Finds the record manager (run at the start of every request): status = 0, then true when it
// is there. The multi-user probe runs once; the INT 7Bh check runs again until it succeeds.
// Not found: setStatus(20) and false.
[[nodiscard]] bool engineReady();

// Issues the block (detecting the record manager first) and returns status. Here and in the
// movement core, the session, locks and record writes, a routine's outcome is also left in
// `status`, which finishEntry reports; an entry that ends with finishEntry may ignore the result.
int callRecordManager();

// The software-interrupt routine: loads the registers (DS:DX from the block), issues the
// interrupt, stores the registers back. Carry set: lastError = AX and the result is 0; else 1.
int issueInterrupt(uint8_t vector, Registers& registers);

// Detection state, 0 at program start; exposed for tests.
struct RecordManagerDetection {
  bool probeDone = false;
  bool multiUser = false;
  bool engineFound = false;
  uint16_t processId = 0;
};
RecordManagerDetection& recordManagerDetection();

}  // namespace korb
