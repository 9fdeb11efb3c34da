// A second process for the engine's tests: forked before it uses SQLite, it runs a body that
// talks to the test over two pipes, and ends with _exit so it never returns into the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace korb::test {

class ChildProcess {
 public:
  using Body = std::function<void(int in, int out)>;

  explicit ChildProcess(const Body& body) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      body(toChild[0], fromChild[1]);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = fromChild[0];
    out_ = toChild[1];
  }
  ~ChildProcess() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) kill();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends a command byte; reads the child's 16-bit answer (0xFFFF when the pipe closed).
  uint16_t ask(char command) {
    if (::write(out_, &command, 1) != 1) return 0xFFFF;
    return answer();
  }
  uint16_t answer() {
    uint8_t bytes[2];
    size_t got = 0;
    while (got < 2) {
      const ssize_t n = ::read(in_, bytes + got, 2 - got);
      if (n <= 0) return 0xFFFF;
      got += static_cast<size_t>(n);
    }
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Sends `signalNumber` and waits for the child to end: its wait status.
  int signalAndWait(int signalNumber) {
    ::kill(pid_, signalNumber);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // For the child: sends a 16-bit answer.
  static void send(int out, uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    if (::write(out, bytes, 2) != 2) ::_exit(3);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace korb::test
