// A program's side of the record manager for the engine's tests and drills: one segment of its own holding
// a parameter block, a status word, a key buffer, eight position blocks and a data buffer, and
// requests issued to the station it belongs to: through INT 7Bh to a local station, or through
// INT 2Fh to a station of the multi-user interface, asking again after INT 7Fh while the request
// is not yet processed, as a program does. TestStation is a station of either storage, for the
// tests that run on both.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/loaded_record_manager.h"
#include "engine/multi_user_interface.h"
#include "engine/record_manager.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "support/record_text.h"
#include "support/scratch_directory.h"
#include "support/test_server.h"

namespace korb::test {

// Where a station keeps its files: local files (the single-user engine at INT 7Bh) or the test
// server (the multi-user interface at INT 2Fh).
enum class StorageUnderTest { Local, Server };
inline const char* nameOf(StorageUnderTest storage) {
  return storage == StorageUnderTest::Local ? "Local" : "Server";
}
// How GoogleTest prints the parameter of a test that runs on both.
inline void PrintTo(StorageUnderTest storage, std::ostream* out) { *out << nameOf(storage); }

// A station on either storage. The server's connects on its first request, to the test server
// (testServer()), so a test without one is skipped before it asks anything.
class TestStation {
 public:
  explicit TestStation(StorageUnderTest storage) {
    if (storage == StorageUnderTest::Local) {
      local_ = std::make_unique<RecordManager>();
      return;
    }
    ServerSettings settings;
    settings.connection = testing::testServer().value_or("");
    server_ = std::make_unique<MultiUserInterface>(std::move(settings));
  }
  RecordManager* local() { return local_.get(); }
  MultiUserInterface* server() { return server_.get(); }

 private:
  std::unique_ptr<RecordManager> local_;
  std::unique_ptr<MultiUserInterface> server_;
};

class EngineClient {
 public:
  static constexpr uint16_t kBlockOffset = 0x0000;
  static constexpr uint16_t kStatusOffset = 0x0020;
  static constexpr uint16_t kKeyOffset = 0x0040;
  static constexpr uint16_t kPositionBlocksOffset = 0x0200;
  static constexpr uint16_t kDataOffset = 0x1000;
  static constexpr uint32_t kDataCapacity = 0x10000 - kDataOffset;

  explicit EngineClient(RecordManager& station)
      : station_(&station), memory_(0x10000), segment_(mapSegment(memory_.data(), 0x10000)) {}
  explicit EngineClient(MultiUserInterface& station)
      : server_(&station), memory_(0x10000), segment_(mapSegment(memory_.data(), 0x10000)) {}
  explicit EngineClient(TestStation& station)
      : station_(station.local()),
        server_(station.server()),
        memory_(0x10000),
        segment_(mapSegment(memory_.data(), 0x10000)) {}
  ~EngineClient() { unmapSegment(segment_); }
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  FarAddress address(uint16_t offset) const { return makeFarAddress(segment_, offset); }
  uint8_t* bytes(uint16_t offset) { return memory_.data() + offset; }
  FarAddress positionBlock(int block) const {
    return address(static_cast<uint16_t>(kPositionBlocksOffset + 128 * block));
  }

  // Issues one request on position block `block` (-1: none) with `data` in the data buffer,
  // offering `offered` bytes (default: the data's size).
  uint16_t call(uint16_t operation, int block, std::vector<uint8_t> data = {}, int keyNumber = 0,
                std::string_view key = {}, int offered = -1) {
    prepare(operation, block, std::move(data), keyNumber, key, offered);
    return issue();
  }
  // Fills the parameter block as call() does, without issuing it; the status word 0xFFFF.
  void prepare(uint16_t operation, int block, std::vector<uint8_t> data = {}, int keyNumber = 0,
               std::string_view key = {}, int offered = -1) {
    std::memset(bytes(kBlockOffset), 0, kParameterBlockSize);
    std::memset(bytes(kKeyOffset), 0, 256);
    if (!key.empty()) std::memcpy(bytes(kKeyOffset), key.data(), std::min<size_t>(key.size(), 255));
    if (!data.empty()) std::memcpy(bytes(kDataOffset), data.data(), data.size());
    uint8_t* pb = bytes(kBlockOffset);
    writeLong(pb + kPbDataBuffer, address(kDataOffset));
    writeWord(pb + kPbDataLength, static_cast<uint16_t>(offered < 0 ? data.size() : offered));
    const FarAddress file = block < 0 ? 0 : positionBlock(block);
    writeLong(pb + kPbPositionBlock, file == 0 ? 0x26 : file + 38);
    writeLong(pb + kPbFileBlock, file);
    writeWord(pb + kPbOperation, operation);
    writeLong(pb + kPbKeyBuffer, address(kKeyOffset));
    pb[kPbKeyBufferLength] = 255;
    pb[kPbKeyNumber] = static_cast<uint8_t>(static_cast<int8_t>(keyNumber));
    writeLong(pb + kPbStatusAddress, address(kStatusOffset));
    writeWord(pb + kPbInterfaceId, kInterfaceId);
    writeWord(bytes(kStatusOffset), 0xFFFF);
  }
  // The registers that address the parameter block (DS:DX), for a request issued by hand.
  Registers request() const {
    Registers registers;
    registers.ds = segment_;
    registers.dx = kBlockOffset;
    return registers;
  }
  uint16_t status() { return readWord(bytes(kStatusOffset)); }

  // Issues the parameter block as it stands.
  uint16_t issue() {
    Registers registers = request();
    if (server_ == nullptr) {
      installRecordManager(station_);
      interrupt(kRecordManagerVector, registers);
      return readWord(bytes(kStatusOffset));
    }
    installMultiUserInterface(server_);
    issueMultiUserRequest(registers, processId_);
    answeredId_ = registers.bx;
    return readWord(bytes(kStatusOffset));
  }
  // The process id the multi-user interface returned first (0 before, and for a local station),
  // and the one its last processed request returned in BX.
  uint16_t processId() const { return processId_; }
  uint16_t answeredId() const { return answeredId_; }

  uint16_t returnedLength() { return readWord(bytes(kBlockOffset) + kPbDataLength); }
  std::vector<uint8_t> returned() {
    const uint8_t* start = bytes(kDataOffset);
    return std::vector<uint8_t>(start, start + returnedLength());
  }
  std::string returnedText() {
    std::vector<uint8_t> data = returned();
    return std::string(data.begin(), data.end());
  }

  uint16_t open(int block, const std::string& path, int mode = kModeNormal) {
    return call(kOpOpen, block, {}, mode, path);
  }
  uint16_t close(int block) { return call(kOpClose, block); }
  uint16_t create(const std::string& path, const FileDefinition& definition) {
    std::vector<uint8_t> block(definitionBlockSize(definition));
    writeDefinitionBlock(definition, 0, block);
    return call(kOpCreate, -1, block, 0, path);
  }
  uint16_t insert(int block, std::string_view record) {
    return call(kOpInsert, block, std::vector<uint8_t>(record.begin(), record.end()));
  }
  uint16_t update(int block, std::string_view record) {
    return call(kOpUpdate, block, std::vector<uint8_t>(record.begin(), record.end()));
  }
  // A read of up to `offered` bytes.
  uint16_t read(int block, uint16_t operation, int keyNumber = 0, int offered = 512) {
    return call(operation, block, {}, keyNumber, {}, offered);
  }
  uint32_t position(int block) {
    if (call(kOpGetPosition, block, {}, 0, {}, 4) != kStatusSuccess) return 0;
    return readLong(bytes(kDataOffset));
  }
  uint16_t getDirect(int block, uint32_t position, int offered = 512, uint16_t bias = 0,
                     int keyNumber = 0) {
    std::vector<uint8_t> data(4);
    writeLong(data.data(), position);
    return call(kOpGetDirect + bias, block, data, keyNumber, {}, offered);
  }
  uint32_t recordCount(int block) {
    if (call(kOpStat, block, {}, 0, {}, 665) != kStatusSuccess) return 0xFFFFFFFF;
    return readLong(bytes(kDataOffset) + 6);
  }
  // Every record's text along key `keyNumber` (-1: physical order), and "status N" when the
  // reading ends with a status other than 9; "status endless" when it goes past 1,000,000
  // records (a damaged file must not keep a test reading for ever).
  std::vector<std::string> all(int block, int keyNumber = 0) {
    std::vector<std::string> records;
    const bool physical = keyNumber < 0;
    uint16_t status = read(block, physical ? kOpStepFirst : kOpGetFirst, keyNumber);
    while (status == kStatusSuccess) {
      if (records.size() >= 1000000) {
        records.push_back("status endless");
        return records;
      }
      records.push_back(returnedText());
      status = read(block, physical ? kOpStepNext : kOpGetNext, keyNumber);
    }
    if (status != kStatusEndOfFile) records.push_back("status " + std::to_string(status));
    return records;
  }

 private:
  RecordManager* station_ = nullptr;
  MultiUserInterface* server_ = nullptr;
  uint16_t processId_ = 0;
  uint16_t answeredId_ = 0;
  std::vector<uint8_t> memory_;
  uint16_t segment_;
};

// A directory of its own for one test, removed afterwards; the stations' databases go there too.
class TempDirectory : public testing::ScratchDirectory {
 public:
  TempDirectory() : ScratchDirectory("korb-engine-") {
    ::setenv("KORB_STATION_DIR", path().c_str(), 1);
    ::setenv("KORB_BUSY_TIMEOUT_MS", "50", 1);
  }
};

inline KeySegment segment(uint16_t position, uint16_t length,
                          SegmentType type = SegmentType::String) {
  KeySegment result;
  result.position = position;
  result.length = length;
  result.type = type;
  return result;
}

inline FileDefinition definitionOf(uint16_t recordLength, std::vector<KeyDefinition> keys, bool variable = false) {
  FileDefinition definition;
  definition.recordLength = recordLength;
  definition.keys = std::move(keys);
  definition.variable = variable;
  return definition;
}

inline KeyDefinition keyOf(std::vector<KeySegment> segments, bool duplicates = false,
                     bool modifiable = false) {
  KeyDefinition key;
  key.segments = std::move(segments);
  key.duplicates = duplicates;
  key.modifiable = modifiable;
  return key;
}

// A record of `length` bytes: `text` padded with blanks.
using testing::padded;

}  // namespace korb::test
