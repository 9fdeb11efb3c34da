/*
 * Compares mapDosPath results with the POSIX paths expected for DOS ones. One test works on text
 * alone, with no drive mapped; the others build a small tree on disk and reach it by full path and
 * as drive Q. The mapping travels through KORB_DRIVE_ environment variables, which belong to the
 * whole process, so they are cleared or set before the calls that depend on them.
 */
#include "platform/dos_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/scratch_directory.h"

namespace korb {
namespace {

// Without a mapping the drive letter is dropped: "C:\X" starts at "/", "C:X" stays relative and a
// bare "C:" becomes ".".
TEST(DosPathsTest, MapsSeparatorsAndDrivesWithoutMappings) {
  ::unsetenv("KORB_DRIVE_C");
  ::unsetenv("KORB_DRIVE_D");
  struct Case {
    const char* dos;
    const char* posix;
  };
  const Case cases[] = {
      {"KORBNX1\\DATA\\FILE.DAT", "KORBNX1/DATA/FILE.DAT"},
      {"KORBNX1/DATA\\FILE.DAT", "KORBNX1/DATA/FILE.DAT"},
      {"KORBNX1\\\\FILE.DAT", "KORBNX1/FILE.DAT"},
      {"\\KORBNX1\\FILE.DAT", "/KORBNX1/FILE.DAT"},
      {"C:\\KORBNX1\\FILE.DAT", "/KORBNX1/FILE.DAT"},
      {"d:/KORBNX1/FILE.DAT", "/KORBNX1/FILE.DAT"},
      {"C:KORBNX1.DAT", "KORBNX1.DAT"},
      {"C:", "."},
      {"C:\\", "/"},
      {"KORBNX1\\", "KORBNX1/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mapDosPath(c.dos), c.posix) << c.dos;
}

// A temporary directory holding Sub/Korb.Dat, abc and ABC, reached also as drive Q.
class DosPathsOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch_.path();
    ASSERT_EQ(::mkdir((root + "/Sub").c_str(), 0755), 0);
    std::ofstream(root + "/Sub/Korb.Dat") << "x";
    // The two names differ only in case, so the scratch directory must lie on a file system that
    // tells them apart.
    std::ofstream(root + "/abc") << "x";
    std::ofstream(root + "/ABC") << "x";
    ::setenv("KORB_DRIVE_Q", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KORB_DRIVE_Q");
    ASSERT_TRUE(scratch_.remove());
  }
  std::string root;

 private:
  testing::ScratchDirectory scratch_{"korbpath"};
};

// An exact name wins over a match ignoring case, so "abc" stays "abc" while "Abc" has to pick one.
// From a missing name on, the caller's spelling is kept.
TEST_F(DosPathsOnDiskTest, FindsNamesIgnoringCaseAndKeepsNewOnes) {
  struct Case {
    std::string dos;
    std::string posix;
  };
  const Case cases[] = {
      {root + "\\SUB\\KORB.DAT", root + "/Sub/Korb.Dat"},
      {root + "/sub/korb.dat", root + "/Sub/Korb.Dat"},
      {root + "\\Sub\\Korb.Dat", root + "/Sub/Korb.Dat"},
      {root + "\\SUB\\NEW.DAT", root + "/Sub/NEW.DAT"},
      {root + "\\NONE\\SUB", root + "/NONE/SUB"},
      {root + "\\abc", root + "/abc"},
      {root + "\\Abc", root + "/ABC"},  // first match in byte order
      {"Q:\\SUB\\KORB.DAT", root + "/Sub/Korb.Dat"},
      {"q:sub\\korb.dat", root + "/Sub/Korb.Dat"},
      {"Q:", root},
  };
  for (const Case& c : cases) EXPECT_EQ(mapDosPath(c.dos), c.posix) << c.dos;
}

// A ".." at the root of a mapped drive is dropped, so "Q:\..\..\x" gives root/x and not a path
// above root.
TEST_F(DosPathsOnDiskTest, DotDotStaysAtAMappedDrivesRoot) {
  struct Case {
    std::string dos;
    std::string posix;
  };
  const Case cases[] = {
      {"Q:\\..\\..\\x", root + "/x"},
      {"Q:..\\..\\etc\\passwd", root + "/etc/passwd"},
      {"Q:\\SUB\\..\\..\\..\\ABC", root + "/ABC"},
      {"Q:\\SUB\\.\\KORB.DAT", root + "/Sub/Korb.Dat"},
      {"Q:\\SUB\\..\\SUB\\KORB.DAT", root + "/Sub/Korb.Dat"},
      {"Q:\\NONE\\..\\sub\\korb.dat", root + "/Sub/Korb.Dat"},  // lookups resume above a missing name
      {"Q:\\..", root},
  };
  for (const Case& c : cases) EXPECT_EQ(mapDosPath(c.dos), c.posix) << c.dos;
}

}  // namespace
}  // namespace korb
