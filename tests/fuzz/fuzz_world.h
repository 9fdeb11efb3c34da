// The world every fuzz target of the library runs in: a scratch directory as the current
// directory, the library bound to the host runtime with the process's record manager, and
// standard output sent to /dev/null so that error lines cost nothing. Built once per process;
// each input then runs against it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "support/build_tree.h"
#include "support/library_binding.h"
#include "support/scratch_directory.h"

namespace korb::fuzz {

using testing::nxutilPath;
using testing::sourceDirectory;

// Reads the fuzzer's bytes front to back; past the end every read gives zeros, so a short input
// is still a whole run.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  uint32_t longWord() { return word() | (static_cast<uint32_t>(word()) << 16); }
  bool empty() const { return position_ >= size_; }
  // Up to `limit` bytes, as they come.
  std::string bytes(size_t limit) {
    const size_t count = std::min(limit, size_ - std::min(position_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return text;
  }
  std::string rest() { return bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Makes a fresh scratch directory under $TMPDIR (or /tmp) the current one and returns its path
// with a trailing '/'. It stays after this returns, for the whole run; scripts/fuzz.sh points
// TMPDIR at a directory it removes after the run.
inline std::string enterScratchDirectory() {
  testing::ScratchDirectory scratch("korbfuzz");
  scratch.keep();
  if (chdir(scratch.path().c_str()) != 0) {
    std::perror("korb fuzz: scratch directory");
    std::abort();
  }
  return scratch.path() + "/";
}

// Sends file descriptor 1 to /dev/null.
inline void silenceStandardOutput() {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

// Runs a shell command and aborts the fuzzer when it fails (the world could not be built).
inline void mustRun(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "korb fuzz: failed: %s\n", command.c_str());
    std::abort();
  }
}

// The library bound to the runtime, once, with errors raised as host errors and dropped. Every
// first lock of a movable block moves it, so that an address kept past its unlock fails at once.
inline void bindLibrary() {
  testing::bindLibraryToRuntime();
  runtime().setMoveOnEveryLock(true);
  runtime().pushErrorHandler([](const HostError&) {});
  runtime().assign("N_XERRLVL", Value::integer(3));
  runtime().selectArea(1);
}

inline Value call(std::string_view name, std::vector<Value> arguments = {}) {
  std::optional<Value> result = runtime().call(name, std::move(arguments));
  if (!result) {
    std::fprintf(stderr, "korb fuzz: %.*s is not callable\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *result;
}

inline bool isTrue(const Value& value) {
  return value.kind() == ValueKind::kLogical && value.logicalValue();
}

// A session without directories: data files and the message file are found in the current
// directory, whatever the length of its path. Tables open accelerated: the fuzzers need no
// durability, and a write then costs no flush to the disk.
inline void startSession() {
  if (!isTrue(call("N_XLOGIN"))) {
    std::fprintf(stderr, "korb fuzz: N_XLOGIN failed\n");
    std::abort();
  }
  call("N_XOPENMOD", {Value::integer(1)});
}

// A host value chosen by the input: every kind the entries meet, with texts, numbers and dates
// from the input's bytes.
inline Value valueFrom(Input& input) {
  switch (input.byte() % 9) {
    case 0: return Value();
    case 1: return Value::character(input.bytes(input.byte()));
    case 2: return Value::integer(static_cast<int32_t>(input.longWord()));
    case 3: {
      uint64_t bits = input.longWord() | (static_cast<uint64_t>(input.longWord()) << 32);
      double number = 0;
      std::memcpy(&number, &bits, sizeof number);
      return Value::number(number, input.byte() % 20);
    }
    case 4: return Value::logical(input.byte() & 1);
    case 5: return Value::date(static_cast<int32_t>(input.longWord()));
    case 6: return Value::number(static_cast<int16_t>(input.word()) / 100.0, input.byte() % 4);
    case 7: return Value::array({Value::integer(input.byte()), Value::character(input.bytes(4))});
    default: return Value::integer(static_cast<int8_t>(input.byte()));
  }
}

// Data files made on demand, one per fixed record length, so that a layout chosen by the input
// finds a file whose record length matches it and the open goes on to the field entries. Each is
// made by nxutil with a variable part, so layouts with NOTE or LVAR fields open as well.
class DataFiles {
 public:
  static constexpr size_t kMaxFiles = 300;
  static constexpr uint32_t kMaxLength = 4000;

  // The file's name for `recordLength`, made when needed; empty when none can be had.
  std::string nameFor(uint32_t recordLength) {
    if (recordLength == 0 || recordLength > kMaxLength) return {};
    const std::string name = "R" + std::to_string(recordLength) + ".DAT";
    for (uint32_t made : made_) {
      if (made == recordLength) return name;
    }
    if (made_.size() >= kMaxFiles) return {};
    mustRun(nxutilPath() + " create " + name + " --variable --record-length " +
            std::to_string(recordLength) + " >/dev/null");
    made_.push_back(recordLength);
    return name;
  }

 private:
  std::vector<uint32_t> made_;
};

// The world of the fuzzers that open tables: a scratch directory, the library bound, a session,
// and the data files they open (kept for the whole run).
inline DataFiles* startTableWorld() {
  enterScratchDirectory();
  silenceStandardOutput();
  bindLibrary();
  DataFiles* files = new DataFiles();
  startSession();
  return files;
}

}  // namespace korb::fuzz
