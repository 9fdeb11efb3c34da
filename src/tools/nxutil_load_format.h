// The load format of nxutil: for each record its length in decimal, a comma, that many bytes,
// CR LF. LoadReader reads it record by record from a stream, so that load stores each record as
// soon as it is read and stops at the first malformed one. Used by nxutil's load command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korb::nxutil {

class LoadReader {
 public:
  // Reads `input`, named `name` in the reason when it cannot be read; the stream stays the
  // caller's.
  LoadReader(std::FILE* input, std::string name);

  // Reads record `number` (1-based, for the reasons) into `record`. False at the end of the
  // input; throws a Failure naming the record when it is malformed, and one naming the input
  // and the record when it cannot be read.
  [[nodiscard]] bool next(std::vector<uint8_t>& record, unsigned long number);

  // Bytes of the input read so far, for the progress of a long load.
  unsigned long long consumed() const { return consumed_; }

 private:
  [[noreturn]] static void malformed(unsigned long number, const std::string& why);

  std::FILE* input_;
  std::string name_;
  unsigned long long consumed_ = 0;
};

}  // namespace korb::nxutil
