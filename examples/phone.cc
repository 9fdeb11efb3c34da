// korb-phone NAME PHONE: gives the first record of KORB.DAT (in the current directory) whose
// NAME is NAME the phone PHONE. The record is locked first, so that no other station changes it
// meanwhile, and written inside a transaction, which is aborted when the update fails. Prints
// the old and the new phone. Exit status 0 when the record was changed; 1 when no record has
// that name, another station holds its lock, or the library reports an error (its line, the
// text from QELVA.ERR, on standard error); 2 on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/loaded_record_manager.h"
#include "library/library.h"
#include "runtime/runtime.h"

namespace {

constexpr char kLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";
constexpr int kRecordLocked = 84;  // the record manager's status: another station holds the lock

std::string trimmed(const korb::Value& value) {
  std::string text = value.kind() == korb::ValueKind::kCharacter ? value.text() : "";
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

bool isTrue(const korb::Value& value) {
  return value.kind() == korb::ValueKind::kLogical && value.logicalValue();
}

class Session {
 public:
  Session() : host_(korb::runtime()) {
    korb::registerLibraryEntries();
    korb::loadRecordManager();
    host_.pushErrorHandler([this](const korb::HostError& error) {
      if (failure_.empty()) failure_ = error.description;
    });
    host_.assign("N_XERRLVL", korb::Value::integer(1));
  }
  ~Session() {
    call("N_XLOGOUT");
    korb::unloadRecordManager();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  korb::Value call(const char* name, std::vector<korb::Value> arguments = {}) {
    return host_.call(name, std::move(arguments)).value_or(korb::Value());
  }
  bool ok(const char* name, std::vector<korb::Value> arguments = {}) {
    return isTrue(call(name, std::move(arguments)));
  }
  // The report line of the first error the library raised, empty when none.
  const std::string& failure() const { return failure_; }

 private:
  korb::Runtime& host_;
  std::string failure_;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "korb-phone: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korb-phone NAME PHONE\n");
    return 2;
  }
  const std::string wanted = argv[1];
  const korb::Value phone = korb::Value::character(argv[2]);

  Session session;
  using korb::Value;
  if (!session.ok("N_XLOGIN") ||
      !session.ok("N_XUSE", {Value::character("KORB.DAT"), Value::character(kLayout)})) {
    return fail(session.failure());
  }
  while (!session.ok("N_XEOF") && trimmed(session.call("N_XFETCH", {Value::character("NAME")})) != wanted) {
    session.call("N_XSKIP");
  }
  if (session.ok("N_XEOF")) return fail("no record is named " + wanted);

  // N_XRLOCK reports nothing when another station holds the lock: N_XERROR tells.
  if (!session.ok("N_XRLOCK")) {
    if (session.call("N_XERROR").integerValue() == kRecordLocked) {
      return fail("another station has locked the record of " + wanted);
    }
    return fail(session.failure());
  }
  // The buffer now holds the record as read under the lock.
  const std::string before = trimmed(session.call("N_XFETCH", {Value::character("PHONE")}));

  bool written = session.ok("N_XTRANON") && session.ok("N_XREPLACE", {Value::character("PHONE"), phone}) &&
                 session.ok("N_XUPDATE");
  if (written) {
    written = session.ok("N_XTRANOFF");
  } else {
    session.call("N_XTRANABT");
  }
  session.call("N_XUNLOCK");
  if (!written) return fail(session.failure());

  const std::string after = trimmed(session.call("N_XFETCH", {Value::character("PHONE")}));
  std::printf("%s: %s -> %s\n", wanted.c_str(), before.c_str(), after.c_str());
  return 0;
}
