// A record manager for the library's tests: installed at INT 7Bh (routine offset 0033h, as the
// single-user engine is), it keeps a copy of every parameter block it receives and answers the
// statuses of its script in order (0 once the script is used up), writing them through the
// block's status address. A Version request also gets the scripted 6-byte reply.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "access/request_layer.h"
#include "platform/byte_order.h"
#include "platform/dos_services.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"

namespace korb {

class ScriptedRecordManager {
 public:
  struct Request {
    std::array<uint8_t, kParameterBlockSize> block{};
    uint16_t operation() const { return readWord(block.data() + kPbOperation); }
  };

  std::vector<Request> requests;
  std::deque<int> statuses;
  std::array<uint8_t, 6> versionReply{};

  void install() {
    installDosServices();
    setVector(kRecordManagerVector, makeFarAddress(kRoutineSegment, kRecordManagerRoutineOffset),
              [this](Registers& registers) { answer(registers); });
  }
  static void uninstall() { clearVector(kRecordManagerVector); }

  // Answers through the parameter block at DS:DX, as the multiplex handler of a test may too.
  void answer(Registers& registers) {
    std::span<uint8_t> block = resolve(makeFarAddress(registers.ds, registers.dx), kParameterBlockSize);
    if (block.data() == nullptr) return;
    Request request;
    std::memcpy(request.block.data(), block.data(), kParameterBlockSize);
    requests.push_back(request);
    int answerStatus = 0;
    if (!statuses.empty()) {
      answerStatus = statuses.front();
      statuses.pop_front();
    }
    if (request.operation() == kOpVersion) {
      std::span<uint8_t> reply = resolve(readLong(block.data() + kPbDataBuffer), versionReply.size());
      if (reply.data() != nullptr) std::memcpy(reply.data(), versionReply.data(), versionReply.size());
    }
    std::span<uint8_t> statusWord = resolve(readLong(block.data() + kPbStatusAddress), 2);
    if (statusWord.data() != nullptr) writeWord(statusWord.data(), static_cast<uint16_t>(answerStatus));
  }

 private:
  static constexpr uint16_t kRoutineSegment = 0xC800;
};

}  // namespace korb
