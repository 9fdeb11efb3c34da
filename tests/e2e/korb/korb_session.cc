/*
 * Runs a program in a pseudo-terminal and keeps a libvterm emulator as the screen it draws on.
 * Output moves only inside pump, which feeds it to the transcript and the emulator and notes the
 * program's end; the waits call pump repeatedly, so cell and text show the screen as last pumped.
 * Keys go the other way: the emulator encodes them and flushKeys writes the bytes to the terminal.
 * A positive pid_ means the program has not been reaped yet, and every kill and wait depends on
 * that.
 */
#include "korb_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace korb {

namespace {

// A bound on every wait, so that a program that never shows what is awaited fails the test.
constexpr auto kPatience = std::chrono::seconds(30);

// Encodes points up to U+FFFF in one to three bytes: U+00DF gives C3 9F, U+2552 gives E2 95 92.
std::string utf8(uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

}  // namespace

struct SessionCallbacks {
  static int setTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto* session = static_cast<KorbSession*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) session->altScreen_ = value->boolean != 0;
    if (prop == VTERM_PROP_CURSORVISIBLE) session->cursorVisible_ = value->boolean != 0;
    return 1;
  }
};

namespace {
VTermScreenCallbacks screenCallbacks() {
  VTermScreenCallbacks callbacks{};
  callbacks.settermprop = SessionCallbacks::setTermProp;
  return callbacks;
}
// Static because libvterm keeps the pointer, not a copy; the callbacks left null are skipped.
const VTermScreenCallbacks kScreenCallbacks = screenCallbacks();
}  // namespace

KorbSession::KorbSession(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& directory, int rows, int columns,
                         const std::string& locale, const std::string& term)
    : columns_(columns) {
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // Set before the reset, so that the properties the reset announces already reach this session.
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  // Without this libvterm has no second buffer and does not report the switch to the alternate
  // screen.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of words, which must stay unchanged until execv.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // The child leaves with _exit, so it does not run the test process's exit handlers or flush
    // its copied stdio buffers.
    if (chdir(directory.c_str()) != 0) _exit(126);
    setenv("TERM", term.c_str(), 1);
    setenv("LANG", locale.c_str(), 1);
    setenv("LC_ALL", locale.c_str(), 1);
    unsetenv("TMUX");
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Non-blocking, so that pump can read until nothing is left instead of hanging on the last read.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

KorbSession::~KorbSession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
  vterm_free(vt_);
}

bool KorbSession::pump(int waitMilliseconds) {
  bool gotOutput = false;
  if (master_ >= 0) {
    struct pollfd ready {master_, POLLIN, 0};
    if (poll(&ready, 1, waitMilliseconds) > 0) {
      char buffer[8192];
      for (;;) {
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) break;
        gotOutput = true;
        transcript_.append(buffer, static_cast<size_t>(got));
        vterm_input_write(vt_, buffer, static_cast<size_t>(got));
      }
      flushKeys();  // answers the terminal gives to the program's queries
    }
  }
  // The end is looked for only on a pass without output, so what is already readable is taken
  // first. A program ended by SIGTERM leaves exit status -1 and ending signal 15.
  if (pid_ > 0 && !gotOutput) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      endingSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      pid_ = -1;
    }
  }
  return gotOutput;
}

bool KorbSession::waitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (pid_ <= 0) {
      // Output may have arrived between the last read and the reaping; it is drained before the
      // final check.
      while (pump(0)) {
      }
      return done();
    }
    pump(20);
  }
  return done();
}

bool KorbSession::waitForText(int row, int column, const std::string& expected) {
  int length = 0;
  // Counts characters, not bytes, since each is compared with one cell: "╒══" is nine bytes but
  // three cells.
  for (unsigned char byte : expected) length += (byte & 0xC0) != 0x80 ? 1 : 0;
  return waitUntil([&] { return text(row, column, length) == expected; });
}

void KorbSession::flushKeys() {
  char buffer[256];
  size_t got;
  while ((got = vterm_output_read(vt_, buffer, sizeof buffer)) > 0) {
    size_t written = 0;
    while (written < got) {
      ssize_t n = write(master_, buffer + written, got - written);
      // EAGAIN means the terminal's input is full, and the same bytes are tried again; other
      // failures drop the rest.
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
  }
}

void KorbSession::type(const std::string& text) {
  // UTF-8 decoded into the characters a keyboard would send.
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow and which of its bits count: for "ü", C3 BC, one
    // follows, C3 & 1F is 3, and 3 << 6 | 3C is U+00FC.
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    uint32_t point = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 1; k <= more && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    vterm_keyboard_unichar(vt_, point, VTERM_MOD_NONE);
    i += static_cast<size_t>(more) + 1;
  }
  flushKeys();
}

void KorbSession::press(int vtermKey) {
  // The emulator picks the sequence, as cursor keys depend on the mode the program has set.
  vterm_keyboard_key(vt_, static_cast<VTermKey>(vtermKey), VTERM_MOD_NONE);
  flushKeys();
}

void KorbSession::control(char letter) {
  vterm_keyboard_unichar(vt_, static_cast<uint32_t>(letter), VTERM_MOD_CTRL);
  flushKeys();
}

std::string KorbSession::text(int row, int column, int length) const {
  std::string shown;
  for (int c = column; c < column + length; ++c) shown += cell(row, c).text;
  return shown;
}

ShownCell KorbSession::cell(int row, int column) const {
  VTermScreenCell raw{};
  ShownCell shown;
  VTermPos position{row, column};
  if (!vterm_screen_get_cell(screen_, position, &raw)) return shown;
  // A cell never written reads as a blank, so padded texts compare equal.
  shown.text = raw.chars[0] == 0 ? std::string(" ") : utf8(raw.chars[0]);
  // Only palette colours are taken over; any other keeps ShownCell's initial value.
  if (VTERM_COLOR_IS_INDEXED(&raw.fg)) shown.foreground = raw.fg.indexed.idx;
  if (VTERM_COLOR_IS_INDEXED(&raw.bg)) shown.background = raw.bg.indexed.idx;
  shown.bold = raw.attrs.bold != 0;
  shown.underline = raw.attrs.underline != 0;
  return shown;
}

void KorbSession::resize(int rows, int columns) {
  columns_ = columns;
  // The emulator is resized first: TIOCSWINSZ raises SIGWINCH in the program, whose redraw must
  // meet the new size.
  vterm_set_size(vt_, rows, columns);
  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &size);
}

void KorbSession::sendSignal(int signalNumber) {
  if (pid_ > 0) kill(pid_, signalNumber);
}

int KorbSession::waitForExit() {
  waitUntil([&] { return pid_ <= 0; });
  return exitStatus_;
}

std::string korbBinary() { return KORB_BINARY; }

}  // namespace korb
