// Locks between stations on one data file: open-file-description locks (F_OFD_SETLK) on the lock
// file beside it (its path with ".lck" appended). Byte 0 carries the open: every open holds a
// read lock on it, an exclusive open a write lock. Byte kRecordLockBase + position carries the
// lock of that record. Locks of one description never conflict with each other, so one station
// (one LockFile per attached file) counts its own holders; locks of different stations, in one
// process or in several, conflict; all of them vanish when the descriptor closes or the process
// dies. Nothing ever waits for a lock.
//
// The lock file is shared by everyone who uses the data file: it is made with the data file's
// read and write bits and its group, so that whoever may write the data file may lock it, and
// it is never opened through a link or as anything but a regular file. A user who may only read
// it takes read locks (an open, not an exclusive one, and no record locks); one who may not read
// it, or may not make it where there is none, takes no locks at all (read-only opens only).
#pragma once

#include <sys/stat.h>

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

  // Opens (making it when needed) the lock file for the data file at `dataPath`, whose status is
  // `data`: 0 (see writable), 94 when the lock file is a link or not a regular file, 2 when it
  // cannot be opened or made for another reason.
  [[nodiscard]] uint16_t open(const std::string& dataPath, const struct stat& data);
  // Whether this station may take every lock (write locks included) on the file.
  bool writable() const { return writable_; }

  // Adds one open of this station: status 0, 85 when another station holds the file exclusively,
  // 88 when an exclusive open meets another station's open, 94 for an exclusive open without a
  // writable lock file. Without a lock file to read, an open is not seen by other stations.
  [[nodiscard]] uint16_t addOpen(bool exclusive);
  // Removes one open of this station (as added); the last one releases byte 0.
  void removeOpen(bool exclusive);

  // Adds one hold of this station on a record lock: 0, 84 when another station holds it, 94
  // without a writable lock file.
  [[nodiscard]] uint16_t lockRecord(uint32_t position);
  void unlockRecord(uint32_t position);
  // Whether another station holds the lock of the record.
  [[nodiscard]] bool lockedByOther(uint32_t position) const;

 private:
  [[nodiscard]] bool setLock(short type, int64_t start) const;
  [[nodiscard]] bool conflicts(short type, int64_t start) const;

  int fd_ = -1;
  bool writable_ = false;
  unsigned normalOpens_ = 0;
  unsigned exclusiveOpens_ = 0;
  std::unordered_map<uint32_t, unsigned> recordHolds_;
};

constexpr int64_t kRecordLockBase = 16;

}  // namespace korb
