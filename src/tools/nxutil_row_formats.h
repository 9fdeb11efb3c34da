// The row formats of nxutil's export and import: CSV (RFC 4180 with a header row of the field
// names), JSON (an array of objects) and JSON Lines (one object per line), each written and read
// as a stream, one row at a time, so that neither side holds more than a row. Used by
// nxutil_export and nxutil_import.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korb::nxutil {

enum class RowFormat { kCsv, kJson, kJsonLines };

// "csv", "json" or "jsonl"; false for any other name.
[[nodiscard]] bool parseRowFormat(std::string_view name, RowFormat& format);

// The kind of a value in a row. CSV knows only texts; JSON writes a number, a logical and null
// as their tokens, a text as a string.
enum class CellKind { kText, kNumber, kLogical, kNull };

struct Cell {
  CellKind kind = CellKind::kText;
  std::string text;  // the text, or the token of a number, true, false or null
};

// Writes rows to a stream, buffered; the stream stays the caller's.
class RowWriter {
 public:
  // `names` are the fields' names as the output's characters, in the order of every row's
  // values. CSV writes them at once as the header row.
  static std::unique_ptr<RowWriter> make(RowFormat format, std::FILE* output,
                                         std::vector<std::string> names);
  virtual ~RowWriter() = default;

  virtual void beginRow() = 0;
  // The row's next value; `text` is in the output's characters. A kNumber text must be a JSON
  // number.
  virtual void value(CellKind kind, std::string_view text) = 0;
  virtual void endRow() = 0;
  // Ends the output (JSON's closing bracket) and flushes it; false when any of it could not be
  // written.
  [[nodiscard]] virtual bool finish() = 0;
};

// One row as read: the line of the input it starts on, its values and, in JSON, their names
// (CSV rows are in the order of their header, which is the first row read).
struct Row {
  uint64_t line = 0;
  std::vector<Cell> cells;
  std::vector<std::string> names;
};

// Reads rows from a stream; the stream stays the caller's. Input that is not of the format
// throws a Failure naming its line; so does input that cannot be read, naming `name`.
class RowReader {
 public:
  static std::unique_ptr<RowReader> make(RowFormat format, std::FILE* input, std::string name);
  virtual ~RowReader() = default;

  // The next row into `row`; false at the end of the input. A CSV line holding nothing at all
  // is no row (a row of one empty value is written ""); JSON Lines skips blank lines.
  [[nodiscard]] virtual bool next(Row& row) = 0;
  // Bytes of the input read so far, for the progress of a long import.
  virtual uint64_t consumed() const = 0;
};

}  // namespace korb::nxutil
