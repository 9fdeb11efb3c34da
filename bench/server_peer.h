// The peer of the server benchmarks: the same records in a plain PostgreSQL table, reached with
// raw libpq over the connection string the library uses, each request one prepared statement
// with binary parameters and binary results, run synchronously. Used by server_bench only.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korb::bench {

// The parameter types the peer's statements take.
inline constexpr Oid kByteaType = 17;
inline constexpr Oid kBigintType = 20;

// A bigint parameter in the binary form of the protocol: eight bytes, most significant first.
class BigintParameter {
 public:
  explicit BigintParameter(int64_t value);
  std::string_view bytes() const { return {bytes_, sizeof bytes_}; }

 private:
  char bytes_[8];
};

// One result of a statement, cleared when it goes.
class PeerResult {
 public:
  explicit PeerResult(PGresult* result) : result_(result) {}
  ~PeerResult() { PQclear(result_); }
  PeerResult(PeerResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PeerResult(const PeerResult&) = delete;
  PeerResult& operator=(const PeerResult&) = delete;
  PeerResult& operator=(PeerResult&&) = delete;

  bool ok() const;  // a command that completed, or rows
  int rows() const { return PQntuples(result_); }
  // Column `column` of row 0, in binary: a bigint, or a bytea's bytes.
  int64_t bigint(int column) const;
  std::string_view bytes(int column) const;

 private:
  PGresult* result_;
};

// A connection and the statements prepared on it.
class PeerServer {
 public:
  // Connects with `connection` (a libpq connection string); a failure ends the run.
  explicit PeerServer(const std::string& connection);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // A statement without parameters whose rows are not read ("BEGIN", DDL); a failure ends the
  // run.
  void execute(const std::string& sql);
  // Prepares `sql` as `name` with the given parameter types.
  void prepare(const std::string& name, const std::string& sql,
               std::initializer_list<Oid> types);
  // Runs a prepared statement with binary parameters (the bytes of each, in order) and binary
  // results.
  PeerResult run(const std::string& name, std::initializer_list<std::string_view> parameters);

  // Drops and creates the table bench_peer.`table` (pos bigserial primary key, name bytea, data
  // bytea holding the whole record) with its index on (name, pos). The schema bench_peer keeps
  // the peer apart from what the record manager keeps on the server.
  void createTable(const std::string& table);

 private:
  PGconn* connection_ = nullptr;
};

}  // namespace korb::bench
