// The record manager: one station answering the requests of the parameter block, on the SQLite
// files by default (station.h has the answers, sqlite_storage.h the files). One RecordManager is
// one station; two processes are two stations, and so are two instances in one process. Programs
// reach it only through an interrupt: INT 7Bh here, INT 2Fh for the multi-user interface
// (multi_user_interface.h), which runs a RecordManager on the server's storage.
#pragma once

#include <memory>

#include "platform/interrupts.h"

namespace korb {

class RequestHandler;

class RecordManager {
 public:
  // A station on the SQLite files.
  RecordManager();
  // A station with the request handler given (one on another storage).
  explicit RecordManager(std::unique_ptr<RequestHandler> station);
  ~RecordManager();
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // Answers one request: DS:DX addresses the parameter block.
  void handleRequest(Registers& registers);

 private:
  std::unique_ptr<RequestHandler> station_;
};

// Installs `station` at INT 7Bh with routine offset 0033h (the mark of a loaded record manager)
// and returns the station installed before (null when none). Null removes it.
RecordManager* installRecordManager(RecordManager* station);

}  // namespace korb
