// What the storage keeps between requests where no other station can change a file (an open in
// exclusive mode, or the station's own transaction): the read transaction, the cursor of the
// last read, the record just read or written. The results must be those of a station that keeps
// nothing, other stations must be kept from changing the file meanwhile, and a write must still
// be committed (outside a transaction) before it is answered.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engine/sqlite_storage.h"
#include "support/engine_client.h"

namespace korb::test {
namespace {

constexpr uint16_t kLength = 10;  // NAME 8 (key 0, duplicates, modifiable), CODE 2 (key 1)

// One request of a sequence, on position block `block`.
struct Step {
  enum Kind {
    kFirst, kLast, kNext, kPrevious, kStepFirst, kStepLast, kStepNext, kStepPrevious,
    kDirect, kPosition, kInsert, kUpdate, kDelete, kCount
  };
  Kind kind;
  int block = 0;
  int key = 0;
  const char* record = "";  // insert and update: 10 characters
  uint32_t position = 0;     // direct
};

std::vector<Step> steps(std::initializer_list<Step> list) { return list; }

// The answer of each step: its status and what it returned.
std::vector<std::string> run(EngineClient& client, const std::vector<Step>& sequence) {
  static const uint16_t kOperations[] = {kOpGetFirst, kOpGetLast, kOpGetNext, kOpGetPrevious,
                                         kOpStepFirst, kOpStepLast, kOpStepNext,
                                         kOpStepPrevious};
  std::vector<std::string> answers;
  for (const Step& step : sequence) {
    uint16_t status = 0;
    std::string returned;
    switch (step.kind) {
      case Step::kDirect: status = client.getDirect(step.block, step.position, 512, 0, step.key); break;
      case Step::kPosition: returned = std::to_string(client.position(step.block)); break;
      case Step::kInsert: status = client.insert(step.block, step.record); break;
      case Step::kUpdate: status = client.update(step.block, step.record); break;
      case Step::kDelete: status = client.call(kOpDelete, step.block); break;
      case Step::kCount: returned = std::to_string(client.recordCount(step.block)); break;
      default:
        status = client.read(step.block, kOperations[step.kind], step.key);
        break;
    }
    if (step.kind != Step::kPosition && step.kind != Step::kCount && status == 0 &&
        step.kind != Step::kDelete) {
      returned = client.returnedText();
    }
    answers.push_back(std::to_string(status) + ":" + returned);
  }
  return answers;
}

// Each sequence runs on a new file of six records, through two opens of it (blocks 0 and 1).
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"forward and back along key 0",
     steps({{Step::kFirst}, {Step::kNext}, {Step::kNext}, {Step::kNext}, {Step::kPrevious},
            {Step::kPrevious}, {Step::kNext}, {Step::kNext}, {Step::kNext}, {Step::kNext},
            {Step::kNext}, {Step::kNext}, {Step::kPrevious}, {Step::kLast}, {Step::kPrevious},
            {Step::kNext}, {Step::kNext}})},
    {"physical order both ways",
     steps({{Step::kStepFirst}, {Step::kStepNext}, {Step::kStepNext}, {Step::kStepPrevious},
            {Step::kStepNext}, {Step::kStepNext}, {Step::kStepNext}, {Step::kStepNext},
            {Step::kStepNext}, {Step::kStepLast}, {Step::kStepPrevious}, {Step::kStepNext}})},
    {"switching keys and orders",
     steps({{Step::kFirst, 0, 1}, {Step::kNext, 0, 1}, {Step::kNext, 0, 0}, {Step::kNext, 0, 0},
            {Step::kStepNext}, {Step::kNext, 0, 1}, {Step::kDirect, 0, 0, "", 4},
            {Step::kNext, 0, 0}, {Step::kDirect, 0, 0, "", 4}, {Step::kPosition},
            {Step::kDirect, 0, 0, "", 4}, {Step::kDirect, 0, 0, "", 99}, {Step::kNext, 0, 1}})},
    {"another open inserts where the cursor goes next",
     steps({{Step::kFirst}, {Step::kNext}, {Step::kInsert, 1, 0, "bravo   zz"},
            {Step::kNext}, {Step::kNext}, {Step::kInsert, 1, 0, "a       yy"},
            {Step::kPrevious}, {Step::kPrevious}, {Step::kPrevious}, {Step::kCount}})},
    {"another open updates and deletes what the cursor reads",
     steps({{Step::kFirst}, {Step::kNext}, {Step::kFirst, 1}, {Step::kNext, 1}, {Step::kNext, 1},
            {Step::kDelete, 1}, {Step::kNext}, {Step::kStepFirst, 1},
            {Step::kUpdate, 1, 0, "zulu    11"}, {Step::kDirect, 0, 0, "", 1}, {Step::kNext},
            {Step::kLast}, {Step::kNext}, {Step::kCount}})},
    {"writes of the reading open",
     steps({{Step::kFirst}, {Step::kNext}, {Step::kUpdate, 0, 0, "bravo   07"}, {Step::kNext},
            {Step::kDirect, 0, 0, "", 2}, {Step::kUpdate, 0, 0, "aaa     08"},
            {Step::kPosition}, {Step::kDirect, 0, 0, "", 2}, {Step::kNext}, {Step::kDelete},
            {Step::kNext}, {Step::kPrevious}, {Step::kInsert, 0, 0, "bravo   09"},
            {Step::kPosition}, {Step::kDirect, 0, 0, "", 7}, {Step::kNext}, {Step::kNext},
            {Step::kInsert, 0, 0, "bravo   09"}, {Step::kNext}, {Step::kCount}})},
    {"refused writes leave the reads as they were",
     steps({{Step::kFirst}, {Step::kNext}, {Step::kInsert, 1, 0, "x       01"}, {Step::kNext},
            {Step::kDirect, 0, 0, "", 3}, {Step::kUpdate, 0, 0, "charlie 02"},
            {Step::kDirect, 0, 0, "", 3}, {Step::kNext}, {Step::kPrevious}})},
};

struct Mode {
  const char* name;
  int openMode;
  bool transaction;
};

// Normal mode outside a transaction keeps nothing between requests: the reference.
const Mode kModes[] = {{"normal", kModeNormal, false},
                       {"exclusive", kModeExclusive, false},
                       {"transaction", kModeNormal, true},
                       {"exclusive in a transaction", kModeExclusive, true},
                       {"accelerated in a transaction", kModeAccelerated, true}};

std::vector<std::string> runSequence(const Sequence& sequence, const Mode& mode) {
  TempDirectory dir;
  const std::string path = dir.file("K.DAT");
  RecordManager station;
  EngineClient client(station);
  if (client.create(path, definitionOf(kLength, {keyOf({segment(1, 8)}, true, true),
                                                  keyOf({segment(9, 2)})})) != 0 ||
      client.open(0, path) != 0) {
    return {"no file"};
  }
  for (const char* record : {"delta   01", "alpha   02", "bravo   03", "bravo   04",
                             "echo    05", "alpha   06"}) {
    if (client.insert(0, record) != 0) return {"no records"};
  }
  client.close(0);
  if (client.open(0, path, mode.openMode) != 0 || client.open(1, path, mode.openMode) != 0) {
    return {"no open"};
  }
  if (mode.transaction && client.call(kOpBeginTransaction, -1) != 0) return {"no transaction"};
  std::vector<std::string> answers = run(client, sequence.steps);
  // Outside a transaction there is nothing to end: the same answer, so that the lists align.
  answers.push_back("end " + std::to_string(mode.transaction ? client.call(kOpEndTransaction, -1) : 0));
  answers.push_back("all " + std::to_string(client.all(0).size()));
  return answers;
}

TEST(KeptReadsTest, EveryModeAnswersWhatAStationThatKeepsNothingAnswers) {
  for (const Sequence& sequence : kSequences) {
    const std::vector<std::string> reference = runSequence(sequence, kModes[0]);
    ASSERT_GT(reference.size(), 3u) << sequence.name << ": " << reference[0];
    for (const Mode& mode : kModes) {
      if (!mode.transaction && mode.openMode == kModeNormal) continue;
      const std::vector<std::string> answers = runSequence(sequence, mode);
      ASSERT_EQ(answers.size(), reference.size()) << sequence.name << ", " << mode.name;
      for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i], reference[i])
            << sequence.name << ", " << mode.name << ": step " << i;
      }
    }
  }
}

// The reread that follows an Insert or Update inside a transaction (Get Position, Get Direct)
// gives exactly the stored record: the autoincrement value that the engine filled in included.
TEST(KeptReadsTest, TheRereadAfterAWriteGivesTheStoredRecord) {
  for (const Mode& mode : kModes) {
    TempDirectory dir;
    const std::string path = dir.file("A.DAT");
    RecordManager station;
    EngineClient client(station);
    // NAME 4 (key 0), ID a 2-byte autoincrement (key 1).
    ASSERT_EQ(client.create(path, definitionOf(6, {keyOf({segment(1, 4)}, false, true),
                                                   keyOf({segment(5, 2, SegmentType::Autoincrement)})})),
              0);
    ASSERT_EQ(client.open(0, path, mode.openMode), 0) << mode.name;
    if (mode.transaction) {
      ASSERT_EQ(client.call(kOpBeginTransaction, -1), 0);
    }
    const std::string zeroId("abcd\0\0", 6);
    for (int i = 1; i <= 3; ++i) {
      std::string record = zeroId;
      record[0] = static_cast<char>('a' + i);
      ASSERT_EQ(client.insert(0, record), 0) << mode.name;
      const uint32_t position = client.position(0);
      ASSERT_EQ(client.getDirect(0, position), 0) << mode.name;
      std::string stored = record;
      stored[4] = static_cast<char>(i);
      EXPECT_EQ(client.returnedText(), stored) << mode.name << ": insert " << i;
    }
    ASSERT_EQ(client.getDirect(0, 2), 0);
    const std::string updated("zzzz\2\0", 6);
    ASSERT_EQ(client.update(0, updated), 0) << mode.name;
    ASSERT_EQ(client.getDirect(0, client.position(0)), 0);
    EXPECT_EQ(client.returnedText(), updated) << mode.name << ": update";
    if (mode.transaction) {
      ASSERT_EQ(client.call(kOpEndTransaction, -1), 0);
    }
    ASSERT_EQ(client.close(0), 0);
    // What another station reads afterwards is what the rereads gave.
    RecordManager other;
    EngineClient reader(other);
    ASSERT_EQ(reader.open(0, path), 0);
    EXPECT_EQ(reader.all(0, 1), (std::vector<std::string>{std::string("bbcd\1\0", 6), updated,
                                                          std::string("dbcd\3\0", 6)}))
        << mode.name;
  }
}

// While one station keeps its cursor and read transaction, no other station can change the
// file: it cannot open a file held exclusively, and its write to a file read inside another
// station's transaction waits, then is refused (85), until that transaction ends.
TEST(KeptReadsTest, AnotherStationCannotChangeTheFileMeanwhile) {
  TempDirectory dir;
  const std::string path = dir.file("S.DAT");
  RecordManager first, second;
  EngineClient one(first), two(second);
  ASSERT_EQ(one.create(path, definitionOf(4, {keyOf({segment(1, 4)})})), 0);
  ASSERT_EQ(one.open(0, path), 0);
  for (const char* record : {"aaaa", "bbbb", "cccc"}) ASSERT_EQ(one.insert(0, record), 0);
  ASSERT_EQ(one.close(0), 0);

  ASSERT_EQ(one.open(0, path, kModeExclusive), 0);
  ASSERT_EQ(one.read(0, kOpGetFirst), 0);
  EXPECT_EQ(two.open(0, path), kStatusFileLocked) << "held exclusively";
  EXPECT_EQ(two.open(0, path, kModeReadOnly), kStatusFileLocked);
  ASSERT_EQ(one.read(0, kOpGetNext), 0);
  EXPECT_EQ(one.returnedText(), "bbbb");
  ASSERT_EQ(one.close(0), 0);

  ASSERT_EQ(one.open(0, path), 0);
  ASSERT_EQ(two.open(0, path), 0);
  ASSERT_EQ(one.call(kOpBeginTransaction, -1), 0);
  ASSERT_EQ(one.read(0, kOpGetFirst), 0);
  EXPECT_EQ(two.insert(0, "abab"), kStatusFileLocked) << "inside the other's transaction";
  ASSERT_EQ(two.read(0, kOpGetFirst), 0) << "reading is allowed";
  ASSERT_EQ(one.read(0, kOpGetNext), 0);
  EXPECT_EQ(one.returnedText(), "bbbb");
  ASSERT_EQ(one.call(kOpEndTransaction, -1), 0);
  EXPECT_EQ(two.insert(0, "abab"), 0) << "after its end";
  ASSERT_EQ(one.read(0, kOpGetFirst), 0);
  ASSERT_EQ(one.read(0, kOpGetNext), 0);
  EXPECT_EQ(one.returnedText(), "abab");
}

int64_t committedCount(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM korb_record", -1, &select, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW) {
      count = sqlite3_column_int64(select, 0);
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return count;
}

// A station reading a file held exclusively keeps its read transaction between requests, but
// its writes are committed before they are answered, and its other files are not part of that
// read transaction: another station writes them as usual.
TEST(KeptReadsTest, AnExclusiveReaderCommitsItsWritesAndHoldsNoOtherFile) {
  TempDirectory dir;
  const std::string held = dir.file("HELD.DAT"), shared = dir.file("SHARED.DAT");
  RecordManager first, second;
  EngineClient one(first), two(second);
  for (const std::string& path : {held, shared}) {
    ASSERT_EQ(one.create(path, definitionOf(4, {keyOf({segment(1, 4)}, true)})), 0);
  }
  ASSERT_EQ(one.open(0, held, kModeExclusive), 0);
  ASSERT_EQ(one.open(1, shared), 0);
  ASSERT_EQ(two.open(0, shared), 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(one.insert(0, "rec" + std::to_string(round)), 0);
    EXPECT_EQ(committedCount(held), round + 1) << "committed before the answer, round " << round;
    ASSERT_EQ(one.read(0, kOpGetFirst), 0);
    ASSERT_EQ(one.read(1, kOpGetFirst), round == 0 ? kStatusEndOfFile : 0);
    ASSERT_EQ(one.read(0, kOpGetLast), 0);  // the held file's read transaction again
    EXPECT_EQ(two.insert(0, "two" + std::to_string(round)), 0) << "round " << round;
    std::string report;
    EXPECT_EQ(checkDataFile(held, report), 0) << report;
  }
  EXPECT_EQ(committedCount(shared), 3);
}

}  // namespace
}  // namespace korb::test
