// Locks between stations on one data file: open-file-description locks (F_OFD_SETLK) on the lock
// file beside it (its path with ".lck" appended). Byte 0 carries the open: every open holds a
// read lock on it, an exclusive open a write lock. Byte kRecordLockBase + position carries the
// lock of that record. Locks of one description never conflict with each other, so one station
// (one LockFile per attached file) counts its own holders; locks of different stations, in one
// process or in several, conflict; all of them vanish when the descriptor closes or the process
// dies. Nothing ever waits for a lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace korb {

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens (creating when needed) the lock file for the data file at `dataPath`; false on failure.
  [[nodiscard]] bool open(const std::string& dataPath);

  // Adds one open of this station: status 0, 85 when another station holds the file exclusively,
  // 88 when an exclusive open meets another station's open.
  [[nodiscard]] uint16_t addOpen(bool exclusive);
  // Removes one open of this station (as added); the last one releases byte 0.
  void removeOpen(bool exclusive);

  // Adds one hold of this station on a record lock: 0, or 84 when another station holds it.
  [[nodiscard]] uint16_t lockRecord(uint32_t position);
  void unlockRecord(uint32_t position);
  // Whether another station holds the lock of the record.
  [[nodiscard]] bool lockedByOther(uint32_t position) const;

 private:
  [[nodiscard]] bool setLock(short type, int64_t start) const;
  [[nodiscard]] bool conflicts(short type, int64_t start) const;

  int fd_ = -1;
  unsigned normalOpens_ = 0;
  unsigned exclusiveOpens_ = 0;
  std::unordered_map<uint32_t, unsigned> recordHolds_;
};

constexpr int64_t kRecordLockBase = 16;

}  // namespace korb
