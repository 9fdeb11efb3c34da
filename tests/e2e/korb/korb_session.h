// A korb process in a pseudo-terminal, its output read by a terminal emulator (libvterm) so that
// tests can read the screen back cell by cell and type keys as a terminal sends them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace korb {

// The colour of a cell as the terminal shows it: palette index 0..15 (-1 when not indexed).
struct ShownCell {
  std::string text;  // the character, UTF-8
  int foreground = -1;
  int background = -1;
  bool bold = false;
  bool underline = false;
};

class KorbSession {
 public:
  // Starts `program` with `arguments` in `directory` on a terminal of rows x columns, with LANG
  // and LC_ALL set to `locale` and TERM to `term`.
  KorbSession(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& directory, int rows = 25, int columns = 80,
              const std::string& locale = "C.UTF-8", const std::string& term = "xterm-256color");
  ~KorbSession();
  KorbSession(const KorbSession&) = delete;
  KorbSession& operator=(const KorbSession&) = delete;

  // Reads output until `done` holds or the process ends; false when it never held. The wait is
  // bounded only so that a broken program fails the test instead of hanging it.
  bool waitUntil(const std::function<bool()>& done);
  // Waits until the row shows `text` at `column`.
  bool waitForText(int row, int column, const std::string& text);

  // Keys as a terminal sends them; `text` is UTF-8.
  void type(const std::string& text);
  void press(int vtermKey);  // a VTERM_KEY_... code
  void control(char letter);  // Ctrl-letter

  std::string text(int row, int column, int length) const;
  std::string row(int row) const { return text(row, 0, columns_); }
  ShownCell cell(int row, int column) const;
  bool altScreen() const { return altScreen_; }
  bool cursorVisible() const { return cursorVisible_; }

  // The terminal changes its size, as a window does (the program gets SIGWINCH).
  void resize(int rows, int columns);
  // Sends the program a signal.
  void sendSignal(int signalNumber);
  // The signal that ended the program, 0 when it exited or still runs.
  int endingSignal() const { return endingSignal_; }

  // Waits for the process to end; its exit status, or -1 when it did not exit normally.
  int waitForExit();
  bool running() const { return pid_ > 0; }

  // Everything the program wrote to the terminal, as raw bytes.
  const std::string& transcript() const { return transcript_; }

 private:
  bool pump(int waitMilliseconds);
  void flushKeys();
  friend struct SessionCallbacks;

  pid_t pid_ = -1;
  int master_ = -1;
  int exitStatus_ = -1;
  int endingSignal_ = 0;
  int columns_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool altScreen_ = false;
  bool cursorVisible_ = true;
  std::string transcript_;
};

// The korb binary of this build.
std::string korbBinary();

}  // namespace korb
