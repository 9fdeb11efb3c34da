// The host runtime: calls by name with a frame per call, memory variables (PUBLIC and PRIVATE in
// dynamic scope), runtime errors with a stack of handlers, work areas 1 to kAreaCount with the
// host's own table flag, SET values, decimals, dates, movable and fixed memory. It implements the
// host contract of the library (host/host_contract.h). Programs (nxsh, korb) use this interface;
// the library never includes it. The terminal half lives beside it (screen and input modules).
#pragma once

#include <cstdint>
#include <array>
#include <deque>
#include <forward_list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The SET values by number, as SET(n [, value]) and programs name them. Logical ones also take
// "ON" and "OFF"; the numeric ones take only numbers; the rest hold any value.
constexpr int kSetExact = 1;            // logical: exact comparison of texts
constexpr int kSetFixed = 2;            // logical
constexpr int kSetDecimals = 3;         // numeric 0..15: the default decimals (hostDecimals)
constexpr int kSetDateFormat = 4;
constexpr int kSetEpoch = 5;            // numeric
constexpr int kSetPath = 6;
constexpr int kSetDefault = 7;
constexpr int kSetExclusive = 8;        // logical
constexpr int kSetSoftSeek = 9;         // logical
constexpr int kSetUnique = 10;          // logical
constexpr int kSetDeleted = 11;         // logical
constexpr int kSetCancel = 12;          // logical
constexpr int kSetDebug = 13;           // logical
constexpr int kSetTypeahead = 14;       // numeric
constexpr int kSetColour = 15;
constexpr int kSetCursor = 16;          // numeric
constexpr int kSetConsole = 17;         // logical
constexpr int kSetAlternate = 18;       // logical
constexpr int kSetAlternateFile = 19;
constexpr int kSetDevice = 20;
constexpr int kSetExtra = 21;           // logical
constexpr int kSetExtraFile = 22;
constexpr int kSetPrinter = 23;         // logical
constexpr int kSetPrintFile = 24;
constexpr int kSetMargin = 25;          // numeric
constexpr int kSetBell = 26;            // logical
constexpr int kSetConfirm = 27;         // logical: a full field is left only by a key
constexpr int kSetEscape = 28;          // logical
constexpr int kSetInsert = 29;          // logical
constexpr int kSetExit = 30;            // logical
constexpr int kSetIntensity = 31;       // logical
constexpr int kSetScoreboard = 32;      // logical
constexpr int kSetDelimiters = 33;      // logical
constexpr int kSetDelimiterChars = 34;
constexpr int kSetWrap = 35;            // logical: the menu wraps around
constexpr int kSetMessage = 36;         // numeric: the menu's message row
constexpr int kSetMessageCentre = 37;   // logical: the menu's message is centred
constexpr int kSetScrollBreak = 38;     // logical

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
  [[nodiscard]] bool isCallable(std::string_view name) const;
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
  void selectArea(int area);            // 1..kAreaCount (host/host_contract.h)
  int firstFreeHostArea() const;        // lowest area without a host table; 0 when none
  void setHostTable(int area, bool open);
  void closeAllHostTables();
  // SET(n [, value]) with n one of the kSet numbers: returns the old value; a value of the wrong
  // kind changes nothing. kSetDecimals is the default number of decimals (hostDecimals).
  Value set(int setting, std::optional<Value> newValue);

  // --- Memory test mode ----------------------------------------------------------------------
  // When on, every first lock of a movable block moves it, so a stale address fails at once.
  void setMoveOnEveryLock(bool on);
  // How many times so far a movable block was locked while it was not locked (its first lock),
  // so that tests can tell how often a caller locks.
  uint64_t firstLockCount() const { return firstLocks_; }

  // The library's standard output (the DOS write to handle 1) is redirected onto the screen by
  // the program through setStandardOutputWriter (platform/dos_services.h), not here.

  // --- Further services of the runtime ---------------------------------------------------------
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  int currentArea() const { return currentArea_; }
  // The number of arguments passed to the procedure that called the running function (PCOUNT).
  int callerArgumentCount() const;
  // Runs before fatalError ends the run, so a program can restore the terminal.
  void setFatalHook(std::function<void()> hook);

  struct ExtendedErrorRecord {
    uint16_t code = 0;
    uint8_t errorClass = 0;
    uint8_t action = 0;
    uint8_t locus = 0;
  };
  ExtendedErrorRecord extendedError() const { return extendedError_; }

  // Movable memory in normal mode moves a block on every kMoveInterval-th first lock.
  static constexpr uint32_t kMoveInterval = 8;

  // --- The host contract ---------------------------------------------------------------------
  int paramCount() override;
  uint16_t paramType(int n, int element = 0) override;
  const char* paramString(int n, int element = 0) override;
  uint32_t paramLength(int n, int element = 0) override;
  int16_t paramInt(int n) override;
  int32_t paramLong(int n) override;
  double paramDouble(int n) override;
  bool paramLogical(int n) override;
  bool paramFlag(int n) override;
  void paramDateText(int n, char text[9]) override;
  uint32_t paramArrayLength(int n) override;

  void returnLogical(bool value) override;
  void returnInt(int16_t value) override;
  void returnLong(int32_t value) override;
  void returnDouble(double value) override;
  void returnString(const char* text) override;
  void returnStringLen(const char* text, uint32_t length) override;
  void returnDateText(const char* yyyymmdd) override;

  [[nodiscard]] bool storeString(const char* text, uint32_t length, int n, int i) override;
  [[nodiscard]] bool storeLong(int32_t value, int n, int i) override;
  [[nodiscard]] bool storeDouble(double value, int n, int i) override;
  [[nodiscard]] bool storeLogical(bool value, int n, int i) override;
  [[nodiscard]] bool storeDateText(const char* yyyymmdd, int n, int i) override;

  [[nodiscard]] uint16_t vmAlloc(uint32_t size) override;
  [[nodiscard]] FarAddress vmLock(uint16_t handle) override;
  void vmUnlock(uint16_t handle) override;
  int vmLockCount(uint16_t handle) override;
  void vmFree(uint16_t handle) override;
  [[nodiscard]] void* fixedAlloc(uint32_t size) override;
  void fixedFree(void* block) override;
  [[noreturn]] void fatalError(const char* what) override;

  void raiseHostError(uint16_t code, const char* description) override;
  MemvarInfo findMemvar(const char* name) override;

  int hostCurrentArea() override;
  bool hostTableInArea(int area) override;
  int hostDecimals() override;
  void setHostDecimals(int decimals) override;

  void dayNumberToText(int32_t dayNumber, char text[9]) override;
  int32_t textToDayNumber(const char* yyyymmdd) override;

  uint16_t dosVersion() override;
  void setFileError(uint16_t code) override;
  uint16_t fileError() override;
  void setExtendedError(uint16_t code, uint8_t errorClass, uint8_t action, uint8_t locus) override;

  void registerEntry(const char* name, EntryFunction entry) override;

 private:
  static constexpr int kSettingCount = 48;
  static_assert(kSetScrollBreak < kSettingCount, "every named SET value has a slot");

  // One call in progress: its arguments, the result set so far, and copies of texts handed out
  // by paramString that must stay valid until the call returns (a list, so that a frame without
  // such texts allocates nothing and a text never moves once handed out).
  struct Frame {
    std::vector<Value> arguments;
    Value result;
    std::forward_list<std::string> texts;
  };

  // A movable block: its bytes, the segment it is mapped at while locked, its lock count.
  // `segment` keeps the number of the last mapping while unlocked, so a block that does not move
  // is mapped at the same number again.
  struct MovableBlock {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    uint16_t segment = 0;
    int lockCount = 0;
    bool inUse = false;
  };

  // What a name calls: a library entry, else a host function (an entry wins when both have the
  // name). A host function is held by a shared pointer, so a call keeps it alive even when the
  // function registers another under its own name while it runs.
  struct Callable {
    EntryFunction entry = nullptr;
    std::shared_ptr<const HostFunction> function;
  };

  // The callables by name, found without regard to case with one hash of the name as given: an
  // open-addressing table (linear probing, at most half full) of upper-case names. Nothing is
  // ever removed; a name registered again replaces what it called.
  class CallableTable {
   public:
    CallableTable();
    // The callable of that name, or null; valid until the next add.
    [[nodiscard]] const Callable* find(std::string_view name) const;
    // The callable of that name, added (empty) when missing.
    Callable& add(std::string_view name);

   private:
    struct Slot {
      uint64_t hash = 0;
      std::string name;  // upper case; empty: the slot is free
      Callable callable;
    };
    static constexpr size_t kFirstSlotCount = 64;  // a power of two, as every size after it
    static uint64_t hashName(std::string_view name);
    static bool sameName(std::string_view key, std::string_view name);
    void grow();
    std::vector<Slot> slots_;
    size_t used_ = 0;
  };

  // The frame of the running call; null outside any call.
  Frame* currentFrame() { return current_; }
  Frame& pushFrame(std::vector<Value>& arguments);
  void popFrame();
  // Pops the frame pushed before it was made when it goes, also when a call leaves by an
  // exception.
  struct FrameGuard {
    Runtime& runtime;
    ~FrameGuard() { runtime.popFrame(); }
  };
  std::optional<Value> callFunction(std::shared_ptr<const HostFunction> function,
                                    std::vector<Value>& arguments);
  // Argument n of the running call (a reference followed), or element `element` of it; null
  // when absent. Nothing is copied: the value is the one in the frame, in the variable or in the
  // array, and is read before anything else can change it.
  const Value* argumentView(int n, int element);
  const Value* rawArgument(int n);
  // The value a store into argument n (element i, or the argument itself when i is 0) replaces;
  // null when there is none. `stored` tells whether the store counts as made: a reference to an
  // array element no longer there takes a store and keeps nothing.
  Value* storeTarget(int n, int i, bool& stored);
  MovableBlock* block(uint16_t handle);
  [[nodiscard]] bool moveBlock(MovableBlock& movable);

  CallableTable callables_;
  // frames_[0, depth_) are the calls in progress, innermost last; the frames beyond are kept
  // for the calls to come, so that a call builds no frame. Each frame has its own allocation,
  // so that a nested call does not move the frame of the call around it.
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t depth_ = 0;
  Frame* current_ = nullptr;

  std::map<std::string, std::shared_ptr<MemoryVariable>, std::less<>> publics_;
  // PRIVATE variables of each live procedure scope, innermost last; scope 0 is the program's.
  std::vector<std::vector<std::shared_ptr<MemoryVariable>>> scopes_;

  std::vector<HostErrorHandler> errorHandlers_;
  // Indexes of the handlers running now, innermost last: an error raised while one runs goes to
  // the next outer handler.
  std::vector<int> runningHandlers_;

  int currentArea_ = 1;
  std::array<bool, kAreaCount + 1> hostTables_{};
  std::array<Value, kSettingCount> settings_;

  std::vector<MovableBlock> blocks_;  // indexed by handle; 0 unused
  uint32_t nextHandle_ = 1;
  uint64_t firstLocks_ = 0;
  bool moveOnEveryLock_ = false;

  std::function<void()> fatalHook_;

  uint16_t dosVersion_ = 0;
  uint16_t fileError_ = 0;
  ExtendedErrorRecord extendedError_;
};

// Registers the runtime's own functions (SELECT, SPACE, SUBSTR, STR, ...).
void registerHostFunctions(Runtime& runtime);

}  // namespace korb
