/*
 * Compares the server name made from a DOS file name with the one expected, for many spellings of
 * the same name. Names that start with a drive or a separator have fixed results and stand in one
 * table. Relative names depend on where the test runs, so their expected results are built from
 * the process's current directory by a helper that does its own upper-casing and separators.
 */
#include "engine/server_names.h"

#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace korb {
namespace {

// The current directory as the server writes it: upper-cased, "\" between its components.
std::string currentAsServerName() {
  char current[PATH_MAX];
  if (::getcwd(current, sizeof current) == nullptr) return "";
  std::string name;
  for (const char* c = current; *c != '\0'; ++c) {
    if (*c == '/') {
      // A run of slashes becomes a single separator: //srv/a gives \SRV\A.
      if (name.empty() || name.back() != '\\') name += '\\';
    } else {
      // Only a to z change, whatever the locale, so bytes above ASCII stay as they are.
      name += (*c >= 'a' && *c <= 'z') ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
  }
  // The size test keeps the root, which is nothing but its separator.
  if (name.size() > 1 && name.back() == '\\') name.pop_back();
  return name;
}

TEST(ServerNamesTest, WritesEverySpellingOfANameOneWay) {
  struct Case {
    const char* name;
    const char* dosName;
    const char* expected;
  };
  const Case cases[] = {
      {"as written", "F:\\DATA\\KORB.DAT", "F:\\DATA\\KORB.DAT"},
      {"lower case and slashes", "f:/data/korb.dat", "F:\\DATA\\KORB.DAT"},
      {"dot and dot-dot", "f:/data/./x/../korb.dat", "F:\\DATA\\KORB.DAT"},
      {"repeated separators", "F:\\\\DATA//\\KORB.DAT", "F:\\DATA\\KORB.DAT"},
      {"dot-dot stops at the root", "F:\\..\\..\\DATA\\KORB.DAT", "F:\\DATA\\KORB.DAT"},
      {"trailing separator", "F:\\DATA\\", "F:\\DATA"},
      {"drive root", "c:\\", "C:\\"},
      {"drive alone", "c:", "C:\\"},
      {"drive-relative is rooted", "F:REL", "F:\\REL"},
      {"drive-relative with dot-dot", "f:a\\..\\b.dat", "F:\\B.DAT"},
      {"no drive, rooted", "\\DATA\\KORB.DAT", "\\DATA\\KORB.DAT"},
      {"no drive, slash", "/data/korb.dat", "\\DATA\\KORB.DAT"},
      {"root alone", "/", "\\"},
      {"only dot-dots", "/../..", "\\"},
      {"bytes above ASCII kept", "\\DATA\\k\xE9y.dat", "\\DATA\\K\xE9Y.DAT"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverFileName(c.dosName), c.expected) << c.name;
  }
}

TEST(ServerNamesTest, TakesARelativeNameAgainstTheCurrentDirectory) {
  const std::string current = currentAsServerName();
  ASSERT_FALSE(current.empty());
  // At the root the current name already ends in the separator that the expected names add, so it
  // cannot serve as their prefix.
  const std::string base = current == "\\" ? "" : current;
  struct Case {
    const char* name;
    const char* dosName;
    std::string expected;
  };
  const Case cases[] = {
      {"file", "korb.dat", base + "\\KORB.DAT"},
      {"folder and file", "data/Korb.Dat", base + "\\DATA\\KORB.DAT"},
      {"dot", "./korb.dat", base + "\\KORB.DAT"},
      {"dot alone", ".", current},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverFileName(c.dosName), c.expected) << c.name;
  }
  EXPECT_EQ(serverFileName("KORB.DAT"), serverFileName("korb.dat"));
}

}  // namespace
}  // namespace korb
