/*
 * Turns the rows of a CSV or JSON input into records and inserts them into a data file.
 * importRecords opens the input and the table, then hands row after row to a RecordBuilder, which
 * matches cells to fields, converts them, fills the record buffer, reads it back and inserts the
 * record. The builder's per-field vectors share the layout's field numbers and are reused from row
 * to row. For CSV, takeHeader has to run before the first importRow. A bad row comes back as a
 * message, while a Failure ends the import.
 */
#include "tools/nxutil_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "engine/engine_protocol.h"
#include "tools/nxutil_exchange_options.h"
#include "tools/nxutil_failure.h"
#include "tools/nxutil_field_text.h"
#include "tools/nxutil_layout_table.h"
#include "tools/nxutil_progress.h"
#include "tools/nxutil_row_formats.h"

namespace korb::nxutil {

namespace {

// Rows between two looks at the progress bar.
constexpr uint64_t kProgressStep = 256;

// Changes just a to z, whatever the locale; names with accented letters therefore match only when
// those letters have the same case.
std::string upperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

const char* formName(FieldForm form) {
  switch (form) {
    case FieldForm::kText: return "text";
    case FieldForm::kInteger: return "integer";
    case FieldForm::kNumber: return "number";
    case FieldForm::kDate: return "date";
    case FieldForm::kTime: return "time";
    case FieldForm::kLogical: return "logical";
    case FieldForm::kHex: return "hex";
  }
  return "";
}

// The lookup takes 16 bits but the number is printed whole: a status of -1, which
// LayoutTable::insert can return, is looked up as 65535 and shown as -1.
std::string statusMessageOf(int status) {
  return std::string(statusText(static_cast<uint16_t>(status))) + " (status " +
         std::to_string(status) + ")";
}

// Builds one record from each row: the row's values placed by name onto the layout's fields,
// each read in its field's form, stored with N_XREPLACE (the hex fields as their bytes), fetched
// back to see that the field keeps what the row says, and inserted.
class RecordBuilder {
 public:
  // Keeps references to the table and its field list, so the table has to outlive the builder. The
  // vectors get their size here, except kept_, which LayoutTable::fetch sizes.
  RecordBuilder(LayoutTable& table, const ImportOptions& options)
      : table_(table), fields_(table.fields()), keepCsvOrder_(options.format == RowFormat::kCsv),
        coding_(textCodingOf(options.format, options.rawText)), cells_(fields_.size()),
        values_(fields_.size()), bytes_(fields_.size()), texts_(fields_.size()) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      // The layout's names are put into the input's coding, so that a header or key is compared
      // byte for byte. Of two equal names emplace would keep the first.
      byName_.emplace(upperAscii(encodeText(fields_[i].name, coding_)), i);
    }
  }

  // CSV: the header row names the field of each column; each field once, all of them.
  void takeHeader(const Row& header) {
    // Appends to columns_, so it is meant for a single call. With fields NAME and CITY, the header
    // city,name gives columns_ {1, 0}: the first cell of a later row goes to field 1.
    std::vector<bool> named(fields_.size(), false);
    for (size_t column = 0; column < header.cells.size(); ++column) {
      const std::string& name = header.cells[column].text;
      const size_t field = fieldNamed(name);
      if (field == kNone) {
        throw Failure("the header (line " + std::to_string(header.line) + "): column " +
                      std::to_string(column + 1) + " names no field of the layout: " + quotedText(name));
      }
      if (named[field]) {
        throw Failure("the header (line " + std::to_string(header.line) + ") names field " +
                      fields_[field].name + " twice");
      }
      named[field] = true;
      columns_.push_back(field);
    }
    // With unknown, repeated and now missing names refused, columns_ holds each field number
    // exactly once, which placeCells relies on.
    for (size_t field = 0; field < fields_.size(); ++field) {
      if (!named[field]) {
        throw Failure("the header (line " + std::to_string(header.line) + ") has no column for field " +
                      fields_[field].name);
      }
    }
  }

  // Stores the row as a new record: "" when it is inserted, else the reason it is not.
  std::string importRow(const Row& row) {
    // All cells are placed and converted before the record buffer is touched, so an unreadable
    // value ends the row without changing it.
    if (std::string fault = placeCells(row); !fault.empty()) return fault;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (std::string fault = readField(i, *cells_[i]); !fault.empty()) {
        return "field " + fields_[i].name + ": " + fault;
      }
    }
    // Blanking clears what the previous row, perhaps a refused one, left in the buffer. store
    // covers the fields with a text form, putBytes the hex ones. store throws when N_XREPLACE
    // fails, and that ends the import even with --keep-going.
    table_.blankRecord();
    table_.store(values_);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].form == FieldForm::kHex) table_.putBytes(i, bytes_[i]);
    }
    // Reads the buffer, not the file: a value the field cannot hold is found before the row is
    // inserted.
    table_.fetch(kept_);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (std::string fault = checkKept(i); !fault.empty()) {
        return "field " + fields_[i].name + ": " + fault;
      }
    }
    if (const int status = table_.insert(); status != 0) {
      return "the record manager refused the record: " + statusMessageOf(status);
    }
    return "";
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t fieldNamed(const std::string& name) const {
    auto found = byName_.find(upperAscii(name));
    return found == byName_.end() ? kNone : found->second;
  }

  // cells_[i]: the row's value for field i.
  std::string placeCells(const Row& row) {
    // cells_ gets pointers into the row, so the row must stay unchanged until importRow is done
    // with them.
    if (keepCsvOrder_) {
      if (row.cells.size() != columns_.size()) {
        return std::to_string(row.cells.size()) + " values for the header's " +
               std::to_string(columns_.size()) + " columns";
      }
      for (size_t column = 0; column < columns_.size(); ++column) {
        cells_[columns_[column]] = &row.cells[column];
      }
      return "";
    }
    // A null pointer marks a field without a value so far; leftovers of the previous row would
    // look like repeated names.
    std::fill(cells_.begin(), cells_.end(), nullptr);
    for (size_t k = 0; k < row.cells.size(); ++k) {
      const size_t field = fieldNamed(row.names[k]);
      if (field == kNone) return "the layout has no field " + quotedText(row.names[k]);
      if (cells_[field] != nullptr) return "field " + fields_[field].name + " is given twice";
      cells_[field] = &row.cells[k];
    }
    // A missing key is a fault, not a blank field; readField refuses a null as well.
    for (size_t field = 0; field < fields_.size(); ++field) {
      if (cells_[field] == nullptr) return "no value for field " + fields_[field].name;
    }
    return "";
  }

  // The cell in field i's form: values_[i] for N_XREPLACE, bytes_[i] for a hex field, and
  // texts_[i], the bytes of a text, to compare with what the field keeps.
  std::string readField(size_t i, const Cell& cell) {
    const LayoutField& field = fields_[i];
    if (cell.kind == CellKind::kNull) return std::string("null is no ") + formName(field.form);
    const bool text = cell.kind == CellKind::kText;
    std::string why;
    switch (field.form) {
      case FieldForm::kText:
        if (!text) return "a text (a JSON string) is needed, not " + quotedText(cell.text);
        if (!decodeText(cell.text, coding_, texts_[i], why)) return why;
        values_[i] = Value::character(texts_[i]);
        return "";
      case FieldForm::kInteger:
      case FieldForm::kNumber: {
        double number = 0;
        // By kind, just a logical is refused: a text cell such as "12" is parsed like a bare 12.
        if (cell.kind == CellKind::kLogical || !parseNumberText(cell.text, number)) {
          return quotedText(cell.text) + " is no number";
        }
        // 12.0 passes, since trunc leaves it as it is; 12.5 becomes 12 and is refused.
        if (field.form == FieldForm::kInteger && std::trunc(number) != number) {
          return quotedText(cell.text) + " is no whole number";
        }
        values_[i] = Value::number(number, 0);
        return "";
      }
      case FieldForm::kDate: {
        if (!text) return "a date (a JSON string) is needed, not " + quotedText(cell.text);
        int32_t day = 0;
        if (!parseIsoDate(cell.text, day, why)) return why;
        values_[i] = Value::date(day);
        return "";
      }
      case FieldForm::kTime:
        if (!text) return "a time (a JSON string) is needed, not " + quotedText(cell.text);
        if (!parseTimeText(cell.text, texts_[i], why)) return why;
        values_[i] = Value::character(texts_[i]);
        return "";
      case FieldForm::kLogical: {
        bool flag = false;
        if (cell.kind == CellKind::kNumber || !parseLogicalText(cell.text, flag)) {
          return quotedText(cell.text) + " is neither true nor false";
        }
        values_[i] = Value::logical(flag);
        return "";
      }
      case FieldForm::kHex:
        if (!text) return "hex bytes (a JSON string) are needed, not " + quotedText(cell.text);
        // Fills bytes_[i] and leaves values_[i] alone, because LayoutTable::store passes over hex
        // fields.
        if (!parseHex(cell.text, field.width, bytes_[i], why)) return why;
        return "";
    }
    return "";
  }

  // Whether field i keeps, as the library reads it back, what the row gave it.
  std::string checkKept(size_t i) {
    const LayoutField& field = fields_[i];
    const Value& given = values_[i];
    const FetchedValue& kept = kept_[i];
    switch (field.form) {
      case FieldForm::kText: {
        const std::string_view wanted = withoutTrailingBlanks(texts_[i]);
        const std::string_view got = withoutTrailingBlanks(kept.text);
        if (wanted == got) return "";
        // What is kept is the start of the text, so it was cut: ABCDEFG in a field of 5 bytes
        // comes back as ABCDE, reported as 5 of 7 bytes.
        if (wanted.starts_with(got)) {
          return "the field keeps only " + std::to_string(got.size()) + " of the text's " +
                 std::to_string(wanted.size()) + " bytes";
        }
        return "the field does not keep the text as it is";
      }
      case FieldForm::kInteger:
        if (kept.integer == given.numberValue()) return "";
        return numberText(given.numberValue(), 0) + " does not fit the field (it keeps " +
               std::to_string(kept.integer) + ")";
      case FieldForm::kNumber: {
        // Both sides are written with the field's own decimals: with 2 of them, a given 1.234 and
        // a kept 1.23 both read 1.23 and pass. Extra decimals are thus dropped without a fault.
        const std::string wanted = numberText(given.numberValue(), kept.decimals);
        const std::string got = numberText(kept.number, kept.decimals);
        if (wanted == got) return "";
        return wanted + " does not fit the field (it keeps " + got + ")";
      }
      case FieldForm::kDate:
        if (kept.integer == given.dayNumber()) return "";
        return "the field does not keep the date " + isoDate(given.dayNumber());
      case FieldForm::kTime:
        if (kept.text == given.text()) return "";
        return "the field does not keep the time " + given.text();
      case FieldForm::kLogical:
        if (kept.logical == given.logicalValue()) return "";
        return "the field does not keep the logical";
      case FieldForm::kHex:
        return "";
    }
    return "";
  }

  LayoutTable& table_;
  const std::vector<LayoutField>& fields_;
  bool keepCsvOrder_;
  TextCoding coding_;
  std::unordered_map<std::string, size_t> byName_;
  std::vector<size_t> columns_;  // CSV: the field of each column
  // Points into the row being imported; stale once the next row is read.
  std::vector<const Cell*> cells_;
  std::vector<Value> values_;
  std::vector<std::vector<uint8_t>> bytes_;
  std::vector<std::string> texts_;
  std::vector<FetchedValue> kept_;
};

// The input named on the command line, or the standard input; closed with the object.
class Input {
 public:
  explicit Input(const std::string& path) {
    if (path.empty()) {
      file_ = stdin;
      name_ = "the standard input";
      return;
    }
    // Binary mode hands the bytes to the reader as they are. A throw here leaves nothing to close.
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    name_ = path;
  }
  ~Input() {
    if (file_ != stdin) std::fclose(file_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::FILE* file() const { return file_; }
  const std::string& name() const { return name_; }
  // The size of a regular file, 0 for anything else (a pipe, a terminal).
  uint64_t size() const {
    // Asks the open stream, not a path, so a file redirected into the standard input has its size
    // too.
    struct stat info {};
    if (::fstat(fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<uint64_t>(info.st_size);
  }

 private:
  std::string name_;
  std::FILE* file_ = nullptr;
};

}  // namespace

int importRecords(const std::string& file, const std::vector<std::string_view>& arguments) {
  const ImportOptions options = parseImportOptions(arguments);
  // The order of these objects matters: the reader uses the input's stream, the builder the table,
  // and destruction runs in reverse. An input that cannot be opened also stops the run before the
  // data file is touched.
  Input input(options.input);
  LayoutTable table(file, options.layout, LayoutTable::Access::kWrite);
  requireDistinctNames(table.fields());
  std::unique_ptr<RowReader> rows = RowReader::make(options.format, input.file(), input.name());
  RecordBuilder builder(table, options);
  const uint64_t size = input.size();
  ProgressBar progress(progressWanted(false) && size >= kProgressThresholdBytes, size);

  // Every record of the import goes in one transaction: all of them or, when the import stops,
  // none. With --keep-going a bad row is left out and the transaction goes on (the record
  // manager takes back a refused insert by itself, the rest of the transaction stays).
  table.beginTransaction();
  uint64_t rowNumber = 0;
  uint64_t imported = 0;
  uint64_t skipped = 0;
  try {
    Row row;
    if (options.format == RowFormat::kCsv) {
      if (!rows->next(row)) throw Failure("the input has no header row");
      builder.takeHeader(row);
    }
    while (rows->next(row)) {
      ++rowNumber;
      const std::string fault = builder.importRow(row);
      if (rowNumber % kProgressStep == 0) progress.update(rows->consumed());
      if (fault.empty()) {
        ++imported;
        continue;
      }
      const std::string where =
          "row " + std::to_string(rowNumber) + " (line " + std::to_string(row.line) + "): ";
      if (!options.keepGoing) throw Failure(where + fault);
      ++skipped;
      progress.finish(false);
      std::fprintf(stderr, "nxutil: %s: %s%s (skipped)\n", file.c_str(), where.c_str(),
                   fault.c_str());
    }
  } catch (const Failure& failure) {
    // Aborts before the zero count is reported. An exception of another type passes by this
    // handler; ~LayoutTable aborts the transaction as the stack unwinds.
    table.abortTransaction();
    std::printf("imported 0 records\n");
    throw Failure(std::string(failure.what()) + "; records stored: 0");
  }
  if (std::string failed = table.endTransaction(); !failed.empty()) {
    std::printf("imported 0 records\n");
    throw Failure("commit of " + std::to_string(imported) + " records failed: " + failed +
                  "; records stored: 0");
  }
  progress.finish(true);
  if (skipped == 0) {
    std::printf("imported %llu records\n", static_cast<unsigned long long>(imported));
  } else {
    std::printf("imported %llu records, skipped %llu rows\n",
                static_cast<unsigned long long>(imported), static_cast<unsigned long long>(skipped));
  }
  // Skipped rows do not change the exit status; they show in the count and on the standard error.
  return 0;
}

}  // namespace korb::nxutil
