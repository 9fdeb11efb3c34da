// korb_station_child: one station of the record manager in a process of its own, for the tests
// that run stations as other users (tests/support/other_user.h) and the tests that kill a
// station. With KORB_SERVER set it is a station of the multi-user interface on that server
// (KORB_SERVER_TIMEOUT as the programs read it), otherwise one on the local files. It reads
// requests from its standard input, one per line, and answers each on a line of standard output:
// the status, and for some a value after it. Blocks are position blocks 0 to 7.
//
//   create PATH LENGTH        Create: a file of LENGTH-byte records without keys
//   open BLOCK PATH MODE      Open with the mode's key number (0 normal ... -4 exclusive)
//   close BLOCK
//   insert BLOCK TEXT         Insert TEXT, blank-padded to the file's record length
//   lock BLOCK                Step First with a multiple-record lock (bias 400)
//   count BLOCK               Stat: status and record count
//   begin | end | abort       the transaction operations
//   fill BLOCK BLOCK N        N numbered records into each of the two files; the last status
//   crash POINT               die inside the next commit across files: first-file-written,
//                             before-super-journal-goes or after-super-journal-went (before the
//                             first request that connects; local files only)
//   station                   0 and the station number (0 for a local station)
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "crash_vfs.h"
#include "support/engine_client.h"

namespace {

using namespace korb;
using namespace korb::test;

uint16_t recordLength(EngineClient& client, int block) {
  if (client.call(kOpStat, block, {}, 0, {}, 665) != kStatusSuccess) return 0;
  return readWord(client.bytes(EngineClient::kDataOffset));
}

void answer(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int serve(EngineClient& client) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "create") {
      std::string path;
      uint16_t length = 0;
      words >> path >> length;
      answer(std::to_string(client.create(path, definitionOf(length, {}))));
    } else if (verb == "open") {
      int block = 0, mode = 0;
      std::string path;
      words >> block >> path >> mode;
      answer(std::to_string(client.open(block, path, mode)));
    } else if (verb == "close") {
      int block = 0;
      words >> block;
      answer(std::to_string(client.close(block)));
    } else if (verb == "insert") {
      int block = 0;
      std::string text;
      words >> block >> text;
      answer(std::to_string(client.insert(block, padded(text, recordLength(client, block)))));
    } else if (verb == "lock") {
      int block = 0;
      words >> block;
      answer(std::to_string(client.read(block, kOpStepFirst + kBiasMultipleNoWait)));
    } else if (verb == "count") {
      int block = 0;
      words >> block;
      const uint16_t status = client.call(kOpStat, block, {}, 0, {}, 665);
      const uint32_t count = readLong(client.bytes(EngineClient::kDataOffset) + 6);
      answer(std::to_string(status) + " " + std::to_string(status == 0 ? count : 0));
    } else if (verb == "begin" || verb == "end" || verb == "abort") {
      const uint16_t operation = verb == "begin" ? kOpBeginTransaction
                                 : verb == "end" ? kOpEndTransaction
                                                 : kOpAbortTransaction;
      answer(std::to_string(client.call(operation, -1)));
    } else if (verb == "fill") {
      int first = 0, second = 0, count = 0;
      words >> first >> second >> count;
      const uint16_t length = recordLength(client, first);
      uint16_t status = 0;
      for (int i = 0; i < count && status == 0; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%08d", i);
        status = client.insert(first, padded(text, length));
        if (status == 0) status = client.insert(second, padded(text, length));
      }
      answer(std::to_string(status));
    } else if (verb == "crash") {
      std::string point;
      words >> point;
      if (point == "first-file-written") {
        dieInsideTheNextCommit(CrashPoint::kFirstFileWritten);
      } else if (point == "before-super-journal-goes") {
        dieInsideTheNextCommit(CrashPoint::kBeforeSuperJournalGoes);
      } else if (point == "after-super-journal-went") {
        dieInsideTheNextCommit(CrashPoint::kAfterSuperJournalWent);
      } else {
        answer("unknown crash point " + point);
        return 2;
      }
      answer("0");
    } else if (verb == "station") {
      answer("0 " + std::to_string(client.processId()));
    } else if (!verb.empty()) {
      answer("unknown request " + verb);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main() {
  if (std::optional<ServerSettings> settings = ServerSettings::fromEnvironment()) {
    MultiUserInterface station(std::move(*settings));
    EngineClient client(station);
    return serve(client);
  }
  RecordManager station;
  EngineClient client(station);
  return serve(client);
}
