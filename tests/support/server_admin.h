// The test's own session on the test server (test_server.h), for what a station never does:
// looking at Korb's tables, planting damage, finding and ending other sessions. Plain libpq with
// text parameters; a test that includes this links libpq.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace korb::testing {

class ServerAdmin {
 public:
  ServerAdmin() : connection_(PQconnectdb(testServer().value_or("").c_str())) {}
  ~ServerAdmin() { PQfinish(connection_); }
  ServerAdmin(const ServerAdmin&) = delete;
  ServerAdmin& operator=(const ServerAdmin&) = delete;

  bool ok() const { return PQstatus(connection_) == CONNECTION_OK; }

  // Runs `sql` with text parameters: the first column of the first row ("" when none), or
  // "ERROR <sqlstate>".
  std::string run(const std::string& sql, const std::vector<std::string>& parameters = {}) {
    PGresult* result = execute(sql, parameters);
    std::string answer;
    const ExecStatusType type = PQresultStatus(result);
    if (type != PGRES_TUPLES_OK && type != PGRES_COMMAND_OK) {
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      answer = std::string("ERROR ") + (state == nullptr ? "?" : state);
    } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
      answer = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
    return answer;
  }

  // Runs `sql` with text parameters: the rows it changed or returned, or -1 on an error.
  int rows(const std::string& sql, const std::vector<std::string>& parameters = {}) {
    PGresult* result = execute(sql, parameters);
    int count = -1;
    if (PQresultStatus(result) == PGRES_COMMAND_OK) count = std::atoi(PQcmdTuples(result));
    if (PQresultStatus(result) == PGRES_TUPLES_OK) count = PQntuples(result);
    PQclear(result);
    return count;
  }

 private:
  PGresult* execute(const std::string& sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> values;
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    return PQexecParams(connection_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0);
  }

  PGconn* connection_;
};

}  // namespace korb::testing
