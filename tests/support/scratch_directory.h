// A directory of one test's own, made fresh under $TMPDIR (or /tmp) and removed with everything
// in it when the object goes. Used wherever a test or a fuzzer needs files of its own.
#pragma once

#include <string>
#include <string_view>

namespace korb::testing {

class ScratchDirectory {
 public:
  // Makes <TMPDIR>/<prefix>XXXXXX; throws std::system_error when no directory can be made.
  explicit ScratchDirectory(std::string_view prefix = "korb-");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(std::string_view name) const;

  // Removes the directory now; false when something of it stayed. Nothing is left to remove later.
  bool remove();
  // Leaves the directory in place when the object goes (to look at what a failed test left).
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
  bool removed_ = false;
};

}  // namespace korb::testing
