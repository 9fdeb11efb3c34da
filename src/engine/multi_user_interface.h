// The multi-user interface: a station of the record manager on the PostgreSQL server's storage
// (server_storage.h), for stations on many machines sharing the server's files, reached as the
// record manager's multi-user interface is: INT 2Fh with AX = AB00h (the probe, answered AL = 4Dh),
// AB01h (a request, no process id known yet) and AB02h (a request with BX = the process id), and
// INT 7Fh while a request is not yet processed. Each request runs on a fiber of its own: whenever
// it waits for the server's answer the interface gives control back with AL = 1 ("not yet
// processed"), the program's INT 7Fh waits on the connection's socket (a slice at most), and the
// program's next AB01h/AB02h goes on with the request. The process id is the station number the
// server handed out, returned in BX by every processed request once it is known. Loaded by
// loadRecordManager when KORB_SERVER is set (docs/multi-user.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/fiber.h"
#include "engine/record_manager.h"
#include "engine/server_connection.h"
#include "platform/interrupts.h"

namespace korb {

class ServerStorage;

class MultiUserInterface {
 public:
  // `station`: the station number the process already has for the run (0: one is taken from the
  // server at the first connect).
  explicit MultiUserInterface(ServerSettings settings, uint32_t station = 0);
  ~MultiUserInterface();
  MultiUserInterface(const MultiUserInterface&) = delete;
  MultiUserInterface& operator=(const MultiUserInterface&) = delete;

  // INT 2Fh. AB00h: AL = 4Dh. AB01h/AB02h: starts the request DS:DX addresses, or goes on with the
  // one not yet processed (a program asks again with the same request; any AB01h/AB02h while one
  // is outstanding is taken as that); AL = 0 once processed (its status in the status word and
  // AX, BX the station number, 0 while none is known), AL = 1 while not. An AB02h whose BX is not
  // the station's number is answered at once with status 99 (kStatusUnknownStation). Other
  // functions are left as they came.
  void multiplex(Registers& registers);
  // INT 7Fh: while a request waits for the server, waits until the connection's socket is ready or
  // a slice (kYieldSlice) has passed; otherwise gives up the processor once.
  void yieldProcessor(Registers& registers);

  // The station number the server gave (0 until the first connection).
  uint32_t stationNumber() const;
  // How often INT 7Fh ran and how often a request was answered "not yet processed".
  uint64_t yields() const { return yields_; }
  uint64_t notYetProcessed() const { return notYet_; }

  static constexpr std::chrono::milliseconds kYieldSlice{50};

 private:
  void startRequest(const Registers& registers);
  void answer(Registers& registers);
  // The connection's waiter (server_connection.h): on the fiber, suspends until the socket is
  // ready or the deadline passed; elsewhere waits in place.
  bool waitForServer(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline);

  ServerStorage* storage_ = nullptr;  // owned by the station
  RecordManager station_;
  Fiber fiber_;
  Registers request_;  // the registers of the request under way
  bool waiting_ = false;
  bool abandoning_ = false;
  int waitSocket_ = -1;
  bool waitForWrite_ = false;
  std::chrono::steady_clock::time_point waitDeadline_{};
  uint64_t yields_ = 0;
  uint64_t notYet_ = 0;
};

// Installs `station` at INT 2Fh and INT 7Fh and returns the one installed before (null when none).
// Null leaves a stub at INT 2Fh that answers the probe "not present" and every request processed
// with status 20 (record manager inactive), so a program whose interface was removed is told so
// instead of waiting for ever.
MultiUserInterface* installMultiUserInterface(MultiUserInterface* station);

}  // namespace korb
