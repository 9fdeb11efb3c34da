// The row formats of export and import on streams in memory: what the writers write, that the
// readers give the same rows back, and that malformed input is refused with its line.
#include "tools/nxutil_row_formats.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/nxutil_failure.h"

namespace korb::nxutil {
namespace {

struct Value {
  CellKind kind;
  std::string text;
};
using Rows = std::vector<std::vector<Value>>;

// A temporary stream, removed when it closes.
class Stream {
 public:
  Stream() : file_(std::tmpfile()) {}
  // Delegating first opens the file. The rewind is needed before reading what was just written,
  // and puts the reader at the first byte.
  explicit Stream(const std::string& contents) : Stream() {
    std::fwrite(contents.data(), 1, contents.size(), file_);
    std::rewind(file_);
  }
  ~Stream() { std::fclose(file_); }
  // Copying is ruled out because two owners would close the same FILE twice.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  std::FILE* file() const { return file_; }
  std::string contents() const {
    // Flushes what a writer has left in the stream buffer and goes back to the start. The position
    // afterwards is the end of the file, so writing more would append.
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
    return text;
  }

 private:
  std::FILE* file_;
};

// Runs a writer through its full order of calls: beginRow, one value per column, endRow for each
// row, then finish once. `out` is declared before the writer so that the stream outlives it.
std::string written(RowFormat format, const std::vector<std::string>& names, const Rows& rows) {
  Stream out;
  std::unique_ptr<RowWriter> writer = RowWriter::make(format, out.file(), names);
  for (const std::vector<Value>& row : rows) {
    writer->beginRow();
    // Text is passed raw; quoting and escaping are left to the writer.
    for (const Value& value : row) writer->value(value.kind, value.text);
    writer->endRow();
  }
  // Must precede reading the contents, so that the output is complete when compared.
  EXPECT_TRUE(writer->finish());
  return out.contents();
}

// Every row of `input`; the reason of the Failure it stops with in `failure`.
std::vector<Row> readAll(RowFormat format, const std::string& input, std::string* failure = nullptr) {
  Stream in(input);
  std::unique_ptr<RowReader> reader = RowReader::make(format, in.file(), "the input");
  std::vector<Row> rows;
  try {
    // One Row is reused for every call and copied into the result, so next must replace the old
    // cells rather than add to them; leftovers would show up in the cell counts tests check.
    Row row;
    while (reader->next(row)) rows.push_back(row);
  } catch (const Failure& stop) {
    // The rows read before the failure are still returned. A caller that passes no `failure` sees
    // only a shorter result.
    if (failure != nullptr) *failure = stop.what();
    return rows;
  }
  if (failure != nullptr) failure->clear();
  return rows;
}

const std::vector<std::string> kNames = {"NAME", "NOTE", "AMOUNT", "PAID"};
// Chosen to need care in every format: commas, quotes, line ends inside a value, an empty text, a
// NUL, a control character, a backslash and a two-byte UTF-8 character. The text nan must stay
// text, while null has a kind of its own. The explicit size 8 carries the string past its NUL.
const Rows kRows = {
    {{CellKind::kText, "Smith"}, {CellKind::kText, "a, \"b\""}, {CellKind::kNumber, "12.50"},
     {CellKind::kLogical, "true"}},
    {{CellKind::kText, ""}, {CellKind::kText, "two\r\nlines\n"}, {CellKind::kNumber, "-0.25"},
     {CellKind::kLogical, "false"}},
    {{CellKind::kText, std::string("nul\0 \x01 \\", 8)}, {CellKind::kText, "\xC3\xBC"},
     {CellKind::kText, "nan"}, {CellKind::kNull, "null"}},
};

TEST(NxutilRowFormats, CsvIsRfc4180WithAHeaderRow) {
  // Only values with a comma, a quote or a line end are quoted here, with inner quotes doubled;
  // the NUL, control character and backslash go out as they are. The last line needs its size of
  // 22 because of the NUL.
  EXPECT_EQ(written(RowFormat::kCsv, kNames, kRows),
            "NAME,NOTE,AMOUNT,PAID\r\n"
            "Smith,\"a, \"\"b\"\"\",12.50,true\r\n"
            ",\"two\r\nlines\n\",-0.25,false\r\n" +
                std::string("nul\0 \x01 \\,\xC3\xBC,nan,null\r\n", 22));
  // Unquoted, the single empty value would leave a blank line, which the CSV reader skips, and the
  // row would be lost. With several columns the commas already keep the row visible, as in the
  // second row above.
  EXPECT_EQ(written(RowFormat::kCsv, {"ONLY"}, {{{CellKind::kText, ""}}, {{CellKind::kText, "x"}}}),
            "ONLY\r\n\"\"\r\nx\r\n")
      << "a row of one empty value is no empty line";
}

TEST(NxutilRowFormats, JsonIsAnArrayOfObjectsAndJsonLinesAnObjectPerLine) {
  // The bar stands for the separator between objects and occurs nowhere in the data, so one text
  // can serve both formats: it becomes a comma and line feed in the array, a line feed alone in
  // JSON lines. Numbers keep their digits, so 12.50 does not turn into 12.5.
  const std::string objects =
      "{\"NAME\":\"Smith\",\"NOTE\":\"a, \\\"b\\\"\",\"AMOUNT\":12.50,\"PAID\":true}"
      "|{\"NAME\":\"\",\"NOTE\":\"two\\r\\nlines\\n\",\"AMOUNT\":-0.25,\"PAID\":false}"
      "|{\"NAME\":\"nul\\u0000 \\u0001 \\\\\",\"NOTE\":\"\xC3\xBC\",\"AMOUNT\":\"nan\",\"PAID\":null}";
  std::string array = "[\n" + objects + "\n]\n";
  std::string lines = objects + "\n";
  // Searching from the start again is enough, since the replacement contains no bar and each pass
  // removes one.
  for (size_t at = array.find('|'); at != std::string::npos; at = array.find('|')) {
    array.replace(at, 1, ",\n");
  }
  for (size_t at = lines.find('|'); at != std::string::npos; at = lines.find('|')) {
    lines.replace(at, 1, "\n");
  }
  EXPECT_EQ(written(RowFormat::kJson, kNames, kRows), array);
  EXPECT_EQ(written(RowFormat::kJsonLines, kNames, kRows), lines);
  EXPECT_EQ(written(RowFormat::kJson, kNames, {}), "[\n]\n");
  EXPECT_EQ(written(RowFormat::kJsonLines, kNames, {}), "");
}

TEST(NxutilRowFormats, WhatIsWrittenReadsBackAsTheSameRows) {
  for (const RowFormat format : {RowFormat::kCsv, RowFormat::kJson, RowFormat::kJsonLines}) {
    std::string failure;
    std::vector<Row> rows = readAll(format, written(format, kNames, kRows), &failure);
    ASSERT_EQ(failure, "") << static_cast<int>(format);
    // The CSV reader returns the header as an ordinary first row, so it is checked and dropped
    // before comparing. The JSON readers give the names with every row instead.
    if (format == RowFormat::kCsv) {
      ASSERT_FALSE(rows.empty());
      ASSERT_EQ(rows[0].cells.size(), kNames.size());
      for (size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(rows[0].cells[i].text, kNames[i]);
      rows.erase(rows.begin());
    }
    ASSERT_EQ(rows.size(), kRows.size()) << static_cast<int>(format);
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].cells.size(), kNames.size()) << static_cast<int>(format) << " row " << r;
      for (size_t i = 0; i < kNames.size(); ++i) {
        const std::string where = std::to_string(static_cast<int>(format)) + " row " +
                                  std::to_string(r) + " value " + std::to_string(i);
        EXPECT_EQ(rows[r].cells[i].text, kRows[r][i].text) << where;
        // CSV carries no types, so even 12.50 and true come back as text and it is up to the
        // caller to interpret them.
        if (format == RowFormat::kCsv) {
          EXPECT_EQ(rows[r].cells[i].kind, CellKind::kText) << where;
        } else {
          EXPECT_EQ(rows[r].cells[i].kind, kRows[r][i].kind) << where;
          EXPECT_EQ(rows[r].names[i], kNames[i]) << where;
        }
      }
    }
  }
}

TEST(NxutilRowFormats, RowsKnowTheLineTheyStartOn) {
  const std::vector<Row> csv = readAll(RowFormat::kCsv, "A,B\r\n\"x\ny\",1\r\n\r\nz,2\n");
  ASSERT_EQ(csv.size(), 3u) << "the empty line is no row";
  EXPECT_EQ(csv[1].line, 2u);
  EXPECT_EQ(csv[2].line, 5u);
  const std::vector<Row> json = readAll(RowFormat::kJson, "[\n {\"A\":1},\n\n {\"A\":\n2}]");
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].line, 2u);
  EXPECT_EQ(json[1].line, 4u);
  const std::vector<Row> lines = readAll(RowFormat::kJsonLines, "{\"A\":1}\r\n\n  \n{\"A\":2}");
  ASSERT_EQ(lines.size(), 2u) << "blank lines are skipped";
  EXPECT_EQ(lines[1].line, 4u);
}

TEST(NxutilRowFormats, ReadersTakeTheirInputsWays) {
  struct Case {
    const char* name;
    RowFormat format;
    std::string input;
    std::vector<std::vector<std::string>> rows;  // the texts of the values
  };
  // The byte order mark is a separate literal before A, because A is a hex digit and would be
  // taken into the last escape. Numbers keep their spelling, such as -0 and 1.5e-3. The surrogate
  // pair d83d de00 joins into U+1F600, four bytes in UTF-8. An empty array has no rows, but an
  // empty object is one row without cells.
  const Case cases[] = {
      {"byte order mark", RowFormat::kCsv, "\xEF\xBB\xBF" "A\r\n1\r\n", {{"A"}, {"1"}}},
      {"LF line ends, no last line end", RowFormat::kCsv, "A,B\n1,2", {{"A", "B"}, {"1", "2"}}},
      {"empty values", RowFormat::kCsv, ",\r\n\"\",\r\n", {{"", ""}, {"", ""}}},
      {"blanks are kept", RowFormat::kCsv, " a , b \r\n", {{" a ", " b "}}},
      {"escapes", RowFormat::kJson,
       "[{\"A\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00fc\\ud83d\\ude00\"}]",
       {{"\"\\/\b\f\n\r\t\xC3\xBC\xF0\x9F\x98\x80"}}},
      {"numbers and literals", RowFormat::kJson,
       "[{\"A\":-0,\"B\":1.5e-3,\"C\":true,\"D\":null}]", {{"-0", "1.5e-3", "true", "null"}}},
      {"empty array", RowFormat::kJson, " [ ] ", {}},
      {"empty object", RowFormat::kJsonLines, "{}\n", {{}}},
      {"byte order mark in JSON", RowFormat::kJsonLines, "\xEF\xBB\xBF{\"A\":1}", {{"1"}}},
  };
  for (const Case& c : cases) {
    std::string failure;
    const std::vector<Row> rows = readAll(c.format, c.input, &failure);
    EXPECT_EQ(failure, "") << c.name;
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].cells.size(), c.rows[r].size()) << c.name << " row " << r;
      for (size_t i = 0; i < rows[r].cells.size(); ++i) {
        EXPECT_EQ(rows[r].cells[i].text, c.rows[r][i]) << c.name << " row " << r << " value " << i;
      }
    }
  }
}

TEST(NxutilRowFormats, MalformedInputIsRefusedWithItsLine) {
  struct Case {
    const char* name;
    RowFormat format;
    std::string input;
    const char* failure;
    size_t rowsBefore;
  };
  const Case cases[] = {
      {"unclosed quote", RowFormat::kCsv, "A\r\n1\r\n\"x\r\ny", "input line 3: a quoted value is not closed", 2},
      {"text after a quote", RowFormat::kCsv, "A\r\n\"x\"y\r\n", "input line 2: text after the closing quote of a value", 1},
      {"quote inside", RowFormat::kCsv, "A\r\nx\"y\r\n", "input line 2: a quote inside a value that is not quoted", 1},
      {"no array", RowFormat::kJson, "{\"A\":1}", "input line 1: the input is no JSON array", 0},
      {"no comma", RowFormat::kJson, "[{\"A\":1}\n{\"A\":2}]", "input line 2: ',' or ']' expected after an object", 1},
      {"not closed", RowFormat::kJson, "[{\"A\":1}", "input line 1: ',' or ']' expected after an object", 1},
      {"after the array", RowFormat::kJson, "[]\nx", "input line 2: text after the end of the array", 0},
      {"nested value", RowFormat::kJson, "[{\"A\":[1]}]", "input line 1: a field's value is a string, a number, true, false or null", 0},
      {"bad literal", RowFormat::kJson, "[{\"A\":yes}]", "input line 1: 'yes' is no JSON value", 0},
      {"bad number", RowFormat::kJson, "[{\"A\":01}]", "input line 1: '01' is no JSON value", 0},
      {"unquoted name", RowFormat::kJson, "[{A:1}]", "input line 1: a field name in quotes expected", 0},
      {"no colon", RowFormat::kJson, "[{\"A\" 1}]", "input line 1: ':' expected after a field name", 0},
      {"unclosed string", RowFormat::kJson, "[{\"A\":\"x}]", "input line 1: a string is not closed", 0},
      {"control in a string", RowFormat::kJson, "[{\"A\":\"x\ny\"}]", "input line 2: a control character inside a string", 0},
      {"unknown escape", RowFormat::kJson, "[{\"A\":\"\\x\"}]", "input line 1: an unknown escape in a string", 0},
      {"short unicode escape", RowFormat::kJson, "[{\"A\":\"\\u12\"}]", "input line 1: \\u needs four hex digits", 0},
      {"lone low surrogate", RowFormat::kJson, "[{\"A\":\"\\udc00\"}]", "input line 1: a low surrogate without its high one", 0},
      {"lone high surrogate", RowFormat::kJson, "[{\"A\":\"\\ud800x\"}]", "input line 1: a high surrogate without its low one", 0},
      {"two objects on a line", RowFormat::kJsonLines, "{\"A\":1}\n{\"A\":2} {\"A\":3}\n", "input line 2: more than one object on a line", 1},
      {"no object", RowFormat::kJsonLines, "[1]\n", "input line 1: an object expected", 0},
  };
  for (const Case& c : cases) {
    std::string failure;
    const std::vector<Row> rows = readAll(c.format, c.input, &failure);
    EXPECT_EQ(failure, c.failure) << c.name;
    EXPECT_EQ(rows.size(), c.rowsBefore) << c.name;
  }
}

TEST(NxutilRowFormats, FormatsAreNamedCsvJsonAndJsonl) {
  // Starts as CSV, so csv is tried only after jsonl has changed it; otherwise a parser that left
  // the value alone would pass.
  RowFormat format = RowFormat::kCsv;
  EXPECT_TRUE(parseRowFormat("json", format));
  EXPECT_EQ(format, RowFormat::kJson);
  EXPECT_TRUE(parseRowFormat("jsonl", format));
  EXPECT_EQ(format, RowFormat::kJsonLines);
  EXPECT_TRUE(parseRowFormat("csv", format));
  EXPECT_EQ(format, RowFormat::kCsv);
  // Names are matched case-sensitively.
  EXPECT_FALSE(parseRowFormat("CSV", format));
  EXPECT_FALSE(parseRowFormat("xml", format));
}

TEST(NxutilRowFormats, AReaderCountsTheBytesItHasRead) {
  const std::string input = "A,B\r\n1,2\r\n3,4\r\n";
  Stream in(input);
  std::unique_ptr<RowReader> reader = RowReader::make(RowFormat::kCsv, in.file(), "the input");
  Row row;
  ASSERT_TRUE(reader->next(row));
  // The header is 3 characters plus CR LF, 5 bytes. The count covers what the rows have used, not
  // what the stream may have buffered ahead.
  EXPECT_EQ(reader->consumed(), 5u);
  // Reads the two remaining rows to the end, bringing the count to 3 times 5, or 15 bytes.
  while (reader->next(row)) {
  }
  EXPECT_EQ(reader->consumed(), input.size());
}

}  // namespace
}  // namespace korb::nxutil
