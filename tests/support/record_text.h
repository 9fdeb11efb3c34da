// The texts of fixed-width records as tests write and read them: a field's text cut or padded
// with blanks to its width, the same with the blanks taken off again, and nxutil's load format.
#pragma once

#include <string>
#include <vector>

namespace korb::testing {

// `text` cut to `width` bytes or padded with blanks up to it.
inline std::string padded(const std::string& text, size_t width) {
  std::string result = text.substr(0, width);
  result.resize(width, ' ');
  return result;
}

// `text` without its trailing blanks.
inline std::string trimmed(const std::string& text) {
  const size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Records in nxutil's load format: each as its length, a comma, its bytes and CR LF.
inline std::string loadFileText(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) {
    text += std::to_string(record.size()) + "," + record + "\r\n";
  }
  return text;
}

}  // namespace korb::testing
