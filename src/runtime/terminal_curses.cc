#include "runtime/terminal_curses.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>

#include "runtime/keyboard.h"
#include "runtime/terminal_capabilities.h"

namespace korb {

namespace {

volatile sig_atomic_t cursesActive = 0;
bool handlersInstalled = false;
// Colour pairs are numbered in the order korb first uses them (a screen uses few), so that a
// terminal with as few as 64 pairs shows them all. Index: foreground * 16 + background.
short pairNumbers[256] = {};
short nextPair = 1;
bool sixteenColours = false;

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kReadFailuresAllowed = 100;
// While the terminal is too small, the size is also looked at this often (milliseconds), so a
// window change whose signal came while the last one was being handled is not missed.
constexpr int kTooSmallPollMilliseconds = 200;

// The terminal's size as the kernel has it now; false when it cannot be asked.
[[nodiscard]] bool terminalSize(int& rows, int& columns) {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
  rows = size.ws_row;
  columns = size.ws_col;
  return true;
}

// How long a window asked to grow is given to do so (milliseconds), and how often its size is
// looked at meanwhile.
constexpr int kGrowWaitMilliseconds = 500;
constexpr int kGrowPollMilliseconds = 20;

bool largeEnough(int rows, int columns) { return rows >= kScreenRows && columns >= kScreenColumns; }

// A window smaller than the screen (most emulators open 80x24) is first asked to grow with
// xterm's window-size request, which many emulators honour; korb waits a moment for the new
// size. A terminal that ignores the request is told the size it needs afterwards.
void askWindowToGrow() {
  int rows = 0;
  int columns = 0;
  if (!terminalSize(rows, columns) || largeEnough(rows, columns)) return;
  char request[32];
  const int length = std::snprintf(request, sizeof request, "\x1b[8;%d;%dt",
                                   rows > kScreenRows ? rows : kScreenRows,
                                   columns > kScreenColumns ? columns : kScreenColumns);
  if (length <= 0 || ::write(STDOUT_FILENO, request, static_cast<size_t>(length)) != length) return;
  for (int waited = 0; waited < kGrowWaitMilliseconds; waited += kGrowPollMilliseconds) {
    ::usleep(kGrowPollMilliseconds * 1000);
    if (terminalSize(rows, columns) && largeEnough(rows, columns)) return;
  }
}

void onExitSignal(int signalNumber) {
  restoreTerminal();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Signals of a fault (or an abort): the terminal is restored, then the action that was there
// before (the default, or a sanitizer's report) takes the signal. A fault of the program itself
// happens again when the handler returns, now reaching that action with its own details; a signal
// sent by kill or raise is raised once more.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousCrashActions[sizeof(kCrashSignals) / sizeof(kCrashSignals[0])];

void onCrashSignal(int signalNumber, siginfo_t* info, void*) {
  restoreTerminal();
  for (size_t i = 0; i < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++i) {
    if (kCrashSignals[i] == signalNumber) sigaction(signalNumber, &previousCrashActions[i], nullptr);
  }
  if (info == nullptr || info->si_code <= 0) raise(signalNumber);
}

void installRestorers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  std::atexit(restoreTerminal);
  for (int signalNumber : kExitSignals) std::signal(signalNumber, onExitSignal);
  struct sigaction crash {};
  crash.sa_sigaction = onCrashSignal;
  crash.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&crash.sa_mask);
  for (size_t i = 0; i < sizeof(kCrashSignals) / sizeof(kCrashSignals[0]); ++i) {
    sigaction(kCrashSignals[i], &crash, &previousCrashActions[i]);
  }
}

// The curses colour of a host colour number 0..7 (N B G BG R RB GR W).
short cursesColour(int hostColour) {
  static const short kColours[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
  return kColours[hostColour & 7];
}

// The attributes and pair of one cell's colour.
void cellLook(const ColourPair& colour, attr_t& attributes, short& pair) {
  attributes = A_NORMAL;
  if (colour.underline) attributes |= A_UNDERLINE;
  pair = 0;
  if (!has_colors()) {
    if (colour.background != kBlack) attributes |= A_REVERSE;
    if (colour.foreground & kBright) attributes |= A_BOLD;
    return;
  }
  int foreground = colour.foreground & 15;
  int background = colour.background & 15;
  if (!sixteenColours) {
    if (foreground & kBright) attributes |= A_BOLD;
    if (background & kBright) attributes |= A_BLINK;
    foreground &= 7;
    background &= 7;
  }
  short& number = pairNumbers[foreground * 16 + background];
  if (number == 0) {
    if (nextPair >= COLOR_PAIRS) return;  // no pair left: the terminal's own colours
    short cursesForeground = static_cast<short>(cursesColour(foreground) + ((foreground & kBright) ? 8 : 0));
    short cursesBackground = static_cast<short>(cursesColour(background) + ((background & kBright) ? 8 : 0));
    init_pair(nextPair, cursesForeground, cursesBackground);
    number = nextPair++;
  }
  pair = number;
}

// Makes sure the character type of the locale is UTF-8, so that wide characters reach the
// terminal as the frame characters and letters they are.
void chooseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "en_US.UTF-8");
}

}  // namespace

void restoreTerminal() {
  if (!cursesActive) return;
  cursesActive = 0;
  endwin();
}

std::unique_ptr<CursesFrontEnd> CursesFrontEnd::start(std::string& problem) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    problem = "korb needs a terminal: standard input and output must be one.";
    return nullptr;
  }
  if (!terminalCanDrawScreen(problem)) return nullptr;
  askWindowToGrow();
  chooseUtf8Locale();
  set_escdelay(25);
  if (initscr() == nullptr) {
    problem = "korb could not start the terminal.";
    return nullptr;
  }
  cursesActive = 1;
  installRestorers();
  if (LINES < kScreenRows || COLS < kScreenColumns) {
    int rows = LINES;
    int columns = COLS;
    restoreTerminal();
    problem = "korb needs a terminal of at least 80 columns and 25 rows; this one has " +
              std::to_string(columns) + " columns and " + std::to_string(rows) +
              " rows. Make the window larger: in an xterm run `resize -s 25 80`, in tmux "
              "`tmux resize-window -x 80 -y 25`, or open the emulator at 80x25.";
    return nullptr;
  }
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  if (has_colors()) {
    start_color();
    sixteenColours = COLORS >= 16;
  }
  curs_set(0);
  std::unique_ptr<CursesFrontEnd> frontEnd(new CursesFrontEnd());
  return frontEnd;
}

CursesFrontEnd::~CursesFrontEnd() { restoreTerminal(); }

bool CursesFrontEnd::tooSmall() const { return LINES < kScreenRows || COLS < kScreenColumns; }

void CursesFrontEnd::showTooSmall() {
  erase();
  mvaddstr(0, 0, "The terminal is too small: korb needs 80 columns and 25 rows.");
  mvaddstr(1, 0, "Make the window larger to go on.");
  refresh();
}

void CursesFrontEnd::draw() {
  if (tooSmall()) {
    showTooSmall();
    return;
  }
  for (int row = 0; row < kScreenRows; ++row) {
    for (int column = 0; column < kScreenColumns; ++column) {
      const Cell& cell = shown_.cell(row, column);
      attr_t attributes;
      short pair;
      cellLook(cell.colour, attributes, pair);
      wchar_t text[2] = {static_cast<wchar_t>(cp437ToUnicode(cell.character)), 0};
      if (text[0] == 0) text[0] = L' ';
      cchar_t shownCell;
      setcchar(&shownCell, text, attributes, pair, nullptr);
      mvadd_wch(row, column, &shownCell);
    }
  }
  if (cursorVisible_) {
    int column = shown_.cursorColumn() < kScreenColumns ? shown_.cursorColumn() : kScreenColumns - 1;
    move(shown_.cursorRow(), column);
    curs_set(1);
  } else {
    curs_set(0);
  }
  refresh();
}

void CursesFrontEnd::show(const Screen& screen, bool cursorVisible) {
  shown_ = screen;
  cursorVisible_ = cursorVisible;
  draw();
}

int CursesFrontEnd::readKey() {
  int failures = 0;
  for (;;) {
    wint_t input = 0;
    errno = 0;
    const bool waitingForSize = tooSmall();
    timeout(waitingForSize ? kTooSmallPollMilliseconds : -1);
    int kind = get_wch(&input);
    if (kind == ERR && waitingForSize) {
      int rows = 0;
      int columns = 0;
      if (terminalSize(rows, columns) && (rows != LINES || columns != COLS)) {
        resizeterm(rows, columns);
        draw();
      }
      continue;
    }
    if (kind == ERR) {
      // A wait cut short by a signal is tried again; a terminal whose input is gone (closed
      // without a hangup) would fail for ever, so the program ends instead of spinning.
      if (errno != EINTR && ++failures >= kReadFailuresAllowed) {
        restoreTerminal();
        std::fputs("korb: the terminal's input has ended\n", stderr);
        std::exit(1);
      }
      continue;
    }
    failures = 0;
    // Keys typed while the terminal is too small to show the screen are not taken.
    if (tooSmall() && !(kind == KEY_CODE_YES && input == KEY_RESIZE)) continue;
    if (kind == KEY_CODE_YES) {
      switch (input) {
        case KEY_UP: return kKeyUp;
        case KEY_DOWN: return kKeyDown;
        case KEY_LEFT: return kKeyLeft;
        case KEY_RIGHT: return kKeyRight;
        case KEY_HOME: case KEY_FIND: case KEY_A1: return kKeyHome;
        case KEY_END: case KEY_SELECT: case KEY_LL: case KEY_C1: return kKeyEnd;
        case KEY_PPAGE: case KEY_A3: return kKeyPageUp;
        case KEY_NPAGE: case KEY_C3: return kKeyPageDown;
        case KEY_ENTER: return kKeyEnter;
        case KEY_IC: return kKeyInsert;
        case KEY_DC: return kKeyDelete;
        case KEY_BACKSPACE: return kKeyBackspace;
        case KEY_RESIZE: draw(); continue;
        default: continue;
      }
    }
    if (input == L'\n' || input == L'\r') return kKeyEnter;
    if (input == 127) return kKeyBackspace;
    if (input < 0x80) return static_cast<int>(input);
    uint8_t character = unicodeToCp437(static_cast<char32_t>(input));
    if (character != 0) return character;
  }
}

}  // namespace korb
