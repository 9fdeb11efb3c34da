// The Inserts a station's transaction has answered but not stored yet, in the order they came:
// each record's position and bytes and its entry in every key of its file, in one buffer. Both
// storages defer Inserts into a file whose keys all allow duplicates this way (sqlite_storage.h,
// server_storage.h) and store them many to a statement before the station's next statement of
// another kind; each storage keeps which file they belong to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/record_storage.h"

namespace korb {

// Records stored by one statement, and the bytes of deferred records after which they are
// stored in any case.
constexpr size_t kDeferredBatchRows = 128;
constexpr size_t kDeferredBytesLimit = size_t{1} << 20;

class DeferredInserts {
 public:
  // Adds a record with its entry in every key of its file (the same number for every record).
  void add(uint32_t position, std::span<const uint8_t> data, std::span<const KeyEntry> entries) {
    keysPerRow_ = entries.size();
    rows_.push_back({position, bytes_.size(), static_cast<uint32_t>(data.size())});
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    for (const KeyEntry& entry : entries) {
      keys_.push_back({bytes_.size(), entry.length, entry.sequence});
      bytes_.insert(bytes_.end(), entry.value.begin(), entry.value.begin() + entry.length);
    }
  }
  void clear() {
    rows_.clear();
    keys_.clear();
    bytes_.clear();
  }

  bool empty() const { return rows_.empty(); }
  size_t rows() const { return rows_.size(); }
  // Whether they are to be stored now: a batch of rows, or the bytes limit.
  bool full() const {
    return rows_.size() >= kDeferredBatchRows || bytes_.size() >= kDeferredBytesLimit;
  }

  uint32_t position(size_t row) const { return rows_[row].position; }
  std::span<const uint8_t> data(size_t row) const {
    return {bytes_.data() + rows_[row].dataOffset, rows_[row].dataLength};
  }
  // The encoded value and the sequence of row `row`'s entry in key `key`.
  std::span<const uint8_t> keyValue(size_t row, size_t key) const {
    const Key& entry = keys_[row * keysPerRow_ + key];
    return {bytes_.data() + entry.offset, entry.length};
  }
  int64_t keySequence(size_t row, size_t key) const {
    return keys_[row * keysPerRow_ + key].sequence;
  }
  // The last record added at `position`, or -1 (a reread after an Insert finds it at once).
  ptrdiff_t find(uint32_t position) const {
    for (size_t row = rows_.size(); row-- > 0;) {
      if (rows_[row].position == position) return static_cast<ptrdiff_t>(row);
    }
    return -1;
  }

 private:
  struct Row {
    uint32_t position;
    size_t dataOffset;
    uint32_t dataLength;
  };
  struct Key {
    size_t offset;
    uint16_t length;
    int64_t sequence;
  };
  std::vector<Row> rows_;
  std::vector<Key> keys_;  // keys of row r at r * keysPerRow_
  std::vector<uint8_t> bytes_;
  size_t keysPerRow_ = 0;
};

}  // namespace korb
