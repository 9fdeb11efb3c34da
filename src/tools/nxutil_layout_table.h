// A data file opened through the library with a field layout, as a program on the host runtime
// opens it: the runtime bound, the library's entries registered, the process's record manager
// loaded, a session, N_XUSE in a free work area, and the entries called by name from then on
// (N_XFETCH and N_XREPLACE with every field at once, N_XGOTOTOP, N_XSKIP, N_XINSERT, the
// transaction entries). Only what no entry offers is taken from the library's tables: the
// descriptors of the layout, the key of reference, the blank record and the bytes of the fields
// that no conversion reads or writes. Every refusal throws a Failure with the reason. Used by
// nxutil's export and import.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/value.h"
#include "tools/nxutil_field_text.h"

namespace korb::nxutil {

// What the fetch gives for one field: the library's transfer value (records/field_values.h), its
// text copied out of the record buffer. A TIME field's text is the HH:MM:SS that the delivery to
// the host makes of the time.
struct FetchedValue {
  uint16_t kind = 0;  // TransferKind; kKindNone for a field without a text form
  int32_t integer = 0;
  double number = 0;
  int decimals = 0;
  bool logical = false;
  std::string text;
};

struct LayoutField {
  std::string name;  // as the library read it from the layout: upper case, trimmed
  uint8_t type = 0;  // the type code (tables/open_table.h)
  uint16_t width = 0;
  uint8_t decimals = 0;
  uint16_t offset = 0;  // of its first byte in the record buffer, which starts with a length word
  FieldForm form = FieldForm::kText;
};

class LayoutTable {
 public:
  // kRead opens the file read-only (the record manager refuses every write), kWrite normally.
  enum class Access { kRead, kWrite };

  // Opens `file` with `layout` (the text N_XUSE takes). A layout whose fixed part is not the
  // file's record length, a file that cannot be opened and a path longer than the library takes
  // are refused.
  LayoutTable(const std::string& file, const std::string& layout, Access access);
  // Closes the table, ends the session, unloads the record manager; an open transaction is
  // aborted.
  ~LayoutTable();
  LayoutTable(const LayoutTable&) = delete;
  LayoutTable& operator=(const LayoutTable&) = delete;

  const std::vector<LayoutField>& fields() const { return fields_; }
  int keyCount() const;
  // N_XLASTREC.
  uint32_t recordCount();

  // N_XTRANON, N_XTRANOFF (the reason when it fails, "" when it succeeds), N_XTRANABT.
  void beginTransaction();
  [[nodiscard]] std::string endTransaction();
  void abortTransaction();

  // --- Reading -------------------------------------------------------------------------------
  // Navigation from now on follows key `key`, or physical order for -1.
  void orderBy(int key);
  // N_XGOTOTOP, N_XSKIP: false at the end of the file.
  [[nodiscard]] bool first();
  [[nodiscard]] bool next();
  // The fetch of every field with a text form into `values` (one per field; kind none for the
  // others): the conversion N_XFETCH runs (fetchField), TIME fields as HH:MM:SS of their time
  // of day (timeText). Also a copy of the record for fetchedBytes.
  void fetch(std::vector<FetchedValue>& values);
  // The bytes of field `field` in the record the last fetch copied.
  std::span<const uint8_t> fetchedBytes(size_t field) const;
  // Whether N_XREPLACE of `value` into field `field` writes the bytes that field has in the
  // record the last fetch copied. The record buffer is changed; the next move reads it again.
  [[nodiscard]] bool storesFetchedBytes(size_t field, const Value& value);

  // --- Writing -------------------------------------------------------------------------------
  // The record buffer blank, as at the end of the file.
  void blankRecord();
  // N_XREPLACE of every field with a text form, values[i] into field i (NIL values are left).
  void store(const std::vector<Value>& values);
  // Puts `bytes` (the field's width) into field `field` of the record buffer as they are.
  void putBytes(size_t field, std::span<const uint8_t> bytes);
  // N_XINSERT without the reread; 0, or the status with which the record was refused.
  [[nodiscard]] int insert();

 private:
  // Ends what the constructor began (the session, the record manager) and throws `what`.
  [[noreturn]] void refuseOpen(const std::string& what);
  std::span<uint8_t> lockedRecord();
  void floatRecord();

  int area_ = 0;
  int previousArea_ = 1;
  bool open_ = false;
  bool inTransaction_ = false;
  std::vector<LayoutField> fields_;
  // The fields with a text form other than TIME, converted by fetchField; the TIME fields, whose
  // text is their time of day as the library decodes it (the fetch would round the hundredths).
  std::vector<size_t> convertedFields_;
  std::vector<size_t> timeFields_;
  std::vector<size_t> storedFields_;
  std::vector<uint8_t> record_;
};

// Export and import tell the fields by their names (CSV's header, JSON's keys): a layout that
// names two fields alike is refused.
void requireDistinctNames(const std::vector<LayoutField>& fields);

// Reads a layout from the file `path`: its lines (each without its CR LF or LF) joined.
std::string readLayoutFile(const std::string& path);

}  // namespace korb::nxutil
