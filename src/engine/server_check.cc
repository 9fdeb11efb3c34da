/*
 * Checks that a data file's kept counts, records, index entries and autoincrement values on the
 * server agree, and reports the disagreements as lines of text. checkServerFile begins a
 * transaction, runs one Check in it and rolls back. The Check loads the file's definition first,
 * as the later steps depend on it, then walks the records page by page beside their entries; the
 * autoincrement comparison comes last because it needs the highest values gathered on that walk.
 * The outcome is 0 for no findings, 1 for findings, otherwise a status.
 */
#include "engine/server_check.h"

#include <array>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/key_encoding.h"
#include "engine/server_names.h"

namespace korb {

namespace {

using Clock = std::chrono::steady_clock;

// A finding of one kind: how many, and the first position it was seen at.
struct Finding {
  int64_t count = 0;
  int64_t firstPosition = 0;
  // Records are visited in ascending position, so the first position noted is also the lowest.
  void note(int64_t position) {
    if (count++ == 0) firstPosition = position;
  }
};

// The signed little-endian value of an autoincrement segment.
int64_t segmentValue(const uint8_t* bytes, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  // Extends the sign of a short segment: the bytes FE FF give FFFEh, bit 15 is set, and filling
  // the bits from 16 up makes it -2. A segment of 8 bytes needs no filling, and a shift by 64
  // would be undefined.
  if (length < 8 && ((value >> (8 * length - 1)) & 1) != 0) value |= ~uint64_t{0} << (8 * length);
  return static_cast<int64_t>(value);
}

// Serves a single run: only the per-key findings are reset at its start, while the extra entries,
// the wrong lengths and the highest values would carry over into a second one.
class Check {
 public:
  explicit Check(ServerConnection& connection) : connection_(connection) {}

  int run(const std::string& name, std::string& report);

 private:
  uint16_t query(ServerStatement statement, const ServerParameters& parameters,
                 ServerResult& result) {
    // Each statement has the timeout of its own: a large file takes many.
    return connection_.run(statement, parameters, result, connection_.deadline());
  }
  uint16_t checkRecords(std::string& report);
  void checkRecord(int64_t position, std::span<const uint8_t> data, const ServerResult& entries,
                   int& next);

  ServerConnection& connection_;
  int64_t file_ = 0;
  FileDefinition definition_;
  std::vector<Finding> wrongEntries_;    // per key: a record whose entry is missing or wrong
  std::vector<Finding> sequenceFaults_;  // per key without duplicates: a sequence other than 0
  Finding extraEntries_;                 // entries of a key the file lacks, or a second one
  Finding shortRecords_;
  // The highest value stored in each autoincrement segment, by (key, segment).
  std::map<std::pair<int, int>, int64_t> highest_;
};

int Check::run(const std::string& name, std::string& report) {
  ServerResult result;
  {
    ServerParameters parameters;
    parameters.addText(name);
    if (uint16_t status = query(ServerStatement::kAttachFile, parameters, result)) return status;
  }
  if (result.rows() == 0) return kStatusFileNotFound;
  // Everything below indexes by the keys and segments of this definition, so a block that cannot
  // be read or does not validate ends the check with a status instead of a finding.
  const std::optional<FileDefinition> definition = readDefinitionBlock(result.bytes(0, 1));
  if (!definition || validateDefinition(*definition) != kStatusSuccess) return kStatusNotADataFile;
  definition_ = *definition;
  file_ = result.integer(0, 0);
  const size_t keys = definition_.keys.size();
  // One element per key; checkRecord indexes these vectors by key number without checking their
  // size.
  wrongEntries_.assign(keys, Finding{});
  sequenceFaults_.assign(keys, Finding{});

  ServerParameters file;
  file.addBigint(file_);
  if (uint16_t status = query(ServerStatement::kCheckCounts, file, result)) return status;
  const int64_t kept = result.integer(0, 0), records = result.integer(0, 1);
  if (kept != records) {
    report += "kept record count " + std::to_string(kept) + " differs from the " +
              std::to_string(records) + " records stored\n";
  }
  if (uint16_t status = checkRecords(report)) return status;

  if (uint16_t status = query(ServerStatement::kCheckOrphans, file, result)) return status;
  if (result.integer(0, 0) > 0) {
    report += std::to_string(result.integer(0, 0)) +
              " index entries without their record (first at position " +
              std::to_string(result.integer(0, 1)) + ")\n";
  }

  // Collects the numbers of the keys without duplicates: if only key 0 of three allows them, the
  // array is {1, 2}. It may be empty, and the statement is run all the same.
  ServerArray unique(ServerArray::Type::Smallint);
  for (size_t k = 0; k < keys; ++k) {
    if (!definition_.keys[k].duplicates) unique.addSmallint(static_cast<int16_t>(k));
  }
  ServerParameters uniqueKeys;
  uniqueKeys.addBigint(file_);
  uniqueKeys.addArray(unique.finish());
  if (uint16_t status = query(ServerStatement::kCheckUniqueRepeats, uniqueKeys, result)) {
    return status;
  }
  for (int r = 0; r < result.rows(); ++r) {
    report += "key " + std::to_string(result.integer(r, 0)) + ": " +
              std::to_string(result.integer(r, 1)) +
              " values held by more than one record in a key without duplicates\n";
  }

  if (uint16_t status = query(ServerStatement::kCheckAutoincrement, file, result)) return status;
  std::map<std::pair<int, int>, int64_t> last;
  for (int r = 0; r < result.rows(); ++r) {
    last[{static_cast<int>(result.integer(r, 0)), static_cast<int>(result.integer(r, 1))}] =
        result.integer(r, 2);
  }
  for (size_t k = 0; k < keys; ++k) {
    const std::vector<KeySegment>& segments = definition_.keys[k].segments;
    for (size_t s = 0; s < segments.size(); ++s) {
      if (segments[s].type != SegmentType::Autoincrement) continue;
      const std::pair<int, int> where{static_cast<int>(k), static_cast<int>(s)};
      const std::string segment = "key " + std::to_string(k) + " segment " + std::to_string(s);
      const auto lastValue = last.find(where);
      if (lastValue == last.end()) {
        report += segment + ": autoincrement value missing\n";
        continue;
      }
      const auto stored = highest_.find(where);
      // Only a last value below a stored one is a finding. A last value of 10 over a highest
      // stored 7 passes, since the record that held 10 may be gone; 7 under a stored 10 is
      // reported. A segment with no value gathered, as in an empty file, passes too.
      if (stored != highest_.end() && stored->second > lastValue->second) {
        report += segment + ": last autoincrement value " + std::to_string(lastValue->second) +
                  " is below the stored value " + std::to_string(stored->second) + "\n";
      }
    }
  }
  return report.empty() ? 0 : 1;
}

// Pages by position instead of by offset: each round asks for records after the last position
// seen, then fetches the entries for the same range. Findings add up across pages and are reported
// after the last one, so each kind gives one line per key or per file.
uint16_t Check::checkRecords(std::string& report) {
  int64_t after = 0;
  for (;;) {
    ServerParameters page;
    page.addBigint(file_);
    page.addBigint(after);
    ServerResult records;
    if (uint16_t status = query(ServerStatement::kCheckRecords, page, records)) return status;
    if (records.rows() == 0) break;
    const int64_t last = records.integer(records.rows() - 1, 0);
    ServerParameters range;
    range.addBigint(file_);
    range.addBigint(after);
    range.addBigint(last);
    ServerResult entries;
    if (uint16_t status = query(ServerStatement::kCheckEntries, range, entries)) return status;
    // A cursor shared by all records of the page: checkRecord moves it past the entries it has
    // used, so records and entries are matched in one pass.
    int next = 0;
    for (int r = 0; r < records.rows(); ++r) {
      checkRecord(records.integer(r, 0), records.bytes(r, 1), entries, next);
    }
    after = last;
    // A short page is the last one. When the records fill their pages exactly, one more query
    // returns no rows and ends the loop above.
    if (records.rows() < kCheckPageRows) break;
  }
  for (size_t k = 0; k < wrongEntries_.size(); ++k) {
    if (wrongEntries_[k].count > 0) {
      report += "key " + std::to_string(k) + ": " + std::to_string(wrongEntries_[k].count) +
                " records without their index entry (first at position " +
                std::to_string(wrongEntries_[k].firstPosition) + ")\n";
    }
    if (sequenceFaults_[k].count > 0) {
      report += "key " + std::to_string(k) + ": " + std::to_string(sequenceFaults_[k].count) +
                " entries with a duplicate sequence in a key without duplicates (first at "
                "position " + std::to_string(sequenceFaults_[k].firstPosition) + ")\n";
    }
  }
  if (extraEntries_.count > 0) {
    report += std::to_string(extraEntries_.count) +
              " index entries beyond one per key and record (first at position " +
              std::to_string(extraEntries_.firstPosition) + ")\n";
  }
  if (shortRecords_.count > 0) {
    report += std::to_string(shortRecords_.count) +
              " records of the wrong length (first at position " +
              std::to_string(shortRecords_.firstPosition) + ")\n";
  }
  return kStatusSuccess;
}

// Compares the record at `position` with its entries, the rows of `entries` from `next` on that
// belong to it (entries are in position order, like the records).
void Check::checkRecord(int64_t position, std::span<const uint8_t> data,
                        const ServerResult& entries, int& next) {
  const size_t keys = definition_.keys.size();
  // For a variable file the record length is a minimum. With a length of 100, a record of 130
  // bytes is right in a variable file and wrong in a fixed one; 90 bytes is wrong in both.
  const bool lengthRight = definition_.variable ? data.size() >= definition_.recordLength
                                                : data.size() == definition_.recordLength;
  if (!lengthRight) shortRecords_.note(position);
  std::vector<bool> seen(keys, false);
  std::array<uint8_t, kMaxEncodedKeyLength> expected{};
  // Stops at the first row of another position and leaves it for the next record. Each row must
  // therefore belong to a record of the page: a stray one would hold the cursor, and the records
  // after it would seem to have no entries.
  for (; next < entries.rows() && entries.integer(next, 0) == position; ++next) {
    const int64_t key = entries.integer(next, 1);
    // The sign is tested before the cast, which would turn a negative key into a huge index. A
    // second entry for the same key is counted here and not compared.
    if (key < 0 || static_cast<size_t>(key) >= keys || seen[static_cast<size_t>(key)]) {
      extraEntries_.note(position);
      continue;
    }
    const size_t k = static_cast<size_t>(key);
    seen[k] = true;
    // A record this short may end before a key segment does, so no key is encoded from it and its
    // entry counts as wrong. The key is already marked as seen, which keeps the loop below from
    // noting it twice.
    if (data.size() < definition_.recordLength) {
      wrongEntries_[k].note(position);
      continue;
    }
    const size_t length = encodeKey(definition_.keys[k], data, expected);
    const std::span<const uint8_t> value = entries.bytes(next, 2);
    // The lengths are compared first, so memcmp does not read past the shorter value.
    if (value.size() != length || std::memcmp(value.data(), expected.data(), length) != 0) {
      wrongEntries_[k].note(position);
    }
    if (!definition_.keys[k].duplicates && entries.integer(next, 3) != 0) {
      sequenceFaults_[k].note(position);
    }
  }
  for (size_t k = 0; k < keys; ++k) {
    if (!seen[k]) wrongEntries_[k].note(position);
  }
  // Autoincrement segments may lie beyond the end of a short record. One that is too long is still
  // read.
  if (data.size() < definition_.recordLength) return;
  for (size_t k = 0; k < keys; ++k) {
    const std::vector<KeySegment>& segments = definition_.keys[k].segments;
    for (size_t s = 0; s < segments.size(); ++s) {
      const KeySegment& segment = segments[s];
      if (segment.type != SegmentType::Autoincrement) continue;
      // Segment positions count from 1, so position 1 is offset 0 of the record.
      const int64_t value = segmentValue(data.data() + segment.position - 1, segment.length);
      // The first value seen starts the maximum, not 0, so a segment holding only negative values
      // keeps its true highest.
      auto [found, added] = highest_.try_emplace({static_cast<int>(k), static_cast<int>(s)}, value);
      if (!added && value > found->second) found->second = value;
    }
  }
}

}  // namespace

int checkServerFile(ServerConnection& connection, const std::string& name, std::string& report) {
  report.clear();
  // The name is checked before anything is sent, so a bad one is refused even when the server
  // cannot be reached.
  if (name.empty() || name.size() > kMaxServerFileName) return kStatusInvalidFileName;
  // Connecting and beginning the transaction share this one deadline.
  const Clock::time_point deadline = connection.deadline();
  if (uint16_t status = connection.connect(deadline)) return status;
  ServerResult result;
  if (uint16_t status =
          connection.run(ServerStatement::kCheckBegin, ServerParameters{}, result, deadline)) {
    return status;
  }
  // The check reads many pages: each statement has the connection's timeout to itself.
  Check check(connection);
  const int outcome = check.run(name, report);
  // When the connection is lost, the server ends the transaction itself.
  if (connection.connected()) {
    // A read-only transaction: how it ends changes no finding.
    static_cast<void>(connection.run(ServerStatement::kRollback, ServerParameters{}, result,
                                     connection.deadline()));
  }
  // A status means the check stopped partway, so the lines gathered up to then are dropped rather
  // than passed off as a full report.
  if (outcome > 1) report.clear();
  return outcome;
}

}  // namespace korb
