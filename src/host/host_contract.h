// The host runtime as the library sees it: arguments of the running entry, results, by-reference
// stores, movable and fixed memory, runtime errors, memory variables, work areas, decimals, dates
// and the DOS state. The library reaches its host only through this interface; the host runtime
// (runtime/) implements it and binds itself with bindHost before the first entry runs.
#pragma once

#include <cstdint>

#include "platform/far_address.h"

namespace korb {

// The host's work areas are numbered 1 to kAreaCount; tables indexed by area have one more
// slot, as the library uses slot 0 for the current area.
constexpr int kAreaCount = 250;

// Argument type bits of paramType.
constexpr uint16_t kHostNone = 0x000;
constexpr uint16_t kHostCharacter = 0x001;
constexpr uint16_t kHostNumeric = 0x002;
constexpr uint16_t kHostLogical = 0x004;
constexpr uint16_t kHostDate = 0x008;
constexpr uint16_t kHostByReference = 0x020;
constexpr uint16_t kHostArray = 0x200;

// Host error severity the library raises.
constexpr uint16_t kSeverityError = 2;

using EntryFunction = void (*)();

// What findMemvar tells about a memory variable.
struct MemvarInfo {
  bool exists = false;
  uint16_t type = kHostNone;  // kHostCharacter, kHostNumeric, kHostLogical, kHostDate, ...
  bool numericIsDouble = false;
  int32_t longValue = 0;      // numeric held as an integer; logical as 0 or 1
  double doubleValue = 0.0;   // numeric held as a double
};

class HostRuntime {
 public:
  virtual ~HostRuntime() = default;

  // Arguments of the running entry, numbered from 1. `element` 0 means the argument itself;
  // 1.. an element of an array argument. Out-of-range numbers read as absent (type 0, "", 0).
  virtual int paramCount() = 0;
  virtual uint16_t paramType(int n, int element = 0) = 0;
  virtual const char* paramString(int n, int element = 0) = 0;  // NUL-terminated; valid during the call
  virtual uint32_t paramLength(int n, int element = 0) = 0;
  virtual int16_t paramInt(int n) = 0;
  virtual int32_t paramLong(int n) = 0;
  virtual double paramDouble(int n) = 0;
  virtual bool paramLogical(int n) = 0;
  virtual bool paramFlag(int n) = 0;                  // a logical, or a numeric that is not 0
  virtual void paramDateText(int n, char text[9]) = 0; // YYYYMMDD, 8 blanks for the empty date
  virtual uint32_t paramArrayLength(int n) = 0;

  // Results of the running entry: the last one set wins; none gives NIL. A double carries the
  // host's decimals setting at the moment it is returned or stored.
  virtual void returnLogical(bool value) = 0;
  virtual void returnInt(int16_t value) = 0;
  virtual void returnLong(int32_t value) = 0;
  virtual void returnDouble(double value) = 0;
  virtual void returnString(const char* text) = 0;
  virtual void returnStringLen(const char* text, uint32_t length) = 0;
  virtual void returnDateText(const char* yyyymmdd) = 0;

  // Stores into by-reference argument n, or its element i when it is an array (i = 0 otherwise).
  // They return false, storing nothing, when the argument is not passed by reference.
  virtual bool storeString(const char* text, uint32_t length, int n, int i) = 0;
  virtual bool storeLong(int32_t value, int n, int i) = 0;
  virtual bool storeDouble(double value, int n, int i) = 0;
  virtual bool storeLogical(bool value, int n, int i) = 0;
  virtual bool storeDateText(const char* yyyymmdd, int n, int i) = 0;

  // Movable memory. vmAlloc gives a handle (0 when none); vmLock the block's current far address
  // (0 on failure) and counts locks; an unlocked block may move, so addresses taken while it was
  // locked stop resolving.
  virtual uint16_t vmAlloc(uint32_t size) = 0;
  virtual FarAddress vmLock(uint16_t handle) = 0;
  virtual void vmUnlock(uint16_t handle) = 0;
  virtual int vmLockCount(uint16_t handle) = 0;
  virtual void vmFree(uint16_t handle) = 0;
  // Fixed memory; fixedAlloc does not return when none is left (the host's fatal error).
  virtual void* fixedAlloc(uint32_t size) = 0;
  virtual void fixedFree(void* block) = 0;
  // Ends the run with the host's fatal error (a lock of movable memory that cannot be had).
  [[noreturn]] virtual void fatalError(const char* what) = 0;

  // A runtime error of severity 2 with general code and sub-code `code`; description may be null.
  // Returns after the host's error handler has run.
  virtual void raiseHostError(uint16_t code, const char* description) = 0;

  virtual MemvarInfo findMemvar(const char* name) = 0;

  virtual int hostCurrentArea() = 0;            // 1..kAreaCount
  virtual bool hostTableInArea(int area) = 0;   // the host's own driver has a table open there
  virtual int hostDecimals() = 0;
  virtual void setHostDecimals(int decimals) = 0;

  // Day numbers (Julian Day Numbers, 0 = the empty date) and the date text YYYYMMDD.
  virtual void dayNumberToText(int32_t dayNumber, char text[9]) = 0;
  virtual int32_t textToDayNumber(const char* yyyymmdd) = 0;

  // DOS state the host keeps: the version recorded at start-up (major in the low byte), the
  // file-error word and the extended-error record of the last DOS file call.
  virtual uint16_t dosVersion() = 0;
  virtual void setFileError(uint16_t code) = 0;
  virtual uint16_t fileError() = 0;
  virtual void setExtendedError(uint16_t code, uint8_t errorClass, uint8_t action, uint8_t locus) = 0;

  // Makes an entry callable by name.
  virtual void registerEntry(const char* name, EntryFunction entry) = 0;
};

void bindHost(HostRuntime* runtime);
HostRuntime& host();

// The contract under the names the library's routines use.
inline int paramCount() { return host().paramCount(); }
inline uint16_t paramType(int n, int element = 0) { return host().paramType(n, element); }
inline const char* paramString(int n, int element = 0) { return host().paramString(n, element); }
inline uint32_t paramLength(int n, int element = 0) { return host().paramLength(n, element); }
inline int16_t paramInt(int n) { return host().paramInt(n); }
inline int32_t paramLong(int n) { return host().paramLong(n); }
inline double paramDouble(int n) { return host().paramDouble(n); }
inline bool paramLogical(int n) { return host().paramLogical(n); }
inline bool paramFlag(int n) { return host().paramFlag(n); }
inline void paramDateText(int n, char text[9]) { host().paramDateText(n, text); }
inline uint32_t paramArrayLength(int n) { return host().paramArrayLength(n); }
inline void returnLogical(bool value) { host().returnLogical(value); }
inline void returnInt(int16_t value) { host().returnInt(value); }
inline void returnLong(int32_t value) { host().returnLong(value); }
inline void returnDouble(double value) { host().returnDouble(value); }
inline void returnString(const char* text) { host().returnString(text); }
inline void returnStringLen(const char* text, uint32_t length) { host().returnStringLen(text, length); }
inline void returnDateText(const char* text) { host().returnDateText(text); }
inline void raiseHostError(uint16_t code, const char* description) { host().raiseHostError(code, description); }
inline int hostCurrentArea() { return host().hostCurrentArea(); }
inline int hostDecimals() { return host().hostDecimals(); }

}  // namespace korb
