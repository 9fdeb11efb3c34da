/*
 * Drives the emulated INT 21h file services the way a DOS program would: registers go in, the
 * interrupt runs, and the carry flag and AX tell the outcome. Paths and data pass through one
 * 256-byte buffer mapped as a segment, which the dos() helper puts in DS on each call, so the
 * tests give only offsets into it. Most tests open DATA.TXT, work on the returned handle and close
 * it again. The last test checks the errno translation on its own, without an interrupt.
 */
#include "platform/dos_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "support/scratch_directory.h"

namespace korb {
namespace {

// A temporary directory with one file "DATA.TXT" holding "0123456789", a 256-byte buffer mapped
// to a segment of its own, and INT 21h installed.
class DosServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installDosServices();
    directory = scratch_.path();
    std::ofstream(directory + "/DATA.TXT") << "0123456789";
    buffer.assign(256, 0);
    // The segment refers to the vector's own bytes, so the buffer must not be resized while it is
    // mapped.
    segment = mapSegment(buffer.data(), static_cast<uint32_t>(buffer.size()));
    ASSERT_NE(segment, 0);
  }
  void TearDown() override {
    unmapSegment(segment);
    // A test may have installed a writer that captures one of its local strings, which is gone by
    // now; dropping it keeps later output from reaching that string.
    setStandardOutputWriter(nullptr);
    ASSERT_TRUE(scratch_.remove());
  }

  // AH selects the function and AL its variant, so 0x3D40 is open (3Dh) with mode 40h. The handler
  // changes the registers in place, and the returned copy holds the results.
  Registers dos(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    Registers registers;
    registers.ax = ax;
    registers.bx = bx;
    registers.cx = cx;
    registers.dx = dx;
    registers.ds = segment;
    interrupt(kDosServicesVector, registers);
    return registers;
  }

  // Puts an ASCIIZ path at offset 0 of the buffer and opens it.
  Registers open(const std::string& path, uint8_t mode) {
    // Clearing 128 bytes and copying at most 127 leaves a terminator behind the path, even after a
    // longer one. A path over 127 bytes would be cut and name another file.
    std::memset(buffer.data(), 0, 128);
    std::memcpy(buffer.data(), path.c_str(), std::min<size_t>(path.size(), 127));
    return dos(static_cast<uint16_t>(0x3D00 | mode), 0, 0, 0);
  }

  uint16_t openData(uint8_t mode) {
    Registers r = open(directory + "/DATA.TXT", mode);
    EXPECT_FALSE(r.carry);
    return r.ax;
  }

  std::string readAll(const std::string& name) {
    std::ifstream in(directory + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string directory;
  std::vector<uint8_t> buffer;
  uint16_t segment = 0;

 private:
  testing::ScratchDirectory scratch_{"korbdos"};
};

TEST_F(DosServicesTest, ReportsTheVersionMajorInTheLowByte) {
  setReportedDosVersion(3, 30);
  Registers r = dos(0x3000);
  EXPECT_EQ(r.ax & 0xFF, 3);
  // The minor number is plain binary: 3.30 gives AL = 3 and AH = 30, so 5.0 reads as 0x0005.
  EXPECT_EQ(r.ax >> 8, 30);
  EXPECT_FALSE(r.carry);
  setReportedDosVersion(5, 0);
  EXPECT_EQ(dos(0x3000).ax, 0x0005);
}

TEST_F(DosServicesTest, GetVectorGivesTheRoutineAddressInEsBx) {
  setVector(0x7B, makeFarAddress(0x2345, 0x0033), [](Registers&) {});
  // AL carries the vector number, here 7Bh. The segment half of the address comes back in ES and
  // the offset half in BX; a cleared vector gives zero in both.
  Registers r = dos(0x357B);
  EXPECT_EQ(r.es, 0x2345);
  EXPECT_EQ(r.bx, 0x0033);
  clearVector(0x7B);
  r = dos(0x357B);
  EXPECT_EQ(r.es, 0);
  EXPECT_EQ(r.bx, 0);
}

TEST_F(DosServicesTest, OpenFailuresSetCarryAndTheDosCode) {
  ASSERT_EQ(::mkdir((directory + "/SUB").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    uint8_t mode;
    uint16_t code;
  };
  // The low bits of the mode are the access code: 0 reads, 2 reads and writes, 3 does not exist.
  // POSIX reports ENOENT both for a missing file and for a missing directory, and lets a directory
  // be opened for reading, so these rows need more than a translated errno.
  const Case cases[] = {
      {"missing file", directory + "/NONE.DAT", 0x40, kDosFileNotFound},
      {"missing directory", directory + "/NODIR/X.DAT", 0x40, kDosPathNotFound},
      {"file used as a directory", directory + "/DATA.TXT/X", 0x40, kDosPathNotFound},
      {"directory opened for writing", directory + "/SUB", 0x42, kDosAccessDenied},
      {"directory opened for reading", directory + "/SUB", 0x40, kDosAccessDenied},
      {"bad access code", directory + "/DATA.TXT", 0x43, kDosInvalidAccessCode},
  };
  for (const Case& c : cases) {
    Registers r = open(c.path, c.mode);
    EXPECT_TRUE(r.carry) << c.name;
    EXPECT_EQ(r.ax, c.code) << c.name;
    // Function 59h must repeat the code of the open that has just failed.
    EXPECT_EQ(dos(0x5900).ax, c.code) << c.name;
  }
}

// The path has to resolve before any file is looked up. Both a null DS and a segment of 256 bytes
// without a zero byte fail with the address error, not with "file not found".
TEST_F(DosServicesTest, OpenOfAnUnresolvablePathIsAnAddressError) {
  Registers r;
  r.ax = 0x3D40;
  r.ds = 0;  // null segment
  interrupt(kDosServicesVector, r);
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.ax, kDosInvalidAddress);
  std::memset(buffer.data(), 'A', buffer.size());  // no terminator in the segment
  r = dos(0x3D40);
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.ax, kDosInvalidAddress);
}

TEST_F(DosServicesTest, ExtendedErrorKeepsTheLastFailure) {
  open(directory + "/NONE.DAT", 0x40);
  uint16_t handle = openData(0x40);  // a success does not clear the record
  Registers r = dos(0x5900);
  EXPECT_EQ(r.ax, kDosFileNotFound);
  EXPECT_EQ(r.bx >> 8, 8);   // class: not found
  EXPECT_NE(r.bx & 0xFF, 0);  // some suggested action
  EXPECT_NE(r.cx >> 8, 0);    // some locus
  dos(0x3E00, handle);
  // The first close succeeds and frees the handle, so this one fails and replaces the recorded
  // "file not found".
  dos(0x3E00, handle);  // closed twice: invalid handle
  EXPECT_EQ(dos(0x5900).ax, kDosInvalidHandle);
}

TEST_F(DosServicesTest, ReadsIntoTheBufferAndStopsAtTheEnd) {
  uint16_t handle = openData(0x40);
  Registers r = dos(0x3F00, handle, 4, 16);
  ASSERT_FALSE(r.carry);
  EXPECT_EQ(r.ax, 4);
  EXPECT_EQ(std::string(buffer.begin() + 16, buffer.begin() + 20), "0123");
  // Asking for 100 bytes with 6 left is a short read, not an error. At the end of the file the
  // count is 0 with carry clear, which is how a caller recognises the end.
  r = dos(0x3F00, handle, 100, 16);
  EXPECT_EQ(r.ax, 6);
  EXPECT_EQ(std::string(buffer.begin() + 16, buffer.begin() + 22), "456789");
  r = dos(0x3F00, handle, 100, 16);
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(r.ax, 0);
  dos(0x3E00, handle);
}

TEST_F(DosServicesTest, ReadPastTheSegmentIsRefusedWithoutTouchingMemory) {
  uint16_t handle = openData(0x40);
  buffer[250] = 0xEE;
  Registers r = dos(0x3F00, handle, 7, 250);  // 250 + 7 > 256
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.ax, kDosInvalidAddress);
  EXPECT_EQ(buffer[250], 0xEE);
  // The refused read must not move the file position either: this one still starts at the first
  // byte, so '0' lands at offset 250.
  r = dos(0x3F00, handle, 6, 250);  // fits exactly
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(r.ax, 6);
  EXPECT_EQ(buffer[250], '0');
  dos(0x3E00, handle);
}

// Writing "AB" at position 3 moves the position to 5 and turns "0123456789" into "012AB56789". The
// write of zero bytes in between must not cut the file there, as the seek to the end still gives
// 10.
TEST_F(DosServicesTest, WritesAndSeeksWithinAFile) {
  uint16_t handle = openData(0x42);
  std::memcpy(buffer.data() + 32, "AB", 2);
  Registers r = dos(0x4200, handle, 0, 3);  // to position 3
  ASSERT_FALSE(r.carry);
  EXPECT_EQ(r.dx, 0);
  EXPECT_EQ(r.ax, 3);
  r = dos(0x4000, handle, 2, 32);
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(r.ax, 2);
  r = dos(0x4000, handle, 0, 32);  // nothing written
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(r.ax, 0);
  // CX:DX is one signed 32-bit distance, high word first: FFFF:FFFF is -1, which takes position 5
  // to 4.
  r = dos(0x4201, handle, 0xFFFF, 0xFFFF);  // back one from the current position
  EXPECT_EQ(r.ax, 4);
  r = dos(0x4202, handle, 0, 0);
  EXPECT_EQ(r.ax, 10);
  EXPECT_EQ(r.dx, 0);
  dos(0x3E00, handle);
  EXPECT_EQ(readAll("DATA.TXT"), "012AB56789");
}

TEST_F(DosServicesTest, SeekBeyondSixtyFourKGivesTheHighWordInDx) {
  uint16_t handle = openData(0x42);
  // CX = 1 and DX = 2 make position 65538, far past the ten bytes of the file, which a seek
  // allows. The new position returns split the same way, in DX:AX.
  Registers r = dos(0x4200, handle, 0x0001, 0x0002);
  ASSERT_FALSE(r.carry);
  EXPECT_EQ(r.dx, 1);
  EXPECT_EQ(r.ax, 2);
  dos(0x3E00, handle);
}

TEST_F(DosServicesTest, HandleAndFunctionErrors) {
  uint16_t handle = openData(0x40);
  struct Case {
    const char* name;
    uint16_t ax, bx, cx, dx;
    uint16_t code;
  };
  // Handle is open for reading only, yet writing 300 bytes from a 256-byte segment gives the
  // address error: the buffer check comes before the access check. The standard handles 0 to 2
  // cannot be closed through DOS.
  const Case cases[] = {
      {"close standard input", 0x3E00, 0, 0, 0, kDosInvalidHandle},
      {"close standard output", 0x3E00, 1, 0, 0, kDosInvalidHandle},
      {"close standard error", 0x3E00, 2, 0, 0, kDosInvalidHandle},
      {"read a closed handle", 0x3F00, 999, 1, 0, kDosInvalidHandle},
      {"write a closed handle", 0x4000, 999, 1, 0, kDosInvalidHandle},
      {"seek with a bad origin", 0x4203, handle, 0, 0, kDosInvalidFunction},
      {"seek a closed handle", 0x4200, 999, 0, 0, kDosInvalidHandle},
      {"write to a read-only handle", 0x4000, handle, 1, 0, kDosAccessDenied},
      {"write past the segment", 0x4000, handle, 300, 0, kDosInvalidAddress},
      {"unknown function", 0x9900, 0, 0, 0, kDosInvalidFunction},
  };
  for (const Case& c : cases) {
    Registers r = dos(c.ax, c.bx, c.cx, c.dx);
    EXPECT_TRUE(r.carry) << c.name;
    EXPECT_EQ(r.ax, c.code) << c.name;
  }
  // Standard output is still open after the refused close.
  EXPECT_NE(::fcntl(1, F_GETFD), -1);
  EXPECT_FALSE(dos(0x3E00, handle).carry);
}

// A descriptor the program opened itself must not be usable as a DOS handle, although the number
// is valid for the operating system. Otherwise a DOS close could shut a file that belongs to other
// code.
TEST_F(DosServicesTest, DescriptorsNotOpenedThroughDosAreNoHandles) {
  int foreign = ::open((directory + "/DATA.TXT").c_str(), O_RDWR);
  ASSERT_GT(foreign, 2);
  auto handle = static_cast<uint16_t>(foreign);
  // One byte at offset 0 is a valid buffer, so the handle is the only thing that can be refused
  // here.
  for (uint16_t ax : std::initializer_list<uint16_t>{0x3F00, 0x4000, 0x4200, 0x3E00}) {
    Registers r = dos(ax, handle, 1, 0);
    EXPECT_TRUE(r.carry) << std::hex << ax;
    EXPECT_EQ(r.ax, kDosInvalidHandle) << std::hex << ax;
  }
  EXPECT_NE(::fcntl(foreign, F_GETFD), -1);  // still open for its owner
  ::close(foreign);
}

TEST_F(DosServicesTest, StandardOutputGoesToTheWriterAndKeepsItsLastByte) {
  std::string captured;
  // Bytes written to handle 1 go to this callback instead of the real output. The last byte is
  // remembered apart from it, and noteStandardOutputByte updates that record for output that did
  // not pass through INT 21h.
  setStandardOutputWriter([&captured](const uint8_t* bytes, size_t length) {
    captured.append(reinterpret_cast<const char*>(bytes), length);
  });
  std::memcpy(buffer.data() + 40, "\r\nline", 6);
  Registers r = dos(0x4000, 1, 6, 40);
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(r.ax, 6);
  EXPECT_EQ(captured, "\r\nline");
  EXPECT_EQ(lastStandardOutputByte(), 'e');
  dos(0x4000, 1, 0, 40);  // an empty write changes nothing
  EXPECT_EQ(lastStandardOutputByte(), 'e');
  noteStandardOutputByte('\n');
  EXPECT_EQ(lastStandardOutputByte(), '\n');
}

TEST_F(DosServicesTest, DeviceInformationTellsADeviceFromAFile) {
  ASSERT_EQ(mkfifo((directory + "/PIPE").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    uint16_t dx;
  };
  const Case cases[] = {
      {"a file", directory + "/DATA.TXT", 0},
      {"a character device", "/dev/null", kDosDeviceBit},
      // Nobody writes the FIFO: the open must not wait for a writer.
      {"a FIFO", directory + "/PIPE", kDosDeviceBit},
  };
  alarm(20);  // a blocked open ends the test program instead of hanging it
  for (const Case& c : cases) {
    Registers opened = open(c.path, 0);
    ASSERT_FALSE(opened.carry) << c.name;
    Registers info = dos(0x4400, opened.ax);
    EXPECT_FALSE(info.carry) << c.name;
    // Only the device bit is compared, because the other bits of DX are not part of what is
    // checked here.
    EXPECT_EQ(info.dx & kDosDeviceBit, c.dx) << c.name;
    EXPECT_FALSE(dos(0x3E00, opened.ax).carry) << c.name;
  }
  alarm(0);
  EXPECT_EQ(dos(0x4400, 999).ax, kDosInvalidHandle) << "not a DOS handle";
  const uint16_t data = openData(0);
  Registers other = dos(0x4401, data);
  EXPECT_TRUE(other.carry);
  EXPECT_EQ(other.ax, kDosInvalidFunction) << "only 4400h is answered";
  dos(0x3E00, data);
}

// Several errno values share one DOS code: EACCES, EPERM and EISDIR all become "access denied".
// ENOENT maps to "file not found" here, so telling a missing directory apart is left to the open
// service.
TEST(DosErrorMappingTest, MapsErrnoToDosCodes) {
  struct Case {
    int error;
    uint16_t code;
  };
  const Case cases[] = {
      {ENOENT, kDosFileNotFound},  {ENOTDIR, kDosPathNotFound}, {EMFILE, kDosTooManyOpenFiles},
      {EACCES, kDosAccessDenied},  {EPERM, kDosAccessDenied},   {EISDIR, kDosAccessDenied},
      {EBADF, kDosInvalidHandle},
  };
  for (const Case& c : cases) EXPECT_EQ(dosErrorFromErrno(c.error), c.code) << std::strerror(c.error);
}

}  // namespace
}  // namespace korb
