// The record manager's side of the parameter block: offsets of its fields, operation codes, lock
// biases, open modes and every status the engine answers. Named once here and used by name in
// the engine and in nxutil; docs/status-codes.md says which situation gives which status.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korb {

// Parameter block: 28 bytes at DS:DX, little-endian.
constexpr uint32_t kParameterBlockSize = 28;
constexpr uint32_t kPbDataBuffer = 0;      // far address
constexpr uint32_t kPbDataLength = 4;      // word: offered in, returned out
constexpr uint32_t kPbPositionBlock = 6;   // far address: file block + 38 (not used by the engine)
constexpr uint32_t kPbFileBlock = 10;      // far address of the 128-byte position block
constexpr uint32_t kPbOperation = 14;      // word, lock bias included
constexpr uint32_t kPbKeyBuffer = 16;      // far address
constexpr uint32_t kPbKeyBufferLength = 20;  // byte
constexpr uint32_t kPbKeyNumber = 21;      // signed byte
constexpr uint32_t kPbStatusWord = 22;     // far address of the status word
constexpr uint32_t kPbInterfaceId = 26;    // word
constexpr uint16_t kInterfaceId = 0x6176;

constexpr uint32_t kPositionBlockSize = 128;
constexpr uint16_t kRecordManagerRoutineOffset = 0x0033;

// Operation codes.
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

// Lock biases added to a read operation. 100 and 200 ask for the single-record lock, 300 and
// 400 for a multiple-record lock; the engine never waits for a lock, so the waiting biases
// (100, 300) behave as their no-wait partners (200, 400).
constexpr uint16_t kBiasSingleWait = 100;
constexpr uint16_t kBiasSingleNoWait = 200;
constexpr uint16_t kBiasMultipleWait = 300;
constexpr uint16_t kBiasMultipleNoWait = 400;
// Begin Transaction may carry 1000 or 2000 (the kinds of transaction); both begin the same kind.
constexpr uint16_t kBiasTransactionKind1 = 1000;
constexpr uint16_t kBiasTransactionKind2 = 2000;

// Open modes, carried as the key number of Open.
constexpr int kModeNormal = 0;
constexpr int kModeAccelerated = -1;
constexpr int kModeReadOnly = -2;
constexpr int kModeVerify = -3;
constexpr int kModeExclusive = -4;

// Unlock key numbers.
constexpr int kUnlockSingle = -1;
constexpr int kUnlockAllMultiple = -2;

// Version reply: 6 bytes.
constexpr uint16_t kEngineVersion = 6;
constexpr uint16_t kEngineRevision = 15;
constexpr uint8_t kEngineProduct = 'N';
constexpr uint32_t kVersionReplySize = 6;

// Statuses.
constexpr uint16_t kStatusSuccess = 0;
constexpr uint16_t kStatusInvalidOperation = 1;
constexpr uint16_t kStatusIoError = 2;
constexpr uint16_t kStatusFileNotOpen = 3;
constexpr uint16_t kStatusDuplicateKey = 5;
constexpr uint16_t kStatusInvalidKeyNumber = 6;
constexpr uint16_t kStatusInvalidPositioning = 8;
constexpr uint16_t kStatusEndOfFile = 9;
constexpr uint16_t kStatusKeyNotModifiable = 10;
constexpr uint16_t kStatusInvalidFileName = 11;
constexpr uint16_t kStatusFileNotFound = 12;
constexpr uint16_t kStatusDiskFull = 18;
constexpr uint16_t kStatusDataBufferTooShort = 22;
constexpr uint16_t kStatusPageSizeError = 24;
constexpr uint16_t kStatusCreateIoError = 25;
constexpr uint16_t kStatusNumberOfKeys = 26;
constexpr uint16_t kStatusInvalidKeyPosition = 27;
constexpr uint16_t kStatusInvalidRecordLength = 28;
constexpr uint16_t kStatusInvalidKeyLength = 29;
constexpr uint16_t kStatusNotADataFile = 30;
constexpr uint16_t kStatusTransactionActive = 37;
constexpr uint16_t kStatusNoTransaction = 39;
constexpr uint16_t kStatusNotAllowedInTransaction = 41;
constexpr uint16_t kStatusInvalidRecordAddress = 43;
constexpr uint16_t kStatusReadOnly = 46;
constexpr uint16_t kStatusFileExists = 59;
constexpr uint16_t kStatusRecordLocked = 84;
constexpr uint16_t kStatusFileLocked = 85;
constexpr uint16_t kStatusTooManyFiles = 86;
constexpr uint16_t kStatusIncompatibleMode = 88;
constexpr uint16_t kStatusPermissionError = 94;

// A status with its text: every status the engine gives, and the library's own codes, as
// data/QELVA.ERR ships them.
struct StatusText {
  uint16_t status;
  std::string_view text;
  bool fromEngine;  // false for the library's own codes
};
std::span<const StatusText> statusTexts();
// The text of a status; "Unknown status" for one not listed.
std::string_view statusText(uint16_t status);

}  // namespace korb
