#include "engine/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/engine_protocol.h"

namespace korb {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LockFile::open(const std::string& dataPath) {
  const std::string path = dataPath + ".lck";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool LockFile::setLock(short type, int64_t start) const {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

bool LockFile::conflicts(short type, int64_t start) const {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  if (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

uint16_t LockFile::addOpen(bool exclusive) {
  const bool held = normalOpens_ + exclusiveOpens_ > 0;
  if (exclusive && exclusiveOpens_ == 0) {
    if (!setLock(F_WRLCK, 0)) {
      return conflicts(F_RDLCK, 0) ? kStatusFileLocked : kStatusIncompatibleMode;
    }
  } else if (!held) {
    if (!setLock(F_RDLCK, 0)) return kStatusFileLocked;
  }
  ++(exclusive ? exclusiveOpens_ : normalOpens_);
  return kStatusSuccess;
}

void LockFile::removeOpen(bool exclusive) {
  unsigned& count = exclusive ? exclusiveOpens_ : normalOpens_;
  if (count == 0) return;
  --count;
  // Neither can be refused: an unlock always succeeds, and this description's own write lock
  // converts to a read lock without meeting another's.
  if (normalOpens_ + exclusiveOpens_ == 0) {
    static_cast<void>(setLock(F_UNLCK, 0));
  } else if (exclusiveOpens_ == 0) {
    static_cast<void>(setLock(F_RDLCK, 0));
  }
}

uint16_t LockFile::lockRecord(uint32_t position) {
  unsigned& holds = recordHolds_[position];
  if (holds == 0 && !setLock(F_WRLCK, kRecordLockBase + position)) {
    recordHolds_.erase(position);
    return kStatusRecordLocked;
  }
  ++holds;
  return kStatusSuccess;
}

void LockFile::unlockRecord(uint32_t position) {
  auto found = recordHolds_.find(position);
  if (found == recordHolds_.end()) return;
  if (--found->second == 0) {
    static_cast<void>(setLock(F_UNLCK, kRecordLockBase + position));  // an unlock is never refused
    recordHolds_.erase(found);
  }
}

bool LockFile::lockedByOther(uint32_t position) const {
  if (recordHolds_.count(position)) return false;
  return conflicts(F_WRLCK, kRecordLockBase + position);
}

}  // namespace korb
