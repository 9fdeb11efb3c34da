#include "access/request_layer.h"

#include <cstring>

#include "access/memory_blocks.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"
#include "platform/data_segment.h"

namespace korb {

namespace {

// Detection state: all clear at program start. The multi-user probe runs on the first request
// only; engineFound, once set, stays for the run; processId, once nonzero, stays for the run.
RecordManagerDetection detection;

// Far pointer arithmetic as the machine does it: the offset wraps inside its segment.
FarAddress addToOffset(FarAddress address, uint16_t delta) {
  return makeFarAddress(segmentOf(address), static_cast<uint16_t>(offsetOf(address) + delta));
}

FarAddress parameterBlockAddress() { return dataAddress(kParameterBlockOffset); }

void loadParameterBlock(Registers& registers) {
  FarAddress block = parameterBlockAddress();
  registers.ds = segmentOf(block);
  registers.dx = offsetOf(block);
}

void issueSingleUser() {
  Registers registers;
  loadParameterBlock(registers);
  issueInterrupt(kRecordManagerVector, registers);
}

// The multi-user interface answers AL != 0 while it has not processed the request yet; the
// library then gives up the processor and asks again, as long as it takes.
void issueMultiUser() {
  for (;;) {
    Registers registers;
    loadParameterBlock(registers);
    if (detection.processId == 0) {
      registers.ax = kMultiUserRequest;
    } else {
      registers.ax = kMultiUserRequestWithId;
      registers.bx = detection.processId;
    }
    issueInterrupt(kMultiplexVector, registers);
    if ((registers.ax & 0xFF) != 0) {
      Registers yield;
      yield.ax = kYieldProcessor;
      issueInterrupt(kYieldVector, yield);
      continue;
    }
    if (detection.processId == 0) detection.processId = registers.bx;
    return;
  }
}

}  // namespace

RecordManagerDetection& recordManagerDetection() { return detection; }

uint8_t* parameterBlock() { return dataSegmentBytes().data() + kParameterBlockOffset; }

void prepareRequest(int handle) {
  uint8_t* block = parameterBlock();
  std::memset(block, 0, kParameterBlockSize);
  writeWord(block + kPbInterfaceId, kInterfaceId);
  block[kPbKeyBufferLength] = kKeyBufferLength;

  FarAddress fileBlock = 0;
  int keyNumber = -1;
  if (handle > 0 && handle <= kAreaCount) {
    fileBlock = fileControlBlocks[handle];
    writeLong(block + kPbFileBlock, fileBlock);
    writeLong(block + kPbKeyBuffer, addToOffset(fileBlock, kFcbKeyBuffer));
    // The key-number word is read through the block's address; a block that does not resolve
    // (not locked by the caller) reads as a file without index, and the record manager then
    // refuses the addresses themselves.
    uint8_t* keyWord = blockBytes(addToOffset(fileBlock, kFcbKeyNumberWord), 2);
    uint16_t keyNumberWord = keyWord == nullptr ? 0 : readWord(keyWord);
    keyNumber = static_cast<uint8_t>(keyNumberWord & 0xFF) - 1;
  }
  block[kPbKeyNumber] = static_cast<uint8_t>(keyNumber);
  writeLong(block + kPbPositionBlock, addToOffset(fileBlock, kPositionBlockOffset));
}

void setRequest(uint16_t operation, FarAddress dataBuffer, uint16_t dataLength) {
  uint8_t* block = parameterBlock();
  writeWord(block + kPbOperation, operation);
  writeLong(block + kPbDataBuffer, dataBuffer);
  writeWord(block + kPbDataLength, dataLength);
}

uint16_t returnedDataLength() { return readWord(parameterBlock() + kPbDataLength); }

int issueInterrupt(uint8_t vector, Registers& registers) {
  Registers working;
  working.ax = registers.ax;
  working.bx = registers.bx;
  working.cx = registers.cx;
  working.dx = registers.dx;
  working.ds = registers.ds;
  working.es = registers.es;
  working.si = registers.si;
  working.di = registers.di;
  interrupt(vector, working);
  registers = working;
  if (working.carry) {
    lastError = working.ax;
    return 0;
  }
  return 1;
}

bool engineReady() {
  status = 0;
  if (detection.engineFound) return true;
  if (!detection.probeDone) {
    detection.probeDone = true;
    uint8_t dosMajor = static_cast<uint8_t>(host().dosVersion() & 0xFF);
    if (dosMajor >= 3) {
      Registers probe;
      probe.ax = kMultiUserProbe;
      issueInterrupt(kMultiplexVector, probe);
      detection.multiUser = (probe.ax & 0xFF) == kMultiUserPresent;
    }
  }
  if (detection.multiUser) {
    detection.engineFound = true;
    return true;
  }
  Registers vector;
  vector.ax = static_cast<uint16_t>(0x3500 | kRecordManagerVector);
  issueInterrupt(kDosServicesVector, vector);
  if (vector.bx == kRecordManagerRoutineOffset) {
    detection.engineFound = true;
    return true;
  }
  setStatus(kStatusRecordManagerInactive);
  return false;
}

int callRecordManager() {
  writeLong(parameterBlock() + kPbStatusAddress, status.address());
  if (!engineReady()) return status;
  if (detection.multiUser) {
    issueMultiUser();
  } else {
    issueSingleUser();
  }
  if (status == kStatusEndOfFileVariant) status = kStatusEndOfFile;
  if (status > 0 && status != kStatusEndOfFile) setStatus(status);
  return status;
}

}  // namespace korb
