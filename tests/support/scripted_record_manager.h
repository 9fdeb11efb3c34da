// A record manager for the library's tests, installed at INT 7Bh (routine offset 0033h, as the
// single-user engine is). It keeps every request it receives and answers from its script,
// writing the status through the block's status address. What the script does not answer gets
// status 0, or goes on to the record manager `behind` when the script stands in front of a real
// station. Used by the tests of access/ and tables/, and through library_world.h by records/.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "platform/dos_services.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "platform/record_manager_protocol.h"

namespace korb::testing {

// The operation (lock bias included) and key number of one request, as tests compare them.
struct RecordedRequest {
  uint16_t operation;
  int keyNumber;
  bool operator==(const RecordedRequest&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const RecordedRequest& request) {
    return out << "{op " << request.operation << ", key " << request.keyNumber << "}";
  }
};

class ScriptedRecordManager {
 public:
  struct Request {
    std::array<uint8_t, kParameterBlockSize> block{};  // the parameter block as it came
    std::string keyText;  // the key buffer up to its first zero byte, at most 255 bytes
    uint16_t operation() const { return readWord(block.data() + kPbOperation); }
    int keyNumber() const { return static_cast<int8_t>(block[kPbKeyNumber]); }
  };

  // One answer of the script: its status and, when `data` is given, the bytes returned in the
  // data buffer (their count becomes the returned data length). An answer made `overBehind` lets
  // the record manager behind answer first and replaces only the status it gave.
  struct Answer {
    Answer(int answerStatus = 0) : status(answerStatus) {}  // a bare status is an answer
    static Answer returning(int answerStatus, std::string returned) {
      Answer answer(answerStatus);
      answer.data = std::move(returned);
      return answer;
    }
    static Answer overBehind(int answerStatus) {
      Answer answer(answerStatus);
      answer.behindFirst = true;
      return answer;
    }
    int status;
    std::optional<std::string> data;
    bool behindFirst = false;
  };

  // What a Stat answered with status 0 returns in its first ten bytes.
  struct StatReply {
    uint16_t recordLength = 0;
    uint16_t pageSize = 512;
    uint16_t keyCount = 0;
    uint32_t recordCount = 0;
  };

  std::vector<Request> requests;
  // The script, in the order it is asked: the answers queued for the request's operation (lock
  // bias included), then the statuses queued for any operation, then the operation's standing
  // answer, which is never used up.
  std::map<uint16_t, std::deque<Answer>> answersFor;
  std::deque<int> statuses;
  std::map<uint16_t, Answer> standingAnswers;
  // Returned to every Version the script answers.
  std::array<uint8_t, 6> versionReply{};
  // Returned to a Stat the script answers with status 0, when set.
  std::optional<StatReply> statReply;
  // The record manager behind the script; without one, what the script does not answer gets 0.
  InterruptHandler behind;

  void install() {
    installDosServices();
    setVector(kRecordManagerVector, makeFarAddress(kRoutineSegment, kRecordManagerRoutineOffset),
              [this](Registers& registers) { answer(registers); });
  }
  static void uninstall() { clearVector(kRecordManagerVector); }

  // Answers through the parameter block at DS:DX, as the multiplex handler of a test may too.
  void answer(Registers& registers) {
    std::span<uint8_t> block =
        resolve(makeFarAddress(registers.ds, registers.dx), kParameterBlockSize);
    if (block.data() == nullptr) return;
    Request request;
    std::memcpy(request.block.data(), block.data(), kParameterBlockSize);
    std::span<uint8_t> key = resolveString(readLong(block.data() + kPbKeyBuffer), 255);
    request.keyText.assign(key.begin(), key.end());
    requests.push_back(request);

    std::optional<Answer> scripted = next(request.operation());
    if (!scripted && behind) {
      behind(registers);
      return;
    }
    const Answer given = scripted.value_or(Answer());
    if (given.behindFirst && behind) {
      behind(registers);
    } else {
      returnData(request.operation(), given, block.data());
    }
    setAnswerStatus(block.data(), static_cast<uint16_t>(given.status));
  }

  // The operations of the requests received, lock biases included.
  std::vector<uint16_t> operations() const {
    std::vector<uint16_t> codes;
    for (const Request& request : requests) codes.push_back(request.operation());
    return codes;
  }
  // The operations and key numbers of the requests received.
  std::vector<RecordedRequest> recordedRequests() const {
    std::vector<RecordedRequest> recorded;
    for (const Request& request : requests) {
      recorded.push_back({request.operation(), request.keyNumber()});
    }
    return recorded;
  }

  // Writes `answerStatus` into the status word the parameter block points at.
  static void setAnswerStatus(uint8_t* block, uint16_t answerStatus) {
    std::span<uint8_t> statusWord = resolve(readLong(block + kPbStatusAddress), 2);
    if (statusWord.data() != nullptr) writeWord(statusWord.data(), answerStatus);
  }

 private:
  std::optional<Answer> next(uint16_t operation) {
    auto queued = answersFor.find(operation);
    if (queued != answersFor.end() && !queued->second.empty()) {
      Answer answer = queued->second.front();
      queued->second.pop_front();
      return answer;
    }
    if (!statuses.empty()) {
      const int answerStatus = statuses.front();
      statuses.pop_front();
      return Answer(answerStatus);
    }
    auto standing = standingAnswers.find(operation);
    if (standing != standingAnswers.end()) return standing->second;
    return std::nullopt;
  }

  void returnData(uint16_t operation, const Answer& given, uint8_t* block) const {
    if (operation == kOpVersion) {
      std::span<uint8_t> reply = resolve(readLong(block + kPbDataBuffer), static_cast<uint32_t>(versionReply.size()));
      if (reply.data() != nullptr) {
        std::memcpy(reply.data(), versionReply.data(), versionReply.size());
      }
    }
    if (operation == kOpStat && given.status == 0 && statReply) {
      std::span<uint8_t> reply = resolve(readLong(block + kPbDataBuffer), 10);
      if (reply.data() != nullptr) {
        writeWord(reply.data(), statReply->recordLength);
        writeWord(reply.data() + 2, statReply->pageSize);
        writeWord(reply.data() + 4, statReply->keyCount);
        writeLong(reply.data() + 6, statReply->recordCount);
      }
    }
    if (given.data) {
      const std::string& data = *given.data;
      std::span<uint8_t> buffer =
          resolve(readLong(block + kPbDataBuffer), readWord(block + kPbDataLength));
      if (buffer.data() == nullptr || buffer.size() < data.size()) return;
      std::copy(data.begin(), data.end(), buffer.begin());
      writeWord(block + kPbDataLength, static_cast<uint16_t>(data.size()));
    }
  }

  static constexpr uint16_t kRoutineSegment = 0xC800;
};

}  // namespace korb::testing
