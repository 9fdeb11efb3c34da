// Other Unix users for tests that share files between people: numeric user and group ids that
// no account has (nothing is added to the system, nothing is left behind), and commands run as
// one of them through setpriv, with their standard input given and their output collected.
// Only root can become another user; a test that needs one starts with
// KORB_REQUIRE_OTHER_USERS(), which skips it elsewhere (and fails it when CI=true, where the
// tests run as root).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korb::test {

// A user as the tests give it: a user id and its group, both unknown to the system, and the
// groups it belongs to besides (none unless asked).
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What a command run as another user did.
struct RunOutcome {
  int exitStatus = -1;  // -1 when it did not exit by itself
  int signal = 0;       // the signal that ended it, if one did
  std::string out;
  std::string err;
  bool exited(int status) const { return signal == 0 && exitStatus == status; }
  std::string describe() const {
    std::string text = signal != 0 ? "killed by signal " + std::to_string(signal)
                                   : "exit status " + std::to_string(exitStatus);
    return text + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
  }
};

// How to run it.
struct RunOptions {
  std::string directory;  // the working directory (empty: the test's)
  mode_t umask = 022;
  std::string input;      // its standard input
};

// The first ids of `count` in a row from `first` up that neither the user nor the group
// database knows, so that files made for them belong to nobody else. Tests that run at the same
// time may pick the same ids: each works in a folder of its own.
inline std::vector<uid_t> unusedIds(unsigned count, uid_t first = 61000) {
  std::vector<uid_t> ids;
  for (uid_t id = first; ids.size() < count && id < first + 10000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(static_cast<gid_t>(id)) == nullptr) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Whether this process can run commands as other users (root, with setpriv at hand); `why` says
// what is missing when it cannot.
inline bool otherUsersPossible(std::string& why) {
  if (::geteuid() != 0) {
    why = "only root can run commands as other users";
    return false;
  }
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    why = "setpriv is not installed";
    return false;
  }
  return true;
}

// In a test body: skips the test with a message when other users are not possible, or fails it
// when the environment says CI=true (there the tests are meant to run as root).
#define KORB_REQUIRE_OTHER_USERS()                                        \
  do {                                                                    \
    std::string otherUsersWhy;                                            \
    if (!::korb::test::otherUsersPossible(otherUsersWhy)) {               \
      const char* ci = std::getenv("CI");                                 \
      if (ci != nullptr && std::string(ci) == "true") {                   \
        FAIL() << "needs other users, and CI=true: " << otherUsersWhy;    \
      }                                                                   \
      GTEST_SKIP() << "needs other users: " << otherUsersWhy;             \
    }                                                                     \
  } while (false)

// Runs `command` as `user` through setpriv (its real and effective ids, its group, its other
// groups or none), with the environment of this process, and waits for it to end.
inline RunOutcome runAs(const OtherUser& user, const std::vector<std::string>& command,
                        const RunOptions& options = {}) {
  RunOutcome outcome;
  std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                    "--regid=" + std::to_string(user.gid)};
  if (user.groups.empty()) {
    words.push_back("--clear-groups");
  } else {
    std::string list;
    for (gid_t group : user.groups) list += (list.empty() ? "" : ",") + std::to_string(group);
    words.push_back("--groups=" + list);
  }
  words.push_back("--");
  words.insert(words.end(), command.begin(), command.end());

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    outcome.err = "pipe failed";
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::umask(options.umask);
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feeds the input while collecting both outputs, so that no pipe fills up and stops the child.
  int input = in[1], fds[2] = {out[0], err[0]};
  std::string* into[2] = {&outcome.out, &outcome.err};
  size_t written = 0;
  if (options.input.empty()) {
    ::close(input);
    input = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading ends the input, not this process
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd ready[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {input, POLLOUT, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(fds[i], buffer, sizeof buffer);
      if (count > 0) {
        into[i]->append(buffer, static_cast<size_t>(count));
      } else {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (input >= 0 && (ready[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t count =
          ::write(input, options.input.data() + written, options.input.size() - written);
      if (count > 0) written += static_cast<size_t>(count);
      if (count <= 0 || written == options.input.size()) {
        ::close(input);
        input = -1;
      }
    }
  }
  for (int fd : {input, fds[0], fds[1]}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace korb::test
