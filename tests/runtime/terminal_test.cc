/*
 * Checks the terminal on its own, each case with a separate Terminal: how control bytes move the
 * cursor, where waitKey looks for keys, and how key handlers nest.
 */
#include "runtime/terminal.h"

#include <gtest/gtest.h>

#include "runtime/terminal_headless.h"

namespace korb {
namespace {

TEST(TerminalTest, TeletypeOutputKeepsToTheScreen) {
  struct Case {
    const char* name;
    int row, column;
    std::string bytes;
    int lineRow;
    std::string line;
    int endRow, endColumn;
  };
  const Case cases[] = {
      {"CR LF then a line", 4, 80, "\r\n  84:Record locked", 5, "  84:Record locked", 5, 18},
      {"LF keeps the column", 2, 3, "ab\ncd", 3, "     cd", 3, 7},
      {"a full row goes on below", 7, 78, "wxyz", 8, "yz", 8, 2},
      {"the last row scrolls up", 24, 0, "old\r\nnew", 24, "new", 24, 3},
  };
  for (const Case& c : cases) {
    Terminal terminal;
    terminal.setPosition(c.row, c.column);
    // With "wxyz" at column 78, w and x fill the row and y and z continue on row 8, leaving the
    // cursor at column 2.
    terminal.writeTeletype(c.bytes);
    EXPECT_EQ(terminal.screen().rowText(c.lineRow, 0, static_cast<int>(c.line.size())), c.line) << c.name;
    EXPECT_EQ(terminal.screen().cursorRow(), c.endRow) << c.name;
    EXPECT_EQ(terminal.screen().cursorColumn(), c.endColumn) << c.name;
  }
}

TEST(TerminalTest, WaitKeyTakesTheBufferFirstAndShowsTheScreenBeforeWaiting) {
  HeadlessFrontEnd keys;
  Terminal terminal(&keys);
  keys.type("z");
  terminal.keyboard().stuff("ab");
  terminal.keyboard().stuff("\x04");  // stuffing replaces what was buffered
  EXPECT_EQ(terminal.waitKey(), 4);
  // A buffered key needs no waiting, so the screen is not shown until the next read turns to the
  // front end.
  EXPECT_EQ(keys.shows(), 0);
  EXPECT_EQ(terminal.waitKey(), 'z');
  EXPECT_EQ(keys.shows(), 1);
  EXPECT_EQ(terminal.keyboard().lastKey(), 'z');
}

TEST(TerminalTest, AHandlerDoesNotRunAgainForKeysReadInsideIt) {
  HeadlessFrontEnd keys;
  Terminal terminal(&keys);
  int runs = 0;
  int readInside = 0;
  terminal.keyboard().bind(' ', [&] {
    ++runs;
    readInside = terminal.waitKey();
  });
  // The first space starts the handler, which reads the second as an ordinary key; x then goes to
  // the outer waitKey.
  keys.type("  x");
  EXPECT_EQ(terminal.waitKey(), 'x');
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(readInside, ' ');
}

}  // namespace
}  // namespace korb
