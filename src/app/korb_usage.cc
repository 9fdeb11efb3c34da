/*
 * Supplies the fixed texts that korb prints for --help and --version. Both functions hand out
 * views over string literals, so they allocate nothing and keep no state. main asks for one of
 * them when the first argument matches, writes it by its length and exits before it starts the
 * screen.
 */
#include "app/korb_usage.h"

#include "korb_version.h"

namespace korb {

// The view refers to a literal that lasts as long as the program, so callers may keep it and need
// not free it. The MODE rules told here are carried out by KORB, which reads the number with VAL,
// and by FILEMODE, which turns what is not a whole number from 0 to 4 into 0.
std::string_view korbHelpText() {
  return "usage: korb [MODE]\n"
         "       korb --help | --version\n"
         "\n"
         "The full-screen test program of the Korb data-access library. It shows the records of\n"
         "KORB.DAT in the current directory one at a time, with a menu to step through them, add,\n"
         "edit and delete records, post KORB2.DAT into KORB.DAT in one transaction, lock and\n"
         "unlock records, switch transaction tracking on and off, and reopen the file in another\n"
         "open mode.\n"
         "\n"
         "Arguments:\n"
         "  MODE       the open mode of the first open of KORB.DAT: 0 normal (the default),\n"
         "             1 accelerated, 2 read-only, 3 write-verify, 4 exclusive; the number at\n"
         "             the start counts (\"3x\" is 3), anything else opens in mode 0\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Files, in the current directory:\n"
         "  KORB.DAT   the base file (NAME 30 and PHONE 14 characters)\n"
         "  KORB2.DAT  the posting file (NAME2 and PHONE2)\n"
         "  QELVA.ERR  the message file of the library's error texts\n"
         "\n"
         "Environment:\n"
         "  TERM                  the terminal type; korb needs one that terminfo knows, can place\n"
         "                        the cursor and has at least 80 columns and 25 rows\n"
         "  KORB_DRIVE_X          the folder that DOS drive X: names (for X from A to Z)\n"
         "  KORB_STATION_DIR      the sticky folder of the record manager's station files\n"
         "                        (default /var/tmp)\n"
         "  KORB_BUSY_TIMEOUT_MS  how long a request waits for another station's SQLite lock\n"
         "  KORB_SERVER           a libpq connection string or service=NAME: use the data files on\n"
         "                        that PostgreSQL server (docs/multi-user.md); a password only in\n"
         "                        PGPASSFILE or a service file, never here\n"
         "  KORB_SERVER_TIMEOUT   seconds a request waits for the server's answer (default 30)\n"
         "\n"
         "Exit status:\n"
         "  0  korb ended with Quit, or printed its help or version\n"
         "  1  the terminal cannot be used (not a terminal, an unknown or too simple type,\n"
         "     too small)\n"
         "  3  the host runtime's fatal error (no memory left)\n"
         "\n"
         "See korb(1), nxsh(1) and nxutil(1).\n";
}

// The neighbouring literals are joined at compile time, so KORB_VERSION has to be a macro that
// expands to a string literal; a variable or a function call would not compile here.
std::string_view korbVersionText() {
  return "korb (Korb) " KORB_VERSION "\n"
         "The full-screen test program of the Korb data-access library.\n";
}

}  // namespace korb
