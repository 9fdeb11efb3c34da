// Record-manager parameter blocks with random addresses, lengths, key numbers and operation codes,
// issued through INT 7Bh to a fresh station for each input. Addresses point into the program's
// segments, past their ends, into segments that do not exist, or nowhere; the record manager must
// answer each request with a status and touch only the bytes the addresses name. Open and Create
// always name one of a few files in the scratch directory, so the fuzzer never writes elsewhere.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_protocol.h"
#include "engine/record_manager.h"
#include "fuzz_world.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"

namespace korb::fuzz {
namespace {

// The control segment: the parameter block anywhere in its first part, the file name read by
// Open and Create, position blocks, and room for status words and key buffers.
constexpr uint32_t kControlSize = 0x800;
constexpr uint16_t kNameOffset = 0x300;
constexpr uint32_t kDataSize = 0x10000;
constexpr uint32_t kSmallSize = 16;  // a segment too small for most of what is asked of it

const char* const kNames[] = {"A.DAT", "B.DAT", "K.DAT", "k.dat", ".\\K.DAT"};

std::vector<uint8_t>* control = nullptr;
std::vector<uint8_t>* dataBuffer = nullptr;
std::vector<uint8_t>* small = nullptr;
uint16_t controlSegment = 0, dataSegment = 0, smallSegment = 0;

FarAddress addressFrom(Input& input) {
  const uint8_t choice = input.byte();
  switch (choice % 8) {
    case 0: case 1: case 2: return makeFarAddress(controlSegment, input.word() % kControlSize);
    case 3: return makeFarAddress(dataSegment, input.word());
    case 4: return makeFarAddress(smallSegment, input.byte() % 32);
    case 5: return 0;
    case 6: return makeFarAddress(controlSegment, input.word());  // often past the end
    default: return input.longWord();
  }
}

uint16_t operationFrom(Input& input) {
  static constexpr uint16_t kOperations[] = {
      kOpOpen, kOpClose, kOpInsert, kOpUpdate, kOpDelete, kOpGetNext, kOpGetPrevious, kOpGetFirst,
      kOpGetLast, kOpCreate, kOpStat, kOpBeginTransaction, kOpEndTransaction, kOpAbortTransaction,
      kOpGetPosition, kOpGetDirect, kOpStepNext, kOpVersion, kOpUnlock, kOpReset, kOpStepFirst,
      kOpStepLast, kOpStepPrevious};
  static constexpr uint16_t kBiases[] = {0, 0, 0, 100, 200, 300, 400, 1000, 2000};
  const uint8_t choice = input.byte();
  if (choice < 8) return input.word();
  return static_cast<uint16_t>(kOperations[choice % std::size(kOperations)] +
                               kBiases[input.byte() % std::size(kBiases)]);
}

// A Create's data buffer: a definition block (16-byte header, 16 bytes per key segment) of the
// input's choosing, often a sound one.
void writeSpecification(Input& input, uint8_t* bytes) {
  std::memset(bytes, 0, 96);
  const uint16_t recordLength = static_cast<uint16_t>(4 + input.byte());
  const uint8_t keys = input.byte() % 3;
  writeWord(bytes + 0, input.byte() < 240 ? recordLength : input.word());
  writeWord(bytes + 2, input.byte() < 200 ? 1024 : input.word());  // page size
  writeWord(bytes + 4, keys);
  writeWord(bytes + 10, input.byte() & 1);                          // variable part
  for (int key = 0; key < keys; ++key) {
    uint8_t* segment = bytes + 16 + 16 * key;
    writeWord(segment + 0, static_cast<uint16_t>(1 + input.byte() % recordLength));
    writeWord(segment + 2, static_cast<uint16_t>(1 + input.byte() % 8));
    writeWord(segment + 4, input.byte() < 200 ? input.byte() & 0x03 : input.word());
    segment[10] = input.byte() < 200 ? 0 : input.byte() % 18;
  }
}

void issueOne(Input& input) {
  // The parameter block usually sits at the start of the control segment.
  const uint16_t blockOffset = input.byte() < 200 ? 0 : input.word();
  const uint16_t blockSegment = input.byte() < 240 ? controlSegment : input.word();
  uint8_t pb[kParameterBlockSize];
  for (uint8_t& byte : pb) byte = input.byte();
  const uint16_t operation = operationFrom(input);
  writeWord(pb + kPbOperation, operation);
  writeLong(pb + kPbDataBuffer, addressFrom(input));
  writeWord(pb + kPbDataLength, input.byte() < 128 ? input.byte() : input.word());
  writeLong(pb + kPbFileBlock, input.byte() < 200 ? makeFarAddress(controlSegment, 0x400 + 128 * (input.byte() % 4))
                                                  : addressFrom(input));
  writeLong(pb + kPbKeyBuffer, addressFrom(input));
  writeLong(pb + kPbStatusAddress, input.byte() < 200 ? makeFarAddress(controlSegment, 0x7F0) : addressFrom(input));
  if (input.byte() < 240) writeWord(pb + kPbInterfaceId, kInterfaceId);
  const uint16_t base = operation % 100;
  if (base == kOpOpen || base == kOpCreate) {
    const char* name = kNames[input.byte() % std::size(kNames)];
    std::memset(control->data() + kNameOffset, 0, 256);
    std::memcpy(control->data() + kNameOffset, name, std::strlen(name));
    writeLong(pb + kPbKeyBuffer, makeFarAddress(controlSegment, kNameOffset));
    if (base == kOpCreate) {
      writeLong(pb + kPbDataBuffer, makeFarAddress(dataSegment, 0));
      writeSpecification(input, dataBuffer->data());
    }
  }
  std::span<uint8_t> target = resolve(makeFarAddress(blockSegment, blockOffset), kParameterBlockSize);
  if (target.data() != nullptr) std::memcpy(target.data(), pb, kParameterBlockSize);
  Registers registers;
  registers.ds = blockSegment;
  registers.dx = blockOffset;
  interrupt(kRecordManagerVector, registers);
}

// K.DAT afresh from PRISTINE.DAT. The copy is retried: libFuzzer's timers interrupt system calls.
void copyPristineFile() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code error;
    std::filesystem::copy_file("PRISTINE.DAT", "K.DAT",
                               std::filesystem::copy_options::overwrite_existing, error);
    if (!error) return;
  }
  std::fprintf(stderr, "parameter block fuzzer: cannot copy PRISTINE.DAT\n");
  std::abort();
}

}  // namespace
}  // namespace korb::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korb::fuzz;
  enterScratchDirectory();
  mustRun(nxutilPath() + " create PRISTINE.DAT --record-length 12 --key 1:4:integer"
          " --key 5:8:string:dm >/dev/null");
  mustRun("printf '12,\\001\\000\\000\\000CAROL   \\r\\n12,\\002\\000\\000\\000ALICE   \\r\\n' > k.txt && " +
          nxutilPath() + " load PRISTINE.DAT k.txt >/dev/null");
  control = new std::vector<uint8_t>(kControlSize);
  dataBuffer = new std::vector<uint8_t>(kDataSize);
  small = new std::vector<uint8_t>(kSmallSize);
  controlSegment = korb::mapSegment(control->data(), kControlSize);
  dataSegment = korb::mapSegment(dataBuffer->data(), kDataSize);
  smallSegment = korb::mapSegment(small->data(), kSmallSize);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korb::fuzz;
  // Every input starts from the same files and a station that has nothing open.
  std::remove("A.DAT");
  std::remove("B.DAT");
  copyPristineFile();
  std::memset(control->data(), 0, kControlSize);
  Input input(data, size);
  {
    korb::RecordManager station;
    korb::RecordManager* before = korb::installRecordManager(&station);
    for (int requests = 0; !input.empty() && requests < 64; ++requests) issueOne(input);
    korb::installRecordManager(before);
  }
  return 0;
}
