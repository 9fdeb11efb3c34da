// Values of the host runtime: NIL, character (bytes, NUL allowed), numeric (an integer or a
// double, with the decimals it displays with), logical, date (day number, 0 = empty), array
// (shared and mutable, as the host's arrays are) and references to a memory variable or an array
// element, which by-reference arguments carry. Used by the runtime, nxsh and korb.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korb {

class Value;
using ValueArray = std::vector<Value>;

struct MemoryVariable;  // runtime/memory_variables.h

enum class ValueKind { kNil, kCharacter, kNumeric, kLogical, kDate, kArray, kReference };

class Value {
 public:
  Value() = default;  // NIL
  static Value character(std::string bytes);
  static Value integer(int64_t number);                 // decimals 0
  static Value number(double number, int decimals);     // a double shown with `decimals`
  static Value logical(bool flag);
  static Value date(int32_t dayNumber);
  static Value array(ValueArray elements);
  static Value array(std::shared_ptr<ValueArray> elements);
  // A reference to a memory variable, or to element `index` (1-based) of an array.
  static Value referenceTo(std::shared_ptr<MemoryVariable> variable);
  static Value referenceTo(std::shared_ptr<ValueArray> array, size_t index);

  ValueKind kind() const { return kind_; }
  bool isNil() const { return kind_ == ValueKind::kNil; }

  const std::string& text() const { return text_; }          // character
  bool isInteger() const { return isInteger_; }               // numeric held as an integer
  int64_t integerValue() const;                               // numeric, truncated
  double numberValue() const;                                 // numeric as a double
  int decimals() const { return decimals_; }                  // numeric
  bool logicalValue() const { return flag_; }
  int32_t dayNumber() const { return dayNumber_; }
  const std::shared_ptr<ValueArray>& elements() const { return array_; }

  // For a reference: the value referred to, and assignment through it.
  Value dereference() const;
  void assignThrough(const Value& value) const;

 private:
  ValueKind kind_ = ValueKind::kNil;
  std::string text_;
  bool isInteger_ = false;
  int64_t integer_ = 0;
  double double_ = 0.0;
  int decimals_ = 0;
  bool flag_ = false;
  int32_t dayNumber_ = 0;
  std::shared_ptr<ValueArray> array_;
  std::shared_ptr<MemoryVariable> variable_;
  size_t index_ = 0;
};

// The host's type letter of a value: C, N, L, D, A, U (NIL).
char typeLetter(const Value& value);

}  // namespace korb
