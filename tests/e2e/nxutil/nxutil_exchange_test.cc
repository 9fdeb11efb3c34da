// nxutil export and import as their users run them: data files made with create and load, the
// records exported and imported again through a layout of every field type, compared byte by
// byte with dump; what each format writes; every bad row named and nothing of the import stored;
// --keep-going; the one consistent read of an export; the progress bar on a terminal.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/file_text.h"
#include "support/record_text.h"
#include "support/scratch_directory.h"
#include "nxutil_world.h"

namespace {

using korb::testing::loadFileText;
using korb::testing::nxutilPath;
using korb::testing::readFile;
using korb::testing::writeFile;

using korb::testing::Outcome;

// The bytes of a hex text.
std::string bytes(const std::string& hex) {
  std::string result;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    result += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return result;
}

std::string hexOf(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : text) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return hex;
}

// One 32-character entry of a layout.
std::string entry(const std::string& name, const std::string& code, int width, int decimals) {
  char text[40];
  std::snprintf(text, sizeof text, "%-20.20s%-2.2s%5d.%-3d;", name.c_str(), code.c_str(), width,
                decimals);
  return text;
}

// The records of nxutil dump's output (the load format).
std::vector<std::string> dumpedRecords(const std::string& dump) {
  std::vector<std::string> records;
  size_t at = 0;
  while (at < dump.size()) {
    const size_t comma = dump.find(',', at);
    if (comma == std::string::npos) break;
    const size_t length = std::stoul(dump.substr(at, comma - at));
    records.push_back(dump.substr(comma + 1, length));
    at = comma + 1 + length + 2;
  }
  return records;
}

class NxutilExchangeTest : public korb::testing::NxutilWorld {
 protected:
  NxutilExchangeTest() : NxutilWorld("nxutil-exchange-") {}

  // Runs `command` (a shell command in the scratch directory) with a terminal as its standard
  // input, output and error; returns what reached the terminal.
  std::string runOnTerminal(const std::string& command) {
    termios mode{};
    cfmakeraw(&mode);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, &mode, nullptr);
    if (child < 0) return "";
    if (child == 0) {
      if (::chdir(scratch.path().c_str()) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(master);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return seen;
  }

  // A data file of `records` made with create (the options given) and load.
  void makeFile(const std::string& name, const std::string& createOptions,
                const std::vector<std::string>& records) {
    ASSERT_EQ(run("create " + name + " " + createOptions).exitStatus, 0) << name;
    if (records.empty()) return;
    write("load.txt", loadFileText(records));
    const Outcome load = run("load " + name + " load.txt");
    ASSERT_EQ(load.exitStatus, 0) << name << ": " << load.err;
  }

};

// --- The round trip -----------------------------------------------------------------------------

// A field of the round trip: its layout entry and the bytes of its values (hex), each with the
// bytes an export and an import into an empty file give it back ("" when they are the same).
struct FieldCase {
  const char* name;
  const char* code;
  int width;
  int decimals;
  std::vector<std::pair<const char*, const char*>> values;
};

// Every type with a text form, and those without one (written as hex). The values where the
// bytes come back otherwise are those docs/nxutil.md lists: what the fetch does not keep, and
// what the store writes its own way.
const std::vector<FieldCase> kFixedFields = {
    {"STRING", "C ", 8, 0,
     {{"536d697468202020", ""},    // Smith, its blanks trimmed and padded again
      {"8194e1c9010a7f20", ""},    // code page 437 letters, box drawing, controls
      {"2020202020202020", ""},    // all blanks: the empty text
      {"6162000020202020", ""},    // zero bytes are text
      {"612c226222202020", ""}}},  // a comma and quotes
    {"INT1", "NI", 1, 0, {{"7f", ""}, {"80", ""}, {"ff", ""}}},
    {"INT2", "NI", 2, 0, {{"3930", ""}, {"0080", ""}}},
    {"INT4", "NI", 4, 0, {{"ffffff7f", ""}, {"00000080", ""}}},
    // An INTEGER of another width gives 0 and takes nothing: the blank value comes back.
    {"INT3", "NI", 3, 0, {{"010203", "000000"}}},
    {"FLOAT4", "NF", 4, 2,
     {{"0000c03f", ""},            // 1.5
      {"cdcccc3d", ""},            // 0.1 rounded to the nearest single: all its digits
      {"00000080", "00000000"},    // -0: a single's store writes 0 for every zero exponent
      {"ffff7f7f", ""}}},          // the largest single
    {"FLOAT8", "NF", 8, 3,
     {{"6e861bf0f9210940", ""},    // 3.14159
      {"9a9999999999b93f", ""},    // 0.1
      {"000000000000f87f", ""},    // not a number
      {"000000000000f0ff", ""},    // minus infinity
      {"0000000000000080", ""}}},  // -0
    {"DATE", "D ", 4, 0,
     {{"0101d007", ""},            // 2000-01-01
      {"00000000", ""},            // the empty date
      {"1d02e807", ""},            // 2024-02-29
      {"1f02e707", "0303e707"},    // 31 February 2023 is the day number of 3 March
      {"01010000", "01010100"}}},  // a year 0 reads as year 1
    {"TIME", "CT", 4, 0,
     {{"0038220c", ""},            // 12:34:56
      {"31050403", "00050403"},    // hundredths 49: exported, dropped by the store
      {"32050403", "00050403"},    // hundredths 50: the same, no rounding on the way
      {"00000000", ""}}},
    {"DECIMAL", "NP", 3, 2,
     {{"01234f", ""}, {"01234d", ""},
      {"00000c", "00000f"},        // the blank value's sign nibble C: the store writes F
      {"00000d", "00000f"},        // a negative zero reads as 0
      {"01234c", "01234f"}}},
    {"MONEY", "N$", 5, 2, {{"000012345d", ""}}},
    {"LOGICAL1", "L ", 1, 0, {{"01", ""}, {"00", ""}, {"02", "01"}}},
    {"LOGICAL2", "L ", 2, 0, {{"0100", ""}, {"01ff", "0100"}}},  // the store writes one byte
    {"NUMERIC", "N ", 5, 2,
     {{"3031323334", ""},          // 01234: 12.34
      {"303132334d", ""},          // 0123M: -12.34
      {"3030303030", ""},          // the blank value
      {"202031327b", "3030313230"}}},  // "  12{" reads as 1.20, written 00120
    {"BFLOAT4", "NB", 4, 2, {{"00000081", ""}, {"00000000", ""}}},
    // An 8-byte BFLOAT's lowest three mantissa bits do not reach the double.
    {"BFLOAT8", "NB", 8, 2, {{"0000000000000081", ""}, {"0700000000000081", "0000000000000081"}}},
    {"LSTRING", "CL", 6, 0,
     {{"036162630000", ""},
      {"036162637879", "036162630000"},   // bytes after the text are not part of it
      {"096162636465", "056162636465"}}},  // a length byte above the field's 5 reads as 5
    {"ZSTRING", "CZ", 6, 0,
     {{"616263000000", ""},
      {"616220200000", "616200000000"}}},  // the store drops trailing blanks
    {"UNSIGNED", "U ", 2, 0, {{"ff00", ""}}},
    {"AUTOINC", "N+", 4, 0, {{"07000000", ""}}},
    {"BIT", "LB", 1, 0, {{"a5", ""}}},
    {"NUMERICSTS", "NC", 6, 0,
     {{"20202034322b", ""}, {"20202034322d", ""},
      {"202020202020", "20202020302b"}}},  // the blank value is written "    0+"
    {"UNKNOWN", "XX", 2, 0, {{"0102", ""}}},
};

// A table whose last field is a NOTE or LVAR: whole records, the variable part included.
struct VariableCase {
  const char* name;
  std::string layout;
  std::vector<std::pair<const char*, const char*>> records;
};

const std::vector<VariableCase> kVariableTables = {
    {"NOTE", entry("KEY", "C ", 2, 0) + entry("TEXT", "M ", 12, 0),
     {{"6b3168656c6c6f00", ""},          // k1, hello, its terminator
      {"6b32", ""},                      // an empty note: no terminator
      {"6b336c310d0a6c3200", ""},        // a line break inside
      {"6b34616263000000", "6b3461626300"},  // terminators beyond the first are not the text's
      {"6b35819400", ""}}},
    {"LVAR", entry("KEY", "C ", 2, 0) + entry("TEXT", "ML", 12, 0),
     {{"6b310300616263", ""},
      {"6b320000", ""},
      {"6b3308006162636465666768", ""},
      {"6b3402000a0d", ""}}},
};

struct Variant {
  const char* name;
  const char* options;  // of both export and import
  const char* exportOnly;
};

const Variant kVariants[] = {
    {"csv", "--format csv", ""},
    {"json", "--format json", ""},
    {"jsonl", "--format jsonl", ""},
    {"csv raw", "--format csv --raw-text", ""},
    {"json raw", "--format json --raw-text", ""},
    {"csv blanks", "--format csv", " --keep-blanks"},
};

TEST_F(NxutilExchangeTest, ExportThenImportGivesTheSameBytesForEveryValueTheFetchKeeps) {
  std::string layout;
  int recordLength = 0;
  size_t rows = 0;
  for (const FieldCase& field : kFixedFields) {
    layout += entry(field.name, field.code, field.width, field.decimals);
    recordLength += field.width;
    rows = std::max(rows, field.values.size());
  }
  write("fixed.lay", layout);
  std::vector<std::string> records(rows);
  for (size_t r = 0; r < rows; ++r) {
    for (const FieldCase& field : kFixedFields) {
      const std::string value = bytes(field.values[r % field.values.size()].first);
      ASSERT_EQ(value.size(), static_cast<size_t>(field.width)) << field.name << " value " << r;
      records[r] += value;
    }
  }
  const std::string create = "--record-length " + std::to_string(recordLength);
  makeFile("FIXED.DAT", create, records);

  for (const Variant& variant : kVariants) {
    const std::string copy = std::string("C") + std::to_string(&variant - kVariants) + ".DAT";
    const Outcome exported =
        run(std::string("export FIXED.DAT --layout-file fixed.lay ") + variant.options + variant.exportOnly);
    ASSERT_EQ(exported.exitStatus, 0) << variant.name << ": " << exported.err;
    EXPECT_EQ(exported.err, "") << variant.name;
    write("exported.txt", exported.out);
    ASSERT_EQ(run("create " + copy + " " + create).exitStatus, 0);
    const Outcome imported =
        run("import " + copy + " --layout-file fixed.lay " + variant.options + " exported.txt");
    ASSERT_EQ(imported.exitStatus, 0) << variant.name << ": " << imported.err << exported.out;
    EXPECT_EQ(imported.out, "imported " + std::to_string(rows) + " records\n") << variant.name;
    const std::vector<std::string> back = dumpedRecords(run("dump " + copy).out);
    ASSERT_EQ(back.size(), rows) << variant.name;
    for (size_t r = 0; r < rows; ++r) {
      ASSERT_EQ(back[r].size(), static_cast<size_t>(recordLength)) << variant.name << " row " << r;
      size_t offset = 0;
      for (const FieldCase& field : kFixedFields) {
        const auto& [stored, expected] = field.values[r % field.values.size()];
        EXPECT_EQ(hexOf(back[r].substr(offset, static_cast<size_t>(field.width))),
                  *expected == '\0' ? stored : expected)
            << variant.name << ": " << field.name << " row " << r << " exported as\n"
            << exported.out;
        offset += static_cast<size_t>(field.width);
      }
    }
  }
}

TEST_F(NxutilExchangeTest, ATimeIsExportedWithItsHundredths) {
  write("time.lay", entry("AT", "CT", 4, 0));
  makeFile("TIME.DAT", "--record-length 4", {bytes("32050403"), bytes("00000000"), bytes("633b3b17")});
  const Outcome exported = run("export TIME.DAT --layout-file time.lay");
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  EXPECT_EQ(exported.out, "AT\r\n03:04:05.50\r\n00:00:00.00\r\n23:59:59.99\r\n");
}

TEST_F(NxutilExchangeTest, ANoteOrLvarComesBackWithTheLengthOfItsRecord) {
  for (const VariableCase& table : kVariableTables) {
    std::vector<std::string> records;
    for (const auto& [stored, expected] : table.records) records.push_back(bytes(stored));
    const std::string source = std::string(table.name) + ".DAT";
    write("variable.lay", table.layout);
    makeFile(source, "--record-length 2 --variable", records);
    for (const Variant& variant : kVariants) {
      const std::string where = std::string(table.name) + " " + variant.name;
      const std::string copy = std::string(table.name) + std::to_string(&variant - kVariants) + ".DAT";
      const Outcome exported = run("export " + source + " --layout-file variable.lay " +
                                   variant.options + variant.exportOnly);
      ASSERT_EQ(exported.exitStatus, 0) << where << ": " << exported.err;
      write("exported.txt", exported.out);
      ASSERT_EQ(run("create " + copy + " --record-length 2 --variable").exitStatus, 0);
      const Outcome imported =
          run("import " + copy + " --layout-file variable.lay " + variant.options + " exported.txt");
      ASSERT_EQ(imported.exitStatus, 0) << where << ": " << imported.err;
      const std::vector<std::string> back = dumpedRecords(run("dump " + copy).out);
      ASSERT_EQ(back.size(), table.records.size()) << where;
      for (size_t r = 0; r < back.size(); ++r) {
        const auto& [stored, expected] = table.records[r];
        EXPECT_EQ(hexOf(back[r]), *expected == '\0' ? stored : expected)
            << where << " record " << r << " exported as\n" << exported.out;
      }
    }
  }
}

// Values an export writes that the store cannot keep as they are: the import refuses them
// rather than store something else.
TEST_F(NxutilExchangeTest, AValueItsStoreCannotKeepIsRefusedOnImport) {
  struct Case {
    const char* name;
    std::string layout;
    std::string record;
    const char* message;
  };
  const Case cases[] = {
      {"ZSTRING without its zero byte", entry("Z", "CZ", 6, 0), "abcdef",
       "row 1 (line 2): field Z: the field keeps only 5 of the text's 6 bytes"},
      {"LSTRING ending in a zero byte", entry("L", "CL", 6, 0), bytes("036162000000"),
       "row 1 (line 2): field L: the field keeps only 2 of the text's 3 bytes"},
      {"LVAR longer than its host width", entry("K", "C ", 2, 0) + entry("V", "ML", 8, 0),
       "k1" + bytes("0600616263646566"),
       "row 1 (line 2): field V: the field keeps only 4 of the text's 6 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string source = "S" + std::to_string(n) + ".DAT";
    const std::string copy = "T" + std::to_string(n++) + ".DAT";
    const bool variable = c.layout.size() > 32;
    const std::string create = variable ? "--record-length 2 --variable"
                                        : "--record-length " + std::to_string(c.record.size());
    write("case.lay", c.layout);
    makeFile(source, create, {c.record});
    const Outcome exported = run("export " + source + " --layout-file case.lay");
    ASSERT_EQ(exported.exitStatus, 0) << c.name << ": " << exported.err;
    write("exported.csv", exported.out);
    ASSERT_EQ(run("create " + copy + " " + create).exitStatus, 0) << c.name;
    const Outcome imported = run("import " + copy + " --layout-file case.lay exported.csv");
    EXPECT_EQ(imported.exitStatus, 1) << c.name;
    EXPECT_EQ(imported.err, "nxutil: " + copy + ": " + c.message + "; records stored: 0\n") << c.name;
  }
}

// --- What the formats write -----------------------------------------------------------------

class PeopleTest : public NxutilExchangeTest {
 protected:
  void SetUp() override {
    NxutilExchangeTest::SetUp();
    write("people.lay", entry("NAME", "C ", 8, 0) + entry("AGE", "NI", 2, 0) +
                            entry("BORN", "D ", 4, 0) + entry("PAID", "NP", 3, 2) +
                            entry("OK", "L ", 1, 0));
    // Physical order CAROL, ALICE, BOB; by name ALICE, BOB, CAROL.
    makeFile("P.DAT", "--record-length 18 --key 1:8:string:d",
             {"Carol\x81  " + bytes("2a00" "0101d007" "01250f" "01"),
              "Alice   " + bytes("ffff" "00000000" "00000d" "00"),
              "Bob, Jr " + bytes("0000" "1d02e807" "99999d" "01")});
  }
};

TEST_F(PeopleTest, EachFormatWritesTheFieldsInTheirForms) {
  struct Case {
    const char* options;
    std::string output;
  };
  const Case cases[] = {
      {"",
       "NAME,AGE,BORN,PAID,OK\r\n"
       "Carol\xC3\xBC,42,2000-01-01,12.50,true\r\n"
       "Alice,-1,,0.00,false\r\n"
       "\"Bob, Jr\",0,2024-02-29,-999.99,true\r\n"},
      {"--key 0 --format json",
       "[\n"
       "{\"NAME\":\"Alice\",\"AGE\":-1,\"BORN\":\"\",\"PAID\":0.00,\"OK\":false},\n"
       "{\"NAME\":\"Bob, Jr\",\"AGE\":0,\"BORN\":\"2024-02-29\",\"PAID\":-999.99,\"OK\":true},\n"
       "{\"NAME\":\"Carol\xC3\xBC\",\"AGE\":42,\"BORN\":\"2000-01-01\",\"PAID\":12.50,\"OK\":true}\n"
       "]\n"},
      {"--format jsonl --keep-blanks --raw-text",
       "{\"NAME\":\"Carol\xC2\x81  \",\"AGE\":42,\"BORN\":\"2000-01-01\",\"PAID\":12.50,\"OK\":true}\n"
       "{\"NAME\":\"Alice   \",\"AGE\":-1,\"BORN\":\"\",\"PAID\":0.00,\"OK\":false}\n"
       "{\"NAME\":\"Bob, Jr \",\"AGE\":0,\"BORN\":\"2024-02-29\",\"PAID\":-999.99,\"OK\":true}\n"},
      {"--raw-text --key 0",
       "NAME,AGE,BORN,PAID,OK\r\n"
       "Alice,-1,,0.00,false\r\n"
       "\"Bob, Jr\",0,2024-02-29,-999.99,true\r\n"
       "Carol\x81,42,2000-01-01,12.50,true\r\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(std::string("export P.DAT --layout-file people.lay ") + c.options);
    EXPECT_EQ(outcome.exitStatus, 0) << c.options << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.output) << c.options;
    EXPECT_EQ(outcome.err, "") << c.options;
  }
}

TEST_F(PeopleTest, AnEmptyFileExportsTheHeaderOrAnEmptyArray) {
  makeFile("E.DAT", "--record-length 18", {});
  EXPECT_EQ(run("export E.DAT --layout-file people.lay").out, "NAME,AGE,BORN,PAID,OK\r\n");
  EXPECT_EQ(run("export E.DAT --layout-file people.lay --format json").out, "[\n]\n");
  EXPECT_EQ(run("export E.DAT --layout-file people.lay --format jsonl").out, "");
}

TEST_F(PeopleTest, ExportRefusesWhatItCannotDo) {
  write("twice.lay", entry("NAME", "C ", 8, 0) + entry("NAME", "C ", 10, 0));
  write("short.lay", entry("NAME", "C ", 8, 0));
  const std::string longName = std::string(60, 'd') + "/P.DAT";
  struct Case {
    const char* name;
    std::string arguments;
    const char* message;
  };
  const Case cases[] = {
      {"no layout", "export P.DAT", "nxutil: P.DAT: --layout or --layout-file is required"},
      {"no such key", "export P.DAT --layout-file people.lay --key 1",
       "nxutil: P.DAT: no key 1 (the file has 1)"},
      {"layout of another length", "export P.DAT --layout-file short.lay",
       "nxutil: P.DAT: the layout does not describe the file's records"},
      {"two fields alike", "export Q.DAT --layout-file twice.lay",
       "the layout has two fields named 'NAME'"},
      {"missing file", "export NONE.DAT --layout-file people.lay",
       "nxutil: NONE.DAT: File not found (status 12)"},
      {"blank in the name", "export 'P .DAT' --layout-file people.lay",
       "a file name cannot hold a blank"},
      {"name too long for the library", "export " + longName + " --layout-file people.lay",
       "the library opens a file name of at most 65 characters"},
      {"unknown format", "export P.DAT --layout-file people.lay --format xml",
       "unknown format 'xml'"},
  };
  makeFile("Q.DAT", "--record-length 18", {});
  for (const Case& c : cases) {
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.name << ": " << outcome.err;
  }
}

// --- Import ---------------------------------------------------------------------------------

class ImportTest : public NxutilExchangeTest {
 protected:
  static constexpr const char* kHeader = "NAME,QTY,PRICE,DAY,AT,OK,RAW\r\n";
  static constexpr const char* kGood = "a,1,1.50,2000-01-01,12:00:00,true,0a0b\r\n";
  static constexpr const char* kAlsoGood = "c,3,3,2001-02-03,01:02:03.00,FALSE,ffff\r\n";

  void SetUp() override {
    NxutilExchangeTest::SetUp();
    write("items.lay", entry("NAME", "C ", 8, 0) + entry("QTY", "NI", 2, 0) +
                           entry("PRICE", "NP", 3, 2) + entry("DAY", "D ", 4, 0) +
                           entry("AT", "CT", 4, 0) + entry("OK", "L ", 1, 0) +
                           entry("RAW", "U ", 2, 0));
    // One record there before, on a unique key over NAME.
    makeFile("I.DAT", "--record-length 24 --key 1:8",
             {"before  " + bytes("0100" "00100f" "01010000" "00000000" "00" "0000")});
    before = run("dump I.DAT").out;
    ASSERT_EQ(dumpedRecords(before).size(), 1u);
  }

  std::string before;
};

TEST_F(ImportTest, RowsBecomeRecordsAsTheStoreWritesThem) {
  write("in.csv", std::string(kHeader) + kGood + kAlsoGood);
  const Outcome imported = run("import I.DAT --layout-file items.lay", "in.csv");
  ASSERT_EQ(imported.exitStatus, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 2 records\n");
  EXPECT_EQ(imported.err, "");
  const std::vector<std::string> records = dumpedRecords(run("dump I.DAT").out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(hexOf(records[1]), hexOf("a       ") + "0100" "00150f" "0101d007" "0000000c" "01" "0a0b");
  EXPECT_EQ(hexOf(records[2]), hexOf("c       ") + "0300" "00300f" "0302d107" "00030201" "00" "ffff");
  // The columns are found by their names, in any order and any case.
  write("in.json", "[{\"raw\":\"0000\",\"ok\":false,\"at\":\"00:00:00\",\"day\":\"\",\"price\":-0.5,"
                   "\"qty\":-2,\"name\":\"\\u00fc\"}]");
  EXPECT_EQ(run("import I.DAT --layout-file items.lay --format json in.json").exitStatus, 0);
  const std::vector<std::string> after = dumpedRecords(run("dump I.DAT").out);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(hexOf(after[3]), "81202020202020" "20" "feff" "00050d" "00000000" "00000000" "00" "0000");
}

TEST_F(ImportTest, ABadRowStopsTheImportAndNothingOfItIsStored) {
  struct Case {
    const char* name;
    std::string row;
    const char* message;
  };
  const Case cases[] = {
      {"too few values", "b,1,1.50\r\n", "row 2 (line 3): 3 values for the header's 7 columns"},
      {"too many values", "b,1,1.50,,00:00:00,true,0000,x\r\n",
       "row 2 (line 3): 8 values for the header's 7 columns"},
      {"not a number", "b,1x,1.50,,00:00:00,true,0000\r\n", "row 2 (line 3): field QTY: '1x' is no number"},
      {"no number at all", "b,,1.50,,00:00:00,true,0000\r\n", "row 2 (line 3): field QTY: '' is no number"},
      {"not whole", "b,1.5,1.50,,00:00:00,true,0000\r\n", "row 2 (line 3): field QTY: '1.5' is no whole number"},
      {"integer too large", "b,70000,1.50,,00:00:00,true,0000\r\n",
       "row 2 (line 3): field QTY: 70000 does not fit the field (it keeps 4464)"},
      {"decimal too large", "b,1,1000,,00:00:00,true,0000\r\n",
       "row 2 (line 3): field PRICE: 1000.00 does not fit the field (it keeps 0.00)"},
      {"text too long", "abcdefghi,1,1,,00:00:00,true,0000\r\n",
       "row 2 (line 3): field NAME: the field keeps only 8 of the text's 9 bytes"},
      {"not in code page 437", "\xE2\x82\xAC,1,1,,00:00:00,true,0000\r\n",
       "row 2 (line 3): field NAME: the character U+20AC is not in code page 437"},
      {"impossible date", "b,1,1,2023-02-29,00:00:00,true,0000\r\n",
       "row 2 (line 3): field DAY: there is no date 2023-02-29"},
      {"date of another form", "b,1,1,01/02/2000,00:00:00,true,0000\r\n",
       "row 2 (line 3): field DAY: '01/02/2000' is no date of the form YYYY-MM-DD"},
      {"impossible time", "b,1,1,,25:00:00,true,0000\r\n", "row 2 (line 3): field AT: there is no time 25:00:00"},
      {"not a logical", "b,1,1,,00:00:00,yes,0000\r\n", "row 2 (line 3): field OK: 'yes' is neither true nor false"},
      {"hex too short", "b,1,1,,00:00:00,true,0a\r\n",
       "row 2 (line 3): field RAW: hex of 2 digits for a field of 2 bytes (4 digits)"},
      {"not hex", "b,1,1,,00:00:00,true,zz00\r\n", "row 2 (line 3): field RAW: 'zz00' is not hex"},
      {"refused by the record manager", "before,1,1,,00:00:00,true,0000\r\n",
       "row 2 (line 3): the record manager refused the record: Duplicate key value (status 5)"},
  };
  for (const Case& c : cases) {
    write("in.csv", std::string(kHeader) + kGood + c.row + kAlsoGood);
    const Outcome stopped = run("import I.DAT --layout-file items.lay in.csv");
    EXPECT_EQ(stopped.exitStatus, 1) << c.name;
    EXPECT_EQ(stopped.out, "imported 0 records\n") << c.name;
    EXPECT_EQ(stopped.err, std::string("nxutil: I.DAT: ") + c.message + "; records stored: 0\n") << c.name;
    EXPECT_EQ(run("dump I.DAT").out, before) << c.name << ": the good row before it is not stored either";

    // With --keep-going the bad row is left out and the others go in.
    const Outcome kept = run("import I.DAT --layout-file items.lay --keep-going in.csv");
    EXPECT_EQ(kept.exitStatus, 0) << c.name;
    EXPECT_EQ(kept.out, "imported 2 records, skipped 1 rows\n") << c.name;
    EXPECT_EQ(kept.err, std::string("nxutil: I.DAT: ") + c.message + " (skipped)\n") << c.name;
    const std::vector<std::string> records = dumpedRecords(run("dump I.DAT").out);
    ASSERT_EQ(records.size(), 3u) << c.name;
    EXPECT_EQ(records[1].substr(0, 8), "a       ") << c.name;
    EXPECT_EQ(records[2].substr(0, 8), "c       ") << c.name;
    // Back to the one record for the next case.
    ASSERT_EQ(std::system(("rm -f '" + file("I.DAT") + "'*").c_str()), 0);
    makeFile("I.DAT", "--record-length 24 --key 1:8", dumpedRecords(before));
  }
}

TEST_F(ImportTest, JsonRowsNameTheirFields) {
  const std::string good =
      "{\"NAME\":\"a\",\"QTY\":1,\"PRICE\":1.5,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true,\"RAW\":\"0000\"}";
  struct Case {
    const char* name;
    std::string object;
    const char* message;
  };
  const Case cases[] = {
      {"a number for a text", "{\"NAME\":1,\"QTY\":1,\"PRICE\":1,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true,\"RAW\":\"0000\"}",
       "row 2 (line 2): field NAME: a text (a JSON string) is needed, not '1'"},
      {"a logical for a number", "{\"NAME\":\"b\",\"QTY\":true,\"PRICE\":1,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true,\"RAW\":\"0000\"}",
       "row 2 (line 2): field QTY: 'true' is no number"},
      {"a number for a logical", "{\"NAME\":\"b\",\"QTY\":1,\"PRICE\":1,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":1,\"RAW\":\"0000\"}",
       "row 2 (line 2): field OK: '1' is neither true nor false"},
      {"null", "{\"NAME\":\"b\",\"QTY\":1,\"PRICE\":null,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true,\"RAW\":\"0000\"}",
       "row 2 (line 2): field PRICE: null is no number"},
      {"a field missing", "{\"NAME\":\"b\",\"QTY\":1,\"PRICE\":1,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true}",
       "row 2 (line 2): no value for field RAW"},
      {"a field too many", "{\"NAME\":\"b\",\"QTY\":1,\"PRICE\":1,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true,\"RAW\":\"0000\",\"X\":1}",
       "row 2 (line 2): the layout has no field 'X'"},
      {"a field twice", "{\"NAME\":\"b\",\"name\":\"c\",\"QTY\":1,\"PRICE\":1,\"DAY\":\"\",\"AT\":\"00:00:00\",\"OK\":true,\"RAW\":\"0000\"}",
       "row 2 (line 2): field NAME is given twice"},
  };
  for (const Case& c : cases) {
    write("in.jsonl", good + "\n" + c.object + "\n");
    const Outcome stopped = run("import I.DAT --layout-file items.lay --format jsonl in.jsonl");
    EXPECT_EQ(stopped.exitStatus, 1) << c.name;
    EXPECT_EQ(stopped.err, std::string("nxutil: I.DAT: ") + c.message + "; records stored: 0\n") << c.name;
    EXPECT_EQ(run("dump I.DAT").out, before) << c.name;
  }
}

// A fault of the input as a whole stops the import also with --keep-going: there is no row to
// leave out.
TEST_F(ImportTest, AFaultOfTheWholeInputStopsEvenWithKeepGoing) {
  struct Case {
    const char* name;
    const char* format;
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {"no header", "csv", "", "nxutil: I.DAT: the input has no header row; records stored: 0\n"},
      {"unknown column", "csv", "NAME,QTY,PRICE,DAY,AT,OK,RAW,MORE\r\n",
       "nxutil: I.DAT: the header (line 1): column 8 names no field of the layout: 'MORE'; records stored: 0\n"},
      {"missing column", "csv", "NAME,QTY,PRICE,DAY,AT,OK\r\n",
       "nxutil: I.DAT: the header (line 1) has no column for field RAW; records stored: 0\n"},
      {"column twice", "csv", "NAME,QTY,PRICE,DAY,AT,OK,RAW,qty\r\n",
       "nxutil: I.DAT: the header (line 1) names field QTY twice; records stored: 0\n"},
      {"malformed CSV", "csv", std::string(kHeader) + kGood + "\"b,1\r\n",
       "nxutil: I.DAT: input line 3: a quoted value is not closed; records stored: 0\n"},
      {"malformed JSON", "json", "[{\"NAME\" 1}]",
       "nxutil: I.DAT: input line 1: ':' expected after a field name; records stored: 0\n"},
  };
  for (const Case& c : cases) {
    write("in.txt", c.input);
    const Outcome outcome =
        run(std::string("import I.DAT --layout-file items.lay --keep-going --format ") + c.format + " in.txt");
    EXPECT_EQ(outcome.exitStatus, 1) << c.name;
    EXPECT_EQ(outcome.err, c.message) << c.name;
    EXPECT_EQ(run("dump I.DAT").out, before) << c.name;
  }
  const Outcome unreadable = run("import I.DAT --layout-file items.lay NONE.csv");
  EXPECT_EQ(unreadable.exitStatus, 1);
  EXPECT_NE(unreadable.err.find("nxutil: I.DAT: cannot read NONE.csv: "), std::string::npos) << unreadable.err;
  EXPECT_NE(run("import 'I .DAT' --layout-file items.lay in.txt").err.find("a file name cannot hold a blank"),
            std::string::npos);
}

// --- One consistent read --------------------------------------------------------------------

// An export reads every record in one transaction: while it runs (here: while its reader has
// not yet taken its output, so that it waits on a full pipe) another station cannot commit a
// write to the file, and what the export gives is the file as it was when it began.
TEST_F(NxutilExchangeTest, AnExportReadsTheFileAsItWasWhenItBegan) {
  std::vector<std::string> records;
  for (int i = 0; i < 4000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08d", i);
    records.push_back(std::string(name) + std::string(24, 'x'));
  }
  makeFile("R.DAT", "--record-length 32 --key 1:8", records);
  write("r.lay", entry("KEY", "C ", 8, 0) + entry("REST", "C ", 24, 0));
  const std::string exportCommand = "cd '" + scratch.path() + "' && '" + nxutilPath() +
                                    "' export R.DAT --layout-file r.lay --key 0 2>export.err";
  std::FILE* exporting = ::popen(exportCommand.c_str(), "r");
  ASSERT_NE(exporting, nullptr);
  // The first piece of the output: the export has begun and holds its read.
  char piece[4096];
  ASSERT_EQ(std::fread(piece, 1, sizeof piece, exporting), sizeof piece);
  std::string output(piece, sizeof piece);

  write("more.txt", loadFileText({"zzzzzzzz" + std::string(24, 'y')}));
  // The load waits for the file's lock a short while only.
  ::setenv("KORB_BUSY_TIMEOUT_MS", "200", 1);
  const Outcome blocked = run("load R.DAT more.txt");
  ::unsetenv("KORB_BUSY_TIMEOUT_MS");
  EXPECT_EQ(blocked.exitStatus, 1) << blocked.out;
  EXPECT_NE(blocked.err.find("File locked by another station (status 85)"), std::string::npos) << blocked.err;

  size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof piece, exporting)) > 0) output.append(piece, got);
  const int status = ::pclose(exporting);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(file("export.err"));
  size_t lines = 0;
  for (char c : output) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, records.size() + 1) << "the header and the records as they were";
  EXPECT_EQ(output.find("zzzzzzzz"), std::string::npos);
  // Once the export has ended the write goes in.
  EXPECT_EQ(run("load R.DAT more.txt").exitStatus, 0);
}

// --- Progress -------------------------------------------------------------------------------

TEST_F(NxutilExchangeTest, ALongRunShowsAProgressBarOnlyOnATerminal) {
  std::vector<std::string> records;
  for (int i = 0; i < 20000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08d", i);
    records.push_back(std::string(name) + std::string(52, 'x'));
  }
  makeFile("L.DAT", "--record-length 60", records);
  write("l.lay", entry("KEY", "C ", 8, 0) + entry("REST", "C ", 52, 0));
  const std::string program = "'" + nxutilPath() + "'";

  const std::string exported = runOnTerminal(program + " export L.DAT --layout-file l.lay >out.csv");
  EXPECT_NE(exported.find("\r["), std::string::npos) << exported;
  EXPECT_NE(exported.find("] 100%\n"), std::string::npos) << exported;
  EXPECT_GE(readFile(file("out.csv")).size(), size_t{1} << 20);

  ASSERT_EQ(run("create M.DAT --record-length 60").exitStatus, 0);
  const std::string imported = runOnTerminal(program + " import M.DAT --layout-file l.lay out.csv");
  EXPECT_NE(imported.find("] 100%\n"), std::string::npos) << imported;
  EXPECT_NE(imported.find("imported 20000 records"), std::string::npos) << imported;

  const std::string copied = runOnTerminal(program + " copy L.DAT C.DAT");
  EXPECT_NE(copied.find("] 100%\n"), std::string::npos) << copied;
  EXPECT_NE(copied.find("copied 20000 records to C.DAT"), std::string::npos) << copied;
  EXPECT_EQ(run("copy L.DAT D.DAT").err, "");

  // Into a file no bar (standard error is not a terminal), nor between the rows of an export
  // shown on the terminal.
  EXPECT_EQ(run("export L.DAT --layout-file l.lay").err, "");
  const std::string shown = runOnTerminal(program + " export L.DAT --layout-file l.lay");
  EXPECT_NE(shown.find("00019999"), std::string::npos) << "the rows are on the terminal";
  EXPECT_EQ(shown.find("] 100%"), std::string::npos);
}

}  // namespace
