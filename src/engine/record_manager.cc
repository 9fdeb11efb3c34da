/*
 * Carries requests between a program's parameter block and the station's request handler.
 * handleRequest decodes the block into a Request, dispatches it if the interface id matches, and
 * writes the returned length and the status back into the program's memory. installRecordManager
 * puts that method behind the interrupt vector and keeps a pointer it does not own.
 */
#include "engine/record_manager.h"

#include <memory>
#include <utility>

#include "engine/sqlite_storage.h"
#include "engine/station.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"

namespace korb {

namespace {

constexpr uint16_t kRoutineSegment = 0xC800;

}  // namespace

RecordManager::RecordManager() : station_(std::make_unique<Station<SqliteStorage>>()) {}
RecordManager::RecordManager(std::unique_ptr<RequestHandler> station)
    : station_(std::move(station)) {}
// Defaulted here because the header only declares RequestHandler, and unique_ptr needs the
// complete type to delete it.
RecordManager::~RecordManager() = default;

void RecordManager::handleRequest(Registers& registers) {
  std::span<uint8_t> block = resolve(makeFarAddress(registers.ds, registers.dx),
                                     kParameterBlockSize);
  if (block.data() == nullptr) {
    registers.ax = kStatusInvalidOperation;  // no block, so no status word to write
    return;
  }
  const uint8_t* bytes = block.data();
  Request request;
  const uint16_t operation = readWord(bytes + kPbOperation);
  // The hundreds are split off as the bias: operation 205 becomes operation 5 with bias 200.
  request.operation = operation % 100;
  request.bias = static_cast<uint16_t>(operation - request.operation);
  // Read as signed, so a byte of FFh is key number -1.
  request.keyNumber = static_cast<int8_t>(bytes[kPbKeyNumber]);
  request.dataAddress = readLong(bytes + kPbDataBuffer);
  request.dataLength = readWord(bytes + kPbDataLength);
  request.fileBlock = readLong(bytes + kPbFileBlock);
  request.keyAddress = readLong(bytes + kPbKeyBuffer);
  request.keyLength = bytes[kPbKeyBufferLength];
  // Taken before the dispatch, since a reply written over the block could change the address.
  const FarAddress statusAddress = readLong(bytes + kPbStatusAddress);

  const uint16_t status = readWord(bytes + kPbInterfaceId) == kInterfaceId
                              ? station_->dispatch(request)
                              : kStatusInvalidOperation;

  // The data buffer may overlap the block; the block is resolved again before it is written.
  std::span<uint8_t> again = resolve(makeFarAddress(registers.ds, registers.dx),
                                     kParameterBlockSize);
  // Without a returned length the program's own value stays in the block.
  if (request.lengthReturned && again.data() != nullptr) {
    writeWord(again.data() + kPbDataLength, request.returnedLength);
  }
  std::span<uint8_t> statusWord = resolve(statusAddress, 2);
  if (statusWord.data() != nullptr) writeWord(statusWord.data(), status);
  registers.ax = status;
}

namespace {

RecordManager* installedStation = nullptr;

}  // namespace

RecordManager* installRecordManager(RecordManager* station) {
  RecordManager* previous = installedStation;
  installedStation = station;
  if (station == nullptr) {
    clearVector(kRecordManagerVector);
  } else {
    // The handler captures the bare pointer: the caller must remove the station from the vector
    // before destroying it.
    setVector(kRecordManagerVector, makeFarAddress(kRoutineSegment, kRecordManagerRoutineOffset),
              [station](Registers& registers) { station->handleRequest(registers); });
  }
  return previous;
}

}  // namespace korb
