// The command lines of export and import without a process: every option read into what the
// command uses, and every malformed one refused with the reason nxutil prints.
#include "tools/nxutil_exchange_options.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "failure_of.h"

#include "support/file_text.h"
#include "support/scratch_directory.h"
#include "tools/nxutil_failure.h"

namespace korb::nxutil {
namespace {

// Two fields, each closed by a semicolon, with the blanks inside them significant. The layout file
// test writes this same text as two lines cut after the first semicolon, so a change here has to
// be made there too.
constexpr char kLayout[] = "NAME                C    30.0  ;PHONE               C    14.0  ;";

TEST(NxutilExchangeOptions, ExportTakesALayoutAKeyAFormatAndTheTextOptions) {
  ExportOptions options = parseExportOptions({"--layout", kLayout});
  EXPECT_EQ(options.layout, kLayout);
  EXPECT_EQ(options.format, RowFormat::kCsv);
  // Without --key the value is -1, because 0 is itself a key number that a user can ask for.
  EXPECT_EQ(options.key, -1);
  EXPECT_FALSE(options.rawText);
  EXPECT_FALSE(options.keepBlanks);
  options = parseExportOptions(
      {"--key", "2", "--format", "jsonl", "--raw-text", "--keep-blanks", "--layout", kLayout});
  EXPECT_EQ(options.key, 2);
  EXPECT_EQ(options.format, RowFormat::kJsonLines);
  EXPECT_TRUE(options.rawText);
  EXPECT_TRUE(options.keepBlanks);
}

TEST(NxutilExchangeOptions, ImportTakesAnInputAndKeepGoing) {
  ImportOptions options = parseImportOptions({"--layout", kLayout});
  EXPECT_EQ(options.input, "") << "the standard input";
  EXPECT_FALSE(options.keepGoing);
  // The bare word is the input and may stand before the options; the refusal of b.csv below shows
  // that it may also follow them, but only once.
  options = parseImportOptions({"in.json", "--format", "json", "--keep-going", "--layout", kLayout});
  EXPECT_EQ(options.input, "in.json");
  EXPECT_EQ(options.format, RowFormat::kJson);
  EXPECT_TRUE(options.keepGoing);
}

TEST(NxutilExchangeOptions, ALayoutFileIsItsLinesJoined) {
  korb::testing::ScratchDirectory scratch("nxutil-options-");
  const std::string path = scratch.file("layout.txt");
  // The first line ends in CR LF and the second in LF alone. Both endings have to go while the
  // blanks within the lines stay, or the joined text would differ from kLayout.
  korb::testing::writeFile(path, "NAME                C    30.0  ;\r\nPHONE               C    14.0  ;\n");
  EXPECT_EQ(parseExportOptions({"--layout-file", path}).layout, kLayout);
  EXPECT_EQ(parseImportOptions({"--layout-file", path}).layout, kLayout);
  EXPECT_NE(failureOf([&] { parseExportOptions({"--layout-file", scratch.file("none.txt")}); })
                .find("cannot read the layout file"),
            std::string::npos);
}

TEST(NxutilExchangeOptions, MalformedOptionsAreRefused) {
  struct Case {
    // The views point at string literals and kLayout, which live as long as the program, so the
    // table can hold them without owning any text.
    std::vector<std::string_view> options;
    bool import;
    const char* failure;
  };
  // Both commands share one table, and import picks the parser. The option sets differ: --key and
  // --keep-blanks belong to export, --keep-going and an input name to import. An empty argument is
  // refused on import, since an empty input name already means the standard input.
  const Case cases[] = {
      {{}, false, "--layout or --layout-file is required"},
      {{"--key", "0"}, false, "--layout or --layout-file is required"},
      {{"--layout", kLayout, "--layout", kLayout}, false, "give one layout: --layout or --layout-file"},
      {{"--layout"}, false, "--layout needs a value"},
      {{"--layout", kLayout, "--format"}, false, "--format needs a value"},
      {{"--layout", kLayout, "--format", "xml"}, false, "unknown format 'xml' (csv, json or jsonl)"},
      {{"--layout", kLayout, "--key", "x"}, false, "invalid key number 'x'"},
      {{"--layout", kLayout, "--key", "128"}, false, "key number too large: 128"},
      {{"--layout", kLayout, "--key"}, false, "unknown option --key"},
      {{"--layout", kLayout, "--keep-going"}, false, "unknown option --keep-going"},
      {{"--layout", kLayout, "in.csv"}, false, "unknown option in.csv"},
      {{"--layout", kLayout, "--keep-blanks"}, true, "unknown option --keep-blanks"},
      {{"--layout", kLayout, "--key", "0"}, true, "unknown option --key"},
      {{"--layout", kLayout, "a.csv", "b.csv"}, true, "unknown option b.csv"},
      {{"--layout", kLayout, ""}, true, "unknown option "},
      {{"a.csv"}, true, "--layout or --layout-file is required"},
  };
  for (const Case& c : cases) {
    const std::string failure = c.import ? failureOf([&] { parseImportOptions(c.options); })
                                         : failureOf([&] { parseExportOptions(c.options); });
    // back() on an empty vector is undefined, and the first case has no options, hence the test
    // before it.
    EXPECT_EQ(failure, c.failure) << (c.options.empty() ? "" : c.options.back());
  }
}

TEST(NxutilExchangeOptions, RawTextIsBytesInCsvAndLatin1InJson) {
  // CSV can carry raw bytes unchanged, but JSON text must be Unicode, so there each raw byte
  // becomes the character of the same number: FF is written as U+00FF.
  EXPECT_EQ(textCodingOf(RowFormat::kCsv, false), TextCoding::kCodePage437);
  EXPECT_EQ(textCodingOf(RowFormat::kJson, false), TextCoding::kCodePage437);
  EXPECT_EQ(textCodingOf(RowFormat::kCsv, true), TextCoding::kBytes);
  EXPECT_EQ(textCodingOf(RowFormat::kJson, true), TextCoding::kLatin1);
  EXPECT_EQ(textCodingOf(RowFormat::kJsonLines, true), TextCoding::kLatin1);
}

}  // namespace
}  // namespace korb::nxutil
