// A station's connection to the PostgreSQL server that keeps the data files of the multi-user
// interface: where it is (KORB_SERVER), how long a request may take (KORB_SERVER_TIMEOUT), the
// station's number, and the exchange of one prepared statement with its binary parameters and
// results. Owned by ServerStorage; the check (server_check.h) runs on one too.
//
// Only libpq's asynchronous calls are used. Whenever the connection must wait for its socket it
// calls the Waiter, which may give the processor to someone else and come back much later: all
// state lives in members, and nothing assumes that no time passed across a wait. A request that
// is not answered by its deadline, or a connection the server ends, is abandoned (closed) at once;
// the next connect makes a new one under the same station number and a higher generation.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server_schema.h"

namespace korb {

struct ServerSettings {
  // A libpq connection string, or "service=NAME". Never logged or shown: it may name a host, and
  // a password reaches libpq only through a password file (PGPASSFILE, passfile=) or the service
  // file, never through this string or an error text.
  std::string connection;
  std::chrono::milliseconds timeout{30000};
  // From KORB_SERVER (nothing when unset or empty) and KORB_SERVER_TIMEOUT, seconds: a positive
  // number up to a day, fractions allowed; anything else (a word, 0, a negative number) leaves
  // the default of 30 seconds.
  static std::optional<ServerSettings> fromEnvironment();
};

// Waits until `socket` is ready to read (or, `forWrite`, to write): true, or false when
// `deadline` passed first.
using Waiter = std::function<bool(int socket, bool forWrite,
                                  std::chrono::steady_clock::time_point deadline)>;

// The waiter a connection has until another is set: poll() in place.
bool pollSocket(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline);

// The binary parameters of one statement, in order. Bytes given by span are not copied: they
// must stay until the statement has run.
class ServerParameters {
 public:
  void addBigint(int64_t value);
  void addInteger(int32_t value);
  void addSmallint(int16_t value);
  void addBoolean(bool value);
  void addBytes(std::span<const uint8_t> bytes);
  void addText(std::string_view text);
  void addNull();
  // A one-dimensional array in PostgreSQL's binary array format, made by ServerArray.
  void addArray(std::vector<uint8_t> array);

  int count() const { return static_cast<int>(parameters_.size()); }
  // Valid until the next add.
  void bind(std::vector<const char*>& values, std::vector<int>& lengths,
            std::vector<int>& formats) const;

 private:
  struct Parameter {
    const uint8_t* external = nullptr;
    int owned = -1;  // index into owned_
    std::array<uint8_t, 8> scalar{};
    int length = 0;
    bool null = false;
  };
  void addScalar(uint64_t value, int length);
  std::vector<Parameter> parameters_;
  std::vector<std::vector<uint8_t>> owned_;
};

// A one-dimensional array parameter of one element type (bytea, bigint or smallint).
class ServerArray {
 public:
  enum class Type : uint32_t { Bytea = 17, Bigint = 20, Smallint = 21 };
  explicit ServerArray(Type type);
  void addBytes(std::span<const uint8_t> bytes);
  void addBigint(int64_t value);
  void addSmallint(int16_t value);
  size_t count() const { return count_; }
  std::vector<uint8_t> finish();

 private:
  Type type_;
  size_t count_ = 0;
  std::vector<uint8_t> elements_;
};

// A statement's result, owned (PQclear on destruction). Values in binary: integers big-endian.
class ServerResult {
 public:
  ServerResult() = default;
  explicit ServerResult(PGresult* result) : result_(result) {}
  ~ServerResult() { reset(); }
  ServerResult(ServerResult&& other) noexcept : result_(other.release()) {}
  ServerResult& operator=(ServerResult&& other) noexcept;
  ServerResult(const ServerResult&) = delete;
  ServerResult& operator=(const ServerResult&) = delete;

  void reset(PGresult* result = nullptr);
  PGresult* release();
  PGresult* get() const { return result_; }
  int rows() const;
  bool isNull(int row, int column) const;
  // A bigint, integer, smallint or boolean column (by its length: 8, 4, 2 or 1 bytes); 0 for
  // null or anything else.
  int64_t integer(int row, int column) const;
  std::span<const uint8_t> bytes(int row, int column) const;

 private:
  PGresult* result_ = nullptr;
};

class ServerConnection {
 public:
  explicit ServerConnection(ServerSettings settings);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  void setWaiter(Waiter waiter);
  const ServerSettings& settings() const { return settings_; }
  // The deadline of a request that starts now.
  std::chrono::steady_clock::time_point deadline() const;

  // Connects when not connected: 0, or 95 when the server cannot be reached by `deadline`, or
  // refuses the login, or the schema cannot be read or made. A new connection sets the lock
  // timeout (50 ms), makes the schema where it is missing, takes the station's number on the
  // first connect and names itself "korb station N".
  [[nodiscard]] uint16_t connect(std::chrono::steady_clock::time_point deadline);
  // Runs a prepared statement (preparing it first on this connection): 0 with `result` holding
  // its rows; 97 when it was not answered by `deadline` and 98 when the connection was lost
  // (both abandon the connection); 98 without a connection; or the status of the server's error
  // (errorStatus).
  [[nodiscard]] uint16_t run(ServerStatement statement, const ServerParameters& parameters,
                             ServerResult& result, std::chrono::steady_clock::time_point deadline);
  // Closes the connection at once (the server ends the session: its locks and its transaction
  // go with it).
  void abandon();

  bool connected() const { return connection_ != nullptr; }
  // How many connections were made: 1 after the first, one more after each reconnect.
  uint64_t generation() const { return generation_; }
  // The station's number from korb.station_seq, taken at the first connect; 0 before.
  int64_t station() const { return station_; }
  // Before the first connect: the number the station already has for the run (a program that
  // removed its record manager and loads it again keeps its process id); none is taken then.
  void keepStation(int64_t station) { station_ = station; }
  // The process id of the session's backend on the server (0 without a connection).
  int backendPid() const;
  // Whether the session's transaction has failed (a statement raised an error inside it).
  bool inFailedTransaction() const;
  // The SQLSTATE of the last error result ("" after a success).
  const std::string& lastSqlState() const { return lastSqlState_; }

 private:
  [[nodiscard]] uint16_t start(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] uint16_t setUp(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] uint16_t exchange(const char* name, const char* sql, bool& prepared,
                                  const ServerParameters& parameters, ServerResult& result,
                                  std::chrono::steady_clock::time_point deadline);
  // Sends what is buffered and collects every result of the command sent, keeping the last.
  [[nodiscard]] uint16_t await(ServerResult& result,
                               std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] uint16_t lost();
  [[nodiscard]] uint16_t timedOut();
  [[nodiscard]] uint16_t statusOf(ServerResult& result);

  ServerSettings settings_;
  Waiter waiter_;
  PGconn* connection_ = nullptr;
  uint64_t generation_ = 0;
  int64_t station_ = 0;
  std::array<bool, kServerStatementCount> prepared_{};
  std::string lastSqlState_;
};

// The status for an error of the server (its SQLSTATE): 5 a unique violation, 85 a lock not
// available in time or a deadlock, 94 no privilege, 18 the server's disk or memory full, 98 the
// server ends the session, 2 anything else.
[[nodiscard]] uint16_t statusForSqlState(std::string_view sqlState);

}  // namespace korb
