#include "tools/nxutil_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/key_encoding.h"
#include "engine/record_storage.h"
#include "engine/server_connection.h"
#include "engine/server_storage.h"
#include "engine/sqlite_storage.h"
#include "tools/nxutil_failure.h"
#include "tools/nxutil_progress.h"

namespace korb::nxutil {

namespace {

// Records between two looks at the progress bar.
constexpr uint64_t kProgressStep = 1024;

// One record as the source holds it: its position, its bytes and its entry in every key.
struct CopiedRecord {
  uint32_t position = 0;
  std::vector<uint8_t> data;
  std::vector<KeyEntry> entries;
};

// The autoincrement segments of a definition, as (key, segment) in key order.
std::vector<std::pair<int, int>> autoincrementSegments(const FileDefinition& definition) {
  std::vector<std::pair<int, int>> found;
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const std::vector<KeySegment>& segments = definition.keys[k].segments;
    for (size_t s = 0; s < segments.size(); ++s) {
      if (segments[s].type == SegmentType::Autoincrement) {
        found.emplace_back(static_cast<int>(k), static_cast<int>(s));
      }
    }
  }
  return found;
}

// Empty when the record is one the request handler could have stored: at least the record
// length, and each entry the encoding of the record's own bytes (what an Insert or Update
// stores). Otherwise what is wrong with it.
std::string recordFault(const FileDefinition& definition, const CopiedRecord& record) {
  if (record.data.size() < definition.recordLength) {
    return "it is shorter than the record length";
  }
  std::array<uint8_t, kMaxEncodedKeyLength> encoded{};
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const size_t length = encodeKey(definition.keys[k], record.data, encoded);
    const KeyEntry& entry = record.entries[k];
    if (length != entry.length || std::memcmp(encoded.data(), entry.value.data(), length) != 0) {
      return "its entry in key " + std::to_string(k) + " does not match its bytes";
    }
  }
  return {};
}

// The file copied from, opened as a program opens it for reading (a shared open, so that an
// exclusive open elsewhere keeps the copy out), and read inside a transaction of the station's
// own: on a local file every read comes from one state of the file (SQLite's shared lock holds
// off other stations' commits until the copy ends); on the server each read sees what is
// committed when it runs.
template <RecordStorage S>
class CopySource {
 public:
  explicit CopySource(std::unique_ptr<S> storage) : storage_(std::move(storage)) {}
  ~CopySource() { close(); }
  CopySource(const CopySource&) = delete;
  CopySource& operator=(const CopySource&) = delete;

  // 0, or the status of the open, the transaction's start or the reading of the counts.
  [[nodiscard]] uint16_t open(const std::string& name) {
    if (uint16_t status = storage_->attach(name, false, file_)) return status;
    if (uint16_t status = file_->locks.addOpen(false)) {
      storage_->detachIfUnused(file_);
      file_ = nullptr;
      return status;
    }
    ++file_->opens;
    storage_->applySynchronous(*file_);
    if (uint16_t status = storage_->beginTransaction()) return status;
    inTransaction_ = true;
    return storage_->readCounts(*file_, counts_);
  }

  const FileDefinition& definition() const { return file_->definition; }
  // The kept record count (and, on a local file, the next position and sequence).
  const FileCounts& counts() const { return counts_; }

  // The record after `record.position` in physical order (the first one on the first call),
  // with its entries: 0, 9 after the last one, or a status.
  [[nodiscard]] uint16_t next(CopiedRecord& record) {
    typename S::Row row;
    const Direction direction = started_ ? Direction::Next : Direction::First;
    if (uint16_t status = storage_->step(*file_, direction, record.position, row)) return status;
    started_ = true;
    record.position = row.position;
    record.data.assign(row.data, row.data + row.dataLength);
    row.finish();
    record.entries.assign(file_->definition.keys.size(), KeyEntry{});
    return storage_->readEntries(*file_, record.position, record.entries);
  }

  [[nodiscard]] uint16_t readAutoincrement(int key, int segment, int64_t& lastValue) {
    return storage_->readAutoincrement(*file_, key, segment, lastValue);
  }

  // Ends the transaction (nothing was written in it) and the open.
  void close() {
    if (inTransaction_) static_cast<void>(storage_->abortTransaction());
    inTransaction_ = false;
    if (file_ == nullptr) return;
    file_->locks.removeOpen(false);
    --file_->opens;
    storage_->applySynchronous(*file_);
    storage_->detachIfUnused(file_);
    file_ = nullptr;
  }

 private:
  std::unique_ptr<S> storage_;
  typename S::File* file_ = nullptr;
  bool inTransaction_ = false;
  bool started_ = false;
  FileCounts counts_;
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A new local file copied into: created, held with an exclusive open (no station opens it
// before the copy is done), and written in one transaction with one write that holds every
// record, the autoincrement values and the counts, committed at the end. A failure removes the
// file again; a copy that is killed leaves it empty (its journal takes the records back at the
// next open).
class LocalDestination {
 public:
  LocalDestination() = default;
  ~LocalDestination() { static_cast<void>(discard()); }
  LocalDestination(const LocalDestination&) = delete;
  LocalDestination& operator=(const LocalDestination&) = delete;

  // 0, or the status of the create (59 when the file exists: then nothing was made), the open,
  // the transaction's start or the write's.
  [[nodiscard]] uint16_t create(const std::string& path, const FileDefinition& definition) {
    path_ = path;
    lockFileExisted_ = exists(path + ".lck");
    storage_ = std::make_unique<SqliteStorage>();
    if (uint16_t status = storage_->create(path, definition)) return status;
    created_ = true;
    if (uint16_t status = storage_->attach(path, true, file_)) return status;
    if (uint16_t status = file_->locks.addOpen(true)) return status;
    opened_ = true;
    ++file_->opens;
    ++file_->exclusiveOpens;
    storage_->applySynchronous(*file_);
    if (uint16_t status = storage_->beginTransaction()) return status;
    inTransaction_ = true;
    if (uint16_t status = storage_->beginWrite(*file_, CountsChange{}, counts_)) return status;
    writing_ = true;
    return kStatusSuccess;
  }

  [[nodiscard]] uint16_t store(CopiedRecord& record) {
    uint32_t position = record.position;
    return storage_->insertRecord(*file_, position, record.data, record.entries);
  }

  [[nodiscard]] uint16_t setAutoincrement(int key, int segment, int64_t lastValue) {
    return storage_->writeAutoincrement(*file_, key, segment, lastValue);
  }

  // Ends the write with the counts of the copy and commits: 0 or the status.
  [[nodiscard]] uint16_t finish(const FileCounts& copied) {
    FileCounts counts = counts_;
    counts.recordCount = copied.recordCount;
    counts.nextPosition = copied.nextPosition;
    counts.nextSequence = copied.nextSequence;
    writing_ = false;
    if (uint16_t status = storage_->finishWrite(true, counts)) return status;
    inTransaction_ = false;  // End ends it, whatever it answers
    if (uint16_t status = storage_->endTransaction()) return status;
    created_ = false;  // the file is the copy now: kept
    closeStorage();
    return kStatusSuccess;
  }

  // Undoes what the copy made and says what is left of it.
  std::string discard() {
    closeStorage();
    if (!created_) return "nothing was made";
    created_ = false;
    std::string failed;
    for (const std::string& path : {path_, path_ + "-journal", path_ + ".lck"}) {
      if (path == path_ + ".lck" && lockFileExisted_) continue;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT && failed.empty()) {
        failed = path + ": " + std::strerror(errno);
      }
    }
    if (!failed.empty()) return "the new file could not be removed (" + failed + ")";
    return "the new file was removed";
  }

 private:
  void closeStorage() {
    if (storage_ == nullptr) return;
    if (writing_) static_cast<void>(storage_->finishWrite(false, counts_));
    writing_ = false;
    if (inTransaction_) static_cast<void>(storage_->abortTransaction());
    inTransaction_ = false;
    if (opened_) {
      file_->locks.removeOpen(true);
      --file_->opens;
      --file_->exclusiveOpens;
      opened_ = false;
    }
    file_ = nullptr;
    storage_.reset();  // detaches the file before it may be removed
  }

  std::unique_ptr<SqliteStorage> storage_;
  AttachedFile* file_ = nullptr;
  std::string path_;
  bool lockFileExisted_ = false;
  bool created_ = false;
  bool opened_ = false;
  bool inTransaction_ = false;
  bool writing_ = false;
  FileCounts counts_;
};

// A new file on the server copied into: created, filled and committed in one transaction of
// the station's, so that no other station sees it before it is whole and a failure leaves
// nothing of it (the server takes back the transaction also when the connection goes).
class ServerDestination {
 public:
  explicit ServerDestination(ServerSettings settings) : settings_(std::move(settings)) {}
  ~ServerDestination() { static_cast<void>(discard()); }
  ServerDestination(const ServerDestination&) = delete;
  ServerDestination& operator=(const ServerDestination&) = delete;

  [[nodiscard]] uint16_t create(const std::string& name, const FileDefinition& definition) {
    storage_ = std::make_unique<ServerStorage>(settings_);
    if (uint16_t status = storage_->beginTransaction()) return status;
    inTransaction_ = true;
    if (uint16_t status = storage_->create(name, definition)) return status;
    return storage_->attach(name, true, file_);
  }

  [[nodiscard]] uint16_t store(const CopiedRecord& record) {
    return storage_->storeCopiedRecord(*file_, record.position, record.data, record.entries);
  }

  [[nodiscard]] uint16_t setAutoincrement(int key, int segment, int64_t lastValue) {
    return storage_->writeAutoincrement(*file_, key, segment, lastValue);
  }

  // The server keeps the counts itself; the copy moves its sequences past the copied positions
  // and sequences, then commits.
  [[nodiscard]] uint16_t finish(const FileCounts&) {
    if (uint16_t status = storage_->finishCopy(*file_)) return status;
    inTransaction_ = false;
    const uint16_t status = storage_->endTransaction();
    // A commit without an answer may have been made.
    commitUnknown_ = status == kStatusServerTimeout;
    if (status == kStatusSuccess) storage_.reset();
    return status;
  }

  std::string discard() {
    if (storage_ != nullptr && inTransaction_) static_cast<void>(storage_->abortTransaction());
    inTransaction_ = false;
    file_ = nullptr;
    storage_.reset();  // ends the session: whatever of the transaction is left goes with it
    if (commitUnknown_) {
      return "whether the server committed the new file is not known (see nxutil stat)";
    }
    return "nothing was made on the server";
  }

 private:
  ServerSettings settings_;
  std::unique_ptr<ServerStorage> storage_;
  ServerFile* file_ = nullptr;
  bool inTransaction_ = false;
  bool commitUnknown_ = false;
};

// The copy itself, from an open source into a destination not made yet.
template <RecordStorage S, typename Destination>
int copyRecords(CopySource<S>& source, Destination& destination, const std::string& name,
                const std::string& given) {
  const FileDefinition definition = source.definition();
  if (uint16_t status = destination.create(name, definition)) {
    throw Failure("cannot copy to " + given + ": " + statusMessage(status) + "; " +
                  destination.discard());
  }
  const auto total = static_cast<uint64_t>(std::max<int64_t>(source.counts().recordCount, 0));
  ProgressBar progress(
      progressWanted(false) && total * definition.recordLength >= kProgressThresholdBytes, total);
  auto stop = [&](const std::string& reason) {
    progress.finish(false);
    throw Failure("copy to " + given + " stopped: " + reason + "; " + destination.discard());
  };

  FileCounts copied;
  copied.recordCount = 0;
  CopiedRecord record;
  for (;;) {
    const uint32_t after = record.position;
    const uint16_t status = source.next(record);
    if (status == kStatusEndOfFile) break;
    if (status != kStatusSuccess) {
      stop("reading the record after position " + std::to_string(after) + ": " +
           statusMessage(status));
    }
    const std::string where = "the record at position " + std::to_string(record.position);
    if (std::string fault = recordFault(definition, record); !fault.empty()) {
      stop(where + ": " + fault + " (the file is damaged, or changed during the copy)");
    }
    if (uint16_t stored = destination.store(record)) stop(where + ": " + statusMessage(stored));
    ++copied.recordCount;
    copied.nextPosition = std::max<int64_t>(copied.nextPosition, int64_t{record.position} + 1);
    for (const KeyEntry& entry : record.entries) {
      copied.nextSequence = std::max(copied.nextSequence, entry.sequence + 1);
    }
    if (copied.recordCount % kProgressStep == 0) {
      progress.update(static_cast<uint64_t>(copied.recordCount));
    }
  }
  if (copied.recordCount != source.counts().recordCount) {
    stop("the kept record count " + std::to_string(source.counts().recordCount) +
         " differs from the " + std::to_string(copied.recordCount) +
         " records read (the file is damaged, or changed during the copy)");
  }
  // Positions and sequences are never given twice in a file: the source's next ones (kept by a
  // local file) hold also where its last records were deleted.
  copied.nextPosition = std::max(copied.nextPosition, source.counts().nextPosition);
  copied.nextSequence = std::max(copied.nextSequence, source.counts().nextSequence);
  for (const auto& [key, segment] : autoincrementSegments(definition)) {
    int64_t last = 0;
    if (uint16_t status = source.readAutoincrement(key, segment, last)) {
      stop("the last autoincrement value of key " + std::to_string(key) + ": " +
           statusMessage(status));
    }
    if (uint16_t status = destination.setAutoincrement(key, segment, last)) {
      stop("the last autoincrement value of key " + std::to_string(key) + ": " +
           statusMessage(status));
    }
  }
  source.close();
  if (uint16_t status = destination.finish(copied)) stop("commit: " + statusMessage(status));
  progress.finish(true);
  std::printf("copied %lld records to %s\n", static_cast<long long>(copied.recordCount),
              given.c_str());
  return 0;
}

template <RecordStorage S>
int copyFrom(CopySource<S>& source, const CopyEnd& to, const std::string& given,
             const std::optional<ServerSettings>& settings) {
  if (to.onServer) {
    ServerDestination destination(*settings);
    return copyRecords(source, destination, ServerStorage::fileName(to.name), given);
  }
  LocalDestination destination;
  return copyRecords(source, destination, SqliteStorage::fileName(to.name), given);
}

template <RecordStorage S>
int openAndCopy(std::unique_ptr<S> storage, const std::string& name, const CopyEnd& to,
                const std::string& given, const std::optional<ServerSettings>& settings) {
  CopySource<S> source(std::move(storage));
  if (uint16_t status = source.open(name)) throw Failure(statusMessage(status));
  return copyFrom(source, to, given, settings);
}

}  // namespace

CopyEnd parseCopyEnd(std::string_view text) {
  CopyEnd end;
  end.onServer = text.starts_with(kServerPrefix);
  end.name = std::string(end.onServer ? text.substr(kServerPrefix.size()) : text);
  return end;
}

int copyDataFile(const std::string& source, const std::string& destination) {
  const CopyEnd from = parseCopyEnd(source);
  const CopyEnd to = parseCopyEnd(destination);
  std::optional<ServerSettings> settings;
  if (from.onServer || to.onServer) {
    settings = ServerSettings::fromEnvironment();
    if (!settings) {
      throw Failure("a name written server:NAME is on the server KORB_SERVER names, and "
                    "KORB_SERVER is not set");
    }
  }
  if (from.onServer) {
    return openAndCopy(std::make_unique<ServerStorage>(*settings),
                       ServerStorage::fileName(from.name), to, destination, settings);
  }
  return openAndCopy(std::make_unique<SqliteStorage>(), SqliteStorage::fileName(from.name), to,
                     destination, settings);
}

}  // namespace korb::nxutil
