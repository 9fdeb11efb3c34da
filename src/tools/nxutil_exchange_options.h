// The command lines of nxutil's export and import: the layout (given as text or in a file), the
// row format, the text options, export's key and import's input and --keep-going, read into
// what the commands need. A malformed option throws a Failure carrying the reason nxutil prints.
// Used by nxutil_export and nxutil_import.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/nxutil_field_text.h"
#include "tools/nxutil_row_formats.h"

namespace korb::nxutil {

struct ExportOptions {
  std::string layout;                 // the text N_XUSE takes
  RowFormat format = RowFormat::kCsv;
  int key = -1;                       // -1: physical order
  bool rawText = false;               // texts as their bytes, not code page 437
  bool keepBlanks = false;            // texts keep their trailing blanks
};

struct ImportOptions {
  std::string layout;
  RowFormat format = RowFormat::kCsv;
  bool rawText = false;
  bool keepGoing = false;             // bad rows are skipped and counted
  std::string input;                  // empty: the standard input
};

// export FILE --layout LAYOUT | --layout-file F [--key N] [--format csv|json|jsonl]
//        [--raw-text] [--keep-blanks]
ExportOptions parseExportOptions(const std::vector<std::string_view>& options);
// import FILE --layout LAYOUT | --layout-file F [--format csv|json|jsonl] [--raw-text]
//        [--keep-going] [INPUT]
ImportOptions parseImportOptions(const std::vector<std::string_view>& options);

// How texts (and field names) are written in `format`: in code page 437, or as their bytes (as
// they are in CSV, each as the character of its code in JSON, which must be UTF-8).
TextCoding textCodingOf(RowFormat format, bool rawText);

}  // namespace korb::nxutil
