/*
 * Reads the option words of export and import in one pass each. For every word the command's loop
 * first asks CommonOptions::take; only what that declines is tried as an option of the command
 * itself, and what neither knows throws a Failure. `finish` runs once after the loop, copying the
 * shared values into the result, so that options may come in any order.
 */
#include "tools/nxutil_exchange_options.h"

#include <utility>

#include "tools/nxutil_layout_table.h"
#include "tools/nxutil_options.h"

namespace korb::nxutil {

namespace {

// The options both commands take. Returns false when `options[i]` is none of them; `i` moves
// past an option's value.
struct CommonOptions {
  std::string layout;
  bool haveLayout = false;
  RowFormat format = RowFormat::kCsv;
  bool rawText = false;

  bool take(const std::vector<std::string_view>& options, size_t& i) {
    const std::string_view option = options[i];
    // Moves `i` onto the value, so only branches that need one call it: for `--format json` at 0
    // it leaves `i` at 1, and the caller's loop goes on at 2.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= options.size()) throw Failure(std::string(option) + " needs a value");
      return options[++i];
    };
    if (option == "--layout" || option == "--layout-file") {
      // A flag rather than a test for an empty layout, so that an empty text given also counts as
      // a layout.
      if (haveLayout) throw Failure("give one layout: --layout or --layout-file");
      const std::string_view given = value();
      layout = option == "--layout" ? std::string(given) : readLayoutFile(std::string(given));
      haveLayout = true;
    } else if (option == "--format") {
      const std::string_view name = value();
      if (!parseRowFormat(name, format)) {
        throw Failure("unknown format '" + std::string(name) + "' (csv, json or jsonl)");
      }
    } else if (option == "--raw-text") {
      rawText = true;
    } else {
      // `i` has not moved here, so the caller can test the same word.
      return false;
    }
    return true;
  }

  // The options of one command with what they share filled in, once a layout was given.
  template <typename Options>
  Options finish(Options parsed) const {
    if (!haveLayout) throw Failure("--layout or --layout-file is required");
    parsed.layout = layout;
    parsed.format = format;
    parsed.rawText = rawText;
    return parsed;
  }
};

}  // namespace

ExportOptions parseExportOptions(const std::vector<std::string_view>& options) {
  CommonOptions common;
  ExportOptions parsed;
  for (size_t i = 0; i < options.size(); ++i) {
    if (common.take(options, i)) continue;
    if (options[i] == "--key" && i + 1 < options.size()) {
      parsed.key = static_cast<int>(parseNumber(options[++i], "key number", 127));
    } else if (options[i] == "--keep-blanks") {
      parsed.keepBlanks = true;
    } else {
      throw Failure("unknown option " + std::string(options[i]));
    }
  }
  return common.finish(std::move(parsed));
}

ImportOptions parseImportOptions(const std::vector<std::string_view>& options) {
  CommonOptions common;
  ImportOptions parsed;
  bool haveInput = false;
  for (size_t i = 0; i < options.size(); ++i) {
    if (common.take(options, i)) continue;
    if (options[i] == "--keep-going") {
      parsed.keepGoing = true;
    } else if (!haveInput && !options[i].empty() && !options[i].starts_with("--")) {
      // The first word that is not empty and has no leading `--` is the input; a second one is
      // refused as unknown.
      parsed.input = std::string(options[i]);
      haveInput = true;
    } else {
      throw Failure("unknown option " + std::string(options[i]));
    }
  }
  return common.finish(std::move(parsed));
}

// Byte 0x82 is written as U+00E9 without rawText; with it, CSV gets the byte itself and JSON the
// character U+0082.
TextCoding textCodingOf(RowFormat format, bool rawText) {
  if (!rawText) return TextCoding::kCodePage437;
  return format == RowFormat::kCsv ? TextCoding::kBytes : TextCoding::kLatin1;
}

}  // namespace korb::nxutil
