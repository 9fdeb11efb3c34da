/*
 * Runs a program's requests on a fiber that the program drives by polling. The multiplex handler
 * copies the registers and starts the request; the connection's waiter suspends the fiber while
 * the server's socket is not ready, and a later multiplex call resumes it. In between, the yield
 * handler sleeps on the socket named in the shared wait fields, without resuming the fiber itself.
 * There is one fiber, so one request is under way at a time.
 */
#include "engine/multi_user_interface.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <utility>

#include "engine/engine_protocol.h"
#include "engine/server_storage.h"
#include "engine/station.h"
#include "platform/byte_order.h"
#include "platform/far_address.h"

namespace korb {

namespace {

constexpr uint16_t kMultiplexSegment = 0xC900;
constexpr uint16_t kYieldSegment = 0xCA00;
constexpr uint16_t kNotYetProcessed = 0x0001;  // AX with AL != 0

// Not owned. The destructor compares itself with this pointer, so destroying an interface that has
// been replaced leaves the newer one's vectors alone.
MultiUserInterface* installedInterface = nullptr;

bool socketReady(int socket, bool forWrite, int timeoutMs) {
  pollfd descriptor{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  return poll(&descriptor, 1, timeoutMs) != 0;  // ready, or an error libpq will report
}

// The cast cuts 0.4 ms down to 0, which would make poll return at once and the caller spin, so 1
// is added. A deadline already passed gives 1; 200 ms left with a `most` of 50 gives 51.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds{0}, most).count()) + 1;
}

// Writes `status` into the status word of the request DS:DX addresses, when it resolves.
void answerWithStatus(Registers& registers, uint16_t status) {
  std::span<uint8_t> block =
      resolve(makeFarAddress(registers.ds, registers.dx), kParameterBlockSize);
  if (block.data() != nullptr) {
    std::span<uint8_t> word = resolve(readLong(block.data() + kPbStatusAddress), 2);
    if (word.data() != nullptr) writeWord(word.data(), status);
  }
  // AL = 0 says only that the request is processed; a failing status is told by the status word
  // alone.
  registers.ax = 0;
}

// Hands out the storage pointer before the station becomes a plain RequestHandler. The constructor
// passes `storage_` itself, which works because that member is declared before `station_`: in the
// other order its null initializer would wipe the pointer again.
std::unique_ptr<RequestHandler> makeServerStation(ServerSettings settings,
                                                  ServerStorage*& storage) {
  auto station = std::make_unique<Station<ServerStorage>>(std::move(settings));
  storage = &station->storage;
  return station;
}

}  // namespace

MultiUserInterface::MultiUserInterface(ServerSettings settings, uint32_t station)
    : station_(makeServerStation(std::move(settings), storage_)) {
  if (station != 0) storage_->connection().keepStation(station);
  storage_->connection().setWaiter(
      [this](int socket, bool forWrite, std::chrono::steady_clock::time_point deadline) {
        return waitForServer(socket, forWrite, deadline);
      });
}

MultiUserInterface::~MultiUserInterface() {
  // A request still outstanding is ended: its waits give up at once, so it finishes with the
  // timeout status and nothing stays suspended.
  abandoning_ = true;
  while (fiber_.running()) fiber_.resume();
  if (installedInterface == this) installMultiUserInterface(nullptr);
}

uint32_t MultiUserInterface::stationNumber() const {
  return static_cast<uint32_t>(storage_->connection().station());
}

bool MultiUserInterface::waitForServer(int socket, bool forWrite,
                                       std::chrono::steady_clock::time_point deadline) {
  if (!fiber_.inside()) return pollSocket(socket, forWrite, deadline);
  waitSocket_ = socket;
  waitForWrite_ = forWrite;
  waitDeadline_ = deadline;
  for (;;) {
    // Set only while the fiber is suspended here, which tells yieldProcessor that the socket and
    // deadline fields are current.
    waiting_ = true;
    fiber_.suspend();
    waiting_ = false;
    if (abandoning_) return false;
    // Tested before the deadline, so an answer that has arrived still counts when the program was
    // slow to ask again.
    if (socketReady(socket, forWrite, 0)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void MultiUserInterface::startRequest(const Registers& registers) {
  // The fiber may outlive this interrupt call, so it works on a copy; the AX that handleRequest
  // sets stays in the copy.
  request_ = registers;
  fiber_.start([this] { station_.handleRequest(request_); });
}

void MultiUserInterface::answer(Registers& registers) {
  if (fiber_.running()) {
    ++notYet_;
    registers.ax = kNotYetProcessed;
    return;
  }
  registers.ax = 0;
  registers.bx = static_cast<uint16_t>(stationNumber());
}

void MultiUserInterface::multiplex(Registers& registers) {
  if (registers.ax == kMultiUserProbe) {
    registers.ax = static_cast<uint16_t>((registers.ax & 0xFF00) | kMultiUserPresent);
    return;
  }
  if (registers.ax != kMultiUserRequest && registers.ax != kMultiUserRequestWithId) return;
  // Comes before the BX comparison: while a request is outstanding, the caller's DS:DX and BX are
  // not looked at.
  if (fiber_.running()) {
    fiber_.resume();
    answer(registers);
    return;
  }
  if (registers.ax == kMultiUserRequestWithId && registers.bx != stationNumber()) {
    answerWithStatus(registers, kStatusUnknownStation);
    return;
  }
  startRequest(registers);
  answer(registers);
}

void MultiUserInterface::yieldProcessor(Registers& registers) {
  ++yields_;
  if (fiber_.running() && waiting_) {
    // The result is dropped because the fiber tests the socket again once it is resumed.
    static_cast<void>(
        socketReady(waitSocket_, waitForWrite_, millisecondsUntil(waitDeadline_, kYieldSlice)));
    return;
  }
  sched_yield();
}

namespace {

void answerInactive(Registers& registers) {
  if (registers.ax == kMultiUserRequest || registers.ax == kMultiUserRequestWithId) {
    answerWithStatus(registers, kStatusRecordManagerInactive);
  }
}

}  // namespace

MultiUserInterface* installMultiUserInterface(MultiUserInterface* station) {
  MultiUserInterface* previous = installedInterface;
  installedInterface = station;
  if (station == nullptr) {
    setVector(kMultiplexVector, makeFarAddress(kMultiplexSegment, 0), answerInactive);
    clearVector(kYieldVector);
  } else {
    // The handlers hold the bare pointer, so the station must live for as long as it is installed.
    setVector(kMultiplexVector, makeFarAddress(kMultiplexSegment, 0),
              [station](Registers& registers) { station->multiplex(registers); });
    setVector(kYieldVector, makeFarAddress(kYieldSegment, 0),
              [station](Registers& registers) { station->yieldProcessor(registers); });
  }
  return previous;
}

}  // namespace korb
