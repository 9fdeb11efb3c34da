/*
 * Reads length-prefixed records from a stream into the caller's vector, one per call of next. A
 * call takes a whole record with its CR LF, so that the following call starts at a length again. A
 * throw leaves the stream inside the record, and reading cannot go on from there.
 */
#include "tools/nxutil_load_format.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/file_definition.h"
#include "tools/nxutil_failure.h"

namespace korb::nxutil {

LoadReader::LoadReader(std::FILE* input, std::string name) : input_(input), name_(std::move(name)) {}

bool LoadReader::next(std::vector<uint8_t>& record, unsigned long number) {
  int c = std::getc(input_);
  if (c == EOF) {
    if (std::ferror(input_)) {
      throw Failure("cannot read " + name_ + ": " + std::strerror(errno) + " (record " +
                    std::to_string(number) + " of the input)");
    }
    // The input may end only here, before the first byte of a record.
    return false;
  }
  ++consumed_;
  unsigned long length = 0;
  int digits = 0;
  while (c >= '0' && c <= '9') {
    length = length * 10 + static_cast<unsigned long>(c - '0');
    // Tested at each digit, before the buffer is sized, so length cannot overflow. Leading zeros
    // count as digits: 000012 is refused at its sixth.
    if (++digits > 5 || length > kMaxRecordLength) malformed(number, "length too large");
    c = std::getc(input_);
    ++consumed_;
  }
  if (digits == 0) malformed(number, "no length");
  if (c != ',') malformed(number, "no comma after the length");
  record.resize(length);
  if (length > 0 && std::fread(record.data(), 1, length, input_) != length) {
    malformed(number, "input ends inside the record");
  }
  consumed_ += length;
  if (std::getc(input_) != '\r' || std::getc(input_) != '\n') {
    malformed(number, "no CR LF after " + std::to_string(length) + " bytes");
  }
  consumed_ += 2;
  return true;
}

void LoadReader::malformed(unsigned long number, const std::string& why) {
  throw Failure("record " + std::to_string(number) + " of the input is malformed: " + why);
}

}  // namespace korb::nxutil
