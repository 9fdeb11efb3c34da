/*
 * Works on one open table by calling the library's entries by name and reading their errors
 * through N_XERROR. The constructor sets up the session, a work area and the field lists;
 * refuseOpen or the destructor undoes that. After a move to a record, fetch leaves a copy in
 * record_ that fetchedBytes and storesFetchedBytes use. Writing goes through the record buffer in
 * the order blankRecord, store, putBytes, insert. Field numbers count from 0 here and from 1 in
 * the entries.
 */
#include "tools/nxutil_layout_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "access/library_codes.h"
#include "access/memory_blocks.h"
#include "access/work_areas.h"
#include "engine/engine_protocol.h"
#include "engine/loaded_record_manager.h"
#include "library/library.h"
#include "records/field_values.h"
#include "platform/dos_services.h"
#include "runtime/runtime.h"
#include "tables/movement_core.h"
#include "tables/open_table.h"
#include "tables/table_files.h"
#include "tools/nxutil_failure.h"

namespace korb::nxutil {

namespace {

constexpr int kOpenModeNormal = 0;
constexpr int kOpenModeReadOnly = 2;

// The library's entries are registered with the process's runtime once.
void registerEntriesOnce() {
  // A function-local static is initialized on the first call alone, so later tables in the process
  // skip the registration.
  static const bool registered = [] {
    registerLibraryEntries();
    return true;
  }();
  static_cast<void>(registered);
}

// An entry called by name; the entries are registered, so every name is callable.
Value call(const char* name, std::vector<Value> arguments = {}) {
  std::optional<Value> result = runtime().call(name, std::move(arguments));
  return result ? std::move(*result) : Value();
}

bool isTrue(const Value& value) {
  return value.kind() == ValueKind::kLogical && value.logicalValue();
}

// N_XERROR: the code the last entry ended with.
int lastCode() {
  // Has to follow the entry in question directly, since another entry may replace the code.
  const Value code = call("N_XERROR");
  return code.kind() == ValueKind::kNumeric ? static_cast<int>(code.integerValue()) : 0;
}

std::string codeMessage(int code) {
  return std::string(statusText(static_cast<uint16_t>(code))) + " (status " +
         std::to_string(code) + ")";
}

OpenTable& tableOf(int area) { return *areaTables[area]; }

}  // namespace

LayoutTable::LayoutTable(const std::string& file, const std::string& layout, Access access) {
  Runtime& host = runtime();
  installDosServices();
  registerEntriesOnce();
  loadRecordManager();
  // Errors are read with N_XERROR after each entry: none is shown or raised as a host error.
  host.assign("N_XERRLVL", Value::integer(0));
  if (!isTrue(call("N_XLOGIN", {Value(), Value(), Value(), Value::character("")}))) {
    refuseOpen("no session with the record manager: " + codeMessage(lastCode()));
  }
  const Value free = call("N__XSELECT", {Value::integer(0)});
  area_ = free.kind() == ValueKind::kNumeric ? static_cast<int>(free.integerValue()) : 0;
  if (area_ == 0) refuseOpen("no free work area");
  // Saved before the switch, so that the destructor or refuseOpen can give the host its work area
  // back.
  previousArea_ = host.currentArea();
  host.selectArea(area_);

  if (file.size() > kMaxPathLength) {
    refuseOpen("the library opens a file name of at most " + std::to_string(kMaxPathLength) +
         " characters");
  }
  // The old open mode is kept, changed for this one open and put back. The code of a failed open
  // is read before that, because the call that restores the mode is an entry too.
  const Value mode = call("N_XOPENMOD");
  call("N_XOPENMOD", {Value::integer(access == Access::kRead ? kOpenModeReadOnly : kOpenModeNormal)});
  const bool opened = isTrue(call("N_XUSE", {Value::character(file), Value::character(layout)}));
  const int code = opened ? 0 : lastCode();
  call("N_XOPENMOD", {mode});
  if (!opened) {
    if (code == kErrorRecordLength) {
      refuseOpen("the layout does not describe the file's records: the widths of its fields (up to "
           "a NOTE or LVAR field) do not add up to the file's record length (error 22)");
    }
    refuseOpen(codeMessage(code));
  }
  open_ = true;

  const OpenTable& table = tableOf(area_);
  // Index i is the same in table.fields, fields_ and the callers' value lists. A layout with a
  // text, a TIME and a hex field gives storedFields_ {0, 1}, convertedFields_ {0} and timeFields_
  // {1}; the hex field is in none of them.
  for (uint16_t i = 0; i < table.fieldCount; ++i) {
    const FieldDescriptor& descriptor = table.fields[i];
    LayoutField field;
    field.name = descriptor.name;
    field.type = descriptor.type;
    field.width = descriptor.width;
    field.decimals = descriptor.decimals;
    field.offset = descriptor.offset;
    field.form = fieldFormOf(descriptor.type);
    if (field.form != FieldForm::kHex) storedFields_.push_back(i);
    if (field.form == FieldForm::kTime) {
      timeFields_.push_back(i);
    } else if (field.form != FieldForm::kHex) {
      convertedFields_.push_back(i);
    }
    fields_.push_back(std::move(field));
  }
}

LayoutTable::~LayoutTable() {
  // Undoes the constructor's steps from last to first; the entries are called while the record
  // manager is still loaded.
  if (inTransaction_) call("N_XTRANABT");
  if (open_) call("N_XCLOSE");
  call("N_XLOGOUT");
  runtime().selectArea(previousArea_);
  unloadRecordManager();
}

// A constructor that throws leaves no object whose destructor would end the session.
void LayoutTable::refuseOpen(const std::string& what) {
  call("N_XLOGOUT");
  // area_ is still 0 when no work area was selected, and then there is none to restore.
  if (area_ != 0) runtime().selectArea(previousArea_);
  unloadRecordManager();
  throw Failure(what);
}

int LayoutTable::keyCount() const { return tableOf(area_).keyCount; }

uint32_t LayoutTable::recordCount() {
  const Value count = call("N_XLASTREC");
  return count.kind() == ValueKind::kNumeric ? static_cast<uint32_t>(count.integerValue()) : 0;
}

void LayoutTable::beginTransaction() {
  if (!isTrue(call("N_XTRANON"))) {
    throw Failure("begin transaction: " + codeMessage(lastCode()));
  }
  inTransaction_ = true;
}

std::string LayoutTable::endTransaction() {
  // Cleared before the call, so a failed commit is not followed by an abort from the destructor.
  inTransaction_ = false;
  if (isTrue(call("N_XTRANOFF"))) return "";
  return codeMessage(lastCode());
}

void LayoutTable::abortTransaction() {
  if (!inTransaction_) return;
  inTransaction_ = false;
  call("N_XTRANABT");
}

// Key -1 becomes 0, physical order, and key 0 becomes 1, the first key.
void LayoutTable::orderBy(int key) { setKeyNumber(area_, key + 1); }

// Whether the table stands on a record is read from its eof flag, as N_XEOF answers it.
bool LayoutTable::first() {
  if (!isTrue(call("N_XGOTOTOP"))) throw Failure("the first record: " + codeMessage(lastCode()));
  return tableOf(area_).eof == 0;
}

bool LayoutTable::next() {
  if (!isTrue(call("N_XSKIP"))) throw Failure("the next record: " + codeMessage(lastCode()));
  return tableOf(area_).eof == 0;
}

// The caller must end with floatRecord and not use the span after it. Without bytes, the block is
// floated before the throw, since the caller gets no span to release.
std::span<uint8_t> LayoutTable::lockedRecord() {
  OpenTable& table = tableOf(area_);
  refreshBlock(table.recordBuffer);
  const uint32_t size = recordBufferSize(table);
  uint8_t* bytes = blockBytes(table.recordBuffer, size);
  if (bytes == nullptr) {
    floatBlock(table.recordBuffer);
    throw Failure("the record buffer cannot be had");
  }
  return std::span<uint8_t>(bytes, size);
}

void LayoutTable::floatRecord() { floatBlock(tableOf(area_).recordBuffer); }

void LayoutTable::fetch(std::vector<FetchedValue>& values) {
  values.resize(fields_.size());
  OpenTable& table = tableOf(area_);
  // The record buffer stays in place over all the conversions (their own locks nest in this
  // one), so each text is copied from where the conversion left it.
  const std::span<uint8_t> record = lockedRecord();
  for (size_t i : convertedFields_) {
    // transferValue is one shared object that the next fetchField overwrites, so it is cleared
    // before and copied out after each conversion.
    clearTransferValue();
    fetchField(table, table.fields[i]);
    const TransferValue& fetched = transferValue;
    FetchedValue& value = values[i];
    value.kind = fetched.kind;
    value.integer = fetched.integer;
    value.number = fetched.number;
    value.decimals = fetched.decimals;
    value.logical = fetched.logical;
    if (fetched.kind == kKindCharacter && fetched.text != nullptr) {
      value.text.assign(fetched.text, fetched.length);
    } else {
      // The caller may pass the same vector for record after record; a text from the last one must
      // not remain.
      value.text.clear();
    }
  }
  record_.assign(record.begin(), record.end());
  floatRecord();
  for (size_t i : timeFields_) {
    values[i].kind = kKindTime;
    values[i].text = timeText(fetchedBytes(i), false);
  }
}

std::span<const uint8_t> LayoutTable::fetchedBytes(size_t field) const {
  // Needs an earlier fetch; the span points into record_, which the next fetch overwrites.
  const LayoutField& f = fields_[field];
  return std::span<const uint8_t>(record_.data() + f.offset, f.width);
}

bool LayoutTable::storesFetchedBytes(size_t field, const Value& value) {
  call("N_XREPLACE", {Value::integer(static_cast<int64_t>(field) + 1), value});
  const LayoutField& f = fields_[field];
  const std::span<uint8_t> record = lockedRecord();
  const bool same = std::memcmp(record.data() + f.offset, record_.data() + f.offset, f.width) == 0;
  floatRecord();
  return same;
}

// The qualifier is needed: plain blankRecord would name this method.
void LayoutTable::blankRecord() { korb::blankRecord(tableOf(area_)); }

void LayoutTable::store(const std::vector<Value>& values) {
  std::vector<Value> arguments;
  arguments.reserve(2 * storedFields_.size());
  // N_XREPLACE takes pairs of number and value: fields 0 and 2 give the arguments 1, value, 3,
  // value.
  for (size_t i : storedFields_) {
    if (values[i].isNil()) continue;
    arguments.push_back(Value::integer(static_cast<int64_t>(i) + 1));
    arguments.push_back(values[i]);
  }
  if (arguments.empty()) return;
  call("N_XREPLACE", std::move(arguments));
  if (const int code = lastCode(); code != 0) {
    throw Failure("N_XREPLACE refused a field: " + codeMessage(code));
  }
}

void LayoutTable::putBytes(size_t field, std::span<const uint8_t> bytes) {
  const LayoutField& f = fields_[field];
  const std::span<uint8_t> record = lockedRecord();
  // The smaller size keeps the copy inside the field; fewer bytes than its width leave the rest as
  // it was.
  std::memcpy(record.data() + f.offset, bytes.data(), std::min<size_t>(bytes.size(), f.width));
  floatRecord();
}

int LayoutTable::insert() {
  if (isTrue(call("N_XINSERT", {Value::logical(true)}))) return 0;
  const int code = lastCode();
  // To the caller 0 means inserted, so a refusal without a code becomes -1.
  return code == 0 ? -1 : code;
}

void requireDistinctNames(const std::vector<LayoutField>& fields) {
  std::unordered_set<std::string_view> seen;
  for (const LayoutField& field : fields) {
    if (!seen.insert(field.name).second) {
      throw Failure("the layout has two fields named '" + field.name +
                    "' (export and import tell fields by their names)");
    }
  }
  if (fields.empty()) throw Failure("the layout has no field (each takes 32 characters)");
}

std::string readLayoutFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read the layout file " + path + ": " + std::strerror(errno));
  std::string layout;
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode can leave a CR at the end, so it is cut here. Lines join without a separator: AB
    // and CD give ABCD.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    layout += line;
  }
  // Both the end of the file and a read error end the loop; bad tells the error apart.
  if (in.bad()) throw Failure("cannot read the layout file " + path);
  return layout;
}

}  // namespace korb::nxutil
