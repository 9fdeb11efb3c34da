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

  // The value replaced in place, as assigning Value::character(...) and the others would, but
  // without a value built and moved: a text keeps the storage the value's text had, so a text
  // that fits it allocates nothing.
  void setNil();
  void setCharacter(const char* bytes, size_t length);
  void setInteger(int64_t number);
  void setNumber(double number, int decimals);
  void setLogical(bool flag);
  void setDate(int32_t dayNumber);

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

  // For a reference: the value referred to, and assignment through it. `referred` gives the
  // value in place (null when the element referred to is no longer there; the value itself when
  // it is no reference), valid until the variable or the array changes.
  Value dereference() const;
  Value* referred() const;
  void assignThrough(const Value& value) const;

 private:
  ValueKind kind_ = ValueKind::kNil;
  std::string text_;
  // Everything but the text's storage back to NIL.
  void clearScalars();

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
