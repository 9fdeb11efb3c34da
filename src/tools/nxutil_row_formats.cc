/*
 * Turns rows of named values into CSV, JSON or JSON Lines text and back, one row at a time. The
 * two make functions pick the class for a format. Writers gather text in an OutputBuffer, which
 * goes to the stream at row ends once enough has collected and in finish, so finish must come last
 * and its result is the only sign of a failed write. Readers look one byte ahead in an InputBytes,
 * refill the Row they are given and throw at the first input that does not fit.
 */
#include "tools/nxutil_row_formats.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/nxutil_failure.h"
#include "tools/nxutil_field_text.h"

namespace korb::nxutil {

namespace {

// --- Writing ---------------------------------------------------------------------------------

// The output of a writer: bytes gathered and written in large pieces.
class OutputBuffer {
 public:
  // The size is tested only at the end of a row, so the buffer can pass kFlushSize by a whole row;
  // the double reserve takes in rows of up to 64 KiB without growing.
  explicit OutputBuffer(std::FILE* output) : output_(output) { bytes_.reserve(kFlushSize * 2); }

  std::string& bytes() { return bytes_; }
  void flushWhenFull() {
    if (bytes_.size() >= kFlushSize) flush();
  }
  // A write that failed earlier is remembered in good_ and reported here, together with what
  // fflush and the stream say. Nothing is flushed on destruction, so without this call the last
  // rows are lost.
  bool finish() {
    flush();
    return good_ && std::fflush(output_) == 0 && !std::ferror(output_);
  }

 private:
  static constexpr size_t kFlushSize = 1 << 16;
  void flush() {
    if (!bytes_.empty() && std::fwrite(bytes_.data(), 1, bytes_.size(), output_) != bytes_.size()) {
      good_ = false;
    }
    // Emptied even after a short write, so that a full disk does not make the buffer grow with
    // every row.
    bytes_.clear();
  }

  std::FILE* output_;
  std::string bytes_;
  bool good_ = true;
};

// RFC 4180: a value holding a comma, a quote, a CR or a LF is quoted, its quotes doubled.
void appendCsvValue(std::string& out, std::string_view text) {
  // Quotes are added only where needed: a,b becomes "a,b", and a"b becomes "a""b".
  bool plain = true;
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

class CsvWriter final : public RowWriter {
 public:
  CsvWriter(std::FILE* output, const std::vector<std::string>& names)
      : out_(output), columns_(names.size()) {
    // The header goes out as an ordinary row, so names are quoted by the same rules as values.
    beginRow();
    for (const std::string& name : names) value(CellKind::kText, name);
    endRow();
  }

  void beginRow() override { written_ = 0; }
  void value(CellKind, std::string_view text) override {
    std::string& out = out_.bytes();
    if (written_++ > 0) out += ',';
    // A row of one empty value would be an empty line, which a reader takes for none.
    if (columns_ == 1 && text.empty()) out += "\"\"";
    // Adds nothing for an empty text, so the pair of quotes written above stands alone.
    appendCsvValue(out, text);
  }
  void endRow() override {
    out_.bytes() += "\r\n";
    out_.flushWhenFull();
  }
  bool finish() override { return out_.finish(); }

 private:
  OutputBuffer out_;
  size_t columns_;
  size_t written_ = 0;
};

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the test for control
    // characters; as uint8_t it is copied unchanged, which keeps UTF-8 sequences whole.
    const auto byte = static_cast<uint8_t>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// JSON: "[", the objects separated by ",", "]"; JSON Lines: each object on a line of its own.
class JsonWriter final : public RowWriter {
 public:
  JsonWriter(std::FILE* output, const std::vector<std::string>& names, bool lines)
      : out_(output), lines_(lines) {
    for (const std::string& name : names) {
      std::string key;
      // Each name is escaped once, with its colon, and reused for every row.
      appendJsonString(key, name);
      keys_.push_back(key + ":");
    }
    if (!lines_) out_.bytes() += "[";
  }

  void beginRow() override {
    std::string& out = out_.bytes();
    // The separator goes before an object, not after it, because only the next row shows that one
    // is needed. With no rows at all the output is "[", a line break and "]".
    if (!lines_) out += rows_ == 0 ? "\n" : ",\n";
    out += '{';
    written_ = 0;
  }
  void value(CellKind kind, std::string_view text) override {
    std::string& out = out_.bytes();
    if (written_ > 0) out += ',';
    // Values are matched to names by position alone, so a row must not have more values than there
    // are names.
    out += keys_[written_++];
    if (kind == CellKind::kText) {
      appendJsonString(out, text);
    } else if (kind == CellKind::kNull) {
      out += "null";
    } else {
      // Numbers and logicals are copied without quotes or a check; the caller answers for their
      // being valid JSON tokens.
      out += text;
    }
  }
  void endRow() override {
    out_.bytes() += lines_ ? "}\n" : "}";
    ++rows_;
    out_.flushWhenFull();
  }
  bool finish() override {
    if (!lines_) out_.bytes() += "\n]\n";
    return out_.finish();
  }

 private:
  OutputBuffer out_;
  bool lines_;
  std::vector<std::string> keys_;
  size_t written_ = 0;
  uint64_t rows_ = 0;
};

// --- Reading ---------------------------------------------------------------------------------

constexpr int kEnd = -1;

// The input of a reader, read in large pieces, with the line it stands on.
class InputBytes {
 public:
  InputBytes(std::FILE* input, std::string name) : input_(input), name_(std::move(name)) {}

  // Returns the next byte as 0 to 255 without taking it, so a byte 0xFF is never mistaken for
  // kEnd, which is -1.
  int peek() {
    if (at_ == length_ && !fill()) return kEnd;
    return static_cast<uint8_t>(buffer_[at_]);
  }
  int get() {
    const int c = peek();
    if (c == kEnd) return kEnd;
    ++at_;
    ++consumed_;
    // Counting at the LF makes a CR LF one line, not two.
    if (c == '\n') ++line_;
    return c;
  }
  uint64_t line() const { return line_; }
  uint64_t consumed() const { return consumed_; }

  // A UTF-8 byte order mark at the very start of the input is no part of its text.
  void skipByteOrderMark() {
    // The readers call this before every row; once a byte has been consumed it does nothing, so
    // the same three bytes later in the input remain text. The peek also fills the buffer for the
    // comparison below.
    if (consumed_ != 0 || peek() == kEnd) return;
    if (length_ - at_ >= 3 && std::memcmp(buffer_ + at_, "\xEF\xBB\xBF", 3) == 0) {
      at_ += 3;
      consumed_ += 3;
    }
  }

  [[noreturn]] void malformed(uint64_t line, const std::string& why) const {
    throw Failure("input line " + std::to_string(line) + ": " + why);
  }

 private:
  // Called only when every byte of the buffer has been taken, so overwriting it loses nothing.
  bool fill() {
    if (ended_) return false;
    length_ = std::fread(buffer_, 1, sizeof buffer_, input_);
    at_ = 0;
    if (length_ > 0) return true;
    if (std::ferror(input_)) {
      throw Failure("cannot read " + name_ + ": " + std::strerror(errno) + " (input line " +
                    std::to_string(line_) + ")");
    }
    // Keeps later calls from reading the stream again after its end.
    ended_ = true;
    return false;
  }

  std::FILE* input_;
  std::string name_;
  char buffer_[1 << 16];
  size_t at_ = 0;
  size_t length_ = 0;
  bool ended_ = false;
  uint64_t line_ = 1;
  uint64_t consumed_ = 0;
};

class CsvReader final : public RowReader {
 public:
  CsvReader(std::FILE* input, std::string name) : in_(input, std::move(name)) {}

  bool next(Row& row) override {
    in_.skipByteOrderMark();
    // Lines holding nothing are no rows.
    while (in_.peek() == '\r' || in_.peek() == '\n') endLine();
    if (in_.peek() == kEnd) return false;
    // Taken after the empty lines are skipped, so that it names the line where the row itself
    // starts.
    row.line = in_.line();
    row.names.clear();
    size_t count = 0;
    while (true) {
      // Cells from the previous row are used again, which keeps their strings' memory; the resize
      // after the loop drops those a longer row left behind. "a," gives two cells, the second
      // empty, because the comma promises another value.
      if (count == row.cells.size()) row.cells.emplace_back();
      Cell& cell = row.cells[count++];
      cell.kind = CellKind::kText;
      cell.text.clear();
      if (!readValue(cell.text)) break;
    }
    row.cells.resize(count);
    return true;
  }
  uint64_t consumed() const override { return in_.consumed(); }

 private:
  // A line ends with CR LF, LF or CR alone.
  void endLine() {
    // Called with a CR or LF next. Takes exactly one line ending, so an empty line after it is
    // still there for next to skip.
    if (in_.get() == '\r' && in_.peek() == '\n') in_.get();
  }

  // Reads one value; true when another value of the row follows it.
  bool readValue(std::string& text) {
    if (in_.peek() == '"') {
      in_.get();
      // A missing closing quote shows only at the end of the input, perhaps many lines on, so the
      // error names the line where the value was opened.
      const uint64_t opened = in_.line();
      while (true) {
        const int c = in_.get();
        if (c == kEnd) in_.malformed(opened, "a quoted value is not closed");
        if (c == '"') {
          // A quote followed by another stands for one quote, which is added below; any other
          // quote closes the value. Commas and line ends in between are kept as text.
          if (in_.peek() != '"') break;
          in_.get();
        }
        text += static_cast<char>(c);
      }
      const int after = in_.peek();
      if (after != ',' && after != '\r' && after != '\n' && after != kEnd) {
        in_.malformed(in_.line(), "text after the closing quote of a value");
      }
    } else {
      while (true) {
        const int c = in_.peek();
        if (c == ',' || c == '\r' || c == '\n' || c == kEnd) break;
        if (c == '"') in_.malformed(in_.line(), "a quote inside a value that is not quoted");
        text += static_cast<char>(in_.get());
      }
    }
    if (in_.peek() == ',') {
      in_.get();
      return true;
    }
    // The last row may end with the input instead of a line ending.
    if (in_.peek() != kEnd) endLine();
    return false;
  }

  InputBytes in_;
};

// kEnd is no space, so the loops that skip spaces stop at the end of the input.
bool isJsonSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  const size_t start = i;
  const size_t integer = digits();
  // `start` lies behind the sign, so "-01" is refused like "01", while "0" and "-0.5" pass. ".5"
  // fails for want of an integer digit.
  if (integer == 0 || (integer > 1 && text[start] == '0')) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Anything left over makes the text no number: in "12x" the scan stops at 2 of 3 characters.
  return i == text.size();
}

// A JSON array of objects, or JSON Lines. The values of a row are strings, numbers, true, false
// and null: a field holds no array or object.
class JsonReader final : public RowReader {
 public:
  JsonReader(std::FILE* input, std::string name, bool lines)
      : in_(input, std::move(name)), lines_(lines) {}

  bool next(Row& row) override {
    if (!startNextObject()) return false;
    row.line = in_.line();
    readObject(row);
    if (lines_) endOfObjectLine();
    return true;
  }
  uint64_t consumed() const override { return in_.consumed(); }

 private:
  void skipSpace() {
    while (isJsonSpace(in_.peek())) in_.get();
  }

  // Stands on the "{" of the next object; false at the end of the input.
  bool startNextObject() {
    in_.skipByteOrderMark();
    skipSpace();
    if (lines_) {
      if (in_.peek() == kEnd) return false;
    } else if (state_ == ArrayState::kBefore) {
      // An array is entered once, on the first call; from then on state_ tells where the reader
      // stands between calls.
      if (in_.get() != '[') in_.malformed(in_.line(), "the input is no JSON array");
      skipSpace();
      if (in_.peek() == ']') {
        in_.get();
        return endArray();
      }
    } else if (state_ == ArrayState::kAfter) {
      const int c = in_.get();
      if (c == ']') return endArray();
      if (c != ',') in_.malformed(in_.line(), "',' or ']' expected after an object");
      // A comma must be followed by an object, so "[{},]" is refused by the test for "{" below.
      skipSpace();
    } else if (state_ == ArrayState::kEnded) {
      // Calls after the closing bracket keep returning false.
      return false;
    }
    if (in_.peek() != '{') in_.malformed(in_.line(), "an object expected");
    // Set before the object is read: next goes straight on to readObject, and the following call
    // then finds a comma or the closing bracket.
    state_ = ArrayState::kAfter;
    return true;
  }

  bool endArray() {
    state_ = ArrayState::kEnded;
    skipSpace();
    if (in_.peek() != kEnd) in_.malformed(in_.line(), "text after the end of the array");
    return false;
  }

  // After an object of JSON Lines only blanks may follow on its line.
  void endOfObjectLine() {
    while (in_.peek() == ' ' || in_.peek() == '\t' || in_.peek() == '\r') in_.get();
    // The LF itself is left for skipSpace in the next call, which passes over blank lines as well.
    if (in_.peek() != '\n' && in_.peek() != kEnd) {
      in_.malformed(in_.line(), "more than one object on a line");
    }
  }

  void readObject(Row& row) {
    in_.get();  // {
    size_t count = 0;
    skipSpace();
    if (in_.peek() == '}') {
      in_.get();
    } else {
      while (true) {
        // Names and cells grow in step, so one index joins a name to its value. A name that occurs
        // twice gives two entries, in the order of the input.
        if (count == row.cells.size()) row.cells.emplace_back();
        if (count == row.names.size()) row.names.emplace_back();
        skipSpace();
        // Also refuses a comma before the closing brace, as in {"a":1,}.
        if (in_.peek() != '"') in_.malformed(in_.line(), "a field name in quotes expected");
        readString(row.names[count]);
        skipSpace();
        if (in_.get() != ':') in_.malformed(in_.line(), "':' expected after a field name");
        skipSpace();
        readValue(row.cells[count]);
        ++count;
        skipSpace();
        const int c = in_.get();
        if (c == '}') break;
        if (c != ',') in_.malformed(in_.line(), "',' or '}' expected in an object");
      }
    }
    row.cells.resize(count);
    row.names.resize(count);
  }

  void readValue(Cell& cell) {
    cell.text.clear();
    const int c = in_.peek();
    if (c == '"') {
      cell.kind = CellKind::kText;
      readString(cell.text);
      return;
    }
    if (c == '{' || c == '[') {
      in_.malformed(in_.line(), "a field's value is a string, a number, true, false or null");
    }
    // Gathers a bare token up to a space or delimiter and classifies it afterwards. A number keeps
    // its spelling, so 1.50 stays "1.50" and no digits are lost to a conversion. A missing value
    // leaves an empty token, which matches no kind and is malformed.
    while (true) {
      const int d = in_.peek();
      if (d == kEnd || isJsonSpace(d) || d == ',' || d == '}' || d == ']') break;
      cell.text += static_cast<char>(in_.get());
    }
    if (cell.text == "true" || cell.text == "false") {
      cell.kind = CellKind::kLogical;
    } else if (cell.text == "null") {
      cell.kind = CellKind::kNull;
    } else if (isJsonNumber(cell.text)) {
      cell.kind = CellKind::kNumber;
    } else {
      in_.malformed(in_.line(), quotedText(cell.text) + " is no JSON value");
    }
  }

  uint32_t readHexEscape() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = in_.get();
      // Stays -1 for anything but a hex digit, the end of the input included.
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) in_.malformed(in_.line(), "\\u needs four hex digits");
      // Each digit shifts the earlier ones up by four bits: 00e9 gives 14 * 16 + 9 = 233.
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
  }

  void readString(std::string& text) {
    text.clear();
    in_.get();  // "
    while (true) {
      const int c = in_.get();
      // Must come before the test for control characters, since kEnd is below 0x20 as well.
      if (c == kEnd) in_.malformed(in_.line(), "a string is not closed");
      if (c == '"') return;
      if (c < 0x20) in_.malformed(in_.line(), "a control character inside a string");
      if (c != '\\') {
        text += static_cast<char>(c);
        continue;
      }
      const int escaped = in_.get();
      switch (escaped) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          uint32_t point = readHexEscape();
          // A character above 0xFFFF is written as two escapes, high surrogate first, so a low one
          // met here has no partner.
          if (point >= 0xDC00 && point <= 0xDFFF) {
            in_.malformed(in_.line(), "a low surrogate without its high one");
          }
          if (point >= 0xD800 && point <= 0xDBFF) {
            if (in_.get() != '\\' || in_.get() != 'u') {
              in_.malformed(in_.line(), "a high surrogate without its low one");
            }
            const uint32_t low = readHexEscape();
            if (low < 0xDC00 || low > 0xDFFF) {
              in_.malformed(in_.line(), "a high surrogate without its low one");
            }
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(text, point);
          break;
        }
        // A backslash at the very end of the input comes here too.
        default:
          in_.malformed(in_.line(), "an unknown escape in a string");
      }
    }
  }

  // Used for JSON arrays only: before "[", after an object, after "]". JSON Lines has no brackets
  // or commas between its objects to keep track of.
  enum class ArrayState { kBefore, kAfter, kEnded };

  InputBytes in_;
  bool lines_;
  ArrayState state_ = ArrayState::kBefore;
};

}  // namespace

bool parseRowFormat(std::string_view name, RowFormat& format) {
  if (name == "csv") {
    format = RowFormat::kCsv;
  } else if (name == "json") {
    format = RowFormat::kJson;
  } else if (name == "jsonl") {
    format = RowFormat::kJsonLines;
  } else {
    // `format` is left as it was.
    return false;
  }
  return true;
}

std::unique_ptr<RowWriter> RowWriter::make(RowFormat format, std::FILE* output,
                                           std::vector<std::string> names) {
  if (format == RowFormat::kCsv) return std::make_unique<CsvWriter>(output, names);
  // JSON and JSON Lines share one class, here and in the reader; the flag decides on brackets,
  // separators and line rules.
  return std::make_unique<JsonWriter>(output, names, format == RowFormat::kJsonLines);
}

std::unique_ptr<RowReader> RowReader::make(RowFormat format, std::FILE* input, std::string name) {
  if (format == RowFormat::kCsv) return std::make_unique<CsvReader>(input, std::move(name));
  return std::make_unique<JsonReader>(input, std::move(name), format == RowFormat::kJsonLines);
}

}  // namespace korb::nxutil
