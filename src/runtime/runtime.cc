/*
 * Holds the state of the host behind its calls: callable names, argument frames, memory variables,
 * error handlers, settings, movable memory and dates. A call looks its name up in a hash table,
 * pushes a frame with the arguments and opens a variable scope; the param, store and return
 * methods then work on the current frame, and both end with the call. Movable blocks are reached
 * by handle and have a usable address only while locked. Dates are day numbers, with 0 as the
 * blank date. The one instance is created on first use.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos_services.h"
#include "platform/interrupts.h"

namespace korb {

namespace {

constexpr int kMaxDecimals = 15;
// Eight blanks; with the terminator these are the 9 bytes copied into a date buffer.
constexpr const char* kBlankDate = "        ";

std::string upperName(std::string_view name) {
  std::string upper(name);
  // toupper is defined only for values of unsigned char and EOF, so bytes above 127 need the inner
  // cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// A name upper-cased for a lookup: in a buffer on the stack when it fits (names of entries,
// functions and variables are short), else in a string of its own.
class UpperKey {
 public:
  explicit UpperKey(std::string_view name) {
    if (name.size() <= sizeof(buffer_)) {
      for (size_t i = 0; i < name.size(); ++i) {
        buffer_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      }
      key_ = std::string_view(buffer_, name.size());
    } else {
      long_ = upperName(name);
      key_ = long_;
    }
  }
  // Not copyable: the view points into the object's own buffer or string, and a copied view would
  // still point into the old object.
  UpperKey(const UpperKey&) = delete;
  UpperKey& operator=(const UpperKey&) = delete;
  std::string_view view() const { return key_; }

 private:
  char buffer_[64];
  std::string long_;
  std::string_view key_;
};

// The table is indexed by the kind, so its order must follow ValueKind; the assertion checks only
// that the reference is still the seventh kind.
uint16_t typeBits(const Value& value) {
  // By ValueKind: NIL, character, numeric, logical, date, array, reference (no type of its own).
  static constexpr uint16_t kBits[] = {kHostNone,    kHostCharacter, kHostNumeric, kHostLogical,
                                       kHostDate,    kHostArray,     kHostNone};
  static_assert(static_cast<int>(ValueKind::kReference) == 6, "a type bit for every kind");
  return kBits[static_cast<int>(value.kind())];
}

// Settings whose value is a logical; SET accepts "ON" and "OFF" for them.
bool isLogicalSetting(int setting) {
  switch (setting) {
    case kSetExact: case kSetFixed: case kSetExclusive: case kSetSoftSeek: case kSetUnique:
    case kSetDeleted: case kSetCancel: case kSetDebug: case kSetConsole: case kSetAlternate:
    case kSetExtra: case kSetPrinter: case kSetBell: case kSetConfirm: case kSetEscape:
    case kSetInsert: case kSetExit: case kSetIntensity: case kSetScoreboard: case kSetDelimiters:
    case kSetWrap: case kSetMessageCentre: case kSetScrollBreak:
      return true;
    default:
      return false;
  }
}

bool isNumericSetting(int setting) {
  switch (setting) {
    case kSetDecimals: case kSetEpoch: case kSetTypeahead: case kSetCursor: case kSetMargin:
    case kSetMessage:
      return true;
    default:
      return false;
  }
}

std::string trimmedUpper(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(' ');
  return upperName(std::string_view(text).substr(start, end - start + 1));
}

// Gregorian calendar date to Julian Day Number and back (valid for years 1 to 9999).
constexpr int32_t julianDay(int year, int month, int day) {
  int a = (month - 14) / 12;
  return (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
         (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
}

// Inverse of julianDay by integer steps that take off centuries, then years, then months: 2451545
// gives n = 68, i = 99, j = 11 and so 1 January 2000. 64 bits keep the products from overflowing.
void civilDate(int32_t dayNumber, int& year, int& month, int& day) {
  int64_t l = static_cast<int64_t>(dayNumber) + 68569;
  int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  int64_t j = 80 * l / 2447;
  day = static_cast<int>(l - 2447 * j / 80);
  l = j / 11;
  month = static_cast<int>(j + 2 - 12 * l);
  year = static_cast<int>(100 * (n - 49) + i + l);
}

constexpr bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; textToDayNumber checks it before calling.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Day numbers 1721426 and 5373484; dayNumberToText writes blanks for anything outside them, so
// also for 0.
constexpr int32_t kFirstDay = julianDay(1, 1, 1);
constexpr int32_t kLastDay = julianDay(9999, 12, 31);

}  // namespace

// The instance is never deleted, so it can still be used while static objects are destroyed at
// exit. Its constructor must not call runtime(), since the static would then be entered again
// during its own initialisation.
Runtime& runtime() {
  static Runtime* instance = [] {
    auto* created = new Runtime();
    bindHost(created);
    return created;
  }();
  return *instance;
}

namespace {
// A program linked with the runtime has it bound before main runs, so library entries may be
// registered before anything else asks for the runtime. Everything the construction touches is
// created on first use, so the order of static initialisation does not matter.
[[maybe_unused]] const bool boundAtStart = (runtime(), true);
}  // namespace

// Starts with one variable scope that outlives every call, and with block 0 in place but never
// handed out, because handle 0 means failure.
Runtime::Runtime() : scopes_(1), blocks_(1) {
  settings_[kSetExact] = Value::logical(false);
  settings_[kSetDecimals] = Value::integer(2);
  settings_[kSetDateFormat] = Value::character("mm/dd/yy");
  settings_[kSetEpoch] = Value::integer(1900);
  settings_[kSetCancel] = Value::logical(true);
  settings_[kSetTypeahead] = Value::integer(50);
  settings_[kSetCursor] = Value::integer(1);
  settings_[kSetDevice] = Value::character("SCREEN");
  settings_[kSetEscape] = Value::logical(true);
  settings_[kSetIntensity] = Value::logical(true);
  settings_[kSetScoreboard] = Value::logical(true);
  settings_[kSetDelimiterChars] = Value::character("::");
  settings_[kSetMessage] = Value::integer(0);
  settings_[kSetScrollBreak] = Value::logical(true);
  // Logical settings not given a value above become false, so reading one gives a logical and not
  // NIL.
  for (int setting = 0; setting < kSettingCount; ++setting) {
    if (isLogicalSetting(setting) && settings_[setting].isNil()) settings_[setting] = Value::logical(false);
  }

  // The DOS version is asked once, at start-up, as the host does.
  if (getVector(kDosServicesVector) == 0) installDosServices();
  Registers registers;
  // AH = 30h is the DOS call for the version; it answers in AX with the major number in AL and the
  // minor in AH.
  registers.ax = 0x3000;
  interrupt(kDosServicesVector, registers);
  dosVersion_ = registers.ax;

  // Last, when the settings and the callable table are ready for use.
  registerHostFunctions(*this);
}

// --- Calls -------------------------------------------------------------------------------------

// Eight bytes at a time with bit 5 of each byte cleared, so that a-z hash as A-Z do (other bytes
// that differ only in that bit share a hash too; sameName tells them apart). A name of eight bytes
// or more ends with its last eight bytes, which may overlap the word before.
uint64_t Runtime::CallableTable::hashName(std::string_view name) {
  constexpr uint64_t kFold = 0xDFDFDFDFDFDFDFDFull;
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  const char* bytes = name.data();
  const size_t size = name.size();
  // The size goes in first, so names that give the same folded word but differ in length start
  // from different values, such as "AB" and "AB" with a blank after it.
  uint64_t hash = size * kMultiplier;
  auto mix = [&hash](uint64_t word) {
    hash = (hash ^ (word & kFold)) * kMultiplier;
    // Slots are picked by the low bits, so the high bits, which the multiplication mixes best, are
    // folded down into them.
    hash ^= hash >> 31;
  };
  if (size >= 8) {
    uint64_t word;
    for (size_t i = 0; i + 8 < size; i += 8) {
      // memcpy reads the eight bytes at any alignment.
      std::memcpy(&word, bytes + i, 8);
      mix(word);
    }
    std::memcpy(&word, bytes + size - 8, 8);
    mix(word);
  } else {
    uint64_t word = 0;
    // Short names are packed low byte first with zeros above: "SET" gives 0x544553, and "set"
    // gives the same after the fold.
    for (size_t i = 0; i < size; ++i) word |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    mix(word);
  }
  return hash;
}

// `key` is upper case; `name` is compared without regard to case (ASCII letters).
bool Runtime::CallableTable::sameName(std::string_view key, std::string_view name) {
  const size_t size = key.size();
  if (size != name.size()) return false;
  // Names are mostly given as registered: 8 to 16 bytes compare as two words that may overlap.
  if (size >= 8 && size <= 16) {
    uint64_t keyWords[2], nameWords[2];
    std::memcpy(&keyWords[0], key.data(), 8);
    std::memcpy(&keyWords[1], key.data() + size - 8, 8);
    std::memcpy(&nameWords[0], name.data(), 8);
    std::memcpy(&nameWords[1], name.data() + size - 8, 8);
    // For 10 bytes the words cover bytes 0 to 7 and 2 to 9, so together they cover the whole name.
    // A difference may be one of case only, so it falls through to the slow comparison.
    if (keyWords[0] == nameWords[0] && keyWords[1] == nameWords[1]) return true;
  } else if (std::memcmp(key.data(), name.data(), size) == 0) {
    return true;
  }
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])))) return false;
  }
  return true;
}

// The slot count must be a power of two, because the probes use size - 1 as a mask; grow doubles
// it and so keeps that.
Runtime::CallableTable::CallableTable() : slots_(kFirstSlotCount) {}

// No name is registered empty, and the table is never full, so the probe ends at a free slot.
const Runtime::Callable* Runtime::CallableTable::find(std::string_view name) const {
  const uint64_t hash = hashName(name);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.name.empty()) return nullptr;
    // Comparing the stored hash first spares nearly all name comparisons with the wrong slot.
    if (slot.hash == hash && sameName(slot.name, name)) return &slot.callable;
  }
}

// Gives the entry of the name, new or existing. The reference is good only until the next add,
// which may move the slots to a larger table.
Runtime::Callable& Runtime::CallableTable::add(std::string_view name) {
  // At most half the slots are in use: with 64 slots, the 33rd name gives 66 > 64 and doubles the
  // table. This keeps probes short and leaves the free slot that ends them.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const uint64_t hash = hashName(name);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.name.empty()) {
      slot.hash = hash;
      slot.name = upperName(name);
      ++used_;
      return slot.callable;
    }
    if (slot.hash == hash && sameName(slot.name, name)) return slot.callable;
  }
}

// Places each slot again by its stored hash under the wider mask. The names are already distinct,
// so any free slot on the probe will do without a comparison.
void Runtime::CallableTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (Slot& slot : old) {
    if (slot.name.empty()) continue;
    size_t i = slot.hash & mask;
    while (!slots_[i].name.empty()) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }
}

Runtime::Frame& Runtime::pushFrame(std::vector<Value>& arguments) {
  // Frames are kept and used again at the same depth. Each is allocated on its own, so a nested
  // call that enlarges the list does not move the frames of the calls around it.
  if (depth_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
  Frame& frame = *frames_[depth_++];
  // The frame takes the caller's arguments; the caller's vector takes the frame's emptied one
  // and frees it when the call returns.
  frame.arguments.swap(arguments);
  current_ = &frame;
  return frame;
}

// The frame is emptied for the next call: its arguments (which may hold references to variables
// and arrays) and texts end with the call, as a frame of its own would.
void Runtime::popFrame() {
  Frame& frame = *current_;
  frame.arguments.clear();
  frame.result.setNil();
  if (!frame.texts.empty()) frame.texts.clear();
  --depth_;
  // The frame of the calling function becomes current again, or none after the outermost call.
  current_ = depth_ == 0 ? nullptr : frames_[depth_ - 1].get();
}

// Gives no value for an unknown name, which differs from a NIL result. When one name has both an
// entry and a function, the entry runs.
std::optional<Value> Runtime::call(std::string_view name, std::vector<Value> arguments) {
  const Callable* callable = callables_.find(name);
  if (callable == nullptr) return std::nullopt;
  // Copied out of the table, since the code that runs may register names and make the table move
  // its slots.
  const EntryFunction entry = callable->entry;
  if (entry == nullptr) return callFunction(callable->function, arguments);

  // The frame ends with the call, also when the entry leaves by an exception of the host's.
  Frame& frame = pushFrame(arguments);
  FrameGuard guard{*this};
  ProcedureScope scope(*this);
  entry();
  // The result is moved out before the guards are destroyed, so it is taken before popFrame sets
  // it to NIL.
  return std::move(frame.result);
}

std::optional<Value> Runtime::callFunction(std::shared_ptr<const HostFunction> function,
                                           std::vector<Value>& arguments) {
  // `function` is held: it may register others, also under its own name, while it runs.
  if (!function) return std::nullopt;
  Frame& frame = pushFrame(arguments);
  FrameGuard guard{*this};
  ProcedureScope scope(*this);
  // The result is what the function returns; the result field of the frame is not read on this
  // path.
  return (*function)(frame.arguments);
}

bool Runtime::isCallable(std::string_view name) const {
  const Callable* callable = callables_.find(name);
  return callable != nullptr && (callable->entry != nullptr || callable->function);
}

void Runtime::registerFunction(std::string_view name, HostFunction function) {
  if (name.empty()) return;
  // A name registered again gets the new function, while a call already running keeps the old one
  // alive through its own pointer.
  callables_.add(name).function = std::make_shared<const HostFunction>(std::move(function));
}

void Runtime::registerEntry(const char* name, EntryFunction entry) {
  if (name == nullptr || *name == '\0' || entry == nullptr) return;
  callables_.add(name).entry = entry;
}

// The top frame belongs to the function that asks, PCOUNT for example, so the caller's is the
// second from the top. Without one the count is 0.
int Runtime::callerArgumentCount() const {
  if (depth_ < 2) return 0;
  return static_cast<int>(frames_[depth_ - 2]->arguments.size());
}

// Arguments count from 1. Null means no call is running or the argument was not given; a reference
// is given as it is, not followed.
const Value* Runtime::rawArgument(int n) {
  Frame* frame = current_;
  if (frame == nullptr || n < 1 || static_cast<size_t>(n) > frame->arguments.size()) return nullptr;
  return &frame->arguments[static_cast<size_t>(n - 1)];
}

// Follows a reference and then, for an element above 0, steps into the array. Null means there is
// nothing to read, while a lost reference reads as NIL. The pointer leads to the live value, so it
// must not be kept over changes to the variable or array.
const Value* Runtime::argumentView(int n, int element) {
  static const Value kNil;
  const Value* raw = rawArgument(n);
  if (raw == nullptr) return nullptr;
  const Value* value = raw;
  if (raw->kind() == ValueKind::kReference) {
    value = raw->referred();
    if (value == nullptr) value = &kNil;  // a reference to an element no longer there
  }
  if (element == 0) return value;
  if (value->kind() != ValueKind::kArray || element < 0) return nullptr;
  const ValueArray& elements = *value->elements();
  if (static_cast<size_t>(element) > elements.size()) return nullptr;
  return &elements[static_cast<size_t>(element - 1)];
}

// --- Arguments ---------------------------------------------------------------------------------

int Runtime::paramCount() {
  return current_ == nullptr ? 0 : static_cast<int>(current_->arguments.size());
}

// Only a whole argument can carry the by-reference bit; an element is reported with its own type
// alone.
uint16_t Runtime::paramType(int n, int element) {
  const Value* raw = rawArgument(n);
  if (raw == nullptr) return kHostNone;
  if (element == 0) {
    if (raw->kind() != ValueKind::kReference) return typeBits(*raw);
    const Value* referred = raw->referred();
    return static_cast<uint16_t>((referred == nullptr ? kHostNone : typeBits(*referred)) | kHostByReference);
  }
  const Value* value = argumentView(n, element);
  return value == nullptr ? kHostNone : typeBits(*value);
}

const char* Runtime::paramString(int n, int element) {
  const Value* raw = rawArgument(n);
  if (raw == nullptr) return "";
  // The frame owns an argument passed by value, so its text can be given without a copy.
  if (element == 0 && raw->kind() == ValueKind::kCharacter) return raw->text().c_str();
  const Value* value = argumentView(n, element);
  if (!value || value->kind() != ValueKind::kCharacter) return "";
  // A text of a variable or an array may change while the call runs: the call keeps its copy.
  Frame& frame = *current_;
  // Each copy is added at the front and the earlier ones stay in place, so pointers given before
  // in this call remain good until popFrame clears them.
  frame.texts.push_front(value->text());
  return frame.texts.front().c_str();
}

uint32_t Runtime::paramLength(int n, int element) {
  const Value* raw = rawArgument(n);
  if (raw != nullptr && element == 0 && raw->kind() == ValueKind::kCharacter) {
    return static_cast<uint32_t>(raw->text().size());
  }
  const Value* value = argumentView(n, element);
  if (!value || value->kind() != ValueKind::kCharacter) return 0;
  return static_cast<uint32_t>(value->text().size());
}

// Keeps the low 16 bits of the value: 65535 reads as -1 and 70000 as 4464. A missing argument
// gives 0.
int16_t Runtime::paramInt(int n) {
  const Value* value = argumentView(n, 0);
  if (!value) return 0;
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value->integerValue()) & 0xFFFF));
}

// Keeps the low 32 bits in the same way: 4294967295 reads as -1.
int32_t Runtime::paramLong(int n) {
  const Value* value = argumentView(n, 0);
  if (!value) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->integerValue()) & 0xFFFFFFFF));
}

double Runtime::paramDouble(int n) {
  const Value* value = argumentView(n, 0);
  return !value ? 0.0 : value->numberValue();
}

// Strict: a number gives false even when it is not zero; paramFlag is the one that accepts
// numbers.
bool Runtime::paramLogical(int n) {
  const Value* value = argumentView(n, 0);
  return value && value->kind() == ValueKind::kLogical && value->logicalValue();
}

bool Runtime::paramFlag(int n) {
  const Value* value = argumentView(n, 0);
  if (!value) return false;
  if (value->kind() == ValueKind::kLogical) return value->logicalValue();
  if (value->kind() == ValueKind::kNumeric) return value->numberValue() != 0.0;
  return false;
}

// The buffer must have room for 9 bytes. Anything but a date gives eight blanks, so the text has
// the same length in every case.
void Runtime::paramDateText(int n, char text[9]) {
  const Value* value = argumentView(n, 0);
  if (!value || value->kind() != ValueKind::kDate) {
    std::memcpy(text, kBlankDate, 9);
    return;
  }
  dayNumberToText(value->dayNumber(), text);
}

uint32_t Runtime::paramArrayLength(int n) {
  const Value* value = argumentView(n, 0);
  if (!value || value->kind() != ValueKind::kArray) return 0;
  return static_cast<uint32_t>(value->elements()->size());
}

// --- Results -----------------------------------------------------------------------------------

void Runtime::returnLogical(bool value) {
  // Without a running call there is no frame and the result is dropped; the other return methods
  // do the same.
  if (Frame* frame = currentFrame()) frame->result.setLogical(value);
}

void Runtime::returnInt(int16_t value) {
  if (Frame* frame = currentFrame()) frame->result.setInteger(value);
}

void Runtime::returnLong(int32_t value) {
  if (Frame* frame = currentFrame()) frame->result.setInteger(value);
}

void Runtime::returnDouble(double value) {
  // The number takes the decimals of the setting at this moment, so a later SET does not change
  // how it is shown.
  if (Frame* frame = currentFrame()) frame->result.setNumber(value, hostDecimals());
}

void Runtime::returnString(const char* text) {
  if (Frame* frame = currentFrame()) frame->result.setCharacter(text, text == nullptr ? 0 : std::strlen(text));
}

void Runtime::returnStringLen(const char* text, uint32_t length) {
  if (Frame* frame = currentFrame()) frame->result.setCharacter(text, length);
}

void Runtime::returnDateText(const char* yyyymmdd) {
  if (Frame* frame = currentFrame()) frame->result.setDate(textToDayNumber(yyyymmdd));
}

// --- Stores through references -----------------------------------------------------------------

Value* Runtime::storeTarget(int n, int i, bool& stored) {
  stored = false;
  const Value* raw = rawArgument(n);
  if (raw == nullptr || i < 0) return nullptr;
  if (i == 0) {
    // A value passed without a reference cannot be stored to, and the caller is told so.
    if (raw->kind() != ValueKind::kReference) return nullptr;
    // A reference to an element no longer there takes the store and keeps nothing.
    stored = true;
    return raw->referred();
  }
  // An element: of the array a reference refers to, or of an array passed by value (arrays are
  // shared, so the caller sees the change).
  const Value* target = raw->referred();
  if (target == nullptr || target->kind() != ValueKind::kArray) return nullptr;
  ValueArray& elements = *target->elements();
  if (static_cast<size_t>(i) > elements.size()) return nullptr;
  stored = true;
  return &elements[static_cast<size_t>(i - 1)];
}

bool Runtime::storeString(const char* text, uint32_t length, int n, int i) {
  bool stored = false;
  // A null text is stored as empty, whatever length came with it.
  if (Value* target = storeTarget(n, i, stored)) target->setCharacter(text, text == nullptr ? 0 : length);
  return stored;
}

bool Runtime::storeLong(int32_t value, int n, int i) {
  bool stored = false;
  if (Value* target = storeTarget(n, i, stored)) target->setInteger(value);
  return stored;
}

bool Runtime::storeDouble(double value, int n, int i) {
  bool stored = false;
  if (Value* target = storeTarget(n, i, stored)) target->setNumber(value, hostDecimals());
  return stored;
}

bool Runtime::storeLogical(bool value, int n, int i) {
  bool stored = false;
  if (Value* target = storeTarget(n, i, stored)) target->setLogical(value);
  return stored;
}

bool Runtime::storeDateText(const char* yyyymmdd, int n, int i) {
  bool stored = false;
  if (Value* target = storeTarget(n, i, stored)) target->setDate(textToDayNumber(yyyymmdd));
  return stored;
}

// --- Memory variables --------------------------------------------------------------------------

std::shared_ptr<MemoryVariable> Runtime::findVariable(std::string_view name) {
  UpperKey upper(name);
  std::string_view key = upper.view();
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    for (auto variable = scope->rbegin(); variable != scope->rend(); ++variable) {
      if ((*variable)->name == key) return *variable;
    }
  }
  auto found = publics_.find(key);
  return found == publics_.end() ? nullptr : found->second;
}

std::shared_ptr<MemoryVariable> Runtime::declarePublic(std::string_view name) {
  std::string key = upperName(name);
  // Declaring a public that exists keeps its value; only a new one starts as false.
  if (publics_.count(key) == 0) {
    publics_[key] = std::make_shared<MemoryVariable>(MemoryVariable{key, Value::logical(false)});
  }
  // Looked up again by name, so the result is the private when one of that name hides the public.
  return findVariable(key);
}

std::shared_ptr<MemoryVariable> Runtime::declarePrivate(std::string_view name) {
  std::string key = upperName(name);
  auto& scope = scopes_.back();
  // Only the innermost scope is searched: a caller's private of the same name is hidden, not
  // reused, and comes back when the scope ends.
  for (auto& variable : scope) {
    if (variable->name == key) return variable;
  }
  scope.push_back(std::make_shared<MemoryVariable>(MemoryVariable{key, Value()}));
  return scope.back();
}

void Runtime::assign(std::string_view name, const Value& value) {
  std::shared_ptr<MemoryVariable> variable = findVariable(name);
  // A name found nowhere becomes a public, so it outlives the call that assigned it.
  if (!variable) {
    std::string key = upperName(name);
    variable = std::make_shared<MemoryVariable>(MemoryVariable{key, Value()});
    publics_[key] = variable;
  }
  variable->value = value;
}

// Removes only the innermost variable of the name, so one that it hid becomes visible again. An
// unknown name is ignored.
void Runtime::release(std::string_view name) {
  std::string key = upperName(name);
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    for (auto variable = scope->rbegin(); variable != scope->rend(); ++variable) {
      if ((*variable)->name == key) {
        // erase needs a forward iterator, and the base of a reverse iterator lies one element
        // further on, hence the step with next.
        scope->erase(std::next(variable).base());
        return;
      }
    }
  }
  publics_.erase(key);
}

Runtime::ProcedureScope::ProcedureScope(Runtime& runtime) : runtime_(runtime) {
  runtime_.scopes_.emplace_back();
}

Runtime::ProcedureScope::~ProcedureScope() {
  // The first scope belongs to no call and is never removed, so declarePrivate can rely on there
  // being a last one.
  if (runtime_.scopes_.size() > 1) runtime_.scopes_.pop_back();
}

MemvarInfo Runtime::findMemvar(const char* name) {
  MemvarInfo info;
  if (name == nullptr) return info;
  std::shared_ptr<MemoryVariable> variable = findVariable(name);
  if (!variable) return info;
  info.exists = true;
  const Value& value = variable->value;
  info.type = typeBits(value);
  switch (value.kind()) {
    case ValueKind::kNumeric:
      // Only an integer that fits 32 bits goes out as a long; fractions and larger numbers go out
      // as a double, with the flag set.
      if (value.isInteger() && value.integerValue() >= INT32_MIN && value.integerValue() <= INT32_MAX) {
        info.longValue = static_cast<int32_t>(value.integerValue());
      } else {
        info.numericIsDouble = true;
        info.doubleValue = value.numberValue();
      }
      break;
    case ValueKind::kLogical:
      info.longValue = value.logicalValue() ? 1 : 0;
      break;
    case ValueKind::kDate:
      info.longValue = value.dayNumber();
      break;
    // Texts, arrays and NIL report only that they exist and their type.
    default:
      break;
  }
  return info;
}

// --- Runtime errors ----------------------------------------------------------------------------

void Runtime::pushErrorHandler(HostErrorHandler handler) { errorHandlers_.push_back(std::move(handler)); }

void Runtime::popErrorHandler() {
  if (!errorHandlers_.empty()) errorHandlers_.pop_back();
}

// Calls the newest handler and returns if the handler does. With no usable handler the error is
// only printed, and the caller goes on.
void Runtime::raiseHostError(uint16_t code, const char* description) {
  HostError error{kSeverityError, code, code, description == nullptr ? std::string() : description};
  int index = static_cast<int>(errorHandlers_.size()) - 1;
  // An error raised inside a handler goes to the one below it, so a failing handler cannot call
  // itself without end. With handlers 0 to 2, an error while 2 runs goes to 1, one while 1 runs
  // goes to 0, and the next is printed.
  if (!runningHandlers_.empty()) index = std::min(index, runningHandlers_.back() - 1);
  if (index < 0 || !errorHandlers_[static_cast<size_t>(index)]) {
    std::fprintf(stderr, "host error %u: %s\n", static_cast<unsigned>(code), error.description.c_str());
    return;
  }
  HostErrorHandler handler = errorHandlers_[static_cast<size_t>(index)];  // may pop itself
  struct RunningGuard {
    std::vector<int>& running;
    // The destructor also runs when the handler leaves by an exception, so later errors reach the
    // newest handler again.
    ~RunningGuard() { running.pop_back(); }
  };
  runningHandlers_.push_back(index);
  RunningGuard running{runningHandlers_};
  handler(error);
}

// --- Work areas and settings -------------------------------------------------------------------

void Runtime::selectArea(int area) {
  // An area out of range is ignored and the selection stays, so the current area can be used as an
  // index.
  if (area >= 1 && area <= kAreaCount) currentArea_ = area;
}

// Gives 0, which is no area, when every one has a table.
int Runtime::firstFreeHostArea() const {
  for (int area = 1; area <= kAreaCount; ++area) {
    if (!hostTables_[static_cast<size_t>(area)]) return area;
  }
  return 0;
}

void Runtime::setHostTable(int area, bool open) {
  if (area >= 1 && area <= kAreaCount) hostTables_[static_cast<size_t>(area)] = open;
}

// Only the open marks are cleared; the selected area stays the same.
void Runtime::closeAllHostTables() { hostTables_.fill(false); }

int Runtime::hostCurrentArea() { return currentArea_; }

bool Runtime::hostTableInArea(int area) {
  return area >= 1 && area <= kAreaCount && hostTables_[static_cast<size_t>(area)];
}

// Gives the value from before the call in every case, so a refused value looks like an accepted
// one to the caller. An unknown setting gives NIL.
Value Runtime::set(int setting, std::optional<Value> newValue) {
  if (setting < 0 || setting >= kSettingCount) return Value();
  Value old = settings_[static_cast<size_t>(setting)];
  if (!newValue) return old;
  Value value = newValue->kind() == ValueKind::kReference ? newValue->dereference() : *newValue;
  if (isLogicalSetting(setting) && value.kind() == ValueKind::kCharacter) {
    std::string word = trimmedUpper(value.text());
    // Blanks around the word and its case do not matter: " on " sets true. Any other text leaves
    // the setting as it was.
    if (word != "ON" && word != "OFF") return old;
    value = Value::logical(word == "ON");
  }
  if (isLogicalSetting(setting) && value.kind() != ValueKind::kLogical) return old;
  if (isNumericSetting(setting) && value.kind() != ValueKind::kNumeric) return old;
  if (setting == kSetDecimals) {
    double decimals = value.numberValue();
    // Written as a negated range so that NaN, which fails every comparison, is refused too. A
    // fraction is then cut off: 2.7 sets 2.
    if (!(decimals >= 0 && decimals <= kMaxDecimals)) return old;
    value = Value::integer(static_cast<int64_t>(decimals));
  }
  settings_[static_cast<size_t>(setting)] = value;
  return old;
}

// Needs no check, since the constructor, set and setHostDecimals store only integers from 0 to 15
// here.
int Runtime::hostDecimals() { return static_cast<int>(settings_[kSetDecimals].integerValue()); }

void Runtime::setHostDecimals(int decimals) {
  if (decimals >= 0 && decimals <= kMaxDecimals) settings_[kSetDecimals].setInteger(decimals);
}

// --- Movable and fixed memory ------------------------------------------------------------------

void Runtime::setMoveOnEveryLock(bool on) { moveOnEveryLock_ = on; }

// Null for handle 0, for one not handed out and for a freed one. The pointer leads into the
// vector, so it must not be kept over a vmAlloc, which may enlarge that.
Runtime::MovableBlock* Runtime::block(uint16_t handle) {
  if (handle == 0 || handle >= blocks_.size()) return nullptr;
  MovableBlock& movable = blocks_[handle];
  return movable.inUse ? &movable : nullptr;
}

uint16_t Runtime::vmAlloc(uint32_t size) {
  if (size > kMaxSegmentSize) return 0;
  // Handles are handed out round-robin, so a freed handle is not soon given again.
  constexpr uint32_t kHandleCount = 0x10000;
  // Tries each handle from 1 to 65535 once; the count steps from 65535 back to 1, passing over 0.
  for (uint32_t tried = 0; tried < kHandleCount - 1; ++tried) {
    uint32_t handle = nextHandle_;
    nextHandle_ = handle == kHandleCount - 1 ? 1 : handle + 1;
    if (handle >= blocks_.size()) blocks_.resize(handle + 1);
    MovableBlock& movable = blocks_[handle];
    if (movable.inUse) continue;
    movable = MovableBlock{};
    // The storage is zeroed, and a size of 0 still gets one byte. If memory runs out, the slot is
    // not yet marked in use and stays free.
    movable.bytes.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
    if (!movable.bytes) return 0;
    movable.size = size;
    movable.inUse = true;
    return static_cast<uint16_t>(handle);
  }
  return 0;
}

// New storage and a new segment number for an unlocked block; its bytes are copied over and the
// old storage released, so every address of the old place stops resolving.
bool Runtime::moveBlock(MovableBlock& movable) {
  const uint32_t size = movable.size == 0 ? 1 : movable.size;
  std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size]);  // filled by the copy
  if (!fresh) return false;
  std::memcpy(fresh.get(), movable.bytes.get(), size);
  uint16_t segment = mapSegment(fresh.get(), movable.size);
  // On failure the block keeps its old storage and segment, and the new storage is freed on
  // return.
  if (segment == 0) return false;
  movable.bytes = std::move(fresh);
  movable.segment = segment;
  return true;
}

// Gives an address that is good until the last unlock; 0 means a bad handle or a failed move, and
// then the lock is not counted.
FarAddress Runtime::vmLock(uint16_t handle) {
  MovableBlock* movable = block(handle);
  if (movable == nullptr) return 0;
  // Only the first lock may move the block, as further ones share an address that is already in
  // use.
  if (movable->lockCount == 0) {
    ++firstLocks_;
    bool move = moveOnEveryLock_ || movable->segment == 0 || firstLocks_ % kMoveInterval == 0;
    // The block comes back under the segment number it had before, if that can be mapped again;
    // otherwise it moves to a new one.
    if (!move && !mapSegmentAt(movable->segment, movable->bytes.get(), movable->size)) move = true;
    if (move && !moveBlock(*movable)) return 0;
  }
  ++movable->lockCount;
  return makeFarAddress(movable->segment, 0);
}

void Runtime::vmUnlock(uint16_t handle) {
  MovableBlock* movable = block(handle);
  if (movable == nullptr || movable->lockCount == 0) return;
  // Only the last unlock takes the mapping away. The number stays in the block, so the next first
  // lock can ask for it again.
  if (--movable->lockCount == 0) unmapSegment(movable->segment);
}

int Runtime::vmLockCount(uint16_t handle) {
  MovableBlock* movable = block(handle);
  return movable == nullptr ? 0 : movable->lockCount;
}

void Runtime::vmFree(uint16_t handle) {
  MovableBlock* movable = block(handle);
  if (movable == nullptr) return;
  // An unlocked block has no mapping left to remove. This must come before the reset, which clears
  // the segment number.
  if (movable->lockCount > 0) unmapSegment(movable->segment);
  *movable = MovableBlock{};
}

// The memory is zeroed and never null, because fatalError does not return; it is given back with
// fixedFree.
void* Runtime::fixedAlloc(uint32_t size) {
  void* memory = std::calloc(1, size == 0 ? 1 : size);
  if (memory == nullptr) fatalError("out of fixed memory");
  return memory;
}

void Runtime::fixedFree(void* block) { std::free(block); }

void Runtime::setFatalHook(std::function<void()> hook) { fatalHook_ = std::move(hook); }

// Ends the process with status 3 after the hook has run and the message is written.
void Runtime::fatalError(const char* what) {
  if (fatalHook_) {
    std::function<void()> hook = std::move(fatalHook_);  // once, even if the hook fails again
    hook();
  }
  std::fprintf(stderr, "fatal: %s\n", what == nullptr ? "" : what);
  std::fflush(stderr);
  std::exit(3);
}

// --- Dates -------------------------------------------------------------------------------------

void Runtime::dayNumberToText(int32_t dayNumber, char text[9]) {
  if (dayNumber < kFirstDay || dayNumber > kLastDay) {
    std::memcpy(text, kBlankDate, 9);
    return;
  }
  int year, month, day;
  civilDate(dayNumber, year, month, day);
  // Written digit by digit: the year is 1 to 9999, the month and day two digits each.
  auto writeDigits = [](char* out, int number, int count) {
    for (int i = count - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
  };
  writeDigits(text, year, 4);
  writeDigits(text + 4, month, 2);
  writeDigits(text + 6, day, 2);
  text[8] = '\0';
}

// Takes exactly eight digits and ignores what follows. Every text that is no date gives 0, which
// dayNumberToText writes as blanks.
int32_t Runtime::textToDayNumber(const char* yyyymmdd) {
  if (yyyymmdd == nullptr) return 0;
  int digits[8];
  for (int i = 0; i < 8; ++i) {
    if (yyyymmdd[i] < '0' || yyyymmdd[i] > '9') return 0;  // also stops at NUL
    digits[i] = yyyymmdd[i] - '0';
  }
  int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  int month = digits[4] * 10 + digits[5];
  int day = digits[6] * 10 + digits[7];
  // The month is checked before daysInMonth is called with it, so 29 February passes in 2024 and
  // gives 0 in 2023.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return 0;
  return julianDay(year, month, day);
}

// --- DOS state ---------------------------------------------------------------------------------

uint16_t Runtime::dosVersion() { return dosVersion_; }

void Runtime::setFileError(uint16_t code) { fileError_ = code; }

uint16_t Runtime::fileError() { return fileError_; }

void Runtime::setExtendedError(uint16_t code, uint8_t errorClass, uint8_t action, uint8_t locus) {
  extendedError_ = ExtendedErrorRecord{code, errorClass, action, locus};
}

}  // namespace korb
