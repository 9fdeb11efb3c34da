#include "engine/sqlite_handles.h"

#include <utility>

#include <gtest/gtest.h>

namespace korb::test {
namespace {

SqliteStatement prepared(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  return SqliteStatement(statement);
}

// A statement is finalized when its owner goes, wherever the owner has moved to; the connection
// then lists none of them.
TEST(SqliteHandlesTest, StatementsAreFinalizedWithTheirOwner) {
  SqliteConnection db;
  ASSERT_EQ(openConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db), SQLITE_OK);
  {
    SqliteStatement first = prepared(db.get(), "SELECT 1");
    ASSERT_NE(first, nullptr);
    SqliteStatement moved;
    {
      SqliteStatement second = prepared(db.get(), "SELECT 2");
      ASSERT_NE(second, nullptr);
      moved = std::move(second);
    }
    EXPECT_NE(sqlite3_next_stmt(db.get(), nullptr), nullptr);
    moved.reset();
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), first.get()) << "only the first is left";
  }
  EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

// A failed open still hands its connection (with the error) to the owner, which closes it (the
// sanitizer build reports the connection as a leak otherwise).
TEST(SqliteHandlesTest, AFailedOpenLeavesItsConnectionWithTheOwner) {
  SqliteConnection db;
  EXPECT_NE(openConnection("/nonexistent-directory/none.db", SQLITE_OPEN_READWRITE, db),
            SQLITE_OK);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(sqlite3_errcode(db.get()) & 0xFF, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace korb::test
