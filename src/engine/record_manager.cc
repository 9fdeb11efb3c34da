#include "engine/record_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/key_encoding.h"
#include "engine/sqlite_storage.h"
#include "platform/byte_order.h"
#include "platform/dos_paths.h"
#include "platform/far_address.h"

namespace korb {

namespace {

// Position block layout (the engine's part of the caller's 128 bytes): a tag, the station's id,
// the open's slot and the slot's generation. The block is caller memory and untrusted: it is
// only a handle, checked against the station's table on every request; the cursor itself
// stays in the engine.
constexpr uint32_t kPositionTag = 0x62726F4B;  // "Korb"
constexpr uint32_t kPbTag = 0;
constexpr uint32_t kPbStation = 4;
constexpr uint32_t kPbSlot = 8;
constexpr uint32_t kPbGeneration = 12;

constexpr size_t kMaxOpens = 255;
constexpr uint16_t kRoutineSegment = 0xC800;

std::atomic<uint32_t> nextStationId{1};

// One Open: its file, its mode, its currency and its locks.
struct OpenFile {
  bool inUse = false;
  uint32_t generation = 0;
  AttachedFile* file = nullptr;
  int mode = kModeNormal;

  // Currency. `position` is the current record, or where it stood after a Delete (`exists`
  // false). `keyNumber` >= 0 when `entry` holds the current place along that key (kept after a
  // Delete so Get Next and Previous go on from there); -1 when the place along a key is derived
  // from the position when needed. `lastKey` is the key the last keyed request used.
  bool positioned = false;
  bool exists = false;
  uint32_t position = 0;
  int keyNumber = -1;
  int lastKey = -1;
  KeyEntry entry;

  bool hasSingleLock = false;
  uint32_t singleLock = 0;
  std::vector<uint32_t> multipleLocks;
};

struct Request {
  uint16_t operation = 0;
  uint16_t bias = 0;
  int keyNumber = 0;
  FarAddress dataAddress = 0;
  uint16_t dataLength = 0;
  FarAddress fileBlock = 0;
  FarAddress keyAddress = 0;
  uint8_t keyLength = 0;
  bool lengthReturned = false;
  uint16_t returnedLength = 0;
};

bool isReadOperation(uint16_t operation) {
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

int64_t readSigned(const uint8_t* bytes, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  if (length < 8 && (value >> (8 * length - 1)) & 1) value |= ~uint64_t{0} << (8 * length);
  return static_cast<int64_t>(value);
}

void writeSigned(uint8_t* bytes, size_t length, int64_t value) {
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

bool sameEntry(const KeyEntry& a, const KeyEntry& b) {
  return a.length == b.length && std::memcmp(a.value.data(), b.value.data(), a.length) == 0;
}

bool hasAutoincrement(const FileDefinition& definition) {
  for (const KeyDefinition& key : definition.keys) {
    for (const KeySegment& segment : key.segments) {
      if (segment.type == SegmentType::Autoincrement) return true;
    }
  }
  return false;
}

}  // namespace

struct RecordManager::Station {
  uint32_t id = nextStationId++;
  SqliteStorage storage;
  std::vector<OpenFile> opens;
  std::vector<uint8_t> record;    // the record an Insert or Update writes
  std::array<KeyEntry, kMaxKeys> entries;
  std::array<KeyEntry, kMaxKeys> storedEntries;  // an Update's record as it was
  KeyEntry lookup;

  Station() { record.reserve(kMaxRecordLength); }
  ~Station() { reset(); }

  [[nodiscard]] uint16_t dispatch(Request& request);

  [[nodiscard]] OpenFile* findOpen(std::span<uint8_t> block);
  [[nodiscard]] uint16_t requireOpen(const Request& request, OpenFile*& open);
  void closeOpen(OpenFile& open);
  void releaseLocks(OpenFile& open);
  void releaseRecordLocks(OpenFile& open, uint32_t position);
  [[nodiscard]] uint16_t takeLock(OpenFile& open, uint32_t position, uint16_t bias);
  [[nodiscard]] uint16_t placeAlong(OpenFile& open, int key, const KeyEntry*& entry);
  [[nodiscard]] uint16_t deliver(Request& request, std::span<uint8_t> buffer,
                                 const StoredRow& row);
  [[nodiscard]] uint16_t checkLength(const AttachedFile& file, uint16_t length) const;
  [[nodiscard]] uint16_t verify(AttachedFile& file, uint32_t position);
  [[nodiscard]] uint16_t assignAutoincrement(AttachedFile& file, bool fillZero);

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
  void reset();
};

OpenFile* RecordManager::Station::findOpen(std::span<uint8_t> block) {
  if (block.data() == nullptr) return nullptr;
  if (readLong(block.data() + kPbTag) != kPositionTag) return nullptr;
  if (readLong(block.data() + kPbStation) != id) return nullptr;
  const uint32_t slot = readLong(block.data() + kPbSlot);
  if (slot >= opens.size()) return nullptr;
  OpenFile& open = opens[slot];
  if (!open.inUse || open.generation != readLong(block.data() + kPbGeneration)) return nullptr;
  return &open;
}

uint16_t RecordManager::Station::requireOpen(const Request& request, OpenFile*& open) {
  open = findOpen(resolve(request.fileBlock, kPositionBlockSize));
  return open == nullptr ? kStatusFileNotOpen : kStatusSuccess;
}

void RecordManager::Station::releaseLocks(OpenFile& open) {
  if (open.hasSingleLock) open.file->locks.unlockRecord(open.singleLock);
  open.hasSingleLock = false;
  for (uint32_t position : open.multipleLocks) open.file->locks.unlockRecord(position);
  open.multipleLocks.clear();
}

void RecordManager::Station::releaseRecordLocks(OpenFile& open, uint32_t position) {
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

void RecordManager::Station::closeOpen(OpenFile& open) {
  AttachedFile* file = open.file;
  releaseLocks(open);
  --file->opens;
  if (open.mode == kModeAccelerated) --file->acceleratedOpens;
  if (open.mode == kModeExclusive) --file->exclusiveOpens;
  file->locks.removeOpen(open.mode == kModeExclusive);
  storage.applySynchronous(*file);
  const uint32_t generation = open.generation;
  open = OpenFile{};
  open.generation = generation;
  storage.detachIfUnused(file);
}

uint16_t RecordManager::Station::takeLock(OpenFile& open, uint32_t position, uint16_t bias) {
  if (bias == 0) return kStatusSuccess;
  LockFile& locks = open.file->locks;
  if (bias == kBiasSingleWait || bias == kBiasSingleNoWait) {
    if (open.hasSingleLock && open.singleLock == position) return kStatusSuccess;
    if (uint16_t status = locks.lockRecord(position)) return status;
    if (open.hasSingleLock) locks.unlockRecord(open.singleLock);
    open.hasSingleLock = true;
    open.singleLock = position;
    return kStatusSuccess;
  }
  if (std::find(open.multipleLocks.begin(), open.multipleLocks.end(), position) !=
      open.multipleLocks.end()) {
    return kStatusSuccess;
  }
  if (uint16_t status = locks.lockRecord(position)) return status;
  open.multipleLocks.push_back(position);
  return kStatusSuccess;
}

// Where the open stands along `key`: 8 when it has no place there.
uint16_t RecordManager::Station::placeAlong(OpenFile& open, int key, const KeyEntry*& entry) {
  if (!open.positioned) return kStatusInvalidPositioning;
  if (open.keyNumber == key) {
    entry = &open.entry;
    return kStatusSuccess;
  }
  if (!open.exists) return kStatusInvalidPositioning;
  const uint16_t status = storage.entryOf(*open.file, key, open.position, lookup);
  if (status == kStatusEndOfFile) return kStatusInvalidPositioning;
  if (status != kStatusSuccess) return status;
  entry = &lookup;
  return kStatusSuccess;
}

// Copies the record into the data buffer: all of it, or as much as fits with status 22.
uint16_t RecordManager::Station::deliver(Request& request, std::span<uint8_t> buffer,
                                         const StoredRow& row) {
  const uint32_t length = std::min<uint32_t>(row.dataLength, static_cast<uint32_t>(buffer.size()));
  if (length > 0) std::memcpy(buffer.data(), row.data, length);
  request.returnedLength = static_cast<uint16_t>(length);
  return row.dataLength > buffer.size() ? kStatusDataBufferTooShort : kStatusSuccess;
}

uint16_t RecordManager::Station::checkLength(const AttachedFile& file, uint16_t length) const {
  const FileDefinition& definition = file.definition;
  if (definition.variable ? length < definition.recordLength : length != definition.recordLength) {
    return kStatusDataBufferTooShort;
  }
  return kStatusSuccess;
}

// Verify mode: the record as stored must read back equal to what was written.
uint16_t RecordManager::Station::verify(AttachedFile& file, uint32_t position) {
  StoredRow row;
  const uint16_t status = storage.readRecord(file, position, row);
  if (status != kStatusSuccess) return kStatusIoError;
  const bool same = row.dataLength == record.size() &&
                    (record.empty() || std::memcmp(row.data, record.data(), record.size()) == 0);
  return same ? kStatusSuccess : kStatusIoError;
}

// Autoincrement segments: a zero value gets the segment's last value + 1 (when `fillZero`; 18
// when the last is the highest the segment holds); every value above the last becomes the new
// last.
uint16_t RecordManager::Station::assignAutoincrement(AttachedFile& file, bool fillZero) {
  const FileDefinition& definition = file.definition;
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const std::vector<KeySegment>& segments = definition.keys[k].segments;
    for (size_t s = 0; s < segments.size(); ++s) {
      const KeySegment& segment = segments[s];
      if (segment.type != SegmentType::Autoincrement) continue;
      uint8_t* field = record.data() + segment.position - 1;
      int64_t value = readSigned(field, segment.length);
      int64_t last = 0;
      const int key = static_cast<int>(k), number = static_cast<int>(s);
      if (uint16_t status = storage.readAutoincrement(file, key, number, last)) return status;
      if (value == 0 && fillZero) {
        // The highest value the segment holds has no next one: the values are used up.
        const int64_t highest = static_cast<int64_t>(~uint64_t{0} >> (65 - 8 * segment.length));
        if (last >= highest) return kStatusDiskFull;
        value = last + 1;
        writeSigned(field, segment.length, value);
      }
      if (value > last) {
        if (uint16_t status = storage.writeAutoincrement(file, key, number, value)) return status;
      }
    }
  }
  return kStatusSuccess;
}

namespace {

// The path of an Open or Create: the key buffer up to a zero byte or a blank.
[[nodiscard]] bool pathFromKeyBuffer(const Request& request, std::string& path) {
  const uint32_t limit = request.keyLength == 0 ? 255 : request.keyLength;
  std::span<uint8_t> text = resolveString(request.keyAddress, limit);
  if (text.data() == nullptr) {
    // No zero byte within the limit: the whole buffer, when it resolves.
    text = resolve(request.keyAddress, limit);
    if (text.data() == nullptr) return false;
  }
  path.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t{' '}));
  return !path.empty();
}

}  // namespace

uint16_t RecordManager::Station::open(Request& request) {
  if (request.keyNumber < kModeExclusive || request.keyNumber > kModeNormal) {
    return kStatusInvalidKeyNumber;
  }
  std::span<uint8_t> block = resolve(request.fileBlock, kPositionBlockSize);
  if (block.data() == nullptr) return kStatusFileNotOpen;
  std::string dosPath;
  if (!pathFromKeyBuffer(request, dosPath)) return kStatusInvalidFileName;
  // A block that still holds an open of this station is closed first, so nothing leaks.
  if (OpenFile* previous = findOpen(block)) closeOpen(*previous);

  size_t slot = 0;
  while (slot < opens.size() && opens[slot].inUse) ++slot;
  if (slot == opens.size()) {
    if (opens.size() >= kMaxOpens) return kStatusTooManyFiles;
    opens.emplace_back();
  }
  AttachedFile* file = nullptr;
  const int mode = request.keyNumber;
  if (uint16_t status = storage.attach(mapDosPath(dosPath), mode != kModeReadOnly, file)) {
    return status;
  }
  if (uint16_t status = file->locks.addOpen(mode == kModeExclusive)) {
    storage.detachIfUnused(file);
    return status;
  }
  ++file->opens;
  if (mode == kModeAccelerated) ++file->acceleratedOpens;
  if (mode == kModeExclusive) ++file->exclusiveOpens;
  storage.applySynchronous(*file);

  OpenFile& open = opens[slot];
  const uint32_t generation = open.generation + 1;
  open = OpenFile{};
  open.inUse = true;
  open.generation = generation;
  open.file = file;
  open.mode = mode;
  std::fill(block.begin(), block.end(), uint8_t{0});
  writeLong(block.data() + kPbTag, kPositionTag);
  writeLong(block.data() + kPbStation, id);
  writeLong(block.data() + kPbSlot, static_cast<uint32_t>(slot));
  writeLong(block.data() + kPbGeneration, generation);
  return kStatusSuccess;
}

uint16_t RecordManager::Station::close(Request& request) {
  std::span<uint8_t> block = resolve(request.fileBlock, kPositionBlockSize);
  OpenFile* open = findOpen(block);
  if (open == nullptr) return kStatusFileNotOpen;
  closeOpen(*open);
  writeLong(block.data() + kPbTag, 0);
  return kStatusSuccess;
}

uint16_t RecordManager::Station::create(Request& request) {
  std::string dosPath;
  if (!pathFromKeyBuffer(request, dosPath)) return kStatusInvalidFileName;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  std::optional<FileDefinition> definition = readDefinitionBlock(buffer);
  if (!definition) return kStatusDataBufferTooShort;
  if (uint16_t status = validateDefinition(*definition)) return status;
  return createDataFile(mapDosPath(dosPath), *definition);
}

uint16_t RecordManager::Station::insert(Request& request) {
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (open->mode == kModeReadOnly) return kStatusReadOnly;
  AttachedFile& file = *open->file;
  if (uint16_t status = checkLength(file, request.dataLength)) return status;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  record.assign(buffer.begin(), buffer.end());

  const FileDefinition& definition = file.definition;
  CountsChange change{1, 1, 0};
  for (const KeyDefinition& key : definition.keys) change.sequences += key.duplicates ? 1 : 0;
  // Without autoincrement segments and verification the write is the record's INSERT, which
  // carries the record's entry in every key.
  const bool oneStatement = !hasAutoincrement(definition) && open->mode != kModeVerify;
  FileCounts counts;
  if (uint16_t status = storage.beginWrite(file, change, counts, oneStatement)) return status;
  uint16_t status = assignAutoincrement(file, true);
  if (status == kStatusSuccess && counts.nextPosition > 0xFFFFFFFFLL) status = kStatusDiskFull;
  uint32_t position = static_cast<uint32_t>(counts.nextPosition);
  const size_t keys = definition.keys.size();
  for (size_t k = 0; k < keys && status == kStatusSuccess; ++k) {
    KeyEntry& entry = entries[k];
    entry.length = static_cast<uint16_t>(encodeKey(definition.keys[k], record, entry.value));
    entry.sequence = definition.keys[k].duplicates ? counts.nextSequence++ : 0;
  }
  if (status == kStatusSuccess) {
    status = storage.insertRecord(file, position, record,
                                  std::span<KeyEntry>(entries.data(), keys));
  }
  ++counts.recordCount;
  ++counts.nextPosition;
  if (status == kStatusSuccess && open->mode == kModeVerify) status = verify(file, position);
  if (uint16_t finished = storage.finishWrite(status == kStatusSuccess, counts)) status = finished;
  if (status != kStatusSuccess) return status;

  std::memcpy(buffer.data(), record.data(), record.size());  // autoincrement values
  request.lengthReturned = true;
  request.returnedLength = request.dataLength;
  open->positioned = open->exists = true;
  open->position = position;
  open->keyNumber = -1;
  const int key = request.keyNumber;
  if (key >= 0 && static_cast<size_t>(key) < definition.keys.size()) {
    open->keyNumber = open->lastKey = key;
    open->entry = entries[static_cast<size_t>(key)];
  }
  return kStatusSuccess;
}

uint16_t RecordManager::Station::update(Request& request) {
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (open->mode == kModeReadOnly) return kStatusReadOnly;
  if (!open->positioned || !open->exists) return kStatusInvalidPositioning;
  AttachedFile& file = *open->file;
  if (uint16_t status = checkLength(file, request.dataLength)) return status;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  const uint32_t position = open->position;
  if (file.locks.lockedByOther(position)) return kStatusRecordLocked;
  record.assign(buffer.begin(), buffer.end());

  const FileDefinition& definition = file.definition;
  // Without autoincrement segments and verification the write is the record's UPDATE (the
  // stored entries are read first, which is no write).
  const bool oneStatement = !hasAutoincrement(definition) && open->mode != kModeVerify;
  FileCounts counts;
  if (uint16_t status = storage.beginWrite(file, CountsChange{}, counts, oneStatement)) {
    return status;
  }
  const size_t keys = definition.keys.size();
  uint16_t status =
      storage.readEntries(file, position, std::span<KeyEntry>(storedEntries.data(), keys));
  if (status == kStatusEndOfFile) status = kStatusInvalidPositioning;
  if (status == kStatusSuccess) status = assignAutoincrement(file, false);
  bool keysChanged = false;
  for (size_t k = 0; k < keys && status == kStatusSuccess; ++k) {
    KeyEntry& entry = entries[k];
    entry.length = static_cast<uint16_t>(encodeKey(definition.keys[k], record, entry.value));
    entry.sequence = storedEntries[k].sequence;
    if (sameEntry(entry, storedEntries[k])) continue;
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

uint16_t RecordManager::Station::remove(Request& request) {
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (open->mode == kModeReadOnly) return kStatusReadOnly;
  if (!open->positioned || !open->exists) return kStatusInvalidPositioning;
  AttachedFile& file = *open->file;
  const uint32_t position = open->position;
  if (file.locks.lockedByOther(position)) return kStatusRecordLocked;

  // Keep the place along the last key used, so Get Next and Previous go on from it.
  const int key = open->keyNumber >= 0 ? open->keyNumber : open->lastKey;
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
  releaseRecordLocks(*open, position);
  return kStatusSuccess;
}

uint16_t RecordManager::Station::keyedRead(Request& request, Direction direction) {
  request.lengthReturned = true;
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  AttachedFile& file = *open->file;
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
  StoredRow row;
  if (uint16_t status = storage.readKeyed(file, key, direction, from, row)) return status;
  if (uint16_t status = takeLock(*open, row.position, request.bias)) return status;
  const uint16_t status = deliver(request, buffer, row);
  open->positioned = open->exists = true;
  open->position = row.position;
  open->keyNumber = open->lastKey = key;
  std::memcpy(open->entry.value.data(), row.keyValue, row.keyLength);
  open->entry.length = row.keyLength;
  open->entry.sequence = row.keySequence;
  return status;
}

uint16_t RecordManager::Station::stepRead(Request& request, Direction direction) {
  request.lengthReturned = true;
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr) return kStatusDataBufferTooShort;
  if ((direction == Direction::Next || direction == Direction::Previous) && !open->positioned) {
    return kStatusInvalidPositioning;
  }
  StoredRow row;
  if (uint16_t status = storage.step(*open->file, direction, open->position, row)) return status;
  if (uint16_t status = takeLock(*open, row.position, request.bias)) return status;
  const uint16_t status = deliver(request, buffer, row);
  open->positioned = open->exists = true;
  open->position = row.position;
  open->keyNumber = -1;
  return status;
}

uint16_t RecordManager::Station::getPosition(Request& request) {
  request.lengthReturned = true;
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  if (!open->positioned || !open->exists) return kStatusInvalidPositioning;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < 4) return kStatusDataBufferTooShort;
  writeLong(buffer.data(), open->position);
  request.returnedLength = 4;
  return kStatusSuccess;
}

uint16_t RecordManager::Station::getDirect(Request& request) {
  request.lengthReturned = true;
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  AttachedFile& file = *open->file;
  const int key = request.keyNumber;
  const size_t keys = file.definition.keys.size();
  // A file without indexes positions physically and takes key number 0 (or -1).
  const bool keyValid = keys == 0 ? (key == 0 || key == -1)
                                  : (key >= 0 && static_cast<size_t>(key) < keys);
  if (!keyValid) return kStatusInvalidKeyNumber;
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < 4) return kStatusDataBufferTooShort;
  const uint32_t position = readLong(buffer.data());
  StoredRow row;
  uint16_t status = storage.readRecord(file, position, row);
  if (status == kStatusEndOfFile) return kStatusInvalidRecordAddress;
  if (status != kStatusSuccess) return status;
  if (uint16_t locked = takeLock(*open, position, request.bias)) return locked;
  status = deliver(request, buffer, row);
  open->positioned = open->exists = true;
  open->position = position;
  open->keyNumber = -1;
  if (keys > 0) open->lastKey = key;
  return status;
}

uint16_t RecordManager::Station::stat(Request& request) {
  request.lengthReturned = true;
  OpenFile* open = nullptr;
  if (uint16_t status = requireOpen(request, open)) return status;
  AttachedFile& file = *open->file;
  const uint32_t size = definitionBlockSize(file.definition);
  std::span<uint8_t> buffer = resolve(request.dataAddress, request.dataLength);
  if (buffer.data() == nullptr || buffer.size() < size) return kStatusDataBufferTooShort;
  FileCounts counts;
  if (uint16_t status = storage.readCounts(file, counts)) return status;
  const int64_t count = std::clamp<int64_t>(counts.recordCount, 0, 0xFFFFFFFFLL);
  writeDefinitionBlock(file.definition, static_cast<uint32_t>(count), buffer);
  request.returnedLength = static_cast<uint16_t>(size);
  return kStatusSuccess;
}

uint16_t RecordManager::Station::version(Request& request) {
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

uint16_t RecordManager::Station::unlock(Request& request) {
  OpenFile* open = nullptr;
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
  if (found != open->multipleLocks.end()) {
    open->file->locks.unlockRecord(position);
    open->multipleLocks.erase(found);
  }
  return kStatusSuccess;
}

void RecordManager::Station::reset() {
  // Reset answers success whatever the rollback finds: the transaction is over either way.
  if (storage.inTransaction()) static_cast<void>(storage.abortTransaction());
  for (OpenFile& open : opens) {
    if (open.inUse) closeOpen(open);
  }
  storage.detachAll();
}

uint16_t RecordManager::Station::dispatch(Request& request) {
  const uint16_t bias = request.bias;
  if (bias != 0) {
    const bool lockBias = bias == kBiasSingleWait || bias == kBiasSingleNoWait ||
                          bias == kBiasMultipleWait || bias == kBiasMultipleNoWait;
    const bool transactionKind = bias == kBiasTransactionKind1 || bias == kBiasTransactionKind2;
    if (!(lockBias && isReadOperation(request.operation)) &&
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
    case kOpBeginTransaction: return storage.beginTransaction();
    case kOpEndTransaction: return storage.endTransaction();
    case kOpAbortTransaction: return storage.abortTransaction();
    case kOpVersion: return version(request);
    case kOpUnlock: return unlock(request);
    case kOpReset: reset(); return kStatusSuccess;
    default: return kStatusInvalidOperation;
  }
}

RecordManager::RecordManager() : station_(std::make_unique<Station>()) {}
RecordManager::~RecordManager() = default;

void RecordManager::handleRequest(Registers& registers) {
  std::span<uint8_t> block = resolve(makeFarAddress(registers.ds, registers.dx),
                                     kParameterBlockSize);
  if (block.data() == nullptr) {
    registers.ax = kStatusInvalidOperation;  // no block, so no status word to write
    return;
  }
  const uint8_t* bytes = block.data();
  Request request;
  const uint16_t operation = readWord(bytes + kPbOperation);
  request.operation = operation % 100;
  request.bias = static_cast<uint16_t>(operation - request.operation);
  request.keyNumber = static_cast<int8_t>(bytes[kPbKeyNumber]);
  request.dataAddress = readLong(bytes + kPbDataBuffer);
  request.dataLength = readWord(bytes + kPbDataLength);
  request.fileBlock = readLong(bytes + kPbFileBlock);
  request.keyAddress = readLong(bytes + kPbKeyBuffer);
  request.keyLength = bytes[kPbKeyBufferLength];
  const FarAddress statusAddress = readLong(bytes + kPbStatusAddress);

  const uint16_t status = readWord(bytes + kPbInterfaceId) == kInterfaceId
                              ? station_->dispatch(request)
                              : kStatusInvalidOperation;

  // The data buffer may overlap the block; the block is resolved again before it is written.
  std::span<uint8_t> again = resolve(makeFarAddress(registers.ds, registers.dx),
                                     kParameterBlockSize);
  if (request.lengthReturned && again.data() != nullptr) {
    writeWord(again.data() + kPbDataLength, request.returnedLength);
  }
  std::span<uint8_t> statusWord = resolve(statusAddress, 2);
  if (statusWord.data() != nullptr) writeWord(statusWord.data(), status);
  registers.ax = status;
}

namespace {

RecordManager* installedStation = nullptr;
std::unique_ptr<RecordManager>& processStation() {
  static std::unique_ptr<RecordManager> station;
  return station;
}

}  // namespace

RecordManager* installRecordManager(RecordManager* station) {
  RecordManager* previous = installedStation;
  installedStation = station;
  if (station == nullptr) {
    clearVector(kRecordManagerVector);
  } else {
    setVector(kRecordManagerVector, makeFarAddress(kRoutineSegment, kRecordManagerRoutineOffset),
              [station](Registers& registers) { station->handleRequest(registers); });
  }
  return previous;
}

void loadRecordManager() {
  std::unique_ptr<RecordManager>& station = processStation();
  if (!station) station = std::make_unique<RecordManager>();
  installRecordManager(station.get());
}

void unloadRecordManager() {
  std::unique_ptr<RecordManager>& station = processStation();
  if (installedStation == station.get()) installRecordManager(nullptr);
  station.reset();
}

}  // namespace korb
