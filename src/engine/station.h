// The request handler of the record manager: one station's answers to the operations of the
// parameter block (open, close, create, insert, update, delete, keyed and physical reads,
// positions, stat, transactions, version, unlock, reset), written once against the storage
// interface (record_storage.h) and built for each storage. It keeps the station's opens, their
// currency and their record locks; the storage keeps the records. Used by record_manager.cc
// (SQLite files at INT 7Bh) and the multi-user interface (the server at INT 2Fh).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/key_encoding.h"
#include "engine/record_storage.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"

namespace korb {

// One request as the parameter block gives it, and what the answer returns besides its status.
struct Request {
  // The inputs are fields copied from the parameter block. The two return fields are filled by the
  // handlers, and the numbers start at zero, so a handler that fails early reports a length of 0
  // unless the caller preset something else.
  uint16_t operation = 0;
  uint16_t bias = 0;
  // Its meaning depends on the operation: the key to read along, the open mode for an Open, or the
  // kind of unlock for an Unlock. It is signed because modes and unlock kinds may be negative.
  int keyNumber = 0;
  FarAddress dataAddress = 0;
  uint16_t dataLength = 0;
  FarAddress fileBlock = 0;
  FarAddress keyAddress = 0;
  uint8_t keyLength = 0;
  // Says whether `returnedLength` belongs to the answer. The read handlers set it before their
  // first check, so a refused read also reports a length, which is then 0.
  bool lengthReturned = false;
  uint16_t returnedLength = 0;
};

// A station's request handler, whatever its storage.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Answers one request: its status.
  [[nodiscard]] virtual uint16_t dispatch(Request& request) = 0;
  // Closes every open, ends the transaction and lets go of every file (Reset, and the end).
  virtual void reset() = 0;
};

namespace station_detail {

// Ids start at 1 and are drawn atomically, so two stations never get the same one from concurrent
// construction. The id in a position block keeps one station from using another's handle.
inline std::atomic<uint32_t> nextStationId{1};

// Position block layout (the engine's part of the caller's 128 bytes): a tag, the station's id,
// the open's slot and the slot's generation. The block is caller memory and untrusted: it is
// only a handle, checked against the station's table on every request; the cursor itself
// stays in the engine.
inline constexpr uint32_t kPositionTag = 0x62726F4B;  // "Korb"
inline constexpr uint32_t kPbTag = 0;
inline constexpr uint32_t kPbStation = 4;
// An index into the station's table and not a pointer, so a handle stays usable when the table
// grows and its elements move.
inline constexpr uint32_t kPbSlot = 8;
inline constexpr uint32_t kPbGeneration = 12;

// The limit counts slots per station. A closed slot is used again, so 255 bounds the opens held at
// one time and not the number of Opens over the station's life.
inline constexpr size_t kMaxOpens = 255;

// One Open: its file, its mode, its currency and its locks.
template <typename File>
struct OpenFile {
  bool inUse = false;
  // Raised by each successful Open of the slot and kept by closeOpen. Example: a slot first opened
  // has generation 1; closed and opened again it has 2, so a leftover copy of the first block is
  // refused.
  uint32_t generation = 0;
  File* file = nullptr;
  int mode = kModeNormal;

  // Currency. `position` is the current record, or where it stood after a Delete (`exists`
  // false). `keyNumber` >= 0 when `entry` holds the current place along that key (kept after a
  // Delete so Get Next and Previous go on from there); -1 when the place along a key is derived
  // from the position when needed. `lastKey` is the key the last keyed request used.
  bool positioned = false;
  // False with `positioned` true means the current record was deleted through this open. Update,
  // Delete and Get Position then refuse, while Step Next and Step Previous can still go on from
  // `position`.
  bool exists = false;
  uint32_t position = 0;
  int keyNumber = -1;
  int lastKey = -1;
  // Meaningful only while `keyNumber` is 0 or more. Its sequence number belongs to the place as
  // much as the value does, since records with equal key values differ only in that.
  KeyEntry entry;

  // An open holds at most one single lock, replaced by the next one, and any number of multiple
  // locks. The same record can be held both ways, with a separate lockRecord call behind each, so
  // each must also be unlocked separately.
  bool hasSingleLock = false;
  uint32_t singleLock = 0;
  std::vector<uint32_t> multipleLocks;
};

// The operations that may carry a lock bias. Get Position is not among them, so dispatch refuses
// it with a lock bias.
inline bool isReadOperation(uint16_t operation) {
  switch (operation) {
    case kOpGetNext:
    case kOpGetPrevious:
    case kOpGetFirst:
    case kOpGetLast:
    case kOpGetDirect:
    case kOpStepNext:
    case kOpStepFirst:
    case kOpStepLast:
    case kOpStepPrevious: return true;
    default: return false;
  }
}

// Reads a little-endian two's complement number of `length` bytes. When the top bit is set in
// fewer than 8 bytes, the bytes above are filled with ones: FE FF with length 2 gives 0xFFFE, then
// -2. With 8 bytes there is nothing to extend, and a shift by 64 would be undefined.
inline int64_t readSigned(const uint8_t* bytes, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  if (length < 8 && (value >> (8 * length - 1)) & 1) value |= ~uint64_t{0} << (8 * length);
  return static_cast<int64_t>(value);
}

// The inverse of readSigned: low byte first, and bytes of the value beyond `length` are dropped.
// The caller must have checked that the value fits.
inline void writeSigned(uint8_t* bytes, size_t length, int64_t value) {
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

// Compares length and value and leaves the sequence out on purpose: Update asks whether the key's
// value changed, not whether the entry has the same place among its duplicates.
inline bool sameEntry(const KeyEntry& a, const KeyEntry& b) {
  return a.length == b.length && std::memcmp(a.value.data(), b.value.data(), a.length) == 0;
}

// Insert and Update ask this before beginWrite, because an autoincrement segment means further
// storage calls besides the record's own write.
inline bool hasAutoincrement(const FileDefinition& definition) {
  for (const KeyDefinition& key : definition.keys) {
    for (const KeySegment& segment : key.segments) {
      if (segment.type == SegmentType::Autoincrement) return true;
    }
  }
  return false;
}

}  // namespace station_detail

// One instance serves one station. The buffers `record`, `entries`, `storedEntries` and `lookup`
// are shared by all its opens and carry data between the steps of a request, so two requests must
// not run in the same Station at the same time.
template <RecordStorage S>
class Station final : public RequestHandler {
 public:
  using File = typename S::File;
  using Row = typename S::Row;
  using Open = station_detail::OpenFile<File>;

  // The arguments go straight to the storage's constructor. Reserving the longest record up front
  // means that assigning a record up to that length needs no new allocation.
  template <typename... Arguments>
  explicit Station(Arguments&&... arguments) : storage(std::forward<Arguments>(arguments)...) {
    record.reserve(kMaxRecordLength);
  }
  // Runs while `storage` is still alive, since members are destroyed after the destructor's body.
  // The open transaction and the locks are therefore given up through a working storage.
  ~Station() override { reset(); }

  uint16_t dispatch(Request& request) override;
  void reset() override;

  S storage;

 private:
  uint32_t id = station_detail::nextStationId++;
  std::vector<Open> opens;
  std::vector<uint8_t> record;    // the record an Insert or Update writes
  std::array<KeyEntry, kMaxKeys> entries;
  std::array<KeyEntry, kMaxKeys> storedEntries;  // an Update's record as it was
  // Scratch entry for a place derived from a position. placeAlong may hand out a pointer to it,
  // which holds good only until the next lookup overwrites it.
  KeyEntry lookup;

  [[nodiscard]] Open* findOpen(std::span<uint8_t> block);
  [[nodiscard]] uint16_t requireOpen(const Request& request, Open*& open);
  void closeOpen(Open& open);
  void releaseLocks(Open& open);
  void releaseRecordLocks(Open& open, uint32_t position);
  [[nodiscard]] uint16_t takeLock(Open& open, uint32_t position, uint16_t bias);
  [[nodiscard]] uint16_t placeAlong(Open& open, int key, const KeyEntry*& entry);
  [[nodiscard]] uint16_t deliver(Request& request, std::span<uint8_t> buffer,
                                 const Row& row);
  [[nodiscard]] uint16_t checkLength(const File& file, uint16_t length) const;
  [[nodiscard]] uint16_t verify(File& file, uint32_t position);
  [[nodiscard]] uint16_t assignAutoincrement(File& file, bool fillZero);

  [[nodiscard]] uint16_t open(Request& request);
  [[nodiscard]] uint16_t close(Request& request);
  [[nodiscard]] uint16_t create(Request& request);
  [[nodiscard]] uint16_t insert(Request& request);
  [[nodiscard]] uint16_t update(Request& request);
  [[nodiscard]] uint16_t remove(Request& request);
  [[nodiscard]] uint16_t keyedRead(Request& request, Direction direction);
  [[nodiscard]] uint16_t stepRead(Request& request, Direction direction);
  [[nodiscard]] uint16_t getPosition(Request& request);
  [[nodiscard]] uint16_t getDirect(Request& request);
  [[nodiscard]] uint16_t stat(Request& request);
  [[nodiscard]] uint16_t version(Request& request);
  [[nodiscard]] uint16_t unlock(Request& request);
};

// Turns a caller's block into an open, or null. The checks run in order: tag, station, slot within
// the table, slot in use, generation. The slot number comes from caller memory, so it must be
// compared with the table size before it is used as an index.
template <RecordStorage S>
typename Station<S>::Open* Station<S>::findOpen(std::span<uint8_t> block) {
  using namespace station_detail;
  if (block.data() == nullptr) return nullptr;
  if (readLong(block.data() + kPbTag) != kPositionTag) return nullptr;
  if (readLong(block.data() + kPbStation) != id) return nullptr;
  const uint32_t slot = readLong(block.data() + kPbSlot);
  if (slot >= opens.size()) return nullptr;
  Open& open = opens[slot];
  if (!open.inUse || open.generation != readLong(block.data() + kPbGeneration)) return nullptr;
  return &open;
}

// On success `open` points into the table. An Open that adds a slot can move the table, so the
// pointer must not be kept beyond the request.
template <RecordStorage S>
uint16_t Station<S>::requireOpen(const Request& request, Open*& open) {
  open = findOpen(resolve(request.fileBlock, kPositionBlockSize));
  return open == nullptr ? kStatusFileNotOpen : kStatusSuccess;
}

// Gives back the single lock and the multiple locks, one unlockRecord for each lockRecord that
// succeeded. Needs `open.file`, so it has to run before the open is cleared.
template <RecordStorage S>
void Station<S>::releaseLocks(Open& open) {
  if (open.hasSingleLock) open.file->locks.unlockRecord(open.singleLock);
  open.hasSingleLock = false;
  for (uint32_t position : open.multipleLocks) open.file->locks.unlockRecord(position);
  open.multipleLocks.clear();
}

// Drops this open's locks on one record after a Delete or a failed direct read. Both kinds are
// checked, since the record may be held as the single lock and as a multiple lock at once.
template <RecordStorage S>
void Station<S>::releaseRecordLocks(Open& open, uint32_t position) {
  if (open.hasSingleLock && open.singleLock == position) {
    open.file->locks.unlockRecord(position);
    open.hasSingleLock = false;
  }
  auto found = std::find(open.multipleLocks.begin(), open.multipleLocks.end(), position);
  if (found != open.multipleLocks.end()) {
    open.file->locks.unlockRecord(position);
    open.multipleLocks.erase(found);
  }
}

// Undoes what open() set up. The file pointer is saved first because the slot is cleared before
// the end, and detachIfUnused comes last because the file may not be touched once the storage has
// been allowed to let go of it.
template <RecordStorage S>
void Station<S>::closeOpen(Open& open) {
  File* file = open.file;
  releaseLocks(open);
  --file->opens;
  if (open.mode == kModeAccelerated) --file->acceleratedOpens;
  if (open.mode == kModeExclusive) --file->exclusiveOpens;
  file->locks.removeOpen(open.mode == kModeExclusive);
  // Called after the counters have changed, here as in open(), so the storage sees which opens
  // remain.
  storage.applySynchronous(*file);
  // The generation must outlive the clearing. If it went back to 0, the next Open would give out 1
  // again and an old block with 1 would match a different open.
  const uint32_t generation = open.generation;
  open = Open{};
  open.generation = generation;
  storage.detachIfUnused(file);
}

// Takes the lock the bias asks for and records it in the open. The wait and no-wait forms take the
// same path here, and a refusal is returned as the status of lockRecord.
template <RecordStorage S>
uint16_t Station<S>::takeLock(Open& open, uint32_t position, uint16_t bias) {
  if (bias == 0) return kStatusSuccess;
  auto& locks = open.file->locks;
  if (bias == kBiasSingleWait || bias == kBiasSingleNoWait) {
    // Without this check the exchange below would lock the record and then unlock it again as the
    // old single lock.
    if (open.hasSingleLock && open.singleLock == position) return kStatusSuccess;
    if (uint16_t status = locks.lockRecord(position)) return status;
    // The old lock is let go only after the new one is held, so a refused request leaves the open
    // with the lock it had.
    if (open.hasSingleLock) locks.unlockRecord(open.singleLock);
    open.hasSingleLock = true;
    open.singleLock = position;
    return kStatusSuccess;
  }
  // Keeps each position in the list once, so that one unlockRecord is enough to release it.
  if (std::find(open.multipleLocks.begin(), open.multipleLocks.end(), position) !=
      open.multipleLocks.end()) {
    return kStatusSuccess;
  }
  if (uint16_t status = locks.lockRecord(position)) return status;
  open.multipleLocks.push_back(position);
  return kStatusSuccess;
}

// Where the open stands along `key`: 8 when it has no place there.
template <RecordStorage S>
uint16_t Station<S>::placeAlong(Open& open, int key, const KeyEntry*& entry) {
  if (!open.positioned) return kStatusInvalidPositioning;
  // The stored entry serves even after a Delete, when the record is gone. For another key the
  // place has to be looked up from the record, which is why the next check requires that it still
  // exists.
  if (open.keyNumber == key) {
    entry = &open.entry;
    return kStatusSuccess;
  }
  if (!open.exists) return kStatusInvalidPositioning;
  const uint16_t status = storage.entryOf(*open.file, key, open.position, lookup);
  // End of file here means that the record has no entry along this key. Passed on as it is, it
  // would tell the caller that a read had reached the end of the key.
  if (status == kStatusEndOfFile) return kStatusInvalidPositioning;
  if (status != kStatusSuccess) return status;
  entry = &lookup;
  return kStatusSuccess;
}

// Copies the record into the data buffer: all of it, or as much as fits with status 22.
template <RecordStorage S>
uint16_t Station<S>::deliver(Request& request, std::span<uint8_t> buffer,
                                         const Row& row) {
  // Example: a record of 300 bytes and a buffer of 100 give 100 bytes copied, a returned length of
  // 100 and the status for a short buffer. The read handlers still move the currency in that case.
  const uint32_t length = std::min<uint32_t>(row.dataLength, static_cast<uint32_t>(buffer.size()));
  if (length > 0) std::memcpy(buffer.data(), row.data, length);
  request.returnedLength = static_cast<uint16_t>(length);
  return row.dataLength > buffer.size() ? kStatusDataBufferTooShort : kStatusSuccess;
}

template <RecordStorage S>
uint16_t Station<S>::checkLength(const File& file, uint16_t length) const {
  const FileDefinition& definition = file.definition;
  // A fixed-length file with records of 80 bytes takes exactly 80, while a variable-length one
  // takes 80 or more. A fixed record that is too long gets the same status as one that is too
  // short.
  if (definition.variable ? length < definition.recordLength : length != definition.recordLength) {
    return kStatusDataBufferTooShort;
  }
  return kStatusSuccess;
}

// Verify mode: the record as stored must read back equal to what was written.
template <RecordStorage S>
uint16_t Station<S>::verify(File& file, uint32_t position) {
  // Compares with `record`, so it must run before that buffer is used for anything else. It runs
  // between beginWrite and finishWrite, so that a mismatch still reaches finishWrite as a failed
  // write.
  Row row;
  const uint16_t status = storage.readRecord(file, position, row);
  if (status != kStatusSuccess) return kStatusIoError;
  const bool same = row.dataLength == record.size() &&
                    (record.empty() || std::memcmp(row.data, record.data(), record.size()) == 0);
  return same ? kStatusSuccess : kStatusIoError;
}

// Autoincrement segments: a zero value gets the segment's last value + 1 (when `fillZero`; 18
// when the last is the highest the segment holds); every value above the last becomes the new
// last.
template <RecordStorage S>
uint16_t Station<S>::assignAutoincrement(File& file, bool fillZero) {
  // Works in place on `record` and must run before the keys are encoded, or the entries would hold
  // the zero and not the assigned number. With `fillZero` false, as in Update, the record's bytes
  // stay as the caller gave them.
  const FileDefinition& definition = file.definition;
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const std::vector<KeySegment>& segments = definition.keys[k].segments;
    for (size_t s = 0; s < segments.size(); ++s) {
      const KeySegment& segment = segments[s];
      if (segment.type != SegmentType::Autoincrement) continue;
      // Segment positions count from 1, so position 1 is the first byte of the record.
      uint8_t* field = record.data() + segment.position - 1;
      int64_t value = station_detail::readSigned(field, segment.length);
      int64_t last = 0;
      const int key = static_cast<int>(k), number = static_cast<int>(s);
      if (uint16_t status = storage.readAutoincrement(file, key, number, last)) return status;
      if (value == 0 && fillZero) {
        // The highest value the segment holds has no next one: the values are used up.
        const int64_t highest = static_cast<int64_t>(~uint64_t{0} >> (65 - 8 * segment.length));
        // For a segment of 2 bytes the shift is 65 - 16 = 49, which leaves 15 one bits: 32767. For
        // 4 bytes it is 33, which gives 2147483647. Going on from there would wrap to a negative
        // number.
        if (last >= highest) return kStatusDiskFull;
        value = last + 1;
        station_detail::writeSigned(field, segment.length, value);
      }
      // With a last value of 41, a zero becomes 42 and 42 is stored; a given 100 is stored as the
      // new last; a given 7 changes nothing, so numbers already passed are not handed out again.
      if (value > last) {
        if (uint16_t status = storage.writeAutoincrement(file, key, number, value)) return status;
      }
    }
  }
  return kStatusSuccess;
}

namespace station_detail {

// The path of an Open or Create: the key buffer up to a zero byte or a blank.
[[nodiscard]] inline bool pathFromKeyBuffer(const Request& request, std::string& path) {
  // A key length of 0 is taken as not given, and up to 255 bytes are searched.
  const uint32_t limit = request.keyLength == 0 ? 255 : request.keyLength;
  std::span<uint8_t> text = resolveString(request.keyAddress, limit);
  if (text.data() == nullptr) {
    // No zero byte within the limit: the whole buffer, when it resolves.
    text = resolve(request.keyAddress, limit);
    if (text.data() == nullptr) return false;
  }
  // Ends at the first blank, so "DATA.DAT  X" gives "DATA.DAT". A buffer that starts with a blank
  // gives an empty path, which is reported as a failure.
  path.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t{' '}));
  return !path.empty();
}

}  // namespace station_detail

// The parameters are checked before anything changes, then a slot is found, the file attached and
// the open counted. The slot and the caller's block are filled in last, so a failed Open leaves no
// handle that findOpen would accept.
template <RecordStorage S>
uint16_t Station<S>::open(Request& request) {
  // The key number carries the mode. The range test relies on the mode constants lying together,
  // with exclusive the lowest and normal the highest.
  if (request.keyNumber < kModeExclusive || request.keyNumber > kModeNormal) {
    return kStatusInvalidKeyNumber;
  }
  std::span<uint8_t> block = resolve(request.fileBlock, kPositionBlockSize);
  if (block.data() == nullptr) return kStatusFileNotOpen;
  std::string dosPath;
  if (!station_detail::pathFromKeyBuffer(request, dosPath)) return kStatusInvalidFileName;
  // A block that still holds an open of this station is closed first, so nothing leaks.
  if (Open* previous = findOpen(block)) closeOpen(*previous);

  size_t slot = 0;
  while (slot < opens.size() && opens[slot].inUse) ++slot;
  // Slots freed by a Close are taken first. A slot added here stays unused when the Open fails
  // later, and the next Open finds it.
  if (slot == opens.size()) {
    if (opens.size() >= station_detail::kMaxOpens) return kStatusTooManyFiles;
    opens.emplace_back();
  }
  File* file = nullptr;
  const int mode = request.keyNumber;
  if (uint16_t status = storage.attach(S::fileName(dosPath), mode != kModeReadOnly, file)) {
    return status;
  }
  // When the sharing rules refuse the open, nothing has been counted yet. Only the attachment has
  // to be given up, and only if no other open uses the file.
  if (uint16_t status = file->locks.addOpen(mode == kModeExclusive)) {
    storage.detachIfUnused(file);
    return status;
  }
  ++file->opens;
  if (mode == kModeAccelerated) ++file->acceleratedOpens;
  if (mode == kModeExclusive) ++file->exclusiveOpens;
  storage.applySynchronous(*file);

  // The reference is taken after any emplace_back, which may have moved the table.
  Open& open = opens[slot];
  const uint32_t generation = open.generation + 1;
  open = Open{};
  open.inUse = true;
  open.generation = generation;
  open.file = file;
  open.mode = mode;
  // Clears the whole block, not just the four fields, so nothing from an earlier use remains in
  // the caller's memory.
  std::fill(block.begin(), block.end(), uint8_t{0});
  writeLong(block.data() + station_detail::kPbTag, station_detail::kPositionTag);
  writeLong(block.data() + station_detail::kPbStation, id);
  writeLong(block.data() + station_detail::kPbSlot, static_cast<uint32_t>(slot));
  writeLong(block.data() + station_detail::kPbGeneration, generation);
  return kStatusSuccess;
}

// Resolves the block itself instead of using requireOpen, because it needs the bytes to wipe the
// tag afterwards. A second Close with the same block then fails with file not open.
template <RecordStorage S>
uint16_t Station<S>::close(Request& request) {
  std::span<uint8_t> block = resolve(request.fileBlock, kPositionBlockSize);
  Open* open = findOpen(block);
  if (open == nullptr) return kStatusFileNotOpen;
  closeOpen(*open);
  writeLong(block.data() + station_detail::kPbTag, 0);
  return kStatusSuccess;
}

// Only creates the file: no open is made and no position block is touched. A definition block that
// is missing or cannot be parsed gives a buffer status, while one that parses but breaks a rule
// gives the status of validateDefinition.
template <RecordStorage S>
uint16_t Station<S>::create(Request& request) {
  std::string dosPath;
  if (!station_detail::pathFromKeyBuffer(request, dosPath)) return kStatusInvalidFileName;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  std::optional<FileDefinition> definition = readDefinitionBlock(buffer);
  if (!definition) return kStatusDataBufferTooShort;
  if (uint16_t status = validateDefinition(*definition)) return status;
  return storage.create(S::fileName(dosPath), *definition);
}

// Works on a copy of the caller's record, reserves position and sequence numbers through
// beginWrite, then writes record and entries together. The caller's buffer and the open's currency
// change only after finishWrite has succeeded.
template <RecordStorage S>
uint16_t Station<S>::insert(Request& request) {
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (open->mode == kModeReadOnly) return kStatusReadOnly;
  File& file = *open->file;
  if (uint16_t status = checkLength(file, request.dataLength)) return status;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  record.assign(buffer.begin(), buffer.end());

  const FileDefinition& definition = file.definition;
  // Announces one more record and one more position used, plus a sequence number for each key that
  // allows duplicates. With three keys, two of them with duplicates, `sequences` becomes 2,
  // matching the numbers drawn in the loop below.
  CountsChange change{1, 1, 0};
  for (const KeyDefinition& key : definition.keys) change.sequences += key.duplicates ? 1 : 0;
  // Without autoincrement segments and verification the write is the record's INSERT, which
  // carries the record's entry in every key.
  const bool oneStatement =
      !station_detail::hasAutoincrement(definition) && open->mode != kModeVerify;
  FileCounts counts;
  if (uint16_t status = storage.beginWrite(file, change, counts, oneStatement)) return status;
  uint16_t status = assignAutoincrement(file, true);
  // Positions are 32 bits wide in the caller's interface. A next position of 0x100000000 would be
  // cut to 0 by the cast below, so the write is refused first.
  if (status == kStatusSuccess && counts.nextPosition > 0xFFFFFFFFLL) status = kStatusDiskFull;
  uint32_t position = static_cast<uint32_t>(counts.nextPosition);
  const size_t keys = definition.keys.size();
  for (size_t k = 0; k < keys && status == kStatusSuccess; ++k) {
    KeyEntry& entry = entries[k];
    entry.length = static_cast<uint16_t>(encodeKey(definition.keys[k], record, entry.value));
    // Numbers are drawn in rising order, so a new entry has a higher sequence than the equal
    // values already there. A key without duplicates needs no tie-break and uses 0.
    entry.sequence = definition.keys[k].duplicates ? counts.nextSequence++ : 0;
  }
  if (status == kStatusSuccess) {
    status = storage.insertRecord(file, position, record,
                                  std::span<KeyEntry>(entries.data(), keys));
  }
  ++counts.recordCount;
  ++counts.nextPosition;
  if (status == kStatusSuccess && open->mode == kModeVerify) status = verify(file, position);
  // From beginWrite on there is no early return: errors travel in `status` to this call, so that a
  // write that was begun is also finished when it failed. A failure in finishing replaces the
  // earlier status.
  if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
  if (status != kStatusSuccess) return status;

  std::memcpy(buffer.data(), record.data(), record.size());  // autoincrement values
  request.lengthReturned = true;
  request.returnedLength = request.dataLength;
  open->positioned = open->exists = true;
  open->position = position;
  open->keyNumber = -1;
  const int key = request.keyNumber;
  // An Insert with a key number outside the file's keys, such as -1, still succeeds. The record
  // becomes current, but without a stored place along a key, and `lastKey` stays as it was.
  if (key >= 0 && static_cast<size_t>(key) < definition.keys.size()) {
    open->keyNumber = open->lastKey = key;
    open->entry = entries[static_cast<size_t>(key)];
  }
  return kStatusSuccess;
}

// Rewrites the current record. The stored entries are read first to find out which keys changed,
// since a changed key must be modifiable and gets a new sequence number, while an unchanged one
// keeps its place among its duplicates.
template <RecordStorage S>
uint16_t Station<S>::update(Request& request) {
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (open->mode == kModeReadOnly) return kStatusReadOnly;
  if (!open->positioned || !open->exists) return kStatusInvalidPositioning;
  File& file = *open->file;
  if (uint16_t status = checkLength(file, request.dataLength)) return status;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  const uint32_t position = open->position;
  // Only a lock held elsewhere blocks the write. The caller does not need a lock of its own.
  if (file.locks.lockedByOther(position)) return kStatusRecordLocked;
  record.assign(buffer.begin(), buffer.end());

  const FileDefinition& definition = file.definition;
  // Without autoincrement segments and verification the write is the record's UPDATE (the
  // stored entries are read first, which is no write).
  const bool oneStatement =
      !station_detail::hasAutoincrement(definition) && open->mode != kModeVerify;
  FileCounts counts;
  if (uint16_t status = storage.beginWrite(file, CountsChange{}, counts, oneStatement)) {
    return status;
  }
  const size_t keys = definition.keys.size();
  uint16_t status =
      storage.readEntries(file, position, std::span<KeyEntry>(storedEntries.data(), keys));
  // The open still counts the record as existing, but the storage no longer has it, for example
  // after a Delete through another open. The caller gets this as lost positioning.
  if (status == kStatusEndOfFile) status = kStatusInvalidPositioning;
  if (status == kStatusSuccess) status = assignAutoincrement(file, false);
  bool keysChanged = false;
  for (size_t k = 0; k < keys && status == kStatusSuccess; ++k) {
    KeyEntry& entry = entries[k];
    entry.length = static_cast<uint16_t>(encodeKey(definition.keys[k], record, entry.value));
    // Taken over before the comparison, so that the `continue` for an unchanged value leaves the
    // entry with its old sequence.
    entry.sequence = storedEntries[k].sequence;
    if (station_detail::sameEntry(entry, storedEntries[k])) continue;
    if (!definition.keys[k].modifiable) {
      status = kStatusKeyNotModifiable;
      break;
    }
    // A changed value goes behind its equals, as a newly inserted one would.
    entry.sequence = definition.keys[k].duplicates ? counts.nextSequence++ : 0;
    keysChanged = true;
  }
  if (status == kStatusSuccess) {
    status = storage.updateRecord(file, position, record,
                                  std::span<KeyEntry>(entries.data(), keys), keysChanged);
  }
  if (status == kStatusSuccess && open->mode == kModeVerify) status = verify(file, position);
  if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
  if (status != kStatusSuccess) return status;
  open->keyNumber = -1;  // the place along a key follows the new values
  return kStatusSuccess;
}

// Deletes the current record but leaves the open positioned where it stood, with `exists` false,
// so that reading can continue from the gap.
template <RecordStorage S>
uint16_t Station<S>::remove(Request& request) {
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (open->mode == kModeReadOnly) return kStatusReadOnly;
  if (!open->positioned || !open->exists) return kStatusInvalidPositioning;
  File& file = *open->file;
  const uint32_t position = open->position;
  if (file.locks.lockedByOther(position)) return kStatusRecordLocked;

  // Keep the place along the last key used, so Get Next and Previous go on from it.
  const int key = open->keyNumber >= 0 ? open->keyNumber : open->lastKey;
  // Must happen before the delete, while the entry can still be read. If the lookup fails the
  // Delete goes on all the same, and a later Get Next along that key then finds no place.
  if (key >= 0 && open->keyNumber != key) {
    if (storage.entryOf(file, key, position, lookup) == kStatusSuccess) {
      open->entry = lookup;
      open->keyNumber = key;
    }
  }

  // The record's DELETE takes its entries in every key along: one statement.
  FileCounts counts;
  if (uint16_t status = storage.beginWrite(file, CountsChange{-1, 0, 0}, counts, true)) {
    return status;
  }
  uint16_t status = storage.deleteRecord(file, position);
  --counts.recordCount;
  if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
  if (status != kStatusSuccess) return status;
  open->exists = false;
  // The record is gone, so this open's locks on it have no more use. They are kept when the delete
  // fails, because that path has already returned.
  releaseRecordLocks(*open, position);
  return kStatusSuccess;
}

// Serves Get First, Last, Next and Previous. First and Last need no current place and pass a null
// `from`; Next and Previous start from the entry that placeAlong finds.
template <RecordStorage S>
uint16_t Station<S>::keyedRead(Request& request, Direction direction) {
  request.lengthReturned = true;
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  File& file = *open->file;
  const int key = request.keyNumber;
  if (key < 0 || static_cast<size_t>(key) >= file.definition.keys.size()) {
    return kStatusInvalidKeyNumber;
  }
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  const KeyEntry* from = nullptr;
  if (direction == Direction::Next || direction == Direction::Previous) {
    if (uint16_t status = placeAlong(*open, key, from)) return status;
  }
  Row row;
  if (uint16_t status = storage.readKeyed(file, key, direction, from, row)) return status;
  // A refused lock returns before anything is delivered or the currency moves, so the same request
  // can be repeated from the same place.
  if (uint16_t status = takeLock(*open, row.position, request.bias)) return status;
  const uint16_t status = deliver(request, buffer, row);
  // Runs whatever deliver answered. After a short buffer the record is current, and the next Get
  // Next goes to the one after it.
  open->positioned = open->exists = true;
  open->position = row.position;
  open->keyNumber = open->lastKey = key;
  // The open keeps its own copy of key value and sequence. The next read along this key starts
  // from it, even if the record has been deleted through this open in the meantime.
  std::memcpy(open->entry.value.data(), row.keyValue, row.keyLength);
  open->entry.length = row.keyLength;
  open->entry.sequence = row.keySequence;
  return status;
}

// Reads in physical order, by position and without any key. It works like keyedRead, but leaves no
// place along a key.
template <RecordStorage S>
uint16_t Station<S>::stepRead(Request& request, Direction direction) {
  request.lengthReturned = true;
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  // Asks only for a position and not for an existing record, so stepping goes on after a Delete:
  // with record 7 deleted, the step starts from 7.
  if ((direction == Direction::Next || direction == Direction::Previous) && !open->positioned) {
    return kStatusInvalidPositioning;
  }
  Row row;
  if (uint16_t status = storage.step(*open->file, direction, open->position, row)) return status;
  if (uint16_t status = takeLock(*open, row.position, request.bias)) return status;
  const uint16_t status = deliver(request, buffer, row);
  open->positioned = open->exists = true;
  open->position = row.position;
  // The old entry belongs to another record now. With -1, a Get Next that follows derives its
  // place from the new position.
  open->keyNumber = -1;
  return status;
}

// Returns the 4-byte position that Get Direct takes back. After a Delete there is no record to
// name, so it is refused although the open still has a place.
template <RecordStorage S>
uint16_t Station<S>::getPosition(Request& request) {
  request.lengthReturned = true;
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (!open->positioned || !open->exists) return kStatusInvalidPositioning;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < 4) return kStatusDataBufferTooShort;
  writeLong(buffer.data(), open->position);
  request.returnedLength = 4;
  return kStatusSuccess;
}

template <RecordStorage S>
uint16_t Station<S>::getDirect(Request& request) {
  request.lengthReturned = true;
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  File& file = *open->file;
  const int key = request.keyNumber;
  const size_t keys = file.definition.keys.size();
  // A file without indexes positions physically and takes key number 0 (or -1).
  const bool keyValid = keys == 0 ? (key == 0 || key == -1)
                                  : (key >= 0 && static_cast<size_t>(key) < keys);
  if (!keyValid) return kStatusInvalidKeyNumber;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < 4) return kStatusDataBufferTooShort;
  // The first 4 bytes of the data buffer are input here and are overwritten by the record in
  // deliver, so the position has to be read out first.
  const uint32_t position = readLong(buffer.data());
  // With a lock bias the lock comes first, so that the record delivered is the one read under
  // it: read before, it may be one that the station holding the lock until then has written
  // over since. A lock taken for a record that cannot be read is let go again.
  const bool heldBefore =
      (open->hasSingleLock && open->singleLock == position) ||
      std::find(open->multipleLocks.begin(), open->multipleLocks.end(), position) != open->multipleLocks.end();
  if (uint16_t locked = takeLock(*open, position, request.bias)) return locked;
  Row row;
  uint16_t status = storage.readRecord(file, position, row);
  // Only a lock new to this request is undone. A record the open had locked before stays locked
  // when the read fails.
  if (status != kStatusSuccess && !heldBefore) releaseRecordLocks(*open, position);
  if (status == kStatusEndOfFile) return kStatusInvalidRecordAddress;
  if (status != kStatusSuccess) return status;
  status = deliver(request, buffer, row);
  open->positioned = open->exists = true;
  open->position = position;
  // No entry was read along the key, so the place is left to be derived. `lastKey` below lets a
  // Delete that follows still keep a place along the key named here.
  open->keyNumber = -1;
  if (keys > 0) open->lastKey = key;
  return status;
}

// Unlike a record read this delivers all or nothing: a buffer smaller than the whole definition
// block is refused and stays untouched.
template <RecordStorage S>
uint16_t Station<S>::stat(Request& request) {
  request.lengthReturned = true;
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  File& file = *open->file;
  const uint32_t size = definitionBlockSize(file.definition);
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < size) return kStatusDataBufferTooShort;
  FileCounts counts;
  if (uint16_t status = storage.readCounts(file, counts)) return status;
  // The block holds the count in 32 bits. Clamping gives 0 for a negative count and 4294967295 for
  // 5000000000, where a plain cast would give an unrelated number.
  const int64_t count = std::clamp<int64_t>(counts.recordCount, 0, 0xFFFFFFFFLL);
  writeDefinitionBlock(file.definition, static_cast<uint32_t>(count), buffer);
  request.returnedLength = static_cast<uint16_t>(size);
  return kStatusSuccess;
}

// Needs no open file and does not look at the position block. The reply is the version word, the
// revision word, the product byte and a zero byte.
template <RecordStorage S>
uint16_t Station<S>::version(Request& request) {
  request.lengthReturned = true;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < kVersionReplySize) {
    return kStatusDataBufferTooShort;
  }
  writeWord(buffer.data(), kEngineVersion);
  writeWord(buffer.data() + 2, kEngineRevision);
  buffer[4] = kEngineProduct;
  buffer[5] = 0;
  request.returnedLength = kVersionReplySize;
  return kStatusSuccess;
}

// Three forms, chosen by the key number: the single lock, all multiple locks, or one multiple lock
// whose position stands in the data buffer. The two constants are compared first, so that the test
// for negative numbers refuses just the values without a meaning.
template <RecordStorage S>
uint16_t Station<S>::unlock(Request& request) {
  Open* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (request.keyNumber == kUnlockSingle) {
    if (open->hasSingleLock) open->file->locks.unlockRecord(open->singleLock);
    open->hasSingleLock = false;
    return kStatusSuccess;
  }
  if (request.keyNumber == kUnlockAllMultiple) {
    for (uint32_t position : open->multipleLocks) open->file->locks.unlockRecord(position);
    open->multipleLocks.clear();
    return kStatusSuccess;
  }
  if (request.keyNumber < 0) return kStatusInvalidKeyNumber;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < 4) return kStatusDataBufferTooShort;
  const uint32_t position = readLong(buffer.data());
  auto found = std::find(open->multipleLocks.begin(), open->multipleLocks.end(), position);
  // Unlocking a record that is not in this open's list succeeds and does nothing, so one open
  // cannot release another's lock this way.
  if (found != open->multipleLocks.end()) {
    open->file->locks.unlockRecord(position);
    open->multipleLocks.erase(found);
  }
  return kStatusSuccess;
}

template <RecordStorage S>
void Station<S>::reset() {
  // Reset answers success whatever the rollback finds: the transaction is over either way.
  if (storage.inTransaction()) static_cast<void>(storage.abortTransaction());
  // The rollback comes first, while the files are still attached, then the opens and at last the
  // storage's files. The slots stay in the table with their generations, so blocks from before the
  // Reset are refused also after their slots are used again.
  for (Open& open : opens) {
    if (open.inUse) closeOpen(open);
  }
  storage.detachAll();
}

template <RecordStorage S>
uint16_t Station<S>::dispatch(Request& request) {
  // The bias is judged here once for all operations: a lock bias goes only with a read, a
  // transaction kind only with Begin Transaction. Any other pairing, such as an Insert with a lock
  // bias, is refused before a handler runs, so the handlers need not check it.
  const uint16_t bias = request.bias;
  if (bias != 0) {
    const bool lockBias = bias == kBiasSingleWait || bias == kBiasSingleNoWait ||
                          bias == kBiasMultipleWait || bias == kBiasMultipleNoWait;
    const bool transactionKind = bias == kBiasTransactionKind1 || bias == kBiasTransactionKind2;
    if (!(lockBias && station_detail::isReadOperation(request.operation)) &&
        !(transactionKind && request.operation == kOpBeginTransaction)) {
      return kStatusInvalidOperation;
    }
  }
  switch (request.operation) {
    case kOpOpen: return open(request);
    case kOpClose: return close(request);
    case kOpInsert: return insert(request);
    case kOpUpdate: return update(request);
    case kOpDelete: return remove(request);
    case kOpGetFirst: return keyedRead(request, Direction::First);
    case kOpGetLast: return keyedRead(request, Direction::Last);
    case kOpGetNext: return keyedRead(request, Direction::Next);
    case kOpGetPrevious: return keyedRead(request, Direction::Previous);
    case kOpStepFirst: return stepRead(request, Direction::First);
    case kOpStepLast: return stepRead(request, Direction::Last);
    case kOpStepNext: return stepRead(request, Direction::Next);
    case kOpStepPrevious: return stepRead(request, Direction::Previous);
    case kOpGetPosition: return getPosition(request);
    case kOpGetDirect: return getDirect(request);
    case kOpCreate: return create(request);
    case kOpStat: return stat(request);
    // The transaction operations belong to the storage and so to the whole station. They need no
    // position block, and the opens keep their currency and locks as far as this class is
    // concerned.
    case kOpBeginTransaction: return storage.beginTransaction();
    case kOpEndTransaction: return storage.endTransaction();
    case kOpAbortTransaction: return storage.abortTransaction();
    case kOpVersion: return version(request);
    case kOpUnlock: return unlock(request);
    case kOpReset: reset(); return kStatusSuccess;
    default: return kStatusInvalidOperation;
  }
}

}  // namespace korb
