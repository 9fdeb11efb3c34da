// korb-report [FILE]: lists the records of FILE (default KORB.DAT) in the current directory, in
// the order of its first key, one line each, then their count. FILE holds NAME (30 characters)
// and PHONE (14), as korb's base file does. A library error ends it with its line on standard
// error, the text from QELVA.ERR: exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/loaded_record_manager.h"
#include "library/library.h"
#include "runtime/runtime.h"

namespace {

constexpr char kLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";

// The text of a character value without its trailing blanks.
std::string trimmed(const korb::Value& value) {
  std::string text = value.kind() == korb::ValueKind::kCharacter ? value.text() : "";
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

bool isTrue(const korb::Value& value) {
  return value.kind() == korb::ValueKind::kLogical && value.logicalValue();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: korb-report [FILE]\n");
    return 2;
  }
  const std::string file = argc == 2 ? argv[1] : "KORB.DAT";

  // The host runtime binds itself as the library's host on first use; then the entries are
  // registered with it and the record manager is loaded at its interrupt.
  korb::Runtime& host = korb::runtime();
  korb::registerLibraryEntries();
  korb::loadRecordManager();

  // Error level 1: every error the library reports reaches this handler as a host error whose
  // description is the report line (code and text).
  std::string failure;
  host.pushErrorHandler([&failure](const korb::HostError& error) {
    if (failure.empty()) failure = error.description;
  });
  host.assign("N_XERRLVL", korb::Value::integer(1));

  auto call = [&host](const char* name, std::vector<korb::Value> arguments = {}) {
    return host.call(name, std::move(arguments)).value_or(korb::Value());
  };

  if (!isTrue(call("N_XLOGIN")) ||
      !isTrue(call("N_XUSE", {korb::Value::character(file), korb::Value::character(kLayout)}))) {
    std::fprintf(stderr, "korb-report: %s\n", failure.c_str());
    call("N_XLOGOUT");
    korb::unloadRecordManager();
    return 1;
  }

  int count = 0;
  for (; !isTrue(call("N_XEOF")); call("N_XSKIP")) {
    const std::string name = trimmed(call("N_XFETCH", {korb::Value::character("NAME")}));
    const std::string phone = trimmed(call("N_XFETCH", {korb::Value::character("PHONE")}));
    std::printf("%-30s %s\n", name.c_str(), phone.c_str());
    ++count;
  }
  std::printf("%d record%s\n", count, count == 1 ? "" : "s");

  call("N_XLOGOUT");
  korb::unloadRecordManager();
  if (!failure.empty()) {
    std::fprintf(stderr, "korb-report: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}
