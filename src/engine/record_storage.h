// What the record manager needs of a storage: the interface behind which the records of its data
// files live. Two storages implement it: SqliteStorage (sqlite_storage.h), one SQLite database per
// data file, for the single-user engine at INT 7Bh; and ServerStorage (server_storage.h), tables on
// a PostgreSQL server shared by stations on many machines, for the multi-user interface at INT 2Fh.
// The request handler (station.h) is written once against this interface and built for each; the
// conformance tests run it on both. Statuses are the record manager's (docs/status-codes.md).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>

#include "engine/file_definition.h"
#include "engine/key_encoding.h"

namespace korb {

// One entry of a key's index: the encoded value and the sequence that keeps duplicates in
// their order of insertion (0 in a key without duplicates).
struct KeyEntry {
  std::array<uint8_t, kMaxEncodedKeyLength> value{};
  uint16_t length = 0;
  int64_t sequence = 0;
};

// The kept values of a file's header row.
struct FileCounts {
  int64_t recordCount = 0;
  int64_t nextPosition = 1;
  int64_t nextSequence = 1;
  int64_t changeCounter = 0;
  bool operator==(const FileCounts&) const = default;
};

// What a write expects to do to the kept counts (applied when the write begins, so that the
// counts need no second statement when the write does just that).
struct CountsChange {
  int64_t records = 0;
  int64_t positions = 0;
  int64_t sequences = 0;
};

enum class Direction { First, Last, Next, Previous };

// A storage that hands out positions and duplicate sequences itself (the server, where many
// stations insert at once) answers beginWrite with these in the counts: an Insert at position 0
// and an entry with a negative sequence ask the storage for new ones, which it writes back into
// the position and the entries.
constexpr int64_t kPositionAssigned = 0;
constexpr int64_t kSequenceAssigned = INT64_MIN / 2;

// The operations the request handler runs. `File` is the storage's record of a data file the
// station uses (it has at least `definition`, the open counts and `locks`); `Row` a record read,
// whose bytes stay valid until the row is finished or the station's next request. The meaning of
// every call and its statuses is given with SqliteStorage; ServerStorage documents where it
// differs.
template <typename S>
concept RecordStorage = requires(S storage, typename S::File& file, typename S::Row& row,
                                 const std::string& name, const FileDefinition& definition,
                                 FileCounts& counts, KeyEntry& entry, uint32_t& position,
                                 int64_t& value, std::span<KeyEntry> entries,
                                 std::span<const uint8_t> data) {
  { S::fileName(name) } -> std::convertible_to<std::string>;
  { storage.create(name, definition) } -> std::same_as<uint16_t>;
  { storage.attach(name, true, std::declval<typename S::File*&>()) } -> std::same_as<uint16_t>;
  storage.detachIfUnused(&file);
  storage.detachAll();
  storage.applySynchronous(file);
  { storage.inTransaction() } -> std::same_as<bool>;
  { storage.beginTransaction() } -> std::same_as<uint16_t>;
  { storage.endTransaction() } -> std::same_as<uint16_t>;
  { storage.abortTransaction() } -> std::same_as<uint16_t>;
  { storage.beginWrite(file, CountsChange{}, counts, true) } -> std::same_as<uint16_t>;
  { storage.finishWrite(true, counts) } -> std::same_as<uint16_t>;
  { storage.readRecord(file, uint32_t{}, row) } -> std::same_as<uint16_t>;
  { storage.step(file, Direction::First, uint32_t{}, row) } -> std::same_as<uint16_t>;
  { storage.readKeyed(file, 0, Direction::First, &entry, row) } -> std::same_as<uint16_t>;
  { storage.entryOf(file, 0, uint32_t{}, entry) } -> std::same_as<uint16_t>;
  { storage.readEntries(file, uint32_t{}, entries) } -> std::same_as<uint16_t>;
  { storage.readCounts(file, counts) } -> std::same_as<uint16_t>;
  { storage.insertRecord(file, position, data, entries) } -> std::same_as<uint16_t>;
  { storage.updateRecord(file, uint32_t{}, data, entries, true) } -> std::same_as<uint16_t>;
  { storage.deleteRecord(file, uint32_t{}) } -> std::same_as<uint16_t>;
  { storage.readAutoincrement(file, 0, 0, value) } -> std::same_as<uint16_t>;
  { storage.writeAutoincrement(file, 0, 0, int64_t{}) } -> std::same_as<uint16_t>;
  { file.definition } -> std::convertible_to<const FileDefinition&>;
  { file.locks.addOpen(true) } -> std::same_as<uint16_t>;
  file.locks.removeOpen(true);
  { file.locks.lockRecord(uint32_t{}) } -> std::same_as<uint16_t>;
  file.locks.unlockRecord(uint32_t{});
  { file.locks.lockedByOther(uint32_t{}) } -> std::same_as<bool>;
  { row.position } -> std::convertible_to<uint32_t>;
  { row.data } -> std::convertible_to<const uint8_t*>;
  { row.dataLength } -> std::convertible_to<uint32_t>;
};

}  // namespace korb
