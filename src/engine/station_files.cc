#include "engine/station_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "engine/engine_protocol.h"

namespace korb {

// What the signal handler needs of one station: plain strings, made before the station is
// registered and left unchanged until it is unregistered.
struct StationPaths {
  pid_t owner = 0;  // the process that made the files
  std::string database;
  std::string journal;
  std::string live;
};

namespace {

// A station's files are PREFIX + 16 hex digits (64 random bits) + ".live", ".db", and what
// SQLite puts beside the database: ".db-journal" and the super-journals ".db-mj" + hex digits.
constexpr const char* kStationPrefix = "korb-station-";
constexpr size_t kStationPrefixLength = 13;
constexpr size_t kNameDigits = 16;
constexpr int kCreateAttempts = 8;
// A super-journal holds the names of at most ten journals; anything longer is not one of ours.
constexpr off_t kMaxSuperJournalSize = 1 << 20;

StationDatabaseHook databaseHook = nullptr;

// ---- The stations of this process, as the signal handler sees them.

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t kEndingSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);
struct sigaction previousActions[kEndingSignalCount];
// Set while the handler runs: a handler before it that calls the one it replaced (this one)
// gets back at once, and the outer call decides.
volatile sig_atomic_t handling = 0;

// More live stations in one process than this are still removed when they end or the process
// exits, only not on a signal.
constexpr size_t kRegisteredMax = 256;
std::atomic<const StationPaths*> registered[kRegisteredMax];

void registerPaths(const StationPaths* paths) {
  for (std::atomic<const StationPaths*>& slot : registered) {
    const StationPaths* empty = nullptr;
    if (slot.compare_exchange_strong(empty, paths)) return;
  }
}

void unregisterPaths(const StationPaths* paths) {
  for (std::atomic<const StationPaths*>& slot : registered) {
    const StationPaths* expected = paths;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

// Async-signal-safe: unlink and getpid on paths made in advance.
void unlinkRegistered() {
  const pid_t self = ::getpid();
  for (std::atomic<const StationPaths*>& slot : registered) {
    const StationPaths* paths = slot.load();
    if (paths == nullptr || paths->owner != self) continue;
    ::unlink(paths->database.c_str());
    ::unlink(paths->journal.c_str());
    ::unlink(paths->live.c_str());
  }
}

bool isDefaultAction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// SIGTERM, SIGINT and SIGHUP. The action that was there before runs first (korb's terminal
// restorer, say); the station files go only when the process is ending: when that action was
// the default, or when it asked for the default action again (it set it and raised the signal,
// which stays pending while this handler runs). A handler that lets the program go on leaves the
// stations, which go on too.
void onEndingSignal(int signalNumber, siginfo_t* info, void* context) {
  if (handling) return;
  const int savedErrno = errno;
  size_t index = 0;
  while (index < kEndingSignalCount && kEndingSignals[index] != signalNumber) ++index;
  if (index == kEndingSignalCount) return;
  handling = 1;
  const struct sigaction& previous = previousActions[index];
  if (isDefaultAction(previous)) {
    unlinkRegistered();
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);  // blocked while the handler runs: the default action as it returns
  } else {
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signalNumber, info, context);
    } else {
      previous.sa_handler(signalNumber);
    }
    struct sigaction now {};
    sigset_t pending;
    if (::sigaction(signalNumber, nullptr, &now) == 0 && isDefaultAction(now) &&
        ::sigpending(&pending) == 0 && sigismember(&pending, signalNumber) == 1) {
      unlinkRegistered();
    }
  }
  handling = 0;
  errno = savedErrno;
}

bool isThisHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onEndingSignal;
}

// Put in front of whatever each signal has, whenever a station is made: a program that set its
// own handler since (korb's terminal restorer, say) gets it chained, not replaced. A signal that
// is ignored stays ignored.
void installHandlers() {
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    struct sigaction previous {};
    if (::sigaction(kEndingSignals[i], nullptr, &previous) != 0) continue;
    if (isThisHandler(previous)) continue;
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) continue;
    previousActions[i] = previous;
    struct sigaction action {};
    action.sa_sigaction = onEndingSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(kEndingSignals[i], &action, nullptr);
  }
}

// ---- Names, locks and files.

bool randomName(std::string& name) {
  uint8_t bytes[kNameDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t count = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(count);
  }
  static const char* kHex = "0123456789abcdef";
  name.clear();
  for (uint8_t byte : bytes) {
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  return true;
}

bool isHex(const std::string& text, size_t from, size_t length) {
  if (from + length > text.size() || length == 0) return false;
  for (size_t i = from; i < from + length; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The whole live file, for the station that holds it: an open-file-description lock, so that
// it belongs to the station's descriptor and goes when that closes or the process dies.
bool lockWhole(int descriptor) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

// Whether `path` still names the file open on `descriptor`.
bool namesDescriptor(const std::string& path, int descriptor) {
  struct stat byPath {}, byDescriptor {};
  return ::lstat(path.c_str(), &byPath) == 0 && ::fstat(descriptor, &byDescriptor) == 0 &&
         byPath.st_dev == byDescriptor.st_dev && byPath.st_ino == byDescriptor.st_ino;
}

bool acceptableFolder(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) return false;  // from lstat: a link is no directory
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
  return info.st_uid == 0 || info.st_uid == ::geteuid();
}

// A station folder named by KORB_STATION_DIR that does not exist is made like /var/tmp: open to
// every user, sticky, so that whoever shares files with this user can keep stations there.
bool makeSharedFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST;
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  struct stat info {};
  const bool made =
      ::fstat(folder, &info) == 0 && info.st_uid == ::geteuid() && ::fchmod(folder, 01777) == 0;
  ::close(folder);
  return made;
}

// Removes an entry of the folder that is a regular file of this user; anything else stays.
void removeOwnFile(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return;
  ::unlinkat(folder, name.c_str(), 0);
}

// Whether a dead station's super-journal may go: a regular file of this user, none of whose
// journals is there any more (a journal that names it is hot, and its recovery needs it).
bool superJournalUnused(int folder, const std::string& name) {
  const int descriptor =
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  struct stat info {};
  std::string names;
  bool readable = ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
                  info.st_uid == ::geteuid() && info.st_size <= kMaxSuperJournalSize;
  if (readable) {
    names.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < names.size()) {
      const ssize_t count = ::read(descriptor, names.data() + got, names.size() - got);
      if (count <= 0) break;
      got += static_cast<size_t>(count);
    }
    readable = got == names.size();
  }
  ::close(descriptor);
  if (!readable) return false;
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find('\0', start);
    if (end == std::string::npos) end = names.size();
    const std::string journal = names.substr(start, end - start);
    struct stat journalInfo {};
    if (!journal.empty() && ::lstat(journal.c_str(), &journalInfo) == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

uint16_t stationDirectory(std::string& directory) {
  const char* configured = std::getenv("KORB_STATION_DIR");
  const bool isConfigured = configured != nullptr && *configured != '\0';
  std::string chosen;
  if (isConfigured) {
    chosen = configured;
  } else {
    chosen = ::access("/var/tmp", W_OK | X_OK) == 0 ? "/var/tmp" : "/tmp";
  }
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  struct stat info {};
  if (::lstat(chosen.c_str(), &info) != 0) {
    if (errno != ENOENT || !isConfigured || !makeSharedFolder(chosen)) return kStatusIoError;
    if (::lstat(chosen.c_str(), &info) != 0) return kStatusIoError;
  }
  if (!acceptableFolder(info)) return kStatusIoError;
  // Free of links, so that SQLite, which refuses to follow one, opens the station's database.
  char resolved[PATH_MAX];
  if (::realpath(chosen.c_str(), resolved) == nullptr) return kStatusIoError;
  struct stat again {};
  if (::lstat(resolved, &again) != 0 || again.st_dev != info.st_dev ||
      again.st_ino != info.st_ino) {
    return kStatusIoError;
  }
  // Never the user's runtime folder: it goes at logout, and with it the super-journals that
  // hot journals elsewhere still name.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  char runtimeResolved[PATH_MAX];
  if (runtime != nullptr && *runtime != '\0' && ::realpath(runtime, runtimeResolved) != nullptr) {
    const std::string inside = std::string(runtimeResolved) + "/";
    if (std::string(resolved) + "/" == inside ||
        std::string(resolved).compare(0, inside.size(), inside) == 0) {
      return kStatusIoError;
    }
  }
  directory = resolved;
  return kStatusSuccess;
}

void removeDeadStations(const std::string& directory) {
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  // The entries of each station, by its name's digits.
  std::map<std::string, std::vector<std::string>> stations;
  const int listed = ::dup(folder);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(folder);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, kStationPrefixLength, kStationPrefix) != 0) continue;
    if (!isHex(name, kStationPrefixLength, kNameDigits)) continue;
    if (name.size() <= kStationPrefixLength + kNameDigits ||
        name[kStationPrefixLength + kNameDigits] != '.') {
      continue;
    }
    stations[name.substr(kStationPrefixLength, kNameDigits)].push_back(
        name.substr(kStationPrefixLength + kNameDigits));
  }
  ::closedir(listing);

  for (const auto& [digits, suffixes] : stations) {
    const std::string base = kStationPrefix + digits;
    // Asked of the folder itself, not of the listing: a station makes its live file before its
    // database, and a listing taken meanwhile may show the one without the other.
    const int live =
        ::openat(folder, (base + ".live").c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (live < 0 && errno != ENOENT) continue;  // another user's, or no file: left alone
    if (live >= 0) {
      struct stat info {};
      if (::fstat(live, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
          !lockWhole(live)) {
        ::close(live);  // the station runs, or the file is not one of this user's stations
        continue;
      }
    }
    for (const std::string& suffix : suffixes) {
      const std::string name = base + suffix;
      if (suffix == ".db" || suffix == ".db-journal" || suffix == ".db-wal" ||
          suffix == ".db-shm") {
        removeOwnFile(folder, name);
      } else if (suffix.compare(0, 6, ".db-mj") == 0 && isHex(suffix, 6, suffix.size() - 6) &&
                 superJournalUnused(folder, name)) {
        removeOwnFile(folder, name);
      }
    }
    if (live >= 0) {
      removeOwnFile(folder, base + ".live");  // last, while its lock is held
      ::close(live);
    }
  }
  ::close(folder);
}

void setStationDatabaseHook(StationDatabaseHook hook) { databaseHook = hook; }

StationFiles::StationFiles() = default;

StationFiles::~StationFiles() { remove(); }

uint16_t StationFiles::create() {
  remove();
  std::string directory;
  if (stationDirectory(directory) != kStatusSuccess) return kStatusIoError;
  removeDeadStations(directory);
  installHandlers();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string digits;
    if (!randomName(digits)) return kStatusIoError;
    auto paths = std::make_unique<StationPaths>();
    const std::string base = directory + "/" + kStationPrefix + digits;
    paths->owner = ::getpid();
    paths->database = base + ".db";
    paths->journal = paths->database + "-journal";
    paths->live = base + ".live";
    // New files only (O_EXCL), never through a link (O_NOFOLLOW).
    const int live =
        ::open(paths->live.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (live < 0) {
      if (errno == EEXIST) continue;
      return kStatusIoError;
    }
    // Another station of this user cleaning up may have taken the new file for a dead one's
    // between its making and its lock: then it is removed, and another name is drawn.
    if (!lockWhole(live) || !namesDescriptor(paths->live, live)) {
      ::close(live);
      continue;
    }
    const int database = ::open(paths->database.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (database < 0) {
      const int error = errno;
      ::unlink(paths->live.c_str());
      ::close(live);
      if (error == EEXIST) continue;
      return kStatusIoError;
    }
    // Readable by every user whatever the umask: another user's recovery of a file this station
    // wrote reads the super-journal beside it (SQLite gives the database's journal its mode).
    struct stat info {};
    const bool made = ::fchmod(database, 0644) == 0 && ::fstat(database, &info) == 0;
    // Closed before SQLite opens the file: closing a descriptor of it later would drop SQLite's
    // own locks on it.
    ::close(database);
    if (!made) {
      ::unlink(paths->database.c_str());
      ::unlink(paths->live.c_str());
      ::close(live);
      return kStatusIoError;
    }
    liveDescriptor_ = live;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    database_ = paths->database;
    paths_ = std::move(paths);
    registerPaths(paths_.get());
    if (databaseHook != nullptr) databaseHook(database_);
    return kStatusSuccess;
  }
  return kStatusIoError;
}

bool StationFiles::holdsDatabase() const {
  struct stat info {};
  return paths_ != nullptr && ::lstat(database_.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_dev == device_ && info.st_ino == inode_;
}

void StationFiles::remove() {
  if (paths_ == nullptr) return;
  unregisterPaths(paths_.get());
  if (paths_->owner == ::getpid()) {
    ::unlink(paths_->database.c_str());
    ::unlink(paths_->journal.c_str());
    ::unlink(paths_->live.c_str());  // last: its lock kept the others from being taken as dead
  }
  if (liveDescriptor_ >= 0) ::close(liveDescriptor_);
  liveDescriptor_ = -1;
  database_.clear();
  paths_.reset();
}

}  // namespace korb
