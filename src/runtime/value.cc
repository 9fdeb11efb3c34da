/*
 * Builds, replaces and reads the runtime's variant value. Each kind uses its own members and the
 * others stay at their defaults, which the setters rely on when they reset a value before filling
 * it. Copies of an array or reference share its target, so a change made through one is seen
 * through all. References are followed one level, and an element's index is checked at each use.
 */
#include "runtime/value.h"

#include <cmath>
#include <limits>

#include "runtime/runtime.h"

namespace korb {

namespace {

// A double truncated toward zero, held within int64 (NaN reads as 0).
int64_t truncateToInteger(double number) {
  if (std::isnan(number)) return 0;
  constexpr double kLimit = 9223372036854775807.0;
  // As a double the limit rounds up to 2^63, one more than int64 can hold, so >= is needed to keep
  // the cast below in range.
  if (number >= kLimit) return std::numeric_limits<int64_t>::max();
  if (number <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

}  // namespace

Value Value::character(std::string bytes) {
  Value value;
  value.kind_ = ValueKind::kCharacter;
  value.text_ = std::move(bytes);
  return value;
}

Value Value::integer(int64_t number) {
  Value value;
  value.kind_ = ValueKind::kNumeric;
  value.isInteger_ = true;
  value.integer_ = number;
  return value;
}

Value Value::number(double number, int decimals) {
  Value value;
  value.kind_ = ValueKind::kNumeric;
  value.double_ = number;
  // A negative count of decimals is taken as 0, as in setNumber.
  value.decimals_ = decimals < 0 ? 0 : decimals;
  return value;
}

Value Value::logical(bool flag) {
  Value value;
  value.kind_ = ValueKind::kLogical;
  value.flag_ = flag;
  return value;
}

Value Value::date(int32_t dayNumber) {
  Value value;
  value.kind_ = ValueKind::kDate;
  value.dayNumber_ = dayNumber < 0 ? 0 : dayNumber;
  return value;
}

Value Value::array(ValueArray elements) {
  return array(std::make_shared<ValueArray>(std::move(elements)));
}

Value Value::array(std::shared_ptr<ValueArray> elements) {
  Value value;
  value.kind_ = ValueKind::kArray;
  // A null pointer becomes a new empty array, so an array value made here has elements to point
  // to.
  value.array_ = elements ? std::move(elements) : std::make_shared<ValueArray>();
  return value;
}

Value Value::referenceTo(std::shared_ptr<MemoryVariable> variable) {
  Value value;
  value.kind_ = ValueKind::kReference;
  value.variable_ = std::move(variable);
  return value;
}

Value Value::referenceTo(std::shared_ptr<ValueArray> array, size_t index) {
  Value value;
  value.kind_ = ValueKind::kReference;
  value.array_ = std::move(array);
  // Stored unchecked: the array may grow or shrink before the reference is used.
  value.index_ = index;
  return value;
}

void Value::clearScalars() {
  kind_ = ValueKind::kNil;
  isInteger_ = false;
  integer_ = 0;
  double_ = 0.0;
  decimals_ = 0;
  flag_ = false;
  dayNumber_ = 0;
  // Drops this value's share only; the array lives on while others hold it.
  if (array_) array_.reset();
  if (variable_) variable_.reset();
  index_ = 0;
}

// A NIL value has nothing to clear but its text: every way to NIL leaves the rest at rest.
void Value::setNil() {
  if (kind_ != ValueKind::kNil) clearScalars();
  text_.clear();
}

void Value::setCharacter(const char* bytes, size_t length) {
  if (kind_ != ValueKind::kNil) clearScalars();
  kind_ = ValueKind::kCharacter;
  // A null pointer gives empty text whatever the length says. Otherwise the length decides, so NUL
  // bytes are kept.
  if (bytes == nullptr) length = 0;
  text_.assign(bytes == nullptr ? "" : bytes, length);
}

void Value::setInteger(int64_t number) {
  setNil();
  kind_ = ValueKind::kNumeric;
  isInteger_ = true;
  integer_ = number;
}

void Value::setNumber(double number, int decimals) {
  // Also puts isInteger_ back to false, without which the readers would take integer_ instead of
  // double_.
  setNil();
  kind_ = ValueKind::kNumeric;
  double_ = number;
  decimals_ = decimals < 0 ? 0 : decimals;
}

void Value::setLogical(bool flag) {
  setNil();
  kind_ = ValueKind::kLogical;
  flag_ = flag;
}

void Value::setDate(int32_t dayNumber) {
  setNil();
  kind_ = ValueKind::kDate;
  dayNumber_ = dayNumber < 0 ? 0 : dayNumber;
}

int64_t Value::integerValue() const {
  if (kind_ != ValueKind::kNumeric) return 0;
  // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  return isInteger_ ? integer_ : truncateToInteger(double_);
}

double Value::numberValue() const {
  if (kind_ != ValueKind::kNumeric) return 0.0;
  return isInteger_ ? static_cast<double>(integer_) : double_;
}

Value Value::dereference() const {
  if (kind_ != ValueKind::kReference) return *this;
  if (variable_) return variable_->value;
  // The index counts from 1: index 3 of a three-element array is its last element, while 0 or 4
  // gives NIL.
  if (array_ && index_ >= 1 && index_ <= array_->size()) return (*array_)[index_ - 1];
  return Value();
}

Value* Value::referred() const {
  // The const is cast away, so the caller can change this very value through the pointer.
  if (kind_ != ValueKind::kReference) return const_cast<Value*>(this);
  if (variable_) return &variable_->value;
  if (array_ && index_ >= 1 && index_ <= array_->size()) return &(*array_)[index_ - 1];
  return nullptr;
}

// Const because the target changes, not the reference. A value that is no reference, or an index
// outside the array, makes this do nothing; the array is not extended.
void Value::assignThrough(const Value& value) const {
  if (kind_ != ValueKind::kReference) return;
  if (variable_) {
    variable_->value = value;
  } else if (array_ && index_ >= 1 && index_ <= array_->size()) {
    (*array_)[index_ - 1] = value;
  }
}

char typeLetter(const Value& value) {
  switch (value.kind()) {
    case ValueKind::kNil: return 'U';
    case ValueKind::kCharacter: return 'C';
    case ValueKind::kNumeric: return 'N';
    case ValueKind::kLogical: return 'L';
    case ValueKind::kDate: return 'D';
    case ValueKind::kArray: return 'A';
    case ValueKind::kReference: {
      Value referred = value.dereference();
      // A reference to another reference gives U instead of being followed, so references that
      // form a circle cannot recurse forever.
      return referred.kind() == ValueKind::kReference ? 'U' : typeLetter(referred);
    }
  }
  return 'U';
}

}  // namespace korb
