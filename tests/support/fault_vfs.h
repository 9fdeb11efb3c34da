// The faults of a disk beyond a killed process, for the drills and the engine's tests: an SQLite
// VFS over the default (unix) one that fails the Nth read, write, sync, truncate or delete with
// the result code given, and that can lose power at a point of the run: every write since its
// file's last sync, and every creation and deletion of a file since its folder's last sync, is
// dropped or torn on the disk, and the process dies with SIGKILL. Registered as the default VFS
// by test programs only (installFaultVfs), before any connection opens.
//
// Power loss follows what a disk promises without a sync: a file's bytes are durable up to its
// last successful xSync; a folder's entries up to the last time SQLite opened the folder to sync
// it (the unix VFS does that at the first sync of a journal it created, and in xDelete when it is
// asked to sync the folder), seen here through the VFS's "openDirectory" system call. A torn
// write keeps some of its 512-byte sectors new and leaves the others as they were at the sync.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace korb::test {

// The calls a fault can be injected into.
enum class FaultCall : int { kRead, kWrite, kSync, kTruncate, kDelete };
constexpr int kFaultCallKinds = 5;

struct Fault {
  FaultCall call = FaultCall::kWrite;
  long nth = 0;  // the call that fails, counted from 1 since the fault was armed; 0: none
  int code = SQLITE_IOERR_WRITE;
  bool persistent = false;  // the Nth call and every later one of its kind fail, until cleared
};

enum class PowerLoss {
  kDrop,  // nothing since the last sync is on the disk
  kTear,  // each sector written since the last sync is new or old at random, and each change
          // of a folder since its last sync is kept or undone at random
};

namespace fault_vfs {

struct File {
  sqlite3_file base;
  int path;            // index into `paths`, -1 for a file without a name (a temporary file)
  sqlite3_file* real;  // the default VFS's file, right after this one
};

// What changed in a file since its last sync: the range [offset, offset + length) was written
// (or cut off), and `old` holds the bytes the file had there before (as far as it reached).
struct Change {
  int64_t offset;
  int64_t length;
  std::vector<uint8_t> old;
};
struct Unsynced {
  int64_t syncedSize = 0;
  std::vector<Change> changes;
};
// A creation or deletion in a folder since its last sync; a deletion keeps the file's durable
// bytes, which come back when it is undone.
struct EntryChange {
  std::string path;
  bool created = false;
  std::vector<uint8_t> image;
};

constexpr int64_t kSector = 512;

inline sqlite3_vfs* underlying = nullptr;
inline sqlite3_io_methods methods{};
inline std::vector<std::string> paths;

inline Fault fault;
inline std::array<long, kFaultCallKinds> calls{};
inline long injected = 0;

inline bool tracking = false;
inline long events = 0;
inline long crashAt = 0;  // 0: never
inline PowerLoss loss = PowerLoss::kDrop;
inline std::mt19937 chance;
inline std::map<std::string, Unsynced> unsynced;                   // by path
inline std::map<std::string, std::vector<EntryChange>> unsyncedEntries;  // by folder

using OpenDirectory = int (*)(const char*, int*);
inline OpenDirectory realOpenDirectory = nullptr;

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
inline const std::string* pathOf(sqlite3_file* f) {
  const int index = reinterpret_cast<File*>(f)->path;
  return index < 0 ? nullptr : &paths[static_cast<size_t>(index)];
}

// The folder of `path` as the unix VFS's openDirectory takes it.
inline std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The result code when this call of `kind` is to fail, 0 otherwise.
inline int injectedFailure(FaultCall kind) {
  const long count = ++calls[static_cast<size_t>(kind)];
  if (fault.nth == 0 || fault.call != kind) return 0;
  if (count == fault.nth || (fault.persistent && count > fault.nth)) {
    ++injected;
    return fault.code;
  }
  return 0;
}

inline std::vector<uint8_t> readWhole(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

inline void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes, bool create) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(done));
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
  }
  ::close(fd);
}

// The bytes of `path` as they stood at its last sync, from `current` (what the file holds now).
inline std::vector<uint8_t> durable(const std::string& path, std::vector<uint8_t> current) {
  const auto found = unsynced.find(path);
  if (found == unsynced.end()) return current;
  const std::vector<Change>& changes = found->second.changes;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    const size_t end = static_cast<size_t>(change->offset) + change->old.size();
    if (current.size() < end) current.resize(end);
    std::copy(change->old.begin(), change->old.end(), current.begin() + change->offset);
  }
  current.resize(static_cast<size_t>(found->second.syncedSize));
  return current;
}

// What a torn write leaves of `path`: its durable bytes, with each sector changed since the sync
// taken from `current` or not at random, and the length of either.
inline std::vector<uint8_t> torn(const std::string& path, const std::vector<uint8_t>& current) {
  std::vector<uint8_t> result = durable(path, current);
  std::set<int64_t> touched;
  for (const Change& change : unsynced[path].changes) {
    for (int64_t sector = change.offset / kSector;
         sector * kSector < change.offset + change.length; ++sector) {
      touched.insert(sector);
    }
  }
  if (chance() % 2 == 0) result.resize(current.size());
  for (int64_t sector : touched) {
    if (chance() % 2 == 0) continue;
    for (int64_t at = sector * kSector;
         at < (sector + 1) * kSector && at < static_cast<int64_t>(result.size()); ++at) {
      result[static_cast<size_t>(at)] =
          at < static_cast<int64_t>(current.size()) ? current[static_cast<size_t>(at)] : 0;
    }
  }
  return result;
}

// The power goes: what was not synced is dropped or torn on the disk, then the process dies.
[[noreturn]] inline void losePower() {
  for (const auto& [path, state] : unsynced) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    const std::vector<uint8_t> current = readWhole(path);
    writeWhole(path, loss == PowerLoss::kDrop ? durable(path, current) : torn(path, current),
               false);
  }
  for (const auto& [folder, entries] : unsyncedEntries) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (loss == PowerLoss::kTear && chance() % 2 == 0) continue;  // this change made it
      if (entry->created) {
        ::unlink(entry->path.c_str());
      } else {
        writeWhole(entry->path, entry->image, true);
      }
    }
  }
  ::raise(SIGKILL);
  ::_exit(137);
}

// One change of the disk's state is about to happen: the crash point may be here.
inline void event() {
  if (!tracking) return;
  ++events;
  if (crashAt != 0 && events == crashAt) losePower();
}

inline int64_t sizeOf(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK) return 0;
  return size;
}

// Notes that [offset, offset + length) of `f` is about to change, keeping what it holds now.
inline void noteChange(sqlite3_file* f, int64_t offset, int64_t length) {
  const std::string* path = pathOf(f);
  if (!tracking || path == nullptr) return;
  const int64_t size = sizeOf(f);
  auto [state, fresh] = unsynced.try_emplace(*path);
  if (fresh) state->second.syncedSize = size;
  Change change{offset, length, {}};
  const int64_t kept = std::min(offset + length, size) - offset;
  if (kept > 0) {
    change.old.resize(static_cast<size_t>(kept));
    if (real(f)->pMethods->xRead(real(f), change.old.data(), static_cast<int>(kept), offset) !=
        SQLITE_OK) {
      change.old.clear();
    }
  }
  state->second.changes.push_back(std::move(change));
}

inline int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = injectedFailure(FaultCall::kRead)) return rc;
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
inline int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = injectedFailure(FaultCall::kWrite)) return rc;
  event();
  noteChange(f, offset, amount);
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = injectedFailure(FaultCall::kTruncate)) return rc;
  event();
  const int64_t before = sizeOf(f);
  if (size < before) noteChange(f, size, before - size);
  return real(f)->pMethods->xTruncate(real(f), size);
}
inline int sync(sqlite3_file* f, int flags) {
  if (int rc = injectedFailure(FaultCall::kSync)) return rc;
  event();
  const int rc = real(f)->pMethods->xSync(real(f), flags);
  const std::string* path = pathOf(f);
  if (rc == SQLITE_OK && tracking && path != nullptr) {
    Unsynced& state = unsynced[*path];
    state.changes.clear();
    state.syncedSize = sizeOf(f);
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

inline int pathIndex(const char* name) {
  if (name == nullptr) return -1;
  const auto found = std::find(paths.begin(), paths.end(), name);
  if (found != paths.end()) return static_cast<int>(found - paths.begin());
  paths.emplace_back(name);
  return static_cast<int>(paths.size() - 1);
}

inline int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = reinterpret_cast<File*>(f);
  file->path = pathIndex(name);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  struct stat info {};
  const bool creates = tracking && name != nullptr && (flags & SQLITE_OPEN_CREATE) != 0 &&
                       ::lstat(name, &info) != 0;
  std::vector<EntryChange>* entries = nullptr;
  if (creates) {
    event();
    entries = &unsyncedEntries[folderOf(name)];
    entries->push_back(EntryChange{name, true, {}});
  }
  const int rc = underlying->xOpen(underlying, name, file->real, flags, outFlags);
  f->pMethods = rc == SQLITE_OK ? &methods : nullptr;
  if (creates && rc != SQLITE_OK && !entries->empty()) entries->pop_back();
  return rc;
}

inline int remove(sqlite3_vfs*, const char* name, int syncFolder) {
  if (int rc = injectedFailure(FaultCall::kDelete)) return rc;
  if (!tracking || name == nullptr) return underlying->xDelete(underlying, name, syncFolder);
  event();
  // Noted before the real delete, whose folder sync (with `syncFolder`) makes it durable.
  const std::string path = name;
  EntryChange change{path, false, durable(path, readWhole(path))};
  unsyncedEntries[folderOf(path)].push_back(std::move(change));
  const int rc = underlying->xDelete(underlying, name, syncFolder);
  struct stat info {};
  if (::lstat(name, &info) == 0) {  // still there: nothing to undo
    std::vector<EntryChange>& entries = unsyncedEntries[folderOf(path)];
    if (!entries.empty() && !entries.back().created && entries.back().path == path) {
      entries.pop_back();
    }
  } else {
    unsynced.erase(path);
  }
  return rc;
}

// The unix VFS opens a folder only to sync it.
inline int openDirectory(const char* path, int* fd) {
  event();
  const int rc = realOpenDirectory(path, fd);
  if (rc == SQLITE_OK && tracking) unsyncedEntries.erase(folderOf(path));
  return rc;
}

}  // namespace fault_vfs

// Registers the fault VFS as the default, once: false when the default VFS lacks the system
// call that shows its folder syncs (power loss could not be told apart from a sync).
inline bool installFaultVfs() {
  using namespace fault_vfs;
  if (underlying != nullptr) return realOpenDirectory != nullptr;
  underlying = sqlite3_vfs_find(nullptr);
  static sqlite3_vfs vfs = *underlying;
  vfs.zName = "korb-test-faults";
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
  if (underlying->iVersion >= 3 && underlying->xGetSystemCall != nullptr) {
    realOpenDirectory =
        reinterpret_cast<OpenDirectory>(underlying->xGetSystemCall(underlying, "openDirectory"));
    if (realOpenDirectory != nullptr) {
      underlying->xSetSystemCall(underlying, "openDirectory",
                                 reinterpret_cast<sqlite3_syscall_ptr>(openDirectory));
    }
  }
  sqlite3_vfs_register(&vfs, 1);
  return realOpenDirectory != nullptr;
}

// Fails calls as `what` says, counting every kind's calls from zero.
inline void armFault(const Fault& what) {
  fault_vfs::fault = what;
  fault_vfs::calls.fill(0);
  fault_vfs::injected = 0;
}
// The fault is gone: every call passes again (the counts go on).
inline void clearFault() { fault_vfs::fault = Fault{}; }
inline long faultCalls(FaultCall kind) { return fault_vfs::calls[static_cast<size_t>(kind)]; }
inline long faultsInjected() { return fault_vfs::injected; }

// From now on, what is on the disk counts as durable and every change of it is followed; the
// power goes right before the change numbered `crashAt` (from 1; 0: never), `how`, with the
// sectors and folder changes kept chosen by `seed`.
inline void trackPowerLoss(long crashAt, PowerLoss how, uint32_t seed) {
  using namespace fault_vfs;
  tracking = true;
  events = 0;
  fault_vfs::crashAt = crashAt;
  loss = how;
  chance.seed(seed);
  unsynced.clear();
  unsyncedEntries.clear();
}
// The changes of the disk's state since trackPowerLoss: the crash points a run offers.
inline long powerLossEvents() { return fault_vfs::events; }
// The power goes now (after trackPowerLoss): the process dies.
[[noreturn]] inline void losePowerNow(PowerLoss how, uint32_t seed) {
  fault_vfs::loss = how;
  fault_vfs::chance.seed(seed);
  fault_vfs::losePower();
}

}  // namespace korb::test
