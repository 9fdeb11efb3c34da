/*
 * Wraps a libpq connection and its results so that a benchmark can prepare statements by name, run
 * them with binary parameters and read row 0 of the answer. The constructor connects and the
 * destructor disconnects; a failed connect, command or prepare goes to fail() with libpq's
 * message. A name must be prepared before run() can use it, and run() hands back its result
 * unexamined, so ok() is the caller's check.
 */
#include "server_peer.h"

#include <vector>

#include "bench_world.h"

namespace korb::bench {

BigintParameter::BigintParameter(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  // The shift falls from 56 to 0: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) bytes_[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
}

bool PeerResult::ok() const {
  const ExecStatusType status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int64_t PeerResult::bigint(int column) const {
  // -1 answers for no row and for a width other than eight, which includes NULL with its length of
  // 0. A stored -1 looks the same.
  if (PQntuples(result_) < 1 || PQgetlength(result_, 0, column) != 8) return -1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result_, 0, column));
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

std::string_view PeerResult::bytes(int column) const {
  if (PQntuples(result_) < 1) return {};
  // The view points into the result's memory and ends with this PeerResult.
  return {PQgetvalue(result_, 0, column),
          static_cast<size_t>(PQgetlength(result_, 0, column))};
}

PeerServer::PeerServer(const std::string& connection)
    : connection_(PQconnectdb(connection.c_str())) {
  if (PQstatus(connection_) != CONNECTION_OK) {
    fail(std::string("the peer cannot connect: ") + PQerrorMessage(connection_));
  }
  execute("SET client_min_messages = warning");
}

PeerServer::~PeerServer() { PQfinish(connection_); }

void PeerServer::execute(const std::string& sql) {
  PeerResult result(PQexec(connection_, sql.c_str()));
  if (!result.ok()) fail(sql + ": " + PQerrorMessage(connection_));
}

void PeerServer::prepare(const std::string& name, const std::string& sql,
                         std::initializer_list<Oid> types) {
  const std::vector<Oid> typeList(types);
  PeerResult result(PQprepare(connection_, name.c_str(), sql.c_str(),
                              static_cast<int>(typeList.size()), typeList.data()));
  if (!result.ok()) fail(sql + ": " + PQerrorMessage(connection_));
}

PeerResult PeerServer::run(const std::string& name,
                           std::initializer_list<std::string_view> parameters) {
  constexpr size_t kMostParameters = 4;
  const char* values[kMostParameters];
  int lengths[kMostParameters];
  int formats[kMostParameters];
  int count = 0;
  for (std::string_view parameter : parameters) {
    if (count == static_cast<int>(kMostParameters)) fail("too many parameters for " + name);
    values[count] = parameter.data();
    lengths[count] = static_cast<int>(parameter.size());
    // Format 1 is binary: libpq goes by the length, so the bytes may contain zeros and need no
    // terminator.
    formats[count] = 1;
    ++count;
  }
  return PeerResult(PQexecPrepared(connection_, name.c_str(), count, values, lengths, formats,
                                   /*resultFormat=*/1));
}

void PeerServer::createTable(const std::string& table) {
  execute("CREATE SCHEMA IF NOT EXISTS bench_peer");
  execute("DROP TABLE IF EXISTS bench_peer." + table);
  execute("CREATE TABLE bench_peer." + table +
          " (pos bigserial PRIMARY KEY, name bytea NOT NULL, data bytea NOT NULL)");
  execute("CREATE INDEX ON bench_peer." + table + " (name, pos)");
}

}  // namespace korb::bench
