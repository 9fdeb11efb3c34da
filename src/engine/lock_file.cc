#include "engine/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/engine_protocol.h"

namespace korb {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t LockFile::open(const std::string& dataPath, const struct stat& data) {
  const std::string path = dataPath + ".lck";
  // O_NONBLOCK: a FIFO put in the lock file's place opens at once, and is refused as no file.
  constexpr int kExisting = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | kExisting);
    if (fd < 0 && errno == EACCES) {
      writable = false;
      fd = ::open(path.c_str(), O_RDONLY | kExisting);
    }
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return kStatusPermissionError;
      }
      fd_ = fd;
      writable_ = writable;
      return kStatusSuccess;
    }
    if (errno == ELOOP || errno == EISDIR) return kStatusPermissionError;  // a link, a folder
    if (errno == EACCES) return kStatusSuccess;  // may not be read: no locks
    if (errno != ENOENT) return kStatusIoError;
    // None yet: a new file (O_EXCL also refuses a link put there meanwhile).
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The data file's group where this user may give it (a member of it), then its read and
      // write bits: the umask of whoever happens to open the file first does not decide.
      static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), data.st_gid));
      static_cast<void>(::fchmod(fd, data.st_mode & 0666));
      fd_ = fd;
      writable_ = true;
      return kStatusSuccess;
    }
    if (errno == EEXIST) continue;  // made by another station meanwhile: opened as it is
    // No right to make one (a folder this user may not write): no locks.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return kStatusSuccess;
    return kStatusIoError;
  }
  return kStatusIoError;
}

bool LockFile::setLock(short type, int64_t start) const {
  if (fd_ < 0) return type == F_UNLCK;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

bool LockFile::conflicts(short type, int64_t start) const {
  if (fd_ < 0) return false;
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
  if (exclusive && !writable_) return kStatusPermissionError;
  if (fd_ < 0) {
    ++normalOpens_;  // no lock file to read: an open nobody else sees
    return kStatusSuccess;
  }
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
  if (!writable_) return kStatusPermissionError;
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
