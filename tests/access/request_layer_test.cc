/*
 * Checks how a request travels from the library to the record manager: a parameter block is
 * prepared, given its operation and sent, and the answer becomes status and last error. A scripted
 * record manager stores each block it receives and supplies the answers. Handlers placed on
 * interrupt vectors play the multi-user interface and the yield service. What detection finds is
 * kept in shared state between requests, so the fixture clears it and the vectors around every
 * test.
 */
#include "access/request_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "platform/byte_order.h"
#include "platform/dos_services.h"
#include "platform/interrupts.h"
#include "runtime/runtime.h"
#include "support/host_binding.h"
#include "support/scripted_record_manager.h"

namespace korb {
namespace {

using testing::HostOnDos2;
using testing::ScriptedRecordManager;

using Block = std::array<uint8_t, kParameterBlockSize>;

class RequestLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::bindHostRuntime();
    setReportedDosVersion(5, 0);
    clearVector(kMultiplexVector);
    clearVector(kYieldVector);
    // Without this a test would inherit what an earlier one detected, and no new probe would run.
    recordManagerDetection() = RecordManagerDetection{};
    manager.install();
    status = 0;
    lastError = 0;
  }
  void TearDown() override {
    ScriptedRecordManager::uninstall();
    clearVector(kMultiplexVector);
    clearVector(kYieldVector);
    recordManagerDetection() = RecordManagerDetection{};
  }
  // Sends the simplest request in the order the layer needs: prepareRequest fills the block for a
  // handle, setRequest adds the operation, and callRecordManager sends it and returns the status.
  // Handle 0 means no file.
  int reset() {
    prepareRequest(0);
    setRequest(kOpReset, 0, 0);
    return callRecordManager();
  }
  ScriptedRecordManager manager;
};

TEST_F(RequestLayerTest, RequestWithoutFileCarriesNullFileBlockAndKeyNumberMinusOne) {
  ASSERT_EQ(reset(), 0);
  ASSERT_EQ(manager.requests.size(), 1u);
  // Starts from zeros and is compared as a whole, so a stray value in a field not set below fails
  // the test too.
  Block expected{};
  writeLong(expected.data() + kPbPositionBlock, 0x00000026);  // null file block + 38, segment 0
  writeWord(expected.data() + kPbOperation, kOpReset);
  expected[kPbKeyBufferLength] = 0xFF;
  expected[kPbKeyNumber] = 0xFF;
  writeLong(expected.data() + kPbStatusAddress, status.address());
  writeWord(expected.data() + kPbInterfaceId, 0x6176);
  EXPECT_EQ(manager.requests[0].block, expected);
}

TEST_F(RequestLayerTest, RequestWithFileTakesAddressesAndKeyNumberFromControlBlock) {
  struct Case {
    const char* name;
    uint16_t keyNumberWord;
    uint8_t keyNumberByte;
  };
  // The stored word is the key number plus one, with 0 for no index, and the request carries its
  // low byte minus one. So 0003h gives 02h, 0000h wraps to FFh, and 0102h gives 02h - 1 = 01h.
  const Case cases[] = {
      {"no index", 0x0000, 0xFF},
      {"key 0", 0x0001, 0x00},
      {"key 2", 0x0003, 0x02},
      {"only the low byte counts", 0x0102, 0x01},
  };
  constexpr int kHandle = 7;
  for (const Case& c : cases) {
    BlockReference controlBlock = _VGRAB(kFileControlBlockSize);
    ASSERT_NE(controlBlock, 0u) << c.name;
    // A block fresh from _VGRAB is locked, so its address holds still while the expected addresses
    // are worked out from it.
    writeWord(blockBytes(controlBlock, kFileControlBlockSize) + kFcbKeyNumberWord, c.keyNumberWord);
    fileControlBlocks[kHandle] = controlBlock;
    // Leftovers of an earlier request must not survive into the new one.
    std::memset(parameterBlock(), 0xAA, kParameterBlockSize);

    prepareRequest(kHandle);

    // Operation and status address stay zero here, because prepareRequest alone has run; the test
    // before this one sees them filled after the whole sequence.
    Block expected{};
    writeLong(expected.data() + kPbPositionBlock, controlBlock + 38);
    writeLong(expected.data() + kPbFileBlock, controlBlock);
    writeLong(expected.data() + kPbKeyBuffer, controlBlock + 128);
    expected[kPbKeyBufferLength] = 0xFF;
    expected[kPbKeyNumber] = c.keyNumberByte;
    writeWord(expected.data() + kPbInterfaceId, 0x6176);
    Block actual;
    std::memcpy(actual.data(), parameterBlock(), kParameterBlockSize);
    EXPECT_EQ(actual, expected) << c.name;

    _VFREE(controlBlock);
    fileControlBlocks[kHandle] = 0;
  }
}

TEST_F(RequestLayerTest, AnswersBecomeStatusAndOnlyErrorsBecomeLastError) {
  struct Case {
    const char* name;
    int answer;
    int status;
    uint16_t lastError;
  };
  // The first number is the record manager's answer, the second the status and the third the last
  // error. Answer 64 becomes status 9, and 9 leaves the last error at 0, while 5 and 84 appear in
  // both.
  const Case cases[] = {
      {"success", 0, 0, 0},
      {"end of file is never an error", 9, 9, 0},
      {"64 is taken as end of file", 64, 9, 0},
      {"an error", 5, 5, 5},
      {"record in use", 84, 84, 84},
  };
  for (const Case& c : cases) {
    lastError = 0;
    manager.statuses = {c.answer};
    EXPECT_EQ(reset(), c.status) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(lastError, c.lastError) << c.name;
  }
}

TEST_F(RequestLayerTest, MissingRecordManagerGives20UntilItIsLoaded) {
  ScriptedRecordManager::uninstall();
  // Two attempts show that a failed search gives 20 each time; the install below then shows that
  // it is not remembered either, as the next request gets through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    lastError = 0;
    EXPECT_EQ(reset(), 20);
    EXPECT_EQ(status, 20);
    EXPECT_EQ(lastError, 20);
  }
  EXPECT_TRUE(manager.requests.empty());

  manager.install();
  lastError = 0;
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(lastError, 0);
  EXPECT_EQ(manager.requests.size(), 1u);
}

TEST_F(RequestLayerTest, VectorAtAnotherOffsetIsNotTheRecordManager) {
  // The handler could answer perfectly well, so status 20 and the empty request list show that the
  // vector's offset alone decided.
  setVector(kRecordManagerVector, makeFarAddress(0xC800, 0x0034),
            [this](Registers& registers) { manager.answer(registers); });
  EXPECT_EQ(reset(), 20);
  EXPECT_TRUE(manager.requests.empty());
}

// A multiplex handler that plays the multi-user interface: answers the probe with "M", and each
// request with the next scripted (AL, BX); a processed answer (AL 0) goes to the record manager.
struct MultiplexScript {
  struct Call {
    uint16_t ax;
    uint16_t bx;
  };
  struct Answer {
    uint8_t al;
    uint16_t bx;
  };
  std::vector<Call> calls;
  std::deque<Answer> answers;
  // Holds AX of each yield interrupt, so its size is the number of waits.
  std::vector<uint16_t> yields;
};

TEST_F(RequestLayerTest, MultiUserAsksWithoutIdUntilOneIsReturnedAndWaitsWhileNotProcessed) {
  ScriptedRecordManager::uninstall();
  MultiplexScript script;
  // Six answers serve four requests, because an answer with AL 1 makes the layer yield and ask
  // again. Only an id that comes with a processed answer is taken, and only the first: 55h is
  // ignored, 42h is kept, and 99h and 77h change nothing.
  script.answers = {{1, 0x55}, {0, 0},     // request 1: waits once (no id taken); processed, no id
                    {0, 0x42},             // request 2: processed, id 42h
                    {1, 0x99}, {0, 0x99},  // request 3: waits once; a later id is not taken
                    {0, 0x77}};            // request 4
  setVector(kMultiplexVector, makeFarAddress(0xC900, 0x0010), [&](Registers& registers) {
    script.calls.push_back({registers.ax, registers.bx});
    // The probe returns before the script is touched, so it uses up no answer.
    if (registers.ax == kMultiUserProbe) {
      registers.ax = 0xAB00 | kMultiUserPresent;
      return;
    }
    MultiplexScript::Answer answer = script.answers.front();
    script.answers.pop_front();
    if (answer.al == 0) manager.answer(registers);
    // Only AL carries the answer; AH keeps the function group it came with.
    registers.ax = static_cast<uint16_t>((registers.ax & 0xFF00) | answer.al);
    registers.bx = answer.bx;
  });
  setVector(kYieldVector, makeFarAddress(0xC900, 0x0020),
            [&](Registers& registers) { script.yields.push_back(registers.ax); });

  for (int request = 0; request < 4; ++request) EXPECT_EQ(reset(), 0) << "request " << request;

  // One probe, then three calls with AB01h while no id is known (two for request 1, one for
  // request 2), then three with AB02h carrying 42h (two for request 3, one for request 4). The
  // zeros beside AB00h and AB01h are fillers that the loop does not compare.
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {0xAB00, 0}, {0xAB01, 0}, {0xAB01, 0}, {0xAB01, 0},
      {0xAB02, 0x42}, {0xAB02, 0x42}, {0xAB02, 0x42}};
  ASSERT_EQ(script.calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(script.calls[i].ax, expected[i].first) << "call " << i;
    if (expected[i].first == 0xAB02) {
      EXPECT_EQ(script.calls[i].bx, expected[i].second) << "call " << i;
    }
  }
  EXPECT_EQ(script.yields, (std::vector<uint16_t>{0x0200, 0x0200}));
  EXPECT_EQ(manager.requests.size(), 4u);
  EXPECT_EQ(recordManagerDetection().processId, 0x42);
}

TEST_F(RequestLayerTest, NoMultiUserProbeBeforeDos3) {
  HostOnDos2 host;
  int multiplexCalls = 0;
  setVector(kMultiplexVector, makeFarAddress(0xC900, 0x0010), [&](Registers& registers) {
    ++multiplexCalls;
    // This handler would report the multi-user interface if asked, so zero calls prove that the
    // DOS version kept the probe from being made.
    if (registers.ax == kMultiUserProbe) {
      registers.ax = 0xAB00 | kMultiUserPresent;
    } else {
      manager.answer(registers);
      registers.ax &= 0xFF00;  // processed
    }
  });
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(reset(), 0);
  EXPECT_EQ(multiplexCalls, 0);
  EXPECT_EQ(manager.requests.size(), 2u);
  EXPECT_FALSE(recordManagerDetection().multiUser);
}

TEST_F(RequestLayerTest, ProbeRunsOnFirstRequestOnly) {
  int probes = 0;
  setVector(kMultiplexVector, makeFarAddress(0xC900, 0x0010), [&](Registers& registers) {
    // AX is left as it came, which counts as no interface; the requests then reach the manager
    // through its own vector.
    if (registers.ax == kMultiUserProbe) ++probes;  // no "M": single-user stays in use
  });
  for (int request = 0; request < 3; ++request) EXPECT_EQ(reset(), 0);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(manager.requests.size(), 3u);
}

TEST_F(RequestLayerTest, InterruptRoutineReportsCarryThroughLastError) {
  constexpr uint8_t kVector = 0x60;
  setVector(kVector, makeFarAddress(0xC900, 0x0030), [](Registers& registers) {
    // Carry is worked out before AX is overwritten, since both lines test the incoming AX.
    registers.carry = registers.ax == 1;
    registers.ax = registers.ax == 1 ? 5 : 0x1234;
    registers.si = 0x5151;
    registers.es = 0x6262;
  });
  Registers failing;
  failing.ax = 1;
  lastError = 0;
  // AX 1 makes the handler set carry and answer 5, so the call returns 0 and the 5 becomes the
  // last error. AX 2 leaves carry clear, so the call returns 1 and the changed registers come back
  // to the caller.
  EXPECT_EQ(issueInterrupt(kVector, failing), 0);
  EXPECT_EQ(lastError, 5);

  Registers succeeding;
  succeeding.ax = 2;
  lastError = 0;
  EXPECT_EQ(issueInterrupt(kVector, succeeding), 1);
  EXPECT_EQ(lastError, 0);
  EXPECT_EQ(succeeding.ax, 0x1234);
  EXPECT_EQ(succeeding.si, 0x5151);
  EXPECT_EQ(succeeding.es, 0x6262);
  // The fixture clears only the multiplex and yield vectors, so this one has to be cleared here.
  clearVector(kVector);
}

}  // namespace
}  // namespace korb
