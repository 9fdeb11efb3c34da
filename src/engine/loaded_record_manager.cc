#include "engine/loaded_record_manager.h"

#include <memory>
#include <optional>

#include "engine/multi_user_interface.h"
#include "engine/record_manager.h"
#include "platform/record_manager_protocol.h"

namespace korb {

namespace {

struct Loaded {
  std::unique_ptr<RecordManager> local;
  std::unique_ptr<MultiUserInterface> server;
  uint16_t processId = 0;
  // The station number on the server, kept for the run: a program's process id stays once
  // known, so an interface loaded again goes on under the same number.
  uint32_t serverStation = 0;
};

Loaded& loaded() {
  static Loaded station;
  return station;
}

}  // namespace

void loadRecordManager() {
  Loaded& station = loaded();
  if (station.local || station.server) return;
  if (std::optional<ServerSettings> settings = ServerSettings::fromEnvironment()) {
    station.server = std::make_unique<MultiUserInterface>(std::move(*settings),
                                                          station.serverStation);
    installMultiUserInterface(station.server.get());
    return;
  }
  station.local = std::make_unique<RecordManager>();
  installRecordManager(station.local.get());
}

void unloadRecordManager() {
  Loaded& station = loaded();
  // Each goes from its interrupt as it goes (the interface leaves the stub that answers 20).
  if (station.server) station.serverStation = station.server->stationNumber();
  station.server.reset();
  if (station.local) {
    RecordManager* installed = installRecordManager(nullptr);
    if (installed != station.local.get()) installRecordManager(installed);
    station.local.reset();
  }
}

bool multiUserLoaded() { return loaded().server != nullptr; }

void issueRequest(Registers& registers) {
  if (!multiUserLoaded()) {
    interrupt(kRecordManagerVector, registers);
    return;
  }
  issueMultiUserRequest(registers, loaded().processId);
}

void issueMultiUserRequest(Registers& registers, uint16_t& processId) {
  for (;;) {
    Registers working = registers;
    working.ax = processId == 0 ? kMultiUserRequest : kMultiUserRequestWithId;
    working.bx = processId;
    interrupt(kMultiplexVector, working);
    if ((working.ax & 0xFF) == 0) {
      if (processId == 0) processId = working.bx;
      registers = working;
      return;
    }
    Registers yield;
    yield.ax = kYieldProcessor;
    interrupt(kYieldVector, yield);
  }
}

}  // namespace korb
