// The upgrade of a data file of format 1 (a key table per key) to the current format, on a file
// that the engine of format 1 made: tests/engine/data/format1.dat. That engine created it with a
// record of 16 bytes (NAME 8, key 0 unique; GROUP 4, key 1 with duplicates, modifiable; ID a
// 4-byte autoincrement, key 2), inserted alpha, bravo, charlie, delta, echo (ID 10) and foxtrot
// in that order (the other IDs filled in: 1, 2, 3, 4, 11), deleted charlie (position 3) and
// moved bravo from group "blue" to "red " (behind echo among the reds); the file was then
// vacuumed to 512-byte pages to keep it small. Its header: 5 records, next position 7, next
// sequence 8; key 2's last value 11.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/sqlite_storage.h"
#include "support/engine_client.h"
#include "support/build_tree.h"
#include "support/file_text.h"

namespace korb::test {
namespace {

constexpr uint16_t kLength = 16;

std::string record(const char* name, const char* group, uint32_t id) {
  std::string bytes(kLength, '\0');
  std::memcpy(bytes.data(), name, 8);
  std::memcpy(bytes.data() + 8, group, 4);
  for (int i = 0; i < 4; ++i) bytes[12 + static_cast<size_t>(i)] = static_cast<char>(id >> (8 * i));
  return bytes;
}

std::string nameOf(const std::string& bytes) { return bytes.substr(0, 8); }

std::vector<std::string> names(const std::vector<std::string>& records) {
  std::vector<std::string> result;
  for (const std::string& bytes : records) result.push_back(nameOf(bytes));
  return result;
}

uint32_t idOf(const std::string& bytes) {
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[12 + static_cast<size_t>(i)])) << (8 * i);
  return id;
}

class FormatUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("F1.DAT");
    std::filesystem::copy_file(testing::sourceDirectory() + "/tests/engine/data/format1.dat",
                               path);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  }

  int64_t headerValue(const char* column) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* select = nullptr;
      const std::string sql = std::string("SELECT ") + column + " FROM korb_file";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) == SQLITE_OK &&
          sqlite3_step(select) == SQLITE_ROW) {
        value = sqlite3_column_int64(select, 0);
      }
      sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return value;
  }

  TempDirectory dir;
  std::string path;
};

TEST_F(FormatUpgradeTest, AFileOfFormat1IsRefusedByAnOpenAndCheckedAsFormat1) {
  RecordManager station;
  EngineClient client(station);
  EXPECT_EQ(client.open(0, path), kStatusEarlierFormat);
  EXPECT_EQ(client.open(0, path, kModeReadOnly), kStatusEarlierFormat);
  std::string report;
  int format = 0;
  EXPECT_EQ(checkDataFile(path, report, &format), 0) << report;
  EXPECT_EQ(format, kFormatVersionKeyTables);
  EXPECT_EQ(headerValue("format_version"), kFormatVersionKeyTables) << "a check changes nothing";
}

TEST_F(FormatUpgradeTest, UpgradeKeepsPositionsCountsSequencesAndAutoincrementValues) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  bool upgraded = false;
  ASSERT_EQ(upgradeDataFile(path, upgraded), 0);
  EXPECT_TRUE(upgraded);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "upgraded in place, not copied and renamed";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(::access((path + "-journal").c_str(), F_OK), 0) << "committed";

  std::string report;
  int format = 0;
  EXPECT_EQ(checkDataFile(path, report, &format), 0) << report;
  EXPECT_EQ(format, kFormatVersion);
  EXPECT_EQ(headerValue("next_position"), 7);
  EXPECT_EQ(headerValue("next_sequence"), 8);

  RecordManager station;
  EngineClient client(station);
  ASSERT_EQ(client.open(0, path), 0);
  EXPECT_EQ(client.recordCount(0), 5u);
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    int key;
    Names expected;
  };
  const Case orders[] = {
      {"physical", -1, {"alpha   ", "bravo   ", "delta   ", "echo    ", "foxtrot "}},
      {"key 0", 0, {"alpha   ", "bravo   ", "delta   ", "echo    ", "foxtrot "}},
      // Duplicates keep their order of insertion; bravo went behind echo when it changed.
      {"key 1", 1, {"delta   ", "foxtrot ", "alpha   ", "echo    ", "bravo   "}},
      {"key 2", 2, {"alpha   ", "bravo   ", "delta   ", "echo    ", "foxtrot "}},
  };
  for (const Case& c : orders) EXPECT_EQ(names(client.all(0, c.key)), c.expected) << c.name;

  struct Position {
    uint32_t position;
    uint16_t status;
    const char* name;
    uint32_t id;
  };
  const Position positions[] = {{1, 0, "alpha   ", 1}, {2, 0, "bravo   ", 2}, {3, 43, "", 0},
                                {4, 0, "delta   ", 4}, {5, 0, "echo    ", 10},
                                {6, 0, "foxtrot ", 11}};
  for (const Position& p : positions) {
    ASSERT_EQ(client.getDirect(0, p.position), p.status) << p.position;
    if (p.status != 0) continue;
    EXPECT_EQ(nameOf(client.returnedText()), p.name) << p.position;
    EXPECT_EQ(idOf(client.returnedText()), p.id) << p.position;
  }

  // The next Insert gets the next position and autoincrement value, and goes behind the
  // duplicates already there.
  ASSERT_EQ(client.insert(0, record("golf    ", "red ", 0)), 0);
  EXPECT_EQ(idOf(client.returnedText()), 12u);
  EXPECT_EQ(client.position(0), 7u);
  EXPECT_EQ(names(client.all(0, 1)).back(), "golf    ");
  EXPECT_EQ(client.insert(0, record("alpha   ", "gold", 0)), kStatusDuplicateKey)
      << "key 0 stays unique";
  ASSERT_EQ(client.close(0), 0);

  ASSERT_EQ(upgradeDataFile(path, upgraded), 0);
  EXPECT_FALSE(upgraded) << "a file of the current format needs nothing";
  EXPECT_EQ(checkDataFile(path, report), 0) << report;
}

TEST_F(FormatUpgradeTest, UpgradeIsRefusedWhileAnyStationHasTheFileOpen) {
  // A file of the current format can be opened, so the refusal is the lock's, not the format's.
  bool upgraded = false;
  ASSERT_EQ(upgradeDataFile(path, upgraded), 0);
  struct Case {
    const char* name;
    int mode;
    uint16_t status;
  };
  const Case cases[] = {{"normal", kModeNormal, kStatusIncompatibleMode},
                        {"read-only", kModeReadOnly, kStatusIncompatibleMode},
                        {"exclusive", kModeExclusive, kStatusFileLocked}};
  for (const Case& c : cases) {
    RecordManager station;
    EngineClient client(station);
    ASSERT_EQ(client.open(0, path, c.mode), 0) << c.name;
    EXPECT_EQ(upgradeDataFile(path, upgraded), c.status) << c.name;
    ASSERT_EQ(client.close(0), 0) << c.name;
    EXPECT_EQ(upgradeDataFile(path, upgraded), 0) << c.name << ": after the close";
  }
}

TEST_F(FormatUpgradeTest, AnOpenOfFormat1RefusesTheUpgradeToo) {
  // An open that failed for the format holds nothing: the upgrade goes ahead.
  RecordManager station;
  EngineClient client(station);
  ASSERT_EQ(client.open(0, path), kStatusEarlierFormat);
  bool upgraded = false;
  EXPECT_EQ(upgradeDataFile(path, upgraded), 0);
  EXPECT_TRUE(upgraded);
  EXPECT_EQ(client.open(0, path), 0);
}

TEST_F(FormatUpgradeTest, ADamagedFileOfFormat1IsRefusedAndLeftAsItWas) {
  // Damaged rows are damage (2, and check reports them); a table of the format that is missing
  // makes the schema not ours (30, and check names it), as for a file of the current format.
  struct Case {
    const char* name;
    const char* damage;
    uint16_t upgradeStatus;
    int checkResult;
    const char* reported;
  };
  const Case cases[] = {
      {"record without its entry", "DELETE FROM korb_key_1 WHERE position = 2", kStatusIoError, 1, ""},
      {"entry of a record that is gone",
       "INSERT INTO korb_key_0(value, seq, position) VALUES (x'00', 0, 99)", kStatusIoError, 1, ""},
      {"lost key table", "DROP TABLE korb_key_2", kStatusNotADataFile, kStatusNotADataFile,
       "missing object: table korb_key_2\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::copy_file(testing::sourceDirectory() + "/tests/engine/data/format1.dat",
                               path, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.damage, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    sqlite3_close(db);
    bool upgraded = true;
    EXPECT_EQ(upgradeDataFile(path, upgraded), c.upgradeStatus) << c.name;
    EXPECT_FALSE(upgraded) << c.name;
    EXPECT_EQ(headerValue("format_version"), kFormatVersionKeyTables) << c.name;
    std::string report;
    EXPECT_EQ(checkDataFile(path, report), c.checkResult) << c.name;
    EXPECT_NE(report.find(c.reported), std::string::npos) << c.name << ": " << report;
  }
}

TEST_F(FormatUpgradeTest, UpgradeAnswersWhatAnOpenAnswersForFilesItCannotUse) {
  bool upgraded = false;
  EXPECT_EQ(upgradeDataFile(dir.file("NONE.DAT"), upgraded), kStatusFileNotFound);
  const std::string text = dir.file("TEXT.DAT");
  testing::writeFile(text, "not a database, only text\n");
  EXPECT_EQ(upgradeDataFile(text, upgraded), kStatusNotADataFile);
}

TEST(SchemaObjectsTest, EachFormatNamesItsTablesAndIndexes) {
  EXPECT_EQ(schemaObjectNames(kFormatVersion, 2),
            (std::vector<std::string>{"korb_file", "korb_segment", "korb_record", "korb_record_k0",
                                      "korb_record_k1"}));
  EXPECT_EQ(schemaObjectNames(kFormatVersionKeyTables, 1),
            (std::vector<std::string>{"korb_file", "korb_segment", "korb_record", "korb_key_0",
                                      "korb_key_0_position"}));
  EXPECT_TRUE(schemaObjectNames(7, 1).empty());
  // What a new file holds is what its format names.
  TempDirectory dir;
  const std::string path = dir.file("NEW.DAT");
  ASSERT_EQ(createDataFile(path, definitionOf(8, {keyOf({segment(1, 4)}), keyOf({segment(5, 4)}, true)})), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema ORDER BY rowid", -1, &select,
                               nullptr),
            SQLITE_OK);
  std::vector<std::string> found;
  while (sqlite3_step(select) == SQLITE_ROW) {
    found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  EXPECT_EQ(found, schemaObjectNames(kFormatVersion, 2));
}

}  // namespace
}  // namespace korb::test
