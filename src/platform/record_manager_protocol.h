// The interface of the record manager as every program on the machine sees it: the 28-byte
// parameter block that DS:DX addresses on INT 7Bh, the operation codes, the lock biases and the
// statuses it answers. Named once here for both sides of the interrupt: the library that issues
// requests and the engine that answers them, neither of which knows the other.
#pragma once

#include <cstdint>

namespace korb {

// Parameter block: 28 bytes, little-endian.
constexpr uint16_t kPbDataBuffer = 0;        // far address
constexpr uint16_t kPbDataLength = 4;        // word: offered in, returned out
constexpr uint16_t kPbPositionBlock = 6;     // far address: file block + 38
constexpr uint16_t kPbFileBlock = 10;        // far address of the 128-byte position block
constexpr uint16_t kPbOperation = 14;        // word, lock bias included
constexpr uint16_t kPbKeyBuffer = 16;        // far address
constexpr uint16_t kPbKeyBufferLength = 20;  // byte
constexpr uint16_t kPbKeyNumber = 21;        // signed byte
constexpr uint16_t kPbStatusAddress = 22;    // far address of the status word
constexpr uint16_t kPbInterfaceId = 26;      // word
constexpr uint16_t kParameterBlockSize = 28;
constexpr uint16_t kInterfaceId = 0x6176;

constexpr uint16_t kPositionBlockSize = 128;
// The offset of the INT 7Bh routine's address while a single-user record manager is loaded.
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
// 400 for a multiple-record lock; 100 and 300 would wait for it, 200 and 400 do not.
constexpr uint16_t kBiasSingleWait = 100;
constexpr uint16_t kBiasSingleNoWait = 200;
constexpr uint16_t kBiasMultipleWait = 300;
constexpr uint16_t kBiasMultipleNoWait = 400;
// Begin Transaction may carry 1000 or 2000 (the kinds of transaction).
constexpr uint16_t kBiasTransactionKind1 = 1000;
constexpr uint16_t kBiasTransactionKind2 = 2000;

// Open modes, carried as the key number of Open. An open mode counts 0 to 4 in the order below
// (the library's N_XOPENMOD); the key number is its negative.
constexpr int kModeNormal = 0;
constexpr int kModeAccelerated = -1;
constexpr int kModeReadOnly = -2;
constexpr int kModeVerify = -3;
constexpr int kModeExclusive = -4;
constexpr int kOpenModeCount = 5;
// The key number of Open for open mode 0..4.
constexpr int openModeKeyNumber(int mode) { return -mode; }

// Unlock key numbers: the single-record lock, every multiple-record lock of the file.
constexpr int kUnlockSingle = -1;
constexpr int kUnlockAllMultiple = -2;

// The multi-user interface on INT 2Fh (platform/interrupts.h names the vectors): the multiplex
// functions, the probe's answer in AL, and the AX of INT 7Fh, which gives up the processor while
// a request is not yet processed.
constexpr uint16_t kMultiUserProbe = 0xAB00;
constexpr uint16_t kMultiUserRequest = 0xAB01;          // no process id known yet
constexpr uint16_t kMultiUserRequestWithId = 0xAB02;    // BX = process id
constexpr uint8_t kMultiUserPresent = 0x4D;             // "M" in AL
constexpr uint16_t kYieldProcessor = 0x0200;            // AX of INT 7Fh while a request waits

// Statuses (docs/status-codes.md says which situation gives which).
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
constexpr uint16_t kStatusRecordManagerInactive = 20;  // set by callers when nothing answers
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
constexpr uint16_t kStatusEndOfFileVariant = 64;  // an end of file that callers take as 9
constexpr uint16_t kStatusRecordLocked = 84;
constexpr uint16_t kStatusFileLocked = 85;
constexpr uint16_t kStatusTooManyFiles = 86;
constexpr uint16_t kStatusIncompatibleMode = 88;
constexpr uint16_t kStatusPermissionError = 94;

}  // namespace korb
