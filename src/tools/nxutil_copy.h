// nxutil's copy command: a data file copied to a new one, between local files and files on the
// server in either direction (or on one side), keeping every record's physical position, each
// key entry's duplicate sequence (so that duplicates keep their order), the counts and the
// autoincrement values. It works on the storages themselves (SqliteStorage, ServerStorage), since
// no request of the record manager can choose a record's position. Called by nxutil's commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korb::nxutil {

// What a copy's command line names a file with: `server:NAME` is NAME on the server KORB_SERVER
// names, any other name a local file (a DOS or POSIX path).
constexpr std::string_view kServerPrefix = "server:";

struct CopyEnd {
  bool onServer = false;
  std::string name;  // the DOS name, without the prefix
};

CopyEnd parseCopyEnd(std::string_view text);

// Copies the data file `source` to `destination`, which must not exist (59 otherwise, nothing
// changed), both as the command line gives them; prints "copied N records to DESTINATION". The
// source is read in physical order with a shared open, inside a transaction of its own (for a
// local file a snapshot); the destination is written in one transaction, so that a failure
// leaves nothing of it behind: a new local file is removed, a new file on the server never
// committed. A record whose key entries do not match its bytes, or a record count that differs
// from the records read, stops the copy (the source is damaged or changed meanwhile). Throws a
// Failure whose reason names the file it concerns and says what was left.
int copyDataFile(const std::string& source, const std::string& destination);

}  // namespace korb::nxutil
