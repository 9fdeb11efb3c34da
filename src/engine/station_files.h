// The files of a station's own in the station folder: its database (the main database of the
// station's SQLite connection, beside which SQLite writes the super-journal of a commit across
// files) and its live file, whose lock tells other stations that the station still runs. Owns
// the checks of the folder, the names nobody can predict, the clean-up of dead stations' files,
// and the removal of the station's files when it ends, when its process exits and on SIGTERM,
// SIGINT and SIGHUP. Used by the SQLite storage (one StationFiles per station connection).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace korb {

struct StationPaths;

class StationFiles {
 public:
  StationFiles();
  ~StationFiles();
  StationFiles(const StationFiles&) = delete;
  StationFiles& operator=(const StationFiles&) = delete;

  // Chooses the station folder, removes the files of its user's dead stations there and makes
  // this station's live file (locked) and empty database, both new: 0, or 2 when the folder is
  // refused or the files cannot be made (nothing is left behind then). Files made before are
  // removed first.
  [[nodiscard]] uint16_t create();
  // The database's path (absolute, free of links), empty before create.
  const std::string& databasePath() const { return database_; }
  // Whether the database at the path is still the file create made.
  [[nodiscard]] bool holdsDatabase() const;
  // Removes the station's files (in the process that made them only; a forked child's copy of
  // a station is its parent's). The super-journals beside the database are not touched: one that
  // is left names journals that still need it.
  void remove();

 private:
  int liveDescriptor_ = -1;  // holds the live lock while the station runs
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string database_;
  // The paths as the signal handler reads them: made before the station is registered with the
  // handler, unchanged until it is unregistered.
  std::unique_ptr<StationPaths> paths_;
};

// The station folder: KORB_STATION_DIR (made, sticky and open to every user like /var/tmp, when
// it does not exist), else /var/tmp, else /tmp; resolved to an absolute path free of links. 0,
// or 2 when the folder is refused: a link, not a directory, world-writable without the sticky
// bit, owned by a user other than root and this one, or in $XDG_RUNTIME_DIR (cleared at logout).
[[nodiscard]] uint16_t stationDirectory(std::string& directory);

// Removes from `directory` the files of this user's stations that no longer run: those whose
// live file's lock can be taken. A super-journal goes only when none of the journals it names
// is there any more (else the recovery of their files still needs it).
void removeDeadStations(const std::string& directory);

// For tests: called with the path of each station database just made, before SQLite opens it
// (null: none).
using StationDatabaseHook = void (*)(const std::string& path);
void setStationDatabaseHook(StationDatabaseHook hook);

}  // namespace korb
