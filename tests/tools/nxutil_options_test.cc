// nxutil's command line without a process: numbers, key segments, and the options of create and
// dump, each accepted into what the command uses or refused with the reason nxutil prints.
#include "tools/nxutil_options.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "failure_of.h"

namespace korb::nxutil {
namespace {

TEST(NxutilOptions, NumbersAreNineDigitsAtMostAndNoLargerThanTheirMaximum) {
  struct Case {
    const char* text;
    unsigned long max;
    unsigned long value;
    const char* failure;  // "" when accepted
  };
  // Ten digits are refused even when the value fits: 0000000001 is 1 and below the maximum of 5. A
  // well-formed number above the maximum gets a different reason from text that is no number, and
  // signs and blanks count as the latter.
  const Case cases[] = {
      {"0", 10, 0, ""},
      {"65535", 0xFFFF, 65535, ""},
      {"000000001", 5, 1, ""},
      {"999999999", 999999999, 999999999, ""},
      {"65536", 0xFFFF, 0, "page size too large: 65536"},
      {"0000000001", 5, 0, "invalid page size"},
      {"", 5, 0, "invalid page size"},
      {"12a", 100, 0, "invalid page size '12a'"},
      {"-1", 100, 0, "invalid page size '-1'"},
      {"+1", 100, 0, "invalid page size '+1'"},
      {" 1", 100, 0, "invalid page size ' 1'"},
  };
  for (const Case& c : cases) {
    unsigned long value = 0;
    // When parseNumber throws, the assignment never happens and `value` keeps its 0, which is why
    // refused rows expect 0.
    EXPECT_EQ(failureOf([&] { value = parseNumber(c.text, "page size", c.max); }), c.failure)
        << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

TEST(NxutilOptions, KeySegmentsReadBackAsStatShowsThem) {
  struct Case {
    const char* segments;
    const char* described;  // "" when refused
    const char* failure;    // "" when accepted
  };
  // An omitted or empty type reads as string, and the description then spells it out. Repeated
  // flags collapse, so DDii comes back as Di. A trailing plus sign leaves an empty last segment,
  // which is refused like any other segment without position and length.
  const Case cases[] = {
      {"1:4", "1:4:string", ""},
      {"1:4::d", "1:4:string:d", ""},
      {"1:2:string:", "1:2:string", ""},
      {"1:8:string:di+9:2:integer", "1:8:string:di+9:2:integer", ""},
      {"11:2:unsigned:mD", "11:2:unsigned:mD", ""},
      // Duplicates and modifiable belong to the whole key, whichever segment names them.
      {"1:2+3:4:integer:mdi", "1:2:string:dm+3:4:integer:i", ""},
      {"1:2:zstring:DDii", "1:2:zstring:Di", ""},
      {"1", "", "invalid key segment '1'"},
      {"1:2:string:d:x", "", "invalid key segment '1:2:string:d:x'"},
      {"1:2+", "", "invalid key segment ''"},
      {"x:2", "", "invalid key position 'x'"},
      {"1:", "", "invalid key length"},
      {"1:70000", "", "key length too large: 70000"},
      {"1:2:text", "", "unknown key type 'text'"},
      {"1:2:string:dq", "", "unknown key flag 'q'"},
  };
  for (const Case& c : cases) {
    std::string described;
    // A refused key leaves `described` empty, so the same two checks serve accepted and refused
    // rows.
    EXPECT_EQ(failureOf([&] { described = describeKey(parseKey(c.segments)); }), c.failure)
        << c.segments;
    EXPECT_EQ(described, c.described) << c.segments;
  }
}

// Goes the other way from the test above: it starts from a definition built by hand, so a mistake
// made alike in parsing and describing cannot hide in the text.
TEST(NxutilOptions, ADescribedKeyParsesIntoTheSameKey) {
  KeyDefinition key;
  key.duplicates = true;
  key.modifiable = true;
  // Positions do not have to ascend, and each segment has a different mix of the two per-segment
  // flags, so a flag landing on the wrong segment shows up.
  key.segments = {{5, 30, SegmentType::String, false, true},
                  {35, 4, SegmentType::Integer, true, false},
                  {1, 2, SegmentType::UnsignedBinary, true, true}};
  const std::string described = describeKey(key);
  // The key-wide d and m are written once, on the first segment, ahead of that segment's own i.
  // Upper-case D marks a descending segment and is distinct from the lower-case d for duplicates.
  EXPECT_EQ(described, "5:30:string:dmi+35:4:integer:D+1:2:unsigned:Di");
  const KeyDefinition parsed = parseKey(described);
  EXPECT_EQ(parsed.duplicates, key.duplicates);
  EXPECT_EQ(parsed.modifiable, key.modifiable);
  // Has to stop the test on a mismatch, because the loop below indexes both vectors by the same i.
  ASSERT_EQ(parsed.segments.size(), key.segments.size());
  for (size_t i = 0; i < key.segments.size(); ++i) {
    EXPECT_EQ(parsed.segments[i].position, key.segments[i].position) << "segment " << i;
    EXPECT_EQ(parsed.segments[i].length, key.segments[i].length) << "segment " << i;
    EXPECT_EQ(parsed.segments[i].type, key.segments[i].type) << "segment " << i;
    EXPECT_EQ(parsed.segments[i].descending, key.segments[i].descending) << "segment " << i;
    EXPECT_EQ(parsed.segments[i].caseInsensitive, key.segments[i].caseInsensitive) << "segment " << i;
  }
}

// Options as a command line gives them.
std::vector<std::string_view> optionsOf(const std::vector<std::string>& words) {
  // The views point into the strings of `words`, so the vector must outlive their use. A temporary
  // passed directly within the parse call lives long enough; storing the result of such a call
  // would leave dangling views.
  return std::vector<std::string_view>(words.begin(), words.end());
}

// `count` --key options of one segment each.
std::vector<std::string> withKeys(size_t count) {
  std::vector<std::string> words = {"--record-length", "8"};
  // Every key covers the same two bytes; the parser accepts repeated keys, so only their number
  // matters.
  for (size_t i = 0; i < count; ++i) words.insert(words.end(), {"--key", "1:2"});
  return words;
}

// --record-length 8 and one key of `count` segments.
std::vector<std::string> withSegments(size_t count) {
  std::string segments = "1:1";
  // Starts from one segment and appends count - 1 more, so 3 gives 1:1+1:1+1:1. A count of 0 would
  // still give one segment.
  for (size_t i = 1; i < count; ++i) segments += "+1:1";
  return {"--record-length", "8", "--key", segments};
}

TEST(NxutilOptions, CreateOptionsGiveTheDefinitionOrTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* failure;  // "" when accepted
    // The defaults let refused rows stop at the reason; the loop does not compare these fields for
    // them.
    uint16_t recordLength = 0;
    uint16_t pageSize = 0;
    bool variable = false;
    size_t keys = 0;
  };
  // Options may come in any order, a repeated record length replaces the earlier one, and each
  // --key adds a key. Without --page-size the page size is 1024. --variable takes no value, so a
  // word after it is read as the next option. The two limits are tested from both sides: kMaxKeys
  // keys and 4094 segments pass, one more of either is refused.
  const Case cases[] = {
      {"record length alone", {"--record-length", "12"}, "", 12, 1024, false, 0},
      {"every option",
       {"--key", "1:4", "--variable", "--page-size", "2048", "--record-length", "12", "--key",
        "5:2:integer"},
       "", 12, 2048, true, 2},
      {"the last record length counts", {"--record-length", "12", "--record-length", "9"}, "", 9,
       1024, false, 0},
      {"most keys", withKeys(kMaxKeys), "", 8, 1024, false, kMaxKeys},
      {"longest definition block", withSegments(4094), "", 8, 1024, false, 1},
      {"no options", {}, "--record-length is required"},
      {"no record length", {"--page-size", "512", "--variable"}, "--record-length is required"},
      {"record length without its value", {"--record-length"}, "--record-length needs a value"},
      {"key without its value", {"--record-length", "12", "--key"}, "--key needs a value"},
      {"value of the wrong option", {"--record-length", "8", "--variable", "yes"},
       "unknown option yes"},
      {"unknown option", {"--record-length", "8", "--bogus"}, "unknown option --bogus"},
      {"record length not a number", {"--record-length", "x"}, "invalid record length 'x'"},
      {"record length too large", {"--record-length", "70000"}, "record length too large: 70000"},
      {"page size too large", {"--record-length", "8", "--page-size", "65536"},
       "page size too large: 65536"},
      {"bad key", {"--record-length", "8", "--key", "1:2:bad"}, "unknown key type 'bad'"},
      {"one key too many", withKeys(kMaxKeys + 1), "too many keys"},
      {"definition block beyond a data buffer", withSegments(4095), "key definitions too long"},
  };
  for (const Case& c : cases) {
    FileDefinition definition;
    EXPECT_EQ(failureOf([&] { definition = parseCreateOptions(optionsOf(c.words)); }), c.failure)
        << c.name;
    // After a refusal `definition` was never assigned, so there is nothing to compare.
    if (*c.failure != '\0') continue;
    EXPECT_EQ(definition.recordLength, c.recordLength) << c.name;
    EXPECT_EQ(definition.pageSize, c.pageSize) << c.name;
    EXPECT_EQ(definition.variable, c.variable) << c.name;
    EXPECT_EQ(definition.keys.size(), c.keys) << c.name;
  }
}

TEST(NxutilOptions, CreateKeepsTheKeysInTheirOrder) {
  // The three keys differ in position, type and flags, so any swap would show in their
  // descriptions.
  const FileDefinition definition = parseCreateOptions(optionsOf(
      {"--record-length", "12", "--key", "1:4:string:d", "--key", "5:2:integer", "--key", "7:1::D"}));
  ASSERT_EQ(definition.keys.size(), 3u);
  EXPECT_EQ(describeKey(definition.keys[0]), "1:4:string:d");
  EXPECT_EQ(describeKey(definition.keys[1]), "5:2:integer");
  EXPECT_EQ(describeKey(definition.keys[2]), "7:1:string:D");
}

TEST(NxutilOptions, DumpOptionsGiveTheKeyNumberOrPhysicalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int key;
    const char* failure;  // "" when accepted
  };
  // The highest key number is 127. Unlike create, dump reports a --key with nothing after it as an
  // unknown option rather than as a missing value.
  const Case cases[] = {
      {"physical order", {}, -1, ""},
      {"key 0", {"--key", "0"}, 0, ""},
      {"highest key number", {"--key", "127"}, 127, ""},
      {"the last key counts", {"--key", "1", "--key", "2"}, 2, ""},
      {"key number too large", {"--key", "128"}, 0, "key number too large: 128"},
      {"key number not a number", {"--key", "-1"}, 0, "invalid key number '-1'"},
      {"key without its number", {"--key"}, 0, "unknown option --key"},
      {"unknown option", {"-k", "1"}, 0, "unknown option -k"},
  };
  for (const Case& c : cases) {
    // Starts at 0 rather than -1, so that the -1 for physical order must come from the parser.
    // Refused rows expect this 0 unchanged.
    int key = 0;
    EXPECT_EQ(failureOf([&] { key = parseDumpOptions(optionsOf(c.words)); }), c.failure) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

}  // namespace
}  // namespace korb::nxutil
