// A process that dies inside a commit across files, at a point of the commit chosen by the test:
// an SQLite VFS over the default one that kills its own process with SIGKILL there. Registered
// as the default VFS in a child process before its station connects, so that the station's
// connection and every file it attaches go through it.
#pragma once

#include <signal.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

namespace korb::test {

enum class CrashPoint {
  // The first data file of the commit is written and synced, the others not yet; the
  // super-journal is there and every journal names it.
  kFirstFileWritten,
  // Every data file is written and synced; the super-journal is still there, so the commit has
  // not happened: a recovery rolls every file back.
  kBeforeSuperJournalGoes,
  // The super-journal is gone: the commit has happened, the journals left are not hot.
  kAfterSuperJournalWent,
};

namespace crash_vfs {

struct File {
  sqlite3_file base;
  int flags;
  sqlite3_file* real;  // the default VFS's file, right after this one
};

inline sqlite3_vfs* underlying = nullptr;
inline CrashPoint point = CrashPoint::kFirstFileWritten;
inline std::string superJournal;  // the super-journal of the commit under way
inline sqlite3_io_methods methods{};

inline sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

inline int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
inline int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
inline int sync(sqlite3_file* f, int flags) {
  const int rc = real(f)->pMethods->xSync(real(f), flags);
  const bool dataFile = (reinterpret_cast<File*>(f)->flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (rc == SQLITE_OK && dataFile && !superJournal.empty() &&
      point == CrashPoint::kFirstFileWritten) {
    ::raise(SIGKILL);
  }
  return rc;
}
inline int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
inline int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
inline int unlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
inline int checkReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
inline int fileControl(sqlite3_file* f, int operation, void* argument) {
  return real(f)->pMethods->xFileControl(real(f), operation, argument);
}
inline int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int deviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

inline int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  file->flags = flags;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  const int rc = underlying->xOpen(underlying, name, file->real, flags, outFlags);
  f->pMethods = rc == SQLITE_OK ? &methods : nullptr;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_SUPER_JOURNAL) != 0 && name != nullptr) {
    superJournal = name;
  }
  return rc;
}

inline int remove(sqlite3_vfs*, const char* name, int syncDirectory) {
  const bool isSuper = !superJournal.empty() && name != nullptr && superJournal == name;
  if (isSuper && point == CrashPoint::kBeforeSuperJournalGoes) ::raise(SIGKILL);
  const int rc = underlying->xDelete(underlying, name, syncDirectory);
  if (isSuper && point == CrashPoint::kAfterSuperJournalWent) ::raise(SIGKILL);
  if (isSuper) superJournal.clear();  // that commit is over
  return rc;
}

}  // namespace crash_vfs

// Makes this process die at `where` in its next commit across files. Call before any station
// of the process connects.
inline void dieInsideTheNextCommit(CrashPoint where) {
  using namespace crash_vfs;
  point = where;
  if (underlying != nullptr) return;
  underlying = sqlite3_vfs_find(nullptr);
  static sqlite3_vfs vfs = *underlying;
  vfs.zName = "korb-test-crash";
  vfs.pNext = nullptr;
  vfs.szOsFile = static_cast<int>(sizeof(File)) + underlying->szOsFile;
  vfs.xOpen = open;
  vfs.xDelete = remove;
  methods.iVersion = 1;
  methods.xClose = close;
  methods.xRead = read;
  methods.xWrite = write;
  methods.xTruncate = truncate;
  methods.xSync = sync;
  methods.xFileSize = fileSize;
  methods.xLock = lock;
  methods.xUnlock = unlock;
  methods.xCheckReservedLock = checkReservedLock;
  methods.xFileControl = fileControl;
  methods.xSectorSize = sectorSize;
  methods.xDeviceCharacteristics = deviceCharacteristics;
  sqlite3_vfs_register(&vfs, 1);
}

}  // namespace korb::test
