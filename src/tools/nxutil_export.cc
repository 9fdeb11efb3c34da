#include "tools/nxutil_export.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/nxutil_exchange_options.h"
#include "tools/nxutil_failure.h"
#include "tools/nxutil_field_text.h"
#include "tools/nxutil_layout_table.h"
#include "tools/nxutil_progress.h"
#include "tools/nxutil_row_formats.h"

namespace korb::nxutil {

namespace {

// Records between two looks at the progress bar.
constexpr uint64_t kProgressStep = 1024;

// Writes the fields of the current record, one value each, as their forms want them.
class RecordWriter {
 public:
  RecordWriter(LayoutTable& table, RowWriter& rows, const ExportOptions& options)
      : table_(table), rows_(rows), keepBlanks_(options.keepBlanks),
        coding_(textCodingOf(options.format, options.rawText)) {}

  void write() {
    table_.fetch(values_);
    rows_.beginRow();
    const std::vector<LayoutField>& fields = table_.fields();
    for (size_t i = 0; i < fields.size(); ++i) writeField(i, fields[i], values_[i]);
    rows_.endRow();
  }

 private:
  void writeField(size_t i, const LayoutField& field, const FetchedValue& value) {
    switch (field.form) {
      case FieldForm::kText: {
        const std::string_view text = keepBlanks_ ? std::string_view(value.text)
                                                  : withoutTrailingBlanks(value.text);
        if (needsEncoding(text, coding_)) {
          rows_.value(CellKind::kText, encodeText(text, coding_));
        } else {
          rows_.value(CellKind::kText, text);
        }
        break;
      }
      case FieldForm::kInteger: {
        char digits[16];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value.integer);
        rows_.value(CellKind::kNumber, std::string_view(digits, end.ptr));
        break;
      }
      case FieldForm::kNumber: {
        const std::string text = numberOf(i, value.number, value.decimals);
        rows_.value(std::isfinite(value.number) ? CellKind::kNumber : CellKind::kText, text);
        break;
      }
      case FieldForm::kDate:
        rows_.value(CellKind::kText, isoDate(value.integer));
        break;
      case FieldForm::kTime:
        rows_.value(CellKind::kText, timeText(table_.fetchedBytes(i), true));
        break;
      case FieldForm::kLogical:
        rows_.value(CellKind::kLogical, value.logical ? "true" : "false");
        break;
      case FieldForm::kHex:
        rows_.value(CellKind::kText, hexText(table_.fetchedBytes(i)));
        break;
    }
  }


  // The number with the field's decimals when that text gives the field's bytes back (it reads
  // as this very double, or a store of what it reads writes the same bytes); otherwise the
  // shortest text that reads as this double.
  std::string numberOf(size_t i, double number, int decimals) {
    std::string text = numberText(number, decimals);
    // The library's text of a value that rounds to zero has no minus sign; a negative zero
    // keeps it here, so that its text reads back as the same double.
    if (std::signbit(number) && !text.starts_with('-') && std::isfinite(number)) text.insert(0, 1, '-');
    double read = 0;
    if (!parseNumberText(text, read)) return shortestNumberText(number);
    if (std::bit_cast<uint64_t>(read) == std::bit_cast<uint64_t>(number)) return text;
    if (table_.storesFetchedBytes(i, Value::number(read, decimals))) return text;
    return shortestNumberText(number);
  }

  LayoutTable& table_;
  RowWriter& rows_;
  bool keepBlanks_;
  TextCoding coding_;
  std::vector<FetchedValue> values_;
};

}  // namespace

int exportRecords(const std::string& file, const std::vector<std::string_view>& arguments) {
  const ExportOptions options = parseExportOptions(arguments);
  LayoutTable table(file, options.layout, LayoutTable::Access::kRead);
  const std::vector<LayoutField>& fields = table.fields();
  requireDistinctNames(fields);
  if (options.key >= table.keyCount()) {
    throw Failure("no key " + std::to_string(options.key) + " (the file has " +
                  std::to_string(table.keyCount()) + ")");
  }
  table.orderBy(options.key);

  // One transaction holds the file's read lock from the first record to the last, so every
  // record comes from the same state of the file: another station's write waits until the
  // export ends (or gives up with status 85 after the busy timeout).
  table.beginTransaction();
  const uint64_t total = table.recordCount();
  uint64_t recordBytes = 0;
  for (const LayoutField& field : fields) recordBytes += field.width;
  ProgressBar progress(progressWanted(true) && total * recordBytes >= kProgressThresholdBytes,
                       total);

  const TextCoding coding = textCodingOf(options.format, options.rawText);
  std::vector<std::string> names;
  for (const LayoutField& field : fields) names.push_back(encodeText(field.name, coding));
  std::unique_ptr<RowWriter> rows = RowWriter::make(options.format, stdout, std::move(names));
  RecordWriter record(table, *rows, options);

  uint64_t written = 0;
  try {
    for (bool more = table.first(); more; more = table.next()) {
      record.write();
      if (++written % kProgressStep == 0) progress.update(written);
    }
  } catch (const Failure& failure) {
    throw Failure("record " + std::to_string(written + 1) + ": " + failure.what());
  }
  // The read changed nothing: ending it is an abort.
  table.abortTransaction();
  progress.finish(true);
  if (!rows->finish()) throw Failure(std::string("cannot write the output: ") + std::strerror(errno));
  return 0;
}

}  // namespace korb::nxutil
