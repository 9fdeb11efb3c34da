// Owners of SQLite's handles: a connection is closed and a prepared statement finalized when its
// owner goes, on every path. The storage holds each handle it opens in one of these and never
// closes or finalizes one by hand.
// A connection closed while statements of it still live (sqlite3_close_v2) is kept by SQLite
// until the last of them is finalized, so the two may go in either order.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace korb {

struct SqliteConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// Opens `filename` with `flags` into `connection`; answers SQLite's result code. SQLite hands out
// a connection even when the open fails (it holds the error message), so `connection` owns
// whatever it was given either way.
[[nodiscard]] inline int openConnection(const char* filename, int flags,
                                        SqliteConnection& connection) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename, &db, flags, nullptr);
  connection.reset(db);
  return rc;
}

}  // namespace korb
