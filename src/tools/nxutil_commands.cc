/*
 * Runs one nxutil command per process: runNxutil checks the command line, picks the command and
 * turns a Failure thrown underneath it into a message on standard error and exit status 1. The
 * commands create, stat, load and dump are carried out here through a Requests object, which loads
 * the record manager, shares its memory with it and issues one request at a time. A file is opened
 * first and then read or filled on that same object, since the position block kept in it ties the
 * later requests to the open file. Checking goes round these requests to the storage or the
 * server, while export, import, copy and upgrade are handed on to functions of their own.
 */
#include "tools/nxutil_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korb_version.h"
#include "engine/engine_protocol.h"
#include "engine/file_definition.h"
#include "engine/loaded_record_manager.h"
#include "engine/server_check.h"
#include "engine/server_connection.h"
#include "engine/server_names.h"
#include "engine/sqlite_storage.h"
#include "platform/byte_order.h"
#include "platform/dos_paths.h"
#include "platform/far_address.h"
#include "platform/interrupts.h"
#include "tools/nxutil_copy.h"
#include "tools/nxutil_export.h"
#include "tools/nxutil_failure.h"
#include "tools/nxutil_import.h"
#include "tools/nxutil_load_format.h"
#include "tools/nxutil_options.h"
#include "tools/nxutil_upgrade.h"

namespace korb::nxutil {

namespace {

// The program's memory for requests: one segment with the parameter block, the status word,
// the key buffer and the position block, and one for the data buffer.
class Requests {
 public:
  // Offsets into the 0x400-byte control segment, whose start holds the parameter block. The key
  // buffer takes 256 bytes, 0x40 to 0x13F, and so ends before the position area at 0x200. The
  // areas must not overlap: issue clears the block and the key buffer each time, and clearing the
  // position area with them would lose the open file.
  static constexpr uint16_t kStatus = 0x20;
  static constexpr uint16_t kKey = 0x40;
  static constexpr uint16_t kPosition = 0x200;
  static constexpr uint32_t kDataSize = kDataBufferSize;

  // Both buffers get their full size before they are mapped and are never resized afterwards,
  // because the segments refer to the vectors' own memory and a reallocation would leave them
  // pointing at freed bytes.
  Requests() : control_(0x400), data_(kDataSize) {
    controlSegment_ = mapSegment(control_.data(), static_cast<uint32_t>(control_.size()));
    dataSegment_ = mapSegment(data_.data(), kDataSize);
    loadRecordManager();
  }
  // Takes things down in the reverse order: the record manager goes first, while the segments it
  // was given addresses in are still mapped. The vectors are freed last, after this body has run.
  ~Requests() {
    unloadRecordManager();
    unmapSegment(controlSegment_);
    unmapSegment(dataSegment_);
  }

  // The one data buffer serves both directions: a caller fills it before a create or an insert,
  // and a reply overwrites it. What is needed from a reply must be taken out before the next
  // request.
  uint8_t* data() { return data_.data(); }

  // Issues one request and returns its status; the reply is in data() and returnedLength().
  [[nodiscard]] uint16_t issue(uint16_t operation, uint16_t dataLength, int keyNumber = 0,
                               std::string_view key = {}) {
    // The name and its zero byte fill at most the 255 bytes the key buffer is offered as.
    if (key.size() > 254) throw Failure("file name too long");
    // The parameter block and the key buffer are rebuilt from zero for each request, so nothing of
    // the previous one leaks into it. The zeroed key buffer also supplies the zero byte that ends
    // a name: a key of 254 bytes leaves the last two of the 256 at zero.
    uint8_t* pb = control_.data();
    std::memset(pb, 0, kParameterBlockSize);
    std::memset(pb + kKey, 0, 256);
    if (!key.empty()) std::memcpy(pb + kKey, key.data(), key.size());
    writeLong(pb + kPbDataBuffer, makeFarAddress(dataSegment_, 0));
    // This field carries a length both ways: before the request the number of bytes offered or
    // sent in the data buffer, after it the length of the reply, which returnedLength() reads
    // back. It therefore has to be set anew for each request.
    writeWord(pb + kPbDataLength, dataLength);
    // The position block and the file block are two parts of one area, the file block at its start
    // and the position block 38 bytes in. Neither is cleared here, so what the open left in them
    // is still there for the stat, step, get and insert requests that follow.
    writeLong(pb + kPbPositionBlock, makeFarAddress(controlSegment_, kPosition + 38));
    writeLong(pb + kPbFileBlock, makeFarAddress(controlSegment_, kPosition));
    writeWord(pb + kPbOperation, operation);
    writeLong(pb + kPbKeyBuffer, makeFarAddress(controlSegment_, kKey));
    pb[kPbKeyBufferLength] = 255;
    // The key number travels as one signed byte: 0 stays 0x00, and -1 would become 0xFF.
    pb[kPbKeyNumber] = static_cast<uint8_t>(static_cast<int8_t>(keyNumber));
    writeLong(pb + kPbStatusAddress, makeFarAddress(controlSegment_, kStatus));
    writeWord(pb + kPbInterfaceId, kInterfaceId);
    Registers registers;
    // DS:DX is the address of the parameter block, which lies at offset 0 of the control segment.
    // The outcome does not come back in a register: it is read from the status word whose address
    // the block carries.
    registers.ds = controlSegment_;
    registers.dx = 0;
    issueRequest(registers);
    return readWord(pb + kStatus);
  }
  uint16_t returnedLength() const { return readWord(control_.data() + kPbDataLength); }

 private:
  std::vector<uint8_t> control_;
  std::vector<uint8_t> data_;
  uint16_t controlSegment_ = 0;
  uint16_t dataSegment_ = 0;
};

// The record manager takes a file name up to its first blank: a name with a blank anywhere would
// be cut to another one (or to none), so every command refuses it before it opens anything.
void requireWholeName(const std::string& file) {
  if (file.find(' ') != std::string::npos) {
    throw Failure("a file name cannot hold a blank (the record manager ends a name at its first "
                  "blank)");
  }
}

// Turns a status other than success into a Failure, so that a command can issue its requests in a
// row without testing each one. With `what` set to "stat", the message reads "stat: " and then the
// text of the status; without it, the text stands alone.
void require(uint16_t status, const std::string& what = "") {
  if (status != kStatusSuccess) {
    throw Failure(what.empty() ? statusMessage(status) : what + ": " + statusMessage(status));
  }
}

// The options are parsed before Requests exists, so a wrong option ends the command before the
// record manager is loaded. The definition block is built straight in the shared data buffer, and
// its size is passed as the data length of the create request.
int create(const std::string& file, const std::vector<std::string_view>& options) {
  const FileDefinition definition = parseCreateOptions(options);
  const uint32_t blockSize = definitionBlockSize(definition);
  Requests requests;
  writeDefinitionBlock(definition, 0, std::span<uint8_t>(requests.data(), blockSize));
  require(requests.issue(kOpCreate, static_cast<uint16_t>(blockSize), 0, file));
  return 0;
}

// Opens the file (read-only unless `writing`) and returns its definition and record count.
FileDefinition openAndStat(Requests& requests, const std::string& file, bool writing,
                           uint32_t* count = nullptr) {
  // The file is left open on `requests`, ready for the caller's next request; that is why the
  // caller owns the object and passes it in. A failed open is reported by its status text alone, a
  // failed stat with "stat: " before it.
  require(requests.issue(kOpOpen, 0, writing ? kModeNormal : kModeReadOnly, file));
  require(requests.issue(kOpStat, Requests::kDataSize), "stat");
  // Only the bytes the reply really has are offered to the parser, not the whole buffer, where
  // older bytes may follow. The record count is a long at offset 6 of the same block, and is read
  // only once the block has parsed.
  std::optional<FileDefinition> definition =
      readDefinitionBlock(std::span<const uint8_t>(requests.data(), requests.returnedLength()));
  if (!definition) throw Failure("stat gave a malformed reply");
  if (count != nullptr) *count = readLong(requests.data() + 6);
  return *definition;
}

// Whether the record manager nxutil loads is the multi-user interface (KORB_SERVER set): every
// command then works on the server's files.
bool onServer() { return ServerSettings::fromEnvironment().has_value(); }

// The file that the record manager opened for `file`: on the server the server's name for it;
// locally the name mapped as the record manager maps it, made absolute with the current
// directory, so that a name found ignoring case or through a drive letter shows where it led.
std::string reachedPath(const std::string& file) {
  // On the server no local path is involved, so neither the drive mapping nor the current
  // directory may touch the name. Locally, a name mapped to data/a.dat in the directory /srv
  // becomes /srv/data/a.dat; when the current directory cannot be found out, the mapped name is
  // shown as it is.
  if (onServer()) return serverFileName(file);
  std::string path = mapDosPath(file);
  if (path.starts_with('/')) return path;
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return path;
  return (directory / path).string();
}

// Nothing is printed until the open and the stat have both succeeded, so a failure leaves standard
// output empty. The keys are numbered from 0, the numbers that dump takes with --key.
int stat(const std::string& file) {
  Requests requests;
  uint32_t count = 0;
  const FileDefinition definition = openAndStat(requests, file, false, &count);
  std::printf("file: %s\n", file.c_str());
  std::printf("path: %s\n", reachedPath(file).c_str());
  std::printf("record length: %u\n", definition.recordLength);
  std::printf("page size: %u\n", definition.pageSize);
  std::printf("variable part: %s\n", definition.variable ? "yes" : "no");
  std::printf("keys: %zu\n", definition.keys.size());
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::printf("key %zu: %s\n", k, describeKey(definition.keys[k]).c_str());
  }
  std::printf("records: %u\n", count);
  return 0;
}

int dump(const std::string& file, const std::vector<std::string_view>& options) {
  const int key = parseDumpOptions(options);
  Requests requests;
  const FileDefinition definition = openAndStat(requests, file, false);
  // A negative key means that no key was asked for and selects the physical order. Any other
  // number is checked against the definition just read: with two keys, 0 and 1 pass, and 2 is
  // refused with the count in the message.
  if (key >= 0 && static_cast<size_t>(key) >= definition.keys.size()) {
    throw Failure("no key " + std::to_string(key) + " (the file has " +
                  std::to_string(definition.keys.size()) + ")");
  }
  const bool physical = key < 0;
  // The first and next operations are chosen as a pair and must stay one: the next request goes on
  // from the position that the first one set, either in the physical order or along the key.
  const uint16_t first = physical ? kOpStepFirst : kOpGetFirst;
  const uint16_t next = physical ? kOpStepNext : kOpGetNext;
  uint16_t status = requests.issue(first, Requests::kDataSize, physical ? 0 : key);
  while (status == kStatusSuccess) {
    const uint16_t length = requests.returnedLength();
    // Writes the load format, so a record of the five bytes HELLO comes out as "5,HELLO" and CR
    // LF. The bytes go through fwrite with their length because a record may hold zero bytes or
    // line breaks, which the length in front lets a reader pass over.
    std::printf("%u,", length);
    std::fwrite(requests.data(), 1, length, stdout);
    std::fputs("\r\n", stdout);
    status = requests.issue(next, Requests::kDataSize, physical ? 0 : key);
  }
  // End of file is the normal way out of the loop, also when the first request already gives it.
  // Any other status becomes a Failure, and the records written up to then stay in the output. A
  // flush that fails gives exit status 1.
  if (status != kStatusEndOfFile) require(status, "dump");
  return std::fflush(stdout) == 0 ? 0 : 1;
}

void showProgress(unsigned long long done, unsigned long long total) {
  const int width = 40;
  // For 524288 of 2097152 bytes this gives 10 of the 40 places and 25%. A total of 0 counts as
  // complete, which also avoids the division by zero. The string of # signs below must have at
  // least `width` of them, as the bar is cut from it.
  const int filled = total == 0 ? width : static_cast<int>(done * width / total);
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
               width - filled, "", total == 0 ? 100 : static_cast<int>(done * 100 / total));
}

// Records of the input per transaction: a batch is committed whole or not at all.
constexpr unsigned long kBatch = 1000;

// The records of one load: `inserted` taken into the file so far, of which the first `stored`
// are committed. The batch between them is the open transaction.
class LoadBatches {
 public:
  // Keeps a reference to the Requests object of the caller, which must have the file open for
  // writing already and must outlive this one.
  explicit LoadBatches(Requests& requests) : requests_(requests) {}

  unsigned long inserted() const { return inserted_; }
  unsigned long stored() const { return stored_; }

  // Inserts the next record of the input, opening a batch when none is open.
  void insert(const std::vector<uint8_t>& record) {
    // Records are numbered from 1 over the whole input, not within a batch, so the number in a
    // message is the place of the record in the input.
    const unsigned long number = inserted_ + 1;
    // This must come before the copy and the cast further down: a longer record would run past the
    // data buffer, and its length might not fit the 16 bits of the request.
    if (record.size() > Requests::kDataSize) {
      throw Failure("record " + std::to_string(number) + " not loaded: longer than a data buffer");
    }
    if (!inTransaction_) {
      const uint16_t status = requests_.issue(kOpBeginTransaction, 0);
      if (status != kStatusSuccess) {
        throw Failure("record " + std::to_string(number) +
                      " not loaded: begin transaction: " + statusMessage(status));
      }
      inTransaction_ = true;
    }
    if (!record.empty()) std::memcpy(requests_.data(), record.data(), record.size());
    const uint16_t status = requests_.issue(kOpInsert, static_cast<uint16_t>(record.size()));
    // A refused record is not counted and the transaction stays open, so the caller can still
    // commit the records of the batch that went in before it.
    if (status != kStatusSuccess) {
      throw Failure("record " + std::to_string(number) + " not loaded: " + statusMessage(status));
    }
    ++inserted_;
  }

  // Commits the open batch, if any. Empty on success; otherwise the reason, naming the batch's
  // records, all of which are lost (a failed end of transaction rolls back).
  [[nodiscard]] std::string commit() {
    if (!inTransaction_) return {};
    // Cleared before the request, so the batch counts as closed whatever the outcome: after a
    // failed commit another call does nothing and returns an empty string.
    inTransaction_ = false;
    const uint16_t status = requests_.issue(kOpEndTransaction, 0);
    if (status == kStatusSuccess) {
      stored_ = inserted_;
      return {};
    }
    // The text is built before inserted_ goes back, as it needs both counts. With 1000 records
    // stored and 1500 inserted, it names records 1001 to 1500, and then inserted_ returns to 1000.
    std::string reason = "record " + std::to_string(inserted_) + ": commit of records " +
                         std::to_string(stored_ + 1) + " to " + std::to_string(inserted_) +
                         " failed: " + statusMessage(status);
    inserted_ = stored_;
    return reason;
  }

 private:
  Requests& requests_;
  bool inTransaction_ = false;
  unsigned long inserted_ = 0;
  unsigned long stored_ = 0;
};

// Opens the input before the data file, so an INPUT that cannot be read stops the command before
// the record manager is loaded. A Failure during the load is not passed on at once: it is kept as
// text until the batch is committed, the input closed and the count printed.
int load(const std::string& file, const std::vector<std::string_view>& options) {
  if (options.size() > 1) throw Failure("unknown option " + std::string(options[1]));
  std::FILE* input = stdin;
  if (!options.empty()) {
    input = std::fopen(std::string(options[0]).c_str(), "rb");
    if (input == nullptr) {
      throw Failure("cannot read " + std::string(options[0]) + ": " + std::strerror(errno));
    }
  }
  // The word struct is needed: the function stat of this file would otherwise hide the type.
  struct stat info {};
  const bool sized = ::fstat(fileno(input), &info) == 0 && S_ISREG(info.st_mode);
  // The bar needs a known total, so it is shown only for a regular file, of at least 1 MiB (1 <<
  // 20 bytes), and only when standard error is a terminal. A pipe has no size to measure against.
  const bool progress = sized && info.st_size >= (1 << 20) && ::isatty(STDERR_FILENO);

  Requests requests;
  try {
    openAndStat(requests, file, true);
  } catch (const Failure&) {
    if (input != stdin) std::fclose(input);
    throw;
  }
  LoadReader reader(input, options.empty() ? "the standard input" : std::string(options[0]));
  LoadBatches batches(requests);
  std::vector<uint8_t> record;
  std::string failure;
  try {
    while (failure.empty() && reader.next(record, batches.inserted() + 1)) {
      batches.insert(record);
      // With 2500 records, commits come after 1000 and 2000, and the one after the loop takes the
      // last 500. With exactly 2000 no batch is open by then, and that last commit does nothing.
      if (batches.inserted() % kBatch != 0) continue;
      failure = batches.commit();
      if (progress) showProgress(reader.consumed(), static_cast<unsigned long long>(info.st_size));
    }
    if (failure.empty()) failure = batches.commit();
  } catch (const Failure& stop) {
    // If record 1501 is bad, records 1001 to 1500 are still in the open batch; committing it here
    // makes the count 1500. A commit that fails as well adds its reason to the first one instead
    // of replacing it.
    failure = stop.what();
    // The records before the bad one stay loaded, unless their commit fails too.
    if (std::string lost = batches.commit(); !lost.empty()) failure += "; " + lost;
  }
  if (progress) {
    if (failure.empty()) showProgress(1, 1);
    std::fputc('\n', stderr);
  }
  if (input != stdin) std::fclose(input);
  // The count is printed also when the load failed, and tells the committed records only. The
  // Failure thrown after it repeats the count, so that it stands in the error message too.
  std::printf("loaded %lu records\n", batches.stored());
  if (!failure.empty()) {
    throw Failure(failure + "; records stored: " + std::to_string(batches.stored()));
  }
  return 0;
}

// The check of a file on the server: its own connection, reading the file in one snapshot.
int checkOnServer(const std::string& file, const ServerSettings& settings) {
  ServerConnection connection(settings);
  std::string report;
  // The result is 0 for a sound file, 1 for a damaged one with the findings in `report`, and
  // otherwise a status code to be put into words. The findings go to standard output, while
  // "damaged" travels as a Failure and so gives exit status 1.
  const int result = checkServerFile(connection, serverFileName(file), report);
  if (result == 0) {
    std::printf("%s: sound (on the server)\n", file.c_str());
    return 0;
  }
  if (result == 1) {
    std::printf("%s: on the server\n", file.c_str());
    std::fputs(report.c_str(), stdout);
    throw Failure("damaged");
  }
  throw Failure(statusMessage(static_cast<uint16_t>(result)));
}

// Chooses by the environment alone: with server settings present the local path is never looked
// at. Neither branch needs a Requests object, as the check functions read the storage themselves.
int check(const std::string& file) {
  if (std::optional<ServerSettings> settings = ServerSettings::fromEnvironment()) {
    return checkOnServer(file, *settings);
  }
  std::string report;
  int format = 0;
  const int result = checkDataFile(mapDosPath(file), report, &format);
  if (result == 0) {
    std::printf("%s: sound (%s)\n", file.c_str(), formatDescription(format).c_str());
    return 0;
  }
  if (result == 1) {
    std::printf("%s: %s\n", file.c_str(), formatDescription(format).c_str());
    std::fputs(report.c_str(), stdout);
    throw Failure("damaged");
  }
  std::fputs(report.c_str(), stdout);  // the objects that make a file not ours, if any
  throw Failure(statusMessage(static_cast<uint16_t>(result)));
}

// The command lines nxutil takes: the start of its help, and its message for a wrong one.
constexpr char kUsage[] =
      "usage: nxutil create FILE --record-length N [--variable] [--page-size N] [--key SEGMENTS]...\n"
      "       nxutil stat FILE\n"
      "       nxutil load FILE [INPUT]\n"
      "       nxutil dump FILE [--key N]\n"
      "       nxutil check FILE\n"
      "       nxutil export FILE --layout LAYOUT | --layout-file F [--key N]\n"
      "                     [--format csv|json|jsonl] [--raw-text] [--keep-blanks]\n"
      "       nxutil import FILE --layout LAYOUT | --layout-file F [--format csv|json|jsonl]\n"
      "                     [--raw-text] [--keep-going] [INPUT]\n"
      "       nxutil upgrade FILE\n"
      "       nxutil copy SOURCE DESTINATION\n"
      "SEGMENTS: POSITION:LENGTH[:TYPE[:FLAGS]] joined by +; FLAGS: d duplicates, m modifiable,\n"
      "          D descending, i case-insensitive\n";

void usage() { std::fputs(kUsage, stderr); }

// Printed right after kUsage, hence the empty line at its start. The 1000 records it gives for a
// commit of load repeat kBatch and have to change with it.
constexpr char kHelp[] =
    "\n"
    "The data-file utility of Korb: it creates, describes, loads, dumps, checks, exports,\n"
    "imports and copies data files, through the record manager as any program would (check\n"
    "and copy read the storage itself; export and import go through the library's field\n"
    "conversions). FILE is a DOS or POSIX path, mapped as the record manager maps every path;\n"
    "it may hold no blank. With KORB_SERVER set, create, stat, load, dump, check, export and\n"
    "import work on the files on that server, under the server's name for FILE (made\n"
    "absolute, upper-cased, with \\ separators).\n"
    "\n"
    "Commands:\n"
    "  create  makes FILE, which must not exist, with the record length, page size,\n"
    "          variable part and keys given; each --key is the next key, from 0\n"
    "  stat    prints the name as given, the path it reached (on the server: the server's\n"
    "          name), the record length, the page size, whether there is a variable part,\n"
    "          the keys and the record count\n"
    "  load    appends the records of INPUT (default the standard input) in load format: for\n"
    "          each record its length, a comma, its bytes, CR LF; commits every 1000 records\n"
    "  dump    writes every record in load format, in physical order or in key N's order\n"
    "  check   verifies the storage, the record count, the records and every index, and\n"
    "          names the file's format (on the server: in one snapshot of the file)\n"
    "  upgrade converts FILE from the earlier format 1 to the current one, in place; no\n"
    "          station may have it open; refused on the server, whose files have one format\n"
    "  export  writes every record field by field through the layout, as CSV (a header row\n"
    "          of field names), JSON or JSON lines, in physical order or in key N's order\n"
    "  import  stores the rows of INPUT (default the standard input) as new records through\n"
    "          the layout, in one transaction: a bad row stops it and nothing is stored\n"
    "  copy    copies SOURCE to DESTINATION, which must not exist: records, positions, key\n"
    "          entries (the order of duplicates), counts and autoincrement values; a name\n"
    "          written server:NAME is on the server KORB_SERVER names, any other a local\n"
    "          file; a failure leaves nothing of DESTINATION\n"
    "\n"
    "Options:\n"
    "  --record-length N  the length of the fixed part of a record (create; required)\n"
    "  --page-size N      the page size (create; default 1024)\n"
    "  --variable         records have a variable part after the fixed one (create)\n"
    "  --key SEGMENTS     one more key (create); --key N: the key whose order dump or\n"
    "                     export follows\n"
    "  --layout LAYOUT    the field layout, as N_XUSE takes it (export, import)\n"
    "  --layout-file F    the field layout read from the file F (export, import)\n"
    "  --format FORMAT    csv (the default), json or jsonl (export, import)\n"
    "  --raw-text         texts keep their code page 437 bytes instead of UTF-8\n"
    "  --keep-blanks      texts keep their trailing blanks (export)\n"
    "  --keep-going       bad rows are skipped and counted; the others are stored (import)\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Environment:\n"
    "  KORB_DRIVE_X          the folder that DOS drive X: names (for X from A to Z)\n"
    "  KORB_STATION_DIR      the sticky folder of the record manager's station files\n"
    "                        (default /var/tmp)\n"
    "  KORB_BUSY_TIMEOUT_MS  how long a request waits for another station's SQLite lock, in\n"
    "                        milliseconds (default 2000)\n"
    "  KORB_SERVER           a libpq connection string or service=NAME: use the data files on\n"
    "                        that PostgreSQL server (docs/multi-user.md); a password only in\n"
    "                        PGPASSFILE or a service file, never here\n"
    "  KORB_SERVER_TIMEOUT   seconds a request waits for the server's answer (default 30)\n"
    "\n"
    "Exit status:\n"
    "  0  the command succeeded, or nxutil printed its help or version\n"
    "  1  the command failed (a message nxutil: FILE: reason on standard error), the file\n"
    "     is damaged (check), or the command line is wrong (the usage on standard error)\n"
    "\n"
    "See nxutil(1), korb(1) and nxsh(1).\n";

constexpr char kVersion[] =
    "nxutil (Korb) " KORB_VERSION "\n"
    "The data-file utility of Korb.\n";

}  // namespace

// Returns the exit status of the program. --help and --version count only as the sole argument;
// anything else needs at least a command and a FILE.
int runNxutil(int argc, const char* const* argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs(kVersion, stdout);
    return 0;
  }
  if (argc < 3) {
    usage();
    return 1;
  }
  const std::string_view command = argv[1];
  const std::string file = argv[2];
  std::vector<std::string_view> options(argv + 3, argv + argc);
  // Commands that take no options are known only without them, and copy only with exactly one more
  // argument, so "stat FILE extra" gets the usage text. The other commands judge their options
  // themselves and answer a wrong one with a Failure.
  const bool known = command == "create" || command == "load" || command == "dump" ||
                     command == "export" || command == "import" ||
                     ((command == "stat" || command == "check" || command == "upgrade") &&
                      options.empty()) ||
                     (command == "copy" && options.size() == 1);
  if (!known) {
    usage();
    return 1;
  }
  try {
    requireWholeName(file);
    if (command == "create") return create(file, options);
    if (command == "stat") return stat(file);
    if (command == "load") return load(file, options);
    if (command == "dump") return dump(file, options);
    if (command == "export") return exportRecords(file, options);
    if (command == "import") return importRecords(file, options);
    if (command == "copy") {
      const std::string destination(options[0]);
      requireWholeName(destination);
      return copyDataFile(file, destination);
    }
    if (command == "upgrade") {
      // Tested before anything is opened, so with KORB_SERVER set a local file of the same name is
      // not converted by mistake.
      if (onServer()) {
        throw Failure("upgrade is for local files of an earlier format: the server's files have "
                      "one format (unset KORB_SERVER for a local file)");
      }
      return upgrade(file);
    }
    // Reached by elimination: `known` let the command through and no branch above took it, so it
    // is check. A new command needs its place in `known` and a branch above this line, or it would
    // run as a check.
    return check(file);
  } catch (const Failure& failure) {
    // Standard output is buffered, so it is flushed first: the findings of a check or the count of
    // a load then come before the error message when both streams go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "nxutil: %s: %s\n", file.c_str(), failure.what());
    return 1;
  }
}

}  // namespace korb::nxutil
