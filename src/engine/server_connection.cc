/*
 * Talks to PostgreSQL through libpq's non-blocking calls and turns what comes back into the
 * engine's status numbers. connect opens a session with start and readies it with setUp; after
 * that, run passes a statement to exchange, which prepares it once per session, sends the values
 * bound by ServerParameters and lets await collect the result. Each wait for the socket goes
 * through waiter_ with the caller's deadline. A lost or late exchange ends in abandon, which
 * clears connection_, so run fails from then on until connect succeeds again.
 */
#include "engine/server_connection.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "engine/engine_protocol.h"

namespace korb {

namespace {

using Clock = std::chrono::steady_clock;

// PostgreSQL's binary formats are big-endian.
void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, int length) {
  // Highest byte first: 258 in 4 bytes goes out as 00 00 01 02.
  for (int i = length - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t readBigEndian(const uint8_t* bytes, int length) {
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = (value << 8) | bytes[i];
  return value;
}

constexpr double kMaxTimeoutSeconds = 86400;

std::string applicationName(int64_t station) {
  return station == 0 ? "korb station" : "korb station " + std::to_string(station);
}

}  // namespace

std::optional<ServerSettings> ServerSettings::fromEnvironment() {
  const char* connection = std::getenv("KORB_SERVER");
  if (connection == nullptr || *connection == '\0') return std::nullopt;
  ServerSettings settings;
  settings.connection = connection;
  const char* timeout = std::getenv("KORB_SERVER_TIMEOUT");
  if (timeout != nullptr && *timeout != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(timeout, &end);
    if (*end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= kMaxTimeoutSeconds) {
      // Rounded up so that a tiny positive value does not become a timeout of zero: 0.0002 seconds
      // gives 1 millisecond.
      const auto milliseconds = static_cast<int64_t>(std::ceil(seconds * 1000));
      settings.timeout = std::chrono::milliseconds(milliseconds);
    }
  }
  return settings;
}

bool pollSocket(int socket, bool forWrite, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, or the last fraction of a millisecond would count as 0 and end the wait before
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd entry {};
    entry.fd = socket;
    entry.events = forWrite ? POLLOUT : POLLIN;
    // One poll lasts at most a minute, so that the count fits poll's int however far off the
    // deadline is; the loop then looks at the clock again.
    const int wait = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return true;  // readable, writable, or an error for libpq to find
    if (ready < 0 && errno != EINTR) return true;  // libpq's next call sees what is wrong
  }
}

// Writes the low `length` bytes of `value`, highest first, into the parameter's own 8-byte buffer,
// so `length` must not exceed 8. A negative number keeps its two's complement bits: -2 as a
// smallint becomes FF FE.
void ServerParameters::addScalar(uint64_t value, int length) {
  Parameter parameter;
  for (int i = 0; i < length; ++i) {
    parameter.scalar[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
  }
  parameter.length = length;
  parameters_.push_back(parameter);
}

void ServerParameters::addBigint(int64_t value) { addScalar(static_cast<uint64_t>(value), 8); }
void ServerParameters::addInteger(int32_t value) {
  addScalar(static_cast<uint32_t>(value), 4);
}
void ServerParameters::addSmallint(int16_t value) {
  addScalar(static_cast<uint16_t>(value), 2);
}
void ServerParameters::addBoolean(bool value) { addScalar(value ? 1 : 0, 1); }

void ServerParameters::addBytes(std::span<const uint8_t> bytes) {
  Parameter parameter;
  static const uint8_t kEmpty = 0;
  // To libpq a null value pointer means SQL NULL, so an empty value needs a real address, with
  // length 0.
  parameter.external = bytes.empty() ? &kEmpty : bytes.data();
  parameter.length = static_cast<int>(bytes.size());
  parameters_.push_back(parameter);
}

void ServerParameters::addText(std::string_view text) {
  addBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void ServerParameters::addNull() {
  Parameter parameter;
  parameter.null = true;
  parameters_.push_back(parameter);
}

void ServerParameters::addArray(std::vector<uint8_t> array) {
  Parameter parameter;
  // An index and not a pointer, so that it stays right when owned_ grows or the whole object is
  // copied.
  parameter.owned = static_cast<int>(owned_.size());
  parameter.length = static_cast<int>(array.size());
  owned_.push_back(std::move(array));
  parameters_.push_back(parameter);
}

void ServerParameters::bind(std::vector<const char*>& values, std::vector<int>& lengths,
                            std::vector<int>& formats) const {
  values.clear();
  lengths.clear();
  formats.assign(parameters_.size(), 1);
  for (const Parameter& parameter : parameters_) {
    const uint8_t* bytes = parameter.external;
    if (parameter.owned >= 0) bytes = owned_[static_cast<size_t>(parameter.owned)].data();
    // Neither external nor owned: a scalar. The pointer leads into the Parameter inside
    // parameters_, which an add may move, so the loop must take its elements by reference and bind
    // must come after the last add.
    if (bytes == nullptr && !parameter.null) bytes = parameter.scalar.data();
    values.push_back(parameter.null ? nullptr : reinterpret_cast<const char*>(bytes));
    lengths.push_back(parameter.length);
  }
}

ServerArray::ServerArray(Type type) : type_(type) {}

void ServerArray::addBytes(std::span<const uint8_t> bytes) {
  appendBigEndian(elements_, bytes.size(), 4);
  elements_.insert(elements_.end(), bytes.begin(), bytes.end());
  ++count_;
}

void ServerArray::addBigint(int64_t value) {
  appendBigEndian(elements_, 8, 4);
  appendBigEndian(elements_, static_cast<uint64_t>(value), 8);
  ++count_;
}

void ServerArray::addSmallint(int16_t value) {
  appendBigEndian(elements_, 2, 4);
  appendBigEndian(elements_, static_cast<uint16_t>(value), 2);
  ++count_;
}

std::vector<uint8_t> ServerArray::finish() {
  // Dimensions, a flag word (no nulls), the element type; then each dimension's length and lower
  // bound (none for an empty array), then the elements, each with its length.
  std::vector<uint8_t> array;
  // Five header words of 4 bytes make 20. Two smallints add 2 * (4 + 2) = 12 bytes, 32 in all; an
  // empty array stops after three words, 12 bytes.
  array.reserve(20 + elements_.size());
  appendBigEndian(array, count_ == 0 ? 0 : 1, 4);
  appendBigEndian(array, 0, 4);
  appendBigEndian(array, static_cast<uint32_t>(type_), 4);
  if (count_ > 0) {
    appendBigEndian(array, count_, 4);
    appendBigEndian(array, 1, 4);
  }
  array.insert(array.end(), elements_.begin(), elements_.end());
  return array;
}

ServerResult& ServerResult::operator=(ServerResult&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void ServerResult::reset(PGresult* result) {
  if (result_ != nullptr) PQclear(result_);
  result_ = result;
}

PGresult* ServerResult::release() { return std::exchange(result_, nullptr); }

int ServerResult::rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }

// A row or column past the end counts as null, so integer gives 0 and bytes an empty span when a
// query returned no row.
bool ServerResult::isNull(int row, int column) const {
  return result_ == nullptr || row >= PQntuples(result_) || column >= PQnfields(result_) ||
         PQgetisnull(result_, row, column) != 0;
}

int64_t ServerResult::integer(int row, int column) const {
  if (isNull(row, column)) return 0;
  const int length = PQgetlength(result_, row, column);
  const auto* bytes = reinterpret_cast<const uint8_t*>(PQgetvalue(result_, row, column));
  const uint64_t raw = readBigEndian(bytes, length);
  // The cast to the column's own width brings back the sign: FF FE reads as 65534 and becomes -2
  // as a smallint. A boolean has no sign and stays 0 or 1.
  switch (length) {
    case 8: return static_cast<int64_t>(raw);
    case 4: return static_cast<int32_t>(static_cast<uint32_t>(raw));
    case 2: return static_cast<int16_t>(static_cast<uint16_t>(raw));
    case 1: return static_cast<int64_t>(raw);
    default: return 0;
  }
}

std::span<const uint8_t> ServerResult::bytes(int row, int column) const {
  if (isNull(row, column)) return {};
  // A view into the PGresult's own memory: it ends when that result is cleared.
  return {reinterpret_cast<const uint8_t*>(PQgetvalue(result_, row, column)),
          static_cast<size_t>(PQgetlength(result_, row, column))};
}

// Whole codes are compared first, then prefixes. 57P01 matches "57P" and means a lost connection,
// while 57014, a cancelled query, does not and falls through to kStatusIoError.
uint16_t statusForSqlState(std::string_view sqlState) {
  if (sqlState == "23505") return kStatusDuplicateKey;
  if (sqlState == "55P03" || sqlState == "40P01" || sqlState == "40001") return kStatusFileLocked;
  if (sqlState == "42501") return kStatusPermissionError;
  if (sqlState == "53100" || sqlState == "53200") return kStatusDiskFull;
  // Class 08, connection exceptions; 57P01 to 57P05, the server ending the session
  // (pg_terminate_backend, a shutdown, a crash, an idle session ended).
  if (sqlState.substr(0, 2) == "08" || sqlState.substr(0, 3) == "57P") {
    return kStatusConnectionLost;
  }
  return kStatusIoError;
}

ServerConnection::ServerConnection(ServerSettings settings)
    : settings_(std::move(settings)), waiter_(pollSocket) {}

ServerConnection::~ServerConnection() { abandon(); }

void ServerConnection::setWaiter(Waiter waiter) {
  waiter_ = waiter ? std::move(waiter) : Waiter(pollSocket);
}

Clock::time_point ServerConnection::deadline() const { return Clock::now() + settings_.timeout; }

void ServerConnection::abandon() {
  if (connection_ != nullptr) PQfinish(connection_);
  connection_ = nullptr;
}

int ServerConnection::backendPid() const {
  return connection_ == nullptr ? 0 : PQbackendPID(connection_);
}

bool ServerConnection::inFailedTransaction() const {
  return connection_ != nullptr && PQtransactionStatus(connection_) == PQTRANS_INERROR;
}

// An open connection is taken as it is, without asking the server. Any failure comes out as
// kStatusServerUnreachable, whatever status setUp saw, and a half set up connection is closed; the
// generation rises only when all of it worked.
uint16_t ServerConnection::connect(Clock::time_point deadline) {
  if (connection_ != nullptr) return kStatusSuccess;
  if (uint16_t status = start(deadline)) return status;
  // Prepared statements belong to the server's session, so a new session has none of them.
  prepared_.fill(false);
  if (setUp(deadline) != kStatusSuccess) {
    abandon();
    return kStatusServerUnreachable;
  }
  ++generation_;
  return kStatusSuccess;
}

uint16_t ServerConnection::start(Clock::time_point deadline) {
  // The connection string is expanded as dbname's value; the application name given after it
  // overrides one the string may hold.
  const std::string name = applicationName(station_);
  const char* const keywords[] = {"dbname", "application_name", nullptr};
  const char* const values[] = {settings_.connection.c_str(), name.c_str(), nullptr};
  PGconn* connection = PQconnectStartParams(keywords, values, 1);
  if (connection == nullptr) return kStatusServerUnreachable;
  if (PQstatus(connection) == CONNECTION_BAD) {
    PQfinish(connection);
    return kStatusServerUnreachable;
  }
  // The server's notices ("schema already exists, skipping", an unlock of a lock not held) are
  // nothing the station acts on, and libpq would print them on the program's screen.
  PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
  // As libpq asks: before the first poll, wait as if it had asked to write.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  // The socket is asked for anew in each round, because libpq may change to another while it
  // connects, for instance when it tries the next address.
  for (;;) {
    if (polling == PGRES_POLLING_OK) break;
    if (polling == PGRES_POLLING_FAILED ||
        !waiter_(PQsocket(connection), polling == PGRES_POLLING_WRITING, deadline)) {
      PQfinish(connection);
      return kStatusServerUnreachable;
    }
    polling = PQconnectPoll(connection);
  }
  // Without this a send could block inside libpq, past the waiter and the deadline; with it the
  // unsent rest is left for PQflush in await.
  if (PQsetnonblocking(connection, 1) != 0) {
    PQfinish(connection);
    return kStatusServerUnreachable;
  }
  connection_ = connection;
  return kStatusSuccess;
}

uint16_t ServerConnection::setUp(Clock::time_point deadline) {
  auto runNamed = [&](ServerStatement statement, const ServerParameters& parameters,
                      ServerResult& result) {
    return exchange(statementName(statement), statementSql(statement),
                    prepared_[static_cast<size_t>(statement)], parameters, result, deadline);
  };
  ServerResult result;
  {
    ServerParameters parameters;
    // A variable of its own and not a temporary: addText keeps only a pointer, and the text must
    // last until runNamed returns.
    const std::string name = applicationName(station_);
    parameters.addText(name);
    if (uint16_t status = runNamed(ServerStatement::kSessionSetup, parameters, result)) {
      return status;
    }
  }
  // Column 2 is the boolean from to_regclass. It is read before the schema lock is held, so
  // another station may have made the schema by the time the lock comes; the statements allow for
  // that with IF NOT EXISTS and OR REPLACE.
  if (result.integer(0, 2) == 0) {
    // The schema is missing: made in one transaction, under the schema lock.
    ServerParameters none;
    ServerParameters lock;
    lock.addBigint(kSchemaLock);
    uint16_t status = runNamed(ServerStatement::kBegin, none, result);
    if (status == kStatusSuccess) status = runNamed(ServerStatement::kLockSchema, lock, result);
    for (const char* sql : schemaStatements()) {
      if (status != kStatusSuccess) break;
      bool unnamed = false;  // the unnamed statement, prepared anew each time
      status = exchange("", sql, unnamed, none, result, deadline);
    }
    if (status == kStatusSuccess) status = runNamed(ServerStatement::kCommit, none, result);
    // No ROLLBACK is sent here: connect abandons the connection on any failure, and the server
    // drops the open transaction together with its lock.
    if (status != kStatusSuccess) return status;
  }
  if (station_ == 0) {
    ServerParameters none;
    if (uint16_t status = runNamed(ServerStatement::kNextStation, none, result)) return status;
    const int64_t station = result.integer(0, 0);
    if (station <= 0) return kStatusIoError;
    ServerParameters parameters;
    const std::string name = applicationName(station);
    parameters.addText(name);
    if (uint16_t status = runNamed(ServerStatement::kSetApplicationName, parameters, result)) {
      return status;
    }
    // Set last, so that a failure before it leaves 0 and the next connect takes a number again.
    // Later reconnects skip this block and keep the number.
    station_ = station;
  }
  return kStatusSuccess;
}

uint16_t ServerConnection::run(ServerStatement statement, const ServerParameters& parameters,
                               ServerResult& result, Clock::time_point deadline) {
  result.reset();
  if (connection_ == nullptr) return kStatusConnectionLost;
  return exchange(statementName(statement), statementSql(statement),
                  prepared_[static_cast<size_t>(statement)], parameters, result, deadline);
}

// Prepares when needed, then executes, both under one deadline. `prepared` is the caller's flag,
// set only after the server accepted the text: a refused one is sent again next time, while
// preparing an existing name twice in a session would be an error.
uint16_t ServerConnection::exchange(const char* name, const char* sql, bool& prepared,
                                    const ServerParameters& parameters, ServerResult& result,
                                    Clock::time_point deadline) {
  lastSqlState_.clear();
  if (!prepared) {
    // The types come from the casts in the text.
    if (PQsendPrepare(connection_, name, sql, 0, nullptr) == 0) return lost();
    if (uint16_t status = await(result, deadline)) return status;
    if (uint16_t status = statusOf(result)) return status;
    prepared = true;
  }
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  parameters.bind(values, lengths, formats);
  if (PQsendQueryPrepared(connection_, name, parameters.count(), values.data(), lengths.data(),
                          formats.data(), 1) == 0) {
    return lost();
  }
  if (uint16_t status = await(result, deadline)) return status;
  return statusOf(result);
}

uint16_t ServerConnection::await(ServerResult& result, Clock::time_point deadline) {
  result.reset();
  for (;;) {
    const int flushed = PQflush(connection_);
    if (flushed == 0) break;
    if (flushed < 0) return lost();
    if (!waiter_(PQsocket(connection_), true, deadline)) return timedOut();
    if (PQconsumeInput(connection_) == 0) return lost();
  }
  for (;;) {
    // PQgetResult would block while libpq is busy, so the waiting is done here, through the
    // waiter.
    while (PQisBusy(connection_) != 0) {
      if (!waiter_(PQsocket(connection_), false, deadline)) return timedOut();
      if (PQconsumeInput(connection_) == 0) return lost();
    }
    // Read until null even after the wanted result: libpq accepts no new command before that.
    PGresult* next = PQgetResult(connection_);
    if (next == nullptr) break;
    // An error result is kept over any result after it: it says why the command failed.
    if (result.get() != nullptr && PQresultStatus(result.get()) == PGRES_FATAL_ERROR) {
      PQclear(next);
    } else {
      result.reset(next);
    }
  }
  if (PQstatus(connection_) == CONNECTION_BAD) return lost();
  return kStatusSuccess;
}

uint16_t ServerConnection::statusOf(ServerResult& result) {
  const ExecStatusType type =
      result.get() == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result.get());
  if (type == PGRES_COMMAND_OK || type == PGRES_TUPLES_OK) return kStatusSuccess;
  const char* state =
      result.get() == nullptr ? nullptr : PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  lastSqlState_ = state == nullptr ? "" : state;
  const uint16_t status = statusForSqlState(lastSqlState_);
  if (status == kStatusConnectionLost || PQstatus(connection_) == CONNECTION_BAD) return lost();
  return status;
}

uint16_t ServerConnection::lost() {
  abandon();
  return kStatusConnectionLost;
}

// The connection is not kept for later: the late answer could still be under way, and the next
// command would meet it.
uint16_t ServerConnection::timedOut() {
  abandon();
  return kStatusServerTimeout;
}

}  // namespace korb
