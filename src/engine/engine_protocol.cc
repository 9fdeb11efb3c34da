/*
 * Turns numeric status codes into readable English texts. One constant table holds them;
 * statusTexts gives callers the listed rows as a span, and statusText searches that same span for
 * a single code. Nothing is changed at run time, so the calls need no order or set-up.
 */
#include "engine/engine_protocol.h"

#include <array>

namespace korb {

namespace {

// The size counts 40 listed statuses and the end mark. A new row needs the size raised with it:
// too small a number does not compile, while too large a number adds zeroed rows after the end
// mark, and the end mark itself would then be listed. Each status should occur once, because the
// search stops at the first match.
constexpr std::array<StatusText, 41> kStatusTexts{{
    {kStatusInvalidOperation, "Invalid operation", true},
    {kStatusIoError, "I/O error: the data file is damaged or cannot be read", true},
    {kStatusFileNotOpen, "File not open", true},
    {kStatusDuplicateKey, "Duplicate key value", true},
    {kStatusInvalidKeyNumber, "Invalid key number", true},
    {kStatusInvalidPositioning, "Invalid positioning: no current record", true},
    {kStatusEndOfFile, "End of file", true},
    {kStatusKeyNotModifiable, "Key field not modifiable", true},
    {kStatusInvalidFileName, "Invalid file name", true},
    {kStatusFileNotFound, "File not found", true},
    {kStatusDiskFull, "Disk full", true},
    {20, "Record manager is not active", false},
    {kStatusDataBufferTooShort, "Record length differs from the file's, or data buffer too short",
     true},
    {kStatusPageSizeError, "Invalid page size", true},
    {kStatusCreateIoError, "The file cannot be created", true},
    {kStatusNumberOfKeys, "Invalid number of keys or segments", true},
    {kStatusInvalidKeyPosition, "Invalid key position", true},
    {kStatusInvalidRecordLength, "Invalid record length", true},
    {kStatusInvalidKeyLength, "Invalid key length or type", true},
    {kStatusNotADataFile, "Not a data file", true},
    {kStatusTransactionActive, "Transaction already active", true},
    {kStatusNoTransaction, "No transaction to end or abort", true},
    {kStatusNotAllowedInTransaction, "Not allowed inside a transaction", true},
    {kStatusInvalidRecordAddress, "Invalid record address", true},
    {kStatusReadOnly, "Write refused: the file is open read-only", true},
    {kStatusFileExists, "File already exists", true},
    {kStatusRecordLocked, "Record locked by another station", true},
    {kStatusFileLocked, "File locked by another station", true},
    {kStatusTooManyFiles, "Too many files open", true},
    {kStatusIncompatibleMode, "Incompatible open mode", true},
    {kStatusPermissionError,
     "Permission denied: the file, folder or lock file may not be used in this mode", true},
    {kStatusEarlierFormat, "Data file of an earlier format: run nxutil upgrade", true},
    {kStatusServerUnreachable, "Cannot reach the server, or it refused the station's login", true},
    {kStatusServerTimeout, "The server did not answer in time", true},
    {kStatusConnectionLost, "The connection to the server was lost: open the file again", true},
    {kStatusUnknownStation, "The server does not know this station", true},
    {202, "No table open in the current work area", false},
    {207, "Name not found", false},
    {249, "Value of the wrong type for the field", false},
    {803, "No session: log in before opening a table", false},
    {0, "", false},  // end mark, not listed
}};

}  // namespace

// Leaves out the last row, whichever it is, so the end mark has to stay last. The span points into
// the constant table and remains valid for the whole run.
std::span<const StatusText> statusTexts() {
  return std::span<const StatusText>(kStatusTexts.data(), kStatusTexts.size() - 1);
}

// A linear search over the listed rows; the view returned refers to a literal and needs no copy.
std::string_view statusText(uint16_t status) {
  for (const StatusText& entry : statusTexts()) {
    if (entry.status == status) return entry.text;
  }
  // Status 0 also ends up here, as its only row is the end mark, so callers should ask for a text
  // only when there is an error.
  return "Unknown status";
}

}  // namespace korb
