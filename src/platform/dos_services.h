// DOS services of INT 21h on POSIX: 30h version, 35h get vector, 3Dh open, 3Eh close, 3Fh read,
// 40h write, 42h seek, 4400h device information, 59h extended error. Failures set carry with a DOS error code in AX, as DOS
// does. Buffers and path names are far addresses (DS:DX) resolved through the segment table.
// A DOS handle is the POSIX descriptor; 0, 1 and 2 are standard input, output and error. Other
// descriptors are DOS handles only from their open by 3Dh to their close by 3Eh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace korb {

// Function 4400h answers in DX; this bit is set for a device (anything but a regular file: a
// character device, a FIFO, a socket), clear for a file.
constexpr uint16_t kDosDeviceBit = 0x0080;

// DOS error codes the services give.
constexpr uint16_t kDosInvalidFunction = 1;
constexpr uint16_t kDosFileNotFound = 2;
constexpr uint16_t kDosPathNotFound = 3;
constexpr uint16_t kDosTooManyOpenFiles = 4;
constexpr uint16_t kDosAccessDenied = 5;
constexpr uint16_t kDosInvalidHandle = 6;
constexpr uint16_t kDosInvalidAccessCode = 12;
constexpr uint16_t kDosInvalidAddress = 9;  // a far address that does not resolve

// Installs the INT 21h handler (idempotent). Reported DOS version: 5.00 unless changed.
void installDosServices();
void setReportedDosVersion(uint8_t major, uint8_t minor);

// The last byte written to handle 1 through function 40h, or -1 when none yet; and a way for a
// program that writes standard output itself to record its own last byte, so that both writers
// agree on whether the output stands at the start of a line.
int lastStandardOutputByte();
void noteStandardOutputByte(uint8_t byte);

// Where function 40h sends what is written to handle 1: a program that owns the terminal installs
// a writer (it must take all the bytes); an empty writer restores writing to the process's
// standard output. The last byte is tracked either way.
using StandardOutputWriter = std::function<void(const uint8_t* bytes, size_t length)>;
void setStandardOutputWriter(StandardOutputWriter writer);

// The DOS error code for a POSIX errno value, as the services report it.
[[nodiscard]] uint16_t dosErrorFromErrno(int error);

}  // namespace korb
