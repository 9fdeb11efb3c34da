// The request layer: the one parameter block, the routine that fills it from a file's control
// block, the detection of the record manager (single-user INT 7Bh, multi-user INT 2Fh) and the
// routine that issues a request. Every record-manager operation of the library goes through here.
#pragma once

#include <cstdint>

#include "access/library_data.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"

namespace korb {

// Operation codes the library issues.
constexpr uint16_t kOpOpen = 0;
constexpr uint16_t kOpClose = 1;
constexpr uint16_t kOpInsert = 2;
constexpr uint16_t kOpUpdate = 3;
constexpr uint16_t kOpDelete = 4;
constexpr uint16_t kOpGetNext = 6;
constexpr uint16_t kOpGetPrevious = 7;
constexpr uint16_t kOpGetFirst = 12;
constexpr uint16_t kOpGetLast = 13;
constexpr uint16_t kOpCreate = 14;
constexpr uint16_t kOpStat = 15;
constexpr uint16_t kOpBeginTransaction = 19;
constexpr uint16_t kOpEndTransaction = 20;
constexpr uint16_t kOpAbortTransaction = 21;
constexpr uint16_t kOpGetPosition = 22;
constexpr uint16_t kOpGetDirect = 23;
constexpr uint16_t kOpStepNext = 24;
constexpr uint16_t kOpVersion = 26;
constexpr uint16_t kOpUnlock = 27;
constexpr uint16_t kOpReset = 28;
constexpr uint16_t kOpStepFirst = 33;
constexpr uint16_t kOpStepLast = 34;
constexpr uint16_t kOpStepPrevious = 35;
constexpr uint16_t kLockBias = 400;

// Statuses the library tests.
constexpr int kStatusSuccess = 0;
constexpr int kStatusEndOfFile = 9;
constexpr int kStatusInvalidFileName = 11;
constexpr int kStatusRecordManagerInactive = 20;
constexpr int kStatusDataBufferTooShort = 22;
constexpr int kStatusEndOfFileVariant = 64;
constexpr int kStatusRecordInUse = 84;
constexpr int kStatusFileInUse = 85;
constexpr int kStatusIncompatibleMode = 88;
constexpr int kStatusPermissionError = 94;
constexpr int kStatusNoRecord = -109;  // the movement core's end of file

// Parameter block layout (28 bytes, little-endian).
constexpr uint16_t kPbDataBuffer = 0;
constexpr uint16_t kPbDataLength = 4;
constexpr uint16_t kPbPositionBlock = 6;
constexpr uint16_t kPbFileBlock = 10;
constexpr uint16_t kPbOperation = 14;
constexpr uint16_t kPbKeyBuffer = 16;
constexpr uint16_t kPbKeyBufferLength = 20;
constexpr uint16_t kPbKeyNumber = 21;
constexpr uint16_t kPbStatusAddress = 22;
constexpr uint16_t kPbInterfaceId = 26;
constexpr uint16_t kParameterBlockSize = 28;
constexpr uint16_t kInterfaceId = 0x6176;
constexpr uint16_t kSingleUserVectorOffset = 0x0033;
constexpr uint8_t kKeyBufferLength = 255;

// Multiplex functions of the multi-user interface, and its answer to the probe.
constexpr uint16_t kMultiUserProbe = 0xAB00;
constexpr uint16_t kMultiUserRequest = 0xAB01;          // no process id known yet
constexpr uint16_t kMultiUserRequestWithId = 0xAB02;    // BX = process id
constexpr uint8_t kMultiUserPresent = 0x4D;             // "M" in AL
constexpr uint16_t kYieldProcessor = 0x0200;            // AX of INT 7Fh while a request waits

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
bool engineReady();

// Issues the block (detecting the record manager first) and returns status.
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
