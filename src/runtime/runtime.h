// The host runtime: calls by name with a frame per call, memory variables (PUBLIC and PRIVATE in
// dynamic scope), runtime errors with a stack of handlers, work areas 1 to 250 with the host's own
// table flag, SET values, decimals, dates, movable and fixed memory. It implements the host
// contract of the library (host/host_contract.h). Programs (nxsh, korb) use this interface; the
// library never includes it. The terminal half lives beside it (screen and input modules).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_contract.h"
#include "runtime/value.h"

namespace korb {

// A host runtime error as the program's handler sees it.
struct HostError {
  uint16_t severity = kSeverityError;
  uint16_t generalCode = 0;
  uint16_t subCode = 0;
  std::string description;  // empty when none
};
using HostErrorHandler = std::function<void(const HostError&)>;

// A function of the host (SPACE, SUBSTR, DBSELECTAR, ...) or of a program: takes the argument
// values (references already in place for by-reference arguments) and gives its result.
using HostFunction = std::function<Value(std::vector<Value>& arguments)>;

struct MemoryVariable {
  std::string name;  // upper case
  Value value;
};

class Runtime;
// The one runtime of the process; created and bound to the library on first use.
Runtime& runtime();

class Runtime : public HostRuntime {
 public:
  // --- Calls -------------------------------------------------------------------------------
  // Calls a library entry or a host function by name (case-insensitive). Arguments that are
  // references are passed by reference. Returns the call's result (NIL when none was set).
  // Returns std::nullopt when no entry or function has that name.
  std::optional<Value> call(std::string_view name, std::vector<Value> arguments);
  bool isCallable(std::string_view name) const;
  void registerFunction(std::string_view name, HostFunction function);

  // --- Memory variables ----------------------------------------------------------------------
  // The visible variable of that name (the innermost PRIVATE, else the PUBLIC), or null.
  std::shared_ptr<MemoryVariable> findVariable(std::string_view name);
  // Creates a PUBLIC variable (value .F.) unless one exists; returns the visible variable.
  std::shared_ptr<MemoryVariable> declarePublic(std::string_view name);
  // Creates a PRIVATE variable (value NIL) in the innermost procedure scope; it hides any variable
  // of the same name until that scope ends.
  std::shared_ptr<MemoryVariable> declarePrivate(std::string_view name);
  // Assigns the visible variable, creating a PUBLIC one when none exists.
  void assign(std::string_view name, const Value& value);
  // Releases the visible variable of that name (a hidden one becomes visible again).
  void release(std::string_view name);

  // A procedure's activation: PRIVATE variables declared while it lives end with it.
  class ProcedureScope {
   public:
    explicit ProcedureScope(Runtime& runtime);
    ~ProcedureScope();
    ProcedureScope(const ProcedureScope&) = delete;
    ProcedureScope& operator=(const ProcedureScope&) = delete;
   private:
    Runtime& runtime_;
  };

  // --- Runtime errors ------------------------------------------------------------------------
  // The innermost handler sees each error raised; with no handler the error is written to
  // standard error and the run goes on.
  void pushErrorHandler(HostErrorHandler handler);
  void popErrorHandler();

  // --- Work areas, settings ------------------------------------------------------------------
  void selectArea(int area);            // 1..250
  int firstFreeHostArea() const;        // lowest area without a host table; 0 when none
  void setHostTable(int area, bool open);
  void closeAllHostTables();
  // SET(n [, value]): returns the old value. 3 is the default number of decimals (hostDecimals).
  Value set(int setting, std::optional<Value> newValue);

  // --- Memory test mode ----------------------------------------------------------------------
  // When on, every first lock of a movable block moves it, so a stale address fails at once.
  void setMoveOnEveryLock(bool on);

  // --- Terminal hooks ------------------------------------------------------------------------
  // Called by the screen module to redirect the library's standard output (the DOS write to
  // handle 1); nullptr restores writing to the process's standard output.
  // (Declared in the screen module.)
};

}  // namespace korb
