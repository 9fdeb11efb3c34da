#include "platform/dos_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

namespace korb {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The entry of `directory` whose name equals `component` ignoring case; the first in byte order
// when several do.
std::optional<std::string> findIgnoringCase(const std::string& directory, std::string_view component) {
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> best;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!equalIgnoringCase(name, component)) continue;
    if (!best || name < *best) best = std::string(name);
  }
  ::closedir(dir);
  return best;
}

std::string join(const std::string& prefix, std::string_view component) {
  if (prefix.empty()) return std::string(component);
  if (prefix.back() == '/') return prefix + std::string(component);
  return prefix + "/" + std::string(component);
}

}  // namespace

std::string mapDosPath(std::string_view dosPath) {
  std::string prefix;  // the POSIX path built so far; "" is the current directory
  std::string_view rest = dosPath;
  bool mappedDrive = false;

  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    rest.remove_prefix(2);
    std::string variable = std::string("KORB_DRIVE_") + drive;
    const char* root = std::getenv(variable.c_str());
    if (root != nullptr && *root != '\0') {
      // The drive's directory; its current directory is its root.
      prefix = root;
      mappedDrive = true;
      while (!rest.empty() && isSeparator(rest.front())) rest.remove_prefix(1);
    } else if (!rest.empty() && isSeparator(rest.front())) {
      prefix.push_back('/');  // prefix is empty here
    }
  } else if (!rest.empty() && isSeparator(rest.front())) {
    prefix.push_back('/');  // prefix is empty here
  }

  bool endsWithSeparator = !rest.empty() && isSeparator(rest.back());
  bool lookUp = true;  // false once a component is missing: nothing below it can exist
  // Below a mapped drive's directory, "." and ".." are taken by name as DOS takes them: ".."
  // goes back one component and stays at the drive's root, so a name never climbs out of it.
  struct Level {
    size_t prefixLength;
    bool lookUp;
  };
  std::vector<Level> levels;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (component.empty()) continue;
    if (mappedDrive && (component == "." || component == "..")) {
      if (component == ".." && !levels.empty()) {
        prefix.resize(levels.back().prefixLength);
        lookUp = levels.back().lookUp;
        levels.pop_back();
      }
      continue;
    }
    if (mappedDrive) levels.push_back({prefix.size(), lookUp});

    std::string asWritten = join(prefix, component);
    if (!lookUp || component == "." || component == ".." || exists(asWritten)) {
      prefix = std::move(asWritten);
      continue;
    }
    if (std::optional<std::string> found = findIgnoringCase(prefix, component)) {
      prefix = join(prefix, *found);
      continue;
    }
    lookUp = false;
    prefix = std::move(asWritten);
  }
  if (prefix.empty() && !dosPath.empty()) return ".";
  if (endsWithSeparator && !prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix;
}

}  // namespace korb
