#include "platform/dos_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/dos_paths.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"

namespace korb {

namespace {

// DOS function numbers (AH).
constexpr uint8_t kGetVersion = 0x30;
constexpr uint8_t kGetVector = 0x35;
constexpr uint8_t kOpenFile = 0x3D;
constexpr uint8_t kCloseFile = 0x3E;
constexpr uint8_t kReadFile = 0x3F;
constexpr uint8_t kWriteFile = 0x40;
constexpr uint8_t kSeekFile = 0x42;
constexpr uint8_t kGetExtendedError = 0x59;
constexpr uint8_t kDeviceControl = 0x44;
constexpr uint8_t kGetDeviceInformation = 0x00;

constexpr uint16_t kDosGeneralFailure = 31;

// Extended-error classes, suggested actions and loci.
constexpr uint8_t kClassOutOfResource = 1;
constexpr uint8_t kClassAuthorization = 3;
constexpr uint8_t kClassApplication = 7;
constexpr uint8_t kClassNotFound = 8;
constexpr uint8_t kClassUnknown = 13;
constexpr uint8_t kActionAbort = 4;
constexpr uint8_t kActionUser = 3;
constexpr uint8_t kLocusUnknown = 1;
constexpr uint8_t kLocusBlockDevice = 2;
constexpr uint8_t kLocusMemory = 5;

// Longest DOS path name accepted from DS:DX, terminator excluded.
constexpr uint32_t kMaxDosPath = 4096;

// Where the INT 21h routine is said to live (what function 35h reports for vector 21h).
constexpr FarAddress kDosServicesAddress = makeFarAddress(0xF000, 0x1460);

struct ExtendedError {
  uint16_t code = 0;
  uint8_t errorClass = 0;
  uint8_t action = 0;
  uint8_t locus = 0;
};

// State of the services: the version reported, the record of the last failing call (kept until
// the next failure, as function 59h reports it), the last byte written to handle 1 and the
// writer that takes handle 1's bytes.
struct DosState {
  uint8_t major = 5;
  uint8_t minor = 0;
  ExtendedError lastError;
  int lastOutputByte = -1;
  StandardOutputWriter outputWriter;
  // The handles function 3Dh opened and 3Eh has not closed yet. Only these and the standard
  // handles are DOS handles: a stray handle number never reaches a descriptor that someone else
  // owns (the record manager's database files, for one).
  std::vector<bool> openedHandles = std::vector<bool>(0x10000, false);
};

DosState& state() {
  static DosState dos;
  return dos;
}

ExtendedError describe(uint16_t code) {
  switch (code) {
    case kDosFileNotFound:
    case kDosPathNotFound:
      return {code, kClassNotFound, kActionUser, kLocusBlockDevice};
    case kDosTooManyOpenFiles:
      return {code, kClassOutOfResource, kActionAbort, kLocusUnknown};
    case kDosAccessDenied:
      return {code, kClassAuthorization, kActionUser, kLocusBlockDevice};
    case kDosInvalidAddress:
      return {code, kClassApplication, kActionAbort, kLocusMemory};
    case kDosInvalidFunction:
    case kDosInvalidHandle:
    case kDosInvalidAccessCode:
      return {code, kClassApplication, kActionAbort, kLocusUnknown};
    default:
      return {code, kClassUnknown, kActionAbort, kLocusUnknown};
  }
}

void fail(Registers& registers, uint16_t code) {
  state().lastError = describe(code);
  registers.ax = code;
  registers.carry = true;
}

void failWithErrno(Registers& registers) { fail(registers, dosErrorFromErrno(errno)); }

// A read or write refused with EBADF on a descriptor that is open was refused for the direction
// it was opened in: DOS calls that access denied, keeping invalid handle for closed ones.
void failTransfer(Registers& registers, int fd) {
  if (errno == EBADF && ::fcntl(fd, F_GETFL) != -1) return fail(registers, kDosAccessDenied);
  failWithErrno(registers);
}

// A missing file in a missing directory is "path not found", as DOS reports it.
[[nodiscard]] uint16_t openFailureCode(const std::string& path) {
  if (errno != ENOENT) return dosErrorFromErrno(errno);
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return kDosFileNotFound;
  struct stat info;
  std::string parent = path.substr(0, slash);
  return ::stat(parent.c_str(), &info) == 0 ? kDosFileNotFound : kDosPathNotFound;
}

bool isStandardHandle(uint16_t handle) { return handle <= 2; }

bool isDosHandle(uint16_t handle) { return isStandardHandle(handle) || state().openedHandles[handle]; }

void getVersion(Registers& registers) {
  registers.ax = static_cast<uint16_t>(state().major | (state().minor << 8));
  registers.bx = 0;
  registers.cx = 0;
}

void getVectorAddress(Registers& registers) {
  FarAddress address = getVector(static_cast<uint8_t>(registers.ax & 0xFF));
  registers.es = segmentOf(address);
  registers.bx = offsetOf(address);
}

void openFile(Registers& registers) {
  std::span<uint8_t> name = resolveString(makeFarAddress(registers.ds, registers.dx), kMaxDosPath);
  if (name.data() == nullptr) return fail(registers, kDosInvalidAddress);
  int flags;
  switch (registers.ax & 0x07) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: return fail(registers, kDosInvalidAccessCode);
  }
  // Sharing bits (4-6) and the inheritance bit (7) are accepted: POSIX opens share freely.
  std::string path = mapDosPath(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  if (path.empty()) return fail(registers, kDosFileNotFound);
  // Opened without waiting: a FIFO nobody writes would otherwise block the open for ever. A
  // regular file then reads and writes as usual; a device keeps not waiting, so a read that
  // would block fails instead.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(registers, openFailureCode(path));
  if (fd > 0xFFFF) {
    ::close(fd);
    return fail(registers, kDosTooManyOpenFiles);
  }
  // DOS opens files only; a directory is refused in every access mode.
  struct stat info {};
  const bool described = ::fstat(fd, &info) == 0;
  if (described && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return fail(registers, kDosAccessDenied);
  }
  if (described && S_ISREG(info.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  state().openedHandles[static_cast<size_t>(fd)] = true;
  registers.ax = static_cast<uint16_t>(fd);
}

void closeFile(Registers& registers) {
  // The standard handles belong to the process; a DOS close of them is refused.
  if (isStandardHandle(registers.bx) || !isDosHandle(registers.bx)) return fail(registers, kDosInvalidHandle);
  state().openedHandles[registers.bx] = false;
  if (::close(registers.bx) != 0 && errno != EINTR) return failWithErrno(registers);
}

void readFile(Registers& registers) {
  if (!isDosHandle(registers.bx)) return fail(registers, kDosInvalidHandle);
  std::span<uint8_t> buffer = resolve(makeFarAddress(registers.ds, registers.dx), registers.cx);
  if (buffer.data() == nullptr) return fail(registers, kDosInvalidAddress);
  ssize_t got;
  do {
    got = ::read(registers.bx, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failTransfer(registers, registers.bx);
  registers.ax = static_cast<uint16_t>(got);
}

[[nodiscard]] bool writeAll(int fd, const uint8_t* bytes, size_t length, size_t& written) {
  written = 0;
  while (written < length) {
    ssize_t put = ::write(fd, bytes + written, length - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) break;  // a full device: DOS reports the short count without an error
    written += static_cast<size_t>(put);
  }
  return true;
}

void writeFile(Registers& registers) {
  if (!isDosHandle(registers.bx)) return fail(registers, kDosInvalidHandle);
  std::span<uint8_t> buffer = resolve(makeFarAddress(registers.ds, registers.dx), registers.cx);
  if (buffer.data() == nullptr) return fail(registers, kDosInvalidAddress);
  if (buffer.empty()) {
    registers.ax = 0;
    return;
  }
  DosState& dos = state();
  if (registers.bx == 1 && dos.outputWriter) {
    dos.outputWriter(buffer.data(), buffer.size());
    dos.lastOutputByte = buffer.back();
    registers.ax = static_cast<uint16_t>(buffer.size());
    return;
  }
  size_t written = 0;
  bool ok = writeAll(registers.bx, buffer.data(), buffer.size(), written);
  if (registers.bx == 1 && written > 0) dos.lastOutputByte = buffer[written - 1];
  if (!ok && written == 0) return failTransfer(registers, registers.bx);
  registers.ax = static_cast<uint16_t>(written);
}

void seekFile(Registers& registers) {
  if (!isDosHandle(registers.bx)) return fail(registers, kDosInvalidHandle);
  int whence;
  switch (registers.ax & 0xFF) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return fail(registers, kDosInvalidFunction);
  }
  // CX:DX is a signed 32-bit distance from the origin.
  int32_t distance = static_cast<int32_t>((static_cast<uint32_t>(registers.cx) << 16) | registers.dx);
  off_t position = ::lseek(registers.bx, static_cast<off_t>(distance), whence);
  if (position < 0) return failWithErrno(registers);
  uint32_t reported = static_cast<uint32_t>(position);
  registers.dx = static_cast<uint16_t>(reported >> 16);
  registers.ax = static_cast<uint16_t>(reported & 0xFFFF);
}

// 4400h: DX = device information of handle BX; only the device bit is told (a file's drive
// number, bits 0-5, is 0 here).
void deviceControl(Registers& registers) {
  if ((registers.ax & 0xFF) != kGetDeviceInformation) return fail(registers, kDosInvalidFunction);
  if (!isDosHandle(registers.bx)) return fail(registers, kDosInvalidHandle);
  struct stat info;
  if (::fstat(registers.bx, &info) != 0) return failWithErrno(registers);
  registers.dx = S_ISREG(info.st_mode) ? 0 : kDosDeviceBit;
  registers.ax = registers.dx;
}

void getExtendedError(Registers& registers) {
  const ExtendedError& last = state().lastError;
  registers.ax = last.code;
  registers.bx = static_cast<uint16_t>((last.errorClass << 8) | last.action);
  registers.cx = static_cast<uint16_t>((last.locus << 8) | (registers.cx & 0xFF));
}

void dosServices(Registers& registers) {
  switch (registers.ax >> 8) {
    case kGetVersion: return getVersion(registers);
    case kGetVector: return getVectorAddress(registers);
    case kOpenFile: return openFile(registers);
    case kCloseFile: return closeFile(registers);
    case kReadFile: return readFile(registers);
    case kWriteFile: return writeFile(registers);
    case kSeekFile: return seekFile(registers);
    case kDeviceControl: return deviceControl(registers);
    case kGetExtendedError: return getExtendedError(registers);
    default: return fail(registers, kDosInvalidFunction);
  }
}

}  // namespace

uint16_t dosErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kDosPathNotFound;
    case EMFILE:
    case ENFILE: return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return kDosAccessDenied;
    case EBADF: return kDosInvalidHandle;
    case EFAULT: return kDosInvalidAddress;
    case EINVAL:
    case ESPIPE: return kDosInvalidFunction;
    default: return kDosGeneralFailure;
  }
}

void installDosServices() {
  setVector(kDosServicesVector, kDosServicesAddress, dosServices);
}

void setReportedDosVersion(uint8_t major, uint8_t minor) {
  state().major = major;
  state().minor = minor;
}

int lastStandardOutputByte() { return state().lastOutputByte; }

void noteStandardOutputByte(uint8_t byte) { state().lastOutputByte = byte; }

void setStandardOutputWriter(StandardOutputWriter writer) { state().outputWriter = std::move(writer); }

}  // namespace korb
