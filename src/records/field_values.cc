#include "records/field_values.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "access/library_data.h"
#include "access/memory_blocks.h"
#include "errors/error_reporting.h"
#include "host/host_contract.h"
#include "platform/byte_order.h"
#include "records/numeric_encodings.h"

namespace korb {

TransferValue transferValue;

namespace {

constexpr uint16_t kMaximumTextLength = 0xFFFF;
constexpr uint8_t kLengthByteMaximum = 0xFF;
constexpr int kDateTextLength = 8;
constexpr int kTimeTextLength = 8;

// The bytes of one field inside the locked record buffer. Every read and write of a conversion
// goes through it, so nothing outside the field is touched whatever its bytes or width say:
// reads beyond the field give 0, writes beyond it are dropped.
struct FieldBytes {
  uint8_t* bytes = nullptr;
  int width = 0;

  uint8_t at(int i) const { return (i >= 0 && i < width) ? bytes[i] : 0; }
  void put(int i, uint8_t value) {
    if (i >= 0 && i < width) bytes[i] = value;
  }
  void fill(uint8_t value) {
    if (width > 0) std::memset(bytes, value, width);
  }
};

// The record buffer of a table as a whole: the data length word, then the record.
struct RecordView {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
};

RecordView lockedRecord(OpenTable& table, RecordBufferLock& record) {
  RecordView view;
  view.size = static_cast<uint32_t>(table.recordLength) + 4;
  view.bytes = record.lock(table);
  return view;
}

// The field's bytes, or none when the descriptor places it outside the record (a field never
// overlaps the data length word, nor the room the buffer keeps after the record).
bool fieldIn(const RecordView& record, const FieldDescriptor& field, FieldBytes* out) {
  if (record.bytes == nullptr || field.offset < 2) return false;
  if (static_cast<uint32_t>(field.offset) + field.width > record.size - 2) return false;
  out->bytes = record.bytes + field.offset;
  out->width = field.width;
  return true;
}

// Text to 32-bit integer: blanks skipped, an optional sign, digits up to the first non-digit,
// wrapping at 32 bits; never reads past `length`.
int32_t textToInteger(const char* text, int length) {
  int i = 0;
  while (i < length && text[i] == ' ') ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    ++i;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// The number `count` characters from `start` of a text, reading only what the text has.
int32_t numberAt(const char* text, int length, int start, int count) {
  if (start >= length) return 0;
  int available = length - start;
  return textToInteger(text + start, count < available ? count : available);
}

// Double to 32-bit integer: the magnitude truncated toward zero, the sign applied. Beyond 32 bits
// the integer keeps its low-order 32 bits, as narrower integer fields keep their low bytes; not a
// number gives 0.
uint32_t truncatedLowBits(double number) {
  if (std::isnan(number)) return 0;
  if (std::isinf(number)) return 0;
  double magnitude = std::fmod(std::trunc(std::fabs(number)), 4294967296.0);
  uint32_t low = static_cast<uint32_t>(magnitude);
  return number < 0 ? 0u - low : low;
}

bool isCharacter(uint16_t kind) { return kind == kKindCharacter; }
bool isNumber(uint16_t kind) { return kind == kKindInteger || kind == kKindDouble; }

bool kindAccepted(char firstLetter, uint16_t kind) {
  switch (firstLetter) {
    case 'C':
    case 'M':
      return isCharacter(kind);
    case 'D':
      return isCharacter(kind) || kind == kKindDate;
    case 'L':
      return kind == kKindLogical;
    case 'N':
      return isNumber(kind);
    default:
      return true;
  }
}

uint16_t clampedLength(uint32_t length) {
  return length > kMaximumTextLength ? kMaximumTextLength : static_cast<uint16_t>(length);
}

int minimum(int a, int b) { return a < b ? a : b; }

// --- Fetch -----------------------------------------------------------------------------------

int32_t fetchDate(const FieldBytes& field) {
  int32_t day = field.at(0);
  int32_t month = field.at(1);
  int32_t year = static_cast<int16_t>(field.at(2) | (field.at(3) << 8));
  if (day == 0 && month == 0 && field.at(2) == 0 && field.at(3) == 0) return 0;
  if (year < 1) year = 1;
  if (month > 2) {
    month -= 3;
  } else {
    month += 9;
    year -= 1;
  }
  int32_t century = year / 100;
  int32_t yearOfCentury = year - 100 * century;
  return (146097 * century) / 4 + (1461 * yearOfCentury) / 4 + (153 * month + 2) / 5 + day +
         1721119;
}

// hhmmss; hundredths of 50 or more round the seconds up, and a rounding that reaches 60 seconds
// carries into the minutes and on into the hours, so the time stays a time of day (23:59:59.50
// gives 24:00:00).
int32_t fetchTime(const FieldBytes& field) {
  const TimeOfDay time = decodeTimeOfDay(field.bytes, field.width);
  int32_t seconds = time.seconds;
  int32_t minutes = time.minutes;
  int32_t hours = time.hours;
  if (time.hundredths >= 50) {
    ++seconds;
    if (seconds == 60) {
      seconds = 0;
      ++minutes;
      if (minutes == 60) {
        minutes = 0;
        ++hours;
      }
    }
  }
  return hours * 10000 + minutes * 100 + seconds;
}

int32_t fetchInteger(const FieldBytes& field) {
  switch (field.width) {
    case 1:
      return static_cast<int8_t>(field.at(0));
    case 2:
      return static_cast<int16_t>(readWord(field.bytes));
    case 4:
      return static_cast<int32_t>(readLong(field.bytes));
    default:
      return 0;
  }
}

double fetchFloat(const FieldBytes& field) {
  if (field.width == 4) return decodeSingle(field.bytes);
  if (field.width != 8) return 0.0;
  uint64_t bits = static_cast<uint64_t>(readLong(field.bytes)) |
                  (static_cast<uint64_t>(readLong(field.bytes + 4)) << 32);
  return std::bit_cast<double>(bits);
}

void setText(TransferValue& value, const uint8_t* bytes, int length) {
  value.kind = kKindCharacter;
  value.text = reinterpret_cast<const char*>(bytes);
  value.length = clampedLength(length < 0 ? 0 : static_cast<uint32_t>(length));
}

void setDouble(TransferValue& value, double number, int decimals) {
  value.kind = kKindDouble;
  value.number = number;
  value.decimals = static_cast<uint16_t>(decimals);
}

void convertForFetch(const OpenTable& table, const RecordView& record,
                     const FieldDescriptor& descriptor, TransferValue& value) {
  FieldBytes field;
  if (!fieldIn(record, descriptor, &field)) return;
  int width = field.width;
  switch (descriptor.type) {
    case kTypeString:
      setText(value, field.bytes, width);
      break;
    case kTypeInteger:
    case kTypeAutoincrement:
      value.kind = kKindInteger;
      value.integer = fetchInteger(field);
      break;
    case kTypeFloat:
    case kTypeBfloat: {
      double number = descriptor.type == kTypeFloat
                          ? fetchFloat(field)
                          : decodeBfloat(field.bytes, width);
      setDouble(value, number, descriptor.decimals != 0 ? descriptor.decimals : hostDecimals());
      break;
    }
    case kTypeDate:
      value.kind = kKindDate;
      value.integer = fetchDate(field);
      break;
    case kTypeTime:
      value.kind = kKindTime;
      value.integer = fetchTime(field);
      break;
    case kTypeDecimal:
    case kTypeMoney:
      setDouble(value, decodePacked(field.bytes, width, descriptor.decimals), descriptor.decimals);
      break;
    case kTypeLogical:
      value.kind = kKindLogical;
      value.logical = field.at(0) != 0;
      break;
    case kTypeNumeric:
      setDouble(value, decodeNumeric(field.bytes, width, descriptor.decimals), descriptor.decimals);
      break;
    case kTypeNumericSts:
      setDouble(value, decodeNumericSts(field.bytes, width, descriptor.decimals),
                descriptor.decimals);
      break;
    case kTypeLstring: {
      // The length byte may claim more than the field holds: the text stops at the field's end.
      int length = minimum(minimum(field.at(0), descriptor.hostWidth), width - 1);
      setText(value, field.bytes + (width >= 1 ? 1 : 0), length);
      break;
    }
    case kTypeZstring: {
      // Without a zero byte the text is the whole field.
      int length = 0;
      while (length < width && field.bytes[length] != 0) ++length;
      setText(value, field.bytes, length);
      break;
    }
    case kTypeNote: {
      // The note runs to the end of the record, which may pass the field's width by the two
      // bytes the record buffer keeps after the record; never past the buffer.
      int dataLength = readWord(record.bytes);
      int room = static_cast<int>(record.size) - descriptor.offset;
      int length = minimum(dataLength - table.fixedLength, room);
      if (length < 0) length = 0;
      uint8_t terminator = static_cast<uint8_t>(table.variableTerminator);
      while (length > 0 && field.bytes[length - 1] == terminator) --length;
      setText(value, field.bytes, length);
      break;
    }
    case kTypeLvar: {
      int length = minimum(field.at(0) | (field.at(1) << 8), width - 2);
      setText(value, field.bytes + (width >= 2 ? 2 : width), length);
      break;
    }
    default:
      // UNSIGNED BINARY, BIT and unknown types give no value.
      break;
  }
}

// --- Store -----------------------------------------------------------------------------------

void storeString(FieldBytes& field, const char* text, int length) {
  field.fill(' ');
  if (length > 0) std::memcpy(field.bytes, text, minimum(field.width, length));
}

void storeInteger(FieldBytes& field, double number) {
  uint32_t low = truncatedLowBits(number);
  switch (field.width) {
    case 1:
      field.put(0, static_cast<uint8_t>(low));
      break;
    case 2:
      writeWord(field.bytes, static_cast<uint16_t>(low));
      break;
    case 4:
      writeLong(field.bytes, low);
      break;
    default:
      break;
  }
}

void storeFloat(FieldBytes& field, double number) {
  if (field.width == 4) {
    encodeSingle(number, field.bytes);
  } else if (field.width == 8) {
    uint64_t bits = std::bit_cast<uint64_t>(number);
    writeLong(field.bytes, static_cast<uint32_t>(bits));
    writeLong(field.bytes + 4, static_cast<uint32_t>(bits >> 32));
  }
}

// A date is stored from its YYYYMMDD text; a text is taken as such a text directly.
void storeDate(FieldBytes& field, const TransferValue& value, const char* hostText,
               int hostLength) {
  char dateText[kDateTextLength + 1] = "        ";
  const char* text = dateText;
  int length = kDateTextLength;
  if (value.kind == kKindDate && value.text != nullptr) {
    text = value.text;  // the text the day number was read from: the same date
  } else if (value.kind == kKindDate) {
    host().dayNumberToText(value.integer, dateText);
  } else if (value.kind == kKindCharacter) {
    text = hostText;
    length = hostLength;
  }
  int32_t year = numberAt(text, length, 0, 4);
  int32_t month = numberAt(text, length, 4, 2);
  int32_t day = numberAt(text, length, 6, 2);
  field.put(0, static_cast<uint8_t>(day));
  field.put(1, static_cast<uint8_t>(month));
  field.put(2, static_cast<uint8_t>(year));
  field.put(3, static_cast<uint8_t>(static_cast<uint32_t>(year) >> 8));
}

void storeTime(FieldBytes& field, const char* text, int length) {
  int32_t hours = numberAt(text, length, 0, length);
  int32_t minutes = numberAt(text, length, 3, length);
  int32_t seconds = numberAt(text, length, 6, length);
  field.put(0, 0);
  field.put(1, static_cast<uint8_t>(seconds));
  field.put(2, static_cast<uint8_t>(minutes));
  field.put(3, static_cast<uint8_t>(hours));
}

void storeLstring(FieldBytes& field, const FieldDescriptor& descriptor, const char* text,
                  int length) {
  if (field.width == 0) return;
  while (length > 0 && text[length - 1] == '\0') --length;
  int count = minimum(minimum(descriptor.hostWidth, length), field.width - 1);
  count = minimum(count, kLengthByteMaximum);
  field.fill(0);
  field.put(0, static_cast<uint8_t>(count));
  if (count > 0) std::memcpy(field.bytes + 1, text, count);
}

void storeZstring(FieldBytes& field, const char* text, int length) {
  if (field.width == 0) return;
  int count = 0;
  while (count < length && text[count] != '\0') ++count;
  while (count > 0 && text[count - 1] == ' ') --count;
  count = minimum(count, field.width - 1);
  field.fill(0);
  if (count > 0) std::memcpy(field.bytes, text, count);
}

void storeNote(const OpenTable& table, const RecordView& record, FieldBytes& field,
               const FieldDescriptor& descriptor, const char* text, int length) {
  field.fill(0);
  int count = minimum(minimum(descriptor.hostWidth, length), field.width - 1);
  int written = 0;
  if (count > 0) {
    std::memcpy(field.bytes, text, count);
    field.put(count, static_cast<uint8_t>(table.variableTerminator));
    written = count + 1;
  }
  writeWord(record.bytes, static_cast<uint16_t>(descriptor.offset - 2 + written));
}

void storeLvar(const RecordView& record, FieldBytes& field, const FieldDescriptor& descriptor,
               const char* text, int length) {
  if (field.width < 2) return;
  int count = minimum(minimum(length, descriptor.hostWidth), field.width - 2);
  if (count < 0) count = 0;
  writeWord(field.bytes, static_cast<uint16_t>(count));
  if (count > 0) std::memcpy(field.bytes + 2, text, count);
  writeWord(record.bytes, static_cast<uint16_t>(descriptor.offset + count));
}

// Writes `value` into the field. A value the field refuses arrives here as the empty value of
// the field's kind: number 0, empty text, empty date, false.
void convertForStore(const OpenTable& table, const RecordView& record,
                     const FieldDescriptor& descriptor, const TransferValue& value, double number) {
  FieldBytes field;
  if (!fieldIn(record, descriptor, &field)) return;
  const char* text = value.kind == kKindCharacter ? value.text : "";
  int length = value.kind == kKindCharacter && value.text != nullptr ? value.length : 0;
  int width = field.width;
  switch (descriptor.type) {
    case kTypeString:
      storeString(field, text, length);
      break;
    case kTypeInteger:
    case kTypeAutoincrement:
      storeInteger(field, number);
      break;
    case kTypeFloat:
      storeFloat(field, number);
      break;
    case kTypeBfloat:
      encodeBfloat(number, field.bytes, width);
      break;
    case kTypeDate:
      storeDate(field, value, text, length);
      break;
    case kTypeTime:
      storeTime(field, text, length);
      break;
    case kTypeDecimal:
    case kTypeMoney:
      encodePacked(number, field.bytes, width, descriptor.decimals);
      break;
    case kTypeLogical:
      field.put(0, value.kind == kKindLogical && value.logical ? 1 : 0);
      break;
    case kTypeNumeric:
      encodeNumeric(number, field.bytes, width, descriptor.decimals);
      break;
    case kTypeNumericSts:
      encodeNumericSts(number, field.bytes, width, descriptor.decimals);
      break;
    case kTypeLstring:
      storeLstring(field, descriptor, text, length);
      break;
    case kTypeZstring:
      storeZstring(field, text, length);
      break;
    case kTypeNote:
      storeNote(table, record, field, descriptor, text, length);
      break;
    case kTypeLvar:
      storeLvar(record, field, descriptor, text, length);
      break;
    default:
      // UNSIGNED BINARY and BIT are not converted; unknown types are never stored.
      break;
  }
}

}  // namespace

TimeOfDay decodeTimeOfDay(const uint8_t* bytes, int width) {
  const FieldBytes field{const_cast<uint8_t*>(bytes), bytes == nullptr ? 0 : width};
  TimeOfDay time;
  time.hundredths = field.at(0);
  time.seconds = field.at(1);
  time.minutes = field.at(2);
  time.hours = field.at(3);
  return time;
}

void clearTransferValue() { transferValue = TransferValue{}; }

void takeArgument(int n) {
  clearTransferValue();
  uint16_t type = paramType(n);
  // An array is not a field value: its elements are never read here.
  if (type & kHostArray) return;
  if (type & kHostCharacter) {
    transferValue.kind = kKindCharacter;
    transferValue.text = paramString(n);
    transferValue.length = clampedLength(paramLength(n));
    if (transferValue.text == nullptr) transferValue.length = 0;
  } else if (type & kHostNumeric) {
    transferValue.kind = kKindDouble;
    transferValue.number = paramDouble(n);
  } else if (type & kHostDate) {
    // Kept for the store, which writes the date from this text: a valid text is what the day
    // number gives back, so the store need not format it again.
    static char text[kDateTextLength + 1];
    paramDateText(n, text);
    text[kDateTextLength] = '\0';
    transferValue.kind = kKindDate;
    transferValue.integer = host().textToDayNumber(text);
    if (transferValue.integer != 0) transferValue.text = text;
  } else if (type & kHostLogical) {
    transferValue.kind = kKindLogical;
    transferValue.logical = paramLogical(n);
  }
}

namespace {

// The text of the transfer value, empty when it has none.
const char* transferText() { return transferValue.text != nullptr ? transferValue.text : ""; }
uint32_t transferTextLength() { return transferValue.text != nullptr ? transferValue.length : 0; }

// A time (hhmmss) as HH:MM:SS: six digits with leading zeros, digits beyond six dropped from the
// left.
void formatTime(int32_t hhmmss, char text[kTimeTextLength + 1]) {
  uint32_t number = static_cast<uint32_t>(hhmmss < 0 ? 0 : hhmmss) % 1000000u;
  char digits[6];
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  const char formatted[kTimeTextLength + 1] = {digits[0], digits[1], ':', digits[2], digits[3],
                                               ':',       digits[4], digits[5], '\0'};
  std::memcpy(text, formatted, sizeof formatted);
}

void formatDate(int32_t dayNumber, char text[kDateTextLength + 1]) {
  host().dayNumberToText(dayNumber, text);
  text[kDateTextLength] = '\0';
}

// The host's default decimals set to a number's own while it is handed over, then restored.
class NumberDecimals {
 public:
  explicit NumberDecimals(uint16_t decimals) : saved_(host().hostDecimals()) {
    host().setHostDecimals(decimals);
  }
  ~NumberDecimals() { host().setHostDecimals(saved_); }
  NumberDecimals(const NumberDecimals&) = delete;
  NumberDecimals& operator=(const NumberDecimals&) = delete;
 private:
  int saved_;
};

// The transfer value as the entry's result; a value of no kind sets none.
void returnTransferValue() {
  HostRuntime& runtime = host();
  const TransferValue& value = transferValue;
  switch (value.kind) {
    case kKindCharacter: runtime.returnStringLen(transferText(), transferTextLength()); break;
    case kKindInteger: runtime.returnLong(value.integer); break;
    case kKindDouble: {
      NumberDecimals decimals(value.decimals);
      runtime.returnDouble(value.number);
      break;
    }
    case kKindDate: {
      char text[kDateTextLength + 1] = {};
      formatDate(value.integer, text);
      runtime.returnDateText(text);
      break;
    }
    case kKindLogical: runtime.returnLogical(value.logical); break;
    case kKindTime: {
      char text[kTimeTextLength + 1] = {};
      formatTime(value.integer, text);
      runtime.returnStringLen(text, kTimeTextLength);
      break;
    }
    default: break;
  }
}

// The transfer value stored into by-reference argument n; a value of no kind stores false.
void storeTransferValue(int n) {
  HostRuntime& runtime = host();
  const TransferValue& value = transferValue;
  switch (value.kind) {
    case kKindCharacter: runtime.storeString(transferText(), transferTextLength(), n, 0); break;
    case kKindInteger: runtime.storeLong(value.integer, n, 0); break;
    case kKindDouble: {
      NumberDecimals decimals(value.decimals);
      runtime.storeDouble(value.number, n, 0);
      break;
    }
    case kKindDate: {
      char text[kDateTextLength + 1] = {};
      formatDate(value.integer, text);
      runtime.storeDateText(text, n, 0);
      break;
    }
    case kKindLogical: runtime.storeLogical(value.logical, n, 0); break;
    case kKindTime: {
      char text[kTimeTextLength + 1] = {};
      formatTime(value.integer, text);
      runtime.storeString(text, kTimeTextLength, n, 0);
      break;
    }
    default: runtime.storeLogical(false, n, 0); break;
  }
}

}  // namespace

void deliverValue(int n) {
  if (n == 0) {
    returnTransferValue();
  } else {
    storeTransferValue(n);
  }
}

uint8_t* RecordBufferLock::lock(OpenTable& table) {
  if (table_ == &table) return bytes_;
  release();
  refreshBlock(table.recordBuffer);
  table_ = &table;
  bytes_ = blockBytes(table.recordBuffer, static_cast<uint32_t>(table.recordLength) + 4);
  return bytes_;
}

void RecordBufferLock::release() {
  if (table_ == nullptr) return;
  floatBlock(table_->recordBuffer);
  table_ = nullptr;
  bytes_ = nullptr;
}

void fetchField(OpenTable& table, const FieldDescriptor& field) {
  RecordBufferLock record;
  fetchField(table, field, record);
}

void storeField(OpenTable& table, const FieldDescriptor& field) {
  RecordBufferLock record;
  storeField(table, field, record);
}

// A conversion reports only a fault that arose during it: an error left from an earlier step of
// the entry was reported where it arose, and reporting it again would raise a second host error
// for the same fault.
void fetchField(OpenTable& table, const FieldDescriptor& field, RecordBufferLock& record) {
  uint16_t errorBefore = lastError;
  status = 0;
  TransferValue value;
  if (field.type != kTypeUnknown) convertForFetch(table, lockedRecord(table, record), field, value);
  if (lastError != errorBefore) {
    record.release();
    reportError();
  }
  if (value.kind != kKindNone) transferValue = value;
}

void storeField(OpenTable& table, const FieldDescriptor& field, RecordBufferLock& record) {
  uint16_t errorBefore = lastError;
  double number = 0.0;
  if (transferValue.kind == kKindDouble) number = transferValue.number;
  if (transferValue.kind == kKindInteger) number = transferValue.integer;
  status = 0;
  bool refused = field.type != kTypeUnknown &&
                 !kindAccepted(typeFirstLetter(field.type), transferValue.kind);
  if (field.type != kTypeUnknown) {
    // A refused value is stored as the empty value of the field's kind, never from the bytes of
    // a value of another kind.
    TransferValue stored = refused ? TransferValue{} : transferValue;
    convertForStore(table, lockedRecord(table, record), field, stored, refused ? 0.0 : number);
  }
  if (!refused) {
    if (lastError != errorBefore) {
      record.release();
      reportError();
    }
    return;
  }
  // Reported once, after the store is complete and the buffer floats again: the host's error
  // handler may call library entries, even release this table, and nothing here touches the
  // table after it has run.
  record.release();
  setStatus(kErrorWrongKind);
  setErrorDetail(field.name);
  reportError();
}

}  // namespace korb
