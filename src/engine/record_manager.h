// The record manager: a real engine on SQLite answering the operations of the parameter block
// (open, close, create, insert, update, delete, keyed and physical reads, positions, stat,
// transactions, version, unlock, reset). One RecordManager is one station; two processes are two
// stations, and so are two instances in one process. Programs reach it only through INT 7Bh.
#pragma once

#include <memory>

#include "platform/interrupts.h"

namespace korb {

class RecordManager {
 public:
  RecordManager();
  ~RecordManager();
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // Answers one request: DS:DX addresses the parameter block.
  void handleRequest(Registers& registers);

  struct Station;  // engine-internal
 private:
  std::unique_ptr<Station> station_;
};

// Installs `station` at INT 7Bh with routine offset 0033h (the mark of a loaded record manager)
// and returns the station installed before (null when none). Null removes it.
RecordManager* installRecordManager(RecordManager* station);

// The process's own station, created on first use, installed / removed at INT 7Bh.
void loadRecordManager();
void unloadRecordManager();

}  // namespace korb
