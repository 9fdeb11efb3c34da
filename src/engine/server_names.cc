/*
 * Builds the one spelling under which a DOS path is kept on the server. serverFileName splits off
 * a drive letter and collects upper-cased components through addComponents, from the current
 * directory first when the name is relative and has no drive. It then joins them with backslashes.
 */
#include "engine/server_names.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace korb {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Adds the components of `path` to `components`: "." and empty ones dropped, ".." taking the
// last one off (none at the root).
void addComponents(std::string_view path, std::vector<std::string>& components) {
  size_t start = 0;
  // With `<=`, a path ending in a separator yields one last empty part, which is dropped; end + 1
  // then ends the loop.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      std::string upper(part);
      for (char& c : upper) c = upperAscii(c);
      components.push_back(std::move(upper));
    }
    start = end + 1;
  }
}

}  // namespace

std::string serverFileName(std::string_view dosName) {
  if (dosName.empty()) return "";
  std::string drive;
  std::string_view rest = dosName;
  const char first = dosName[0];
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  if (dosName.size() >= 2 && letter && dosName[1] == ':') {
    drive = {upperAscii(first), ':'};
    rest = dosName.substr(2);
  }
  std::vector<std::string> components;
  if (drive.empty() && (rest.empty() || !isSeparator(rest[0]))) {
    char current[PATH_MAX];
    if (::getcwd(current, sizeof current) != nullptr) addComponents(current, components);
  }
  // Works on the same list, so ".." can climb out of the current directory: "..\a" in /home/x
  // gives "\HOME\A".
  addComponents(rest, components);
  std::string name = drive;
  if (components.empty()) return name + "\\";
  for (const std::string& component : components) {
    name += '\\';
    name += component;
  }
  return name;
}

}  // namespace korb
