// The PostgreSQL server the multi-user tests run against: the one KORB_TEST_SERVER names, or else
// KORB_SERVER (the test command starts a private one with scripts/server.sh and gives it as
// KORB_TEST_SERVER only, so that the programs and tests that load whichever record manager the
// environment asks for still get the local files unless a test sets KORB_SERVER itself). Without it a server test is skipped with
// a message, and fails when CI=true, where the server must be there. Every test gives its files
// names of their own under serverFolder(), so that runs and tests never meet on the server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace korb::testing {

// The connection string of the test server, or nothing.
inline std::optional<std::string> testServer() {
  const char* value = std::getenv("KORB_TEST_SERVER");
  if (value == nullptr || *value == '\0') value = std::getenv("KORB_SERVER");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

inline bool serverRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A DOS folder on the server of this process's own: "S:\RUN<time>-<pid>-<n>".
inline std::string serverFolder() {
  static std::atomic<unsigned> next{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "S:\\RUN" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
         "-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

}  // namespace korb::testing

// In a test body: skips the test without a server (fails with CI=true).
#define KORB_REQUIRE_SERVER()                                                          \
  do {                                                                                 \
    if (!::korb::testing::testServer()) {                                              \
      if (::korb::testing::serverRequired()) FAIL() << "no test server (KORB_TEST_SERVER) with CI=true";  \
      GTEST_SKIP() << "no test server: set KORB_TEST_SERVER (scripts/server.sh start)";      \
    }                                                                                  \
  } while (0)
