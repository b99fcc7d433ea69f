/*
 * Checks the dump manifest built into the launcher and the functions that read one. The built-in
 * text is first tested byte by byte and key by key, then passed to read_known_dump, which the next
 * tests feed with hand-written JSON to fix the accepted forms and the exact error texts. The last
 * tests put program ids into small manifests and follow them through tested_program_id,
 * carries_tested_dump and game_program_id, which falls back to kSupportedProgramId when no usable
 * id is found.
 */
#include "tarnwick/gamedata/known_dump.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qv-core/json_reader.h"
#include "tarnwick/gamedata/checks.h"

namespace {

using tarnwick::KnownDump;
using tarnwick::read_known_dump;

// The length is part of the test, so a truncated digest fails even when its digits are good.
// Capitals fail too, unlike in the program id, which is checked for upper case.
bool lower_hex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(TestedDumpManifest, IsTheFixedFormWithCrLfLineEnds) {
  const std::string_view text = tarnwick::tested_dump_manifest();
  ASSERT_FALSE(text.empty());
  // The at > 0 test comes first because a line feed at byte 0 has no byte before it to look at.
  // ASSERT ends the test at the first bare line feed, so its offset is the one reported.
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a bare LF at byte " << at;
  EXPECT_NE(text.find("{\r\n  \"title\": "), std::string_view::npos) << "two-space indentation";

  auto doc = qv::json::parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<std::string> keys;
  for (const auto& m : doc->members()) keys.push_back(m.key);
  // Members are compared in the order they stand in the text, so moving a key fails here. The
  // lookups by index below rely on this order: 3 is the build id, 4 the digests.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "program_id", "version", "main_build_id", "sha256",
                                            "main_plain_sha256"}));
  EXPECT_EQ(doc->members()[0].value.str(), "Brasswind: Harrowmere");
  const std::string& id = doc->members()[1].value.str();
  EXPECT_TRUE(id.size() == 16 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos) << id;
  const std::string& version = doc->members()[2].value.str();
  // The prefix "update " is 7 characters long, so a size above 7 demands at least one digit and
  // the search from 7 on refuses anything else: "update 3" passes, "update " and "update 3a" do
  // not.
  EXPECT_TRUE(version.starts_with("update ") && version.size() > 7 &&
              version.find_first_not_of("0123456789", 7) == std::string::npos)
      << version;
  EXPECT_TRUE(lower_hex(doc->members()[3].value.str(), 40));
  std::vector<std::string> modules;
  for (const auto& m : doc->members()[4].value.members()) {
    modules.push_back(m.key);
    EXPECT_TRUE(lower_hex(m.value.str(), 64)) << m.key;
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld", "main.npdm"}));
  EXPECT_TRUE(lower_hex(doc->members()[5].value.str(), 64));

  auto dump = read_known_dump(text);
  ASSERT_TRUE(dump) << dump.error().text();
  EXPECT_EQ(dump->program_id, id);
  EXPECT_EQ(tarnwick::tested_program_id(), tarnwick::read_hex_u64(id));
  // Two empty optionals compare equal, so the presence of an id is demanded on its own.
  EXPECT_TRUE(tarnwick::tested_program_id().has_value());
}

TEST(ReadKnownDump, ObjectAndArrayForms) {
  const KnownDump want{"0100F00D00010000", "update 3", "abc", {{"main", "11"}, {"sdk", "22"}}};
  // The first text lists sdk before main and still equals want, so the order of digests does not
  // count. The last one gives main twice, "0" then "11", and the later value is kept; line breaks
  // around the JSON are skipped.
  const char* const texts[] = {
      R"({"title": "t", "program_id": "0100F00D00010000", "version": "update 3", "main_build_id": "abc",
          "sha256": {"sdk": "22", "main": "11"}, "main_plain_sha256": "ff", "extra": [1, {"x": null}]})",
      // Keys it passes over may repeat; the four it reads may stand in any order.
      R"({"title": 1, "title": 2, "sha256": {"main": "11", "sdk": "22"}, "main_build_id": "abc",
          "version": "update 3", "program_id": "0100F00D00010000"})",
      R"(["0100F00D00010000", "update 3", "abc", {"main": "11", "sdk": "22"}])",
      "\r\n  [\"0100F00D00010000\", \"update 3\", \"abc\", {\"main\": \"0\", \"main\": \"11\", \"sdk\": \"22\"}]\r\n",
  };
  for (const char* text : texts) {
    auto dump = read_known_dump(text);
    ASSERT_TRUE(dump) << text << "\n" << dump.error().text();
    EXPECT_EQ(*dump, want) << text;
  }
}

TEST(ReadKnownDump, RefusesMissingRepeatedAndMistypedKeys) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1. A missing field is reported at the closing brace, column 52 in the first
  // case; a duplicate at the opening quote of the second key, column 37; an array that is too
  // short at its closing bracket, column 15.
  const Case cases[] = {
      {R"({"version": "v", "main_build_id": "b", "sha256": {}})", "missing field `program_id` at line 1 column 52"},
      {R"({"program_id": "1", "main_build_id": "b", "sha256": {}})", "missing field `version` at line 1 column 55"},
      {R"({"program_id": "1", "version": "v", "sha256": {}})", "missing field `main_build_id` at line 1 column 49"},
      {R"({"program_id": "1", "version": "v", "main_build_id": "b"})", "missing field `sha256` at line 1 column 57"},
      {R"({"program_id": "1", "version": "v", "version": "w", "main_build_id": "b", "sha256": {}})",
       "duplicate field `version` at line 1 column 37"},
      {R"({"program_id": 1, "version": "v", "main_build_id": "b", "sha256": {}})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"program_id": "1", "version": "v", "main_build_id": "b", "sha256": ["a"]})",
       "invalid type: sequence, expected a map at line 1 column 69"},
      {R"({"program_id": "1", "version": "v", "main_build_id": "b", "sha256": {"main": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 78"},
      {R"({"program_id": "1", "version": "v", "main_build_id": "b", "sha256": {}} {})",
       "trailing characters at line 1 column 73"},
      {R"(["1", "v", "b"])", "invalid length 3, expected struct KnownDump with 4 elements at line 1 column 15"},
      {R"(["1", "v", "b", {}, "x"])", "trailing characters at line 1 column 21"},
      {R"("1")", "invalid type: string \"1\", expected struct KnownDump at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto dump = read_known_dump(c.text);
    ASSERT_FALSE(dump) << c.text;
    EXPECT_EQ(dump.error().text(), c.error) << c.text;
  }
}

TEST(TestedProgramId, ReadsTheManifestsHexadecimalId) {
  struct Case {
    const char* id;
    std::optional<uint64_t> want;
  };
  // Leading 0x pairs go first, then one plus sign, then only hex digits may remain: "0x+ff"
  // becomes "+ff", then ff, which is 255. A 1 followed by sixteen zeros is 2^64, one more than
  // fits, and gives no value instead of wrapping.
  const Case cases[] = {
      {"0100F00D00010000", 0x0100F00D00010000},
      {"0100f00d00010000", 0x0100F00D00010000},
      {"0x0100F00D00010000", 0x0100F00D00010000},
      {"0x0x1a", 0x1a},  // every leading 0x goes
      {"+1A", 0x1a},
      {"0x+ff", 0xff},
      {"FFFFFFFFFFFFFFFF", ~uint64_t{0}},
      {"00000000000000000000001", 1},  // leading zeros do not count against 64 bits
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"0X1a", std::nullopt},
      {" 1a", std::nullopt},
      {"1g", std::nullopt},
  };
  for (const Case& c : cases) {
    // Doubled braces come out of fmt as single ones, so "sha256" gets an empty object. The build
    // id and digests may be empty, but the keys must be there for the manifest to read.
    const std::string manifest = fmt::format(
        R"({{"program_id": "{}", "version": "update 1", "main_build_id": "", "sha256": {{}}}})", c.id);
    EXPECT_EQ(tarnwick::tested_program_id(manifest), c.want) << c.id;
  }
  // The id here is good, but the other three keys are absent, so the manifest as a whole does not
  // read and yields no id.
  EXPECT_EQ(tarnwick::tested_program_id(R"({"program_id": "0100F00D00010000"})"), std::nullopt);
}

TEST(TestedProgramId, ThePlaceholderNamesNoGame) {
  struct Case {
    const char* id;
    bool carried;
    uint64_t game;
  };
  // The two questions are separate: "not hex" counts as a carried manifest yet gives no id, so the
  // game id falls back. "0x0" shows that zero is recognised by its value, not by its sixteen
  // digits.
  const Case cases[] = {
      {"0000000000000000", false, tarnwick::kSupportedProgramId},  // the placeholder the build carries by default
      {"0x0", false, tarnwick::kSupportedProgramId},
      {"0100F00D00010000", true, 0x0100F00D00010000},
      {"not hex", true, tarnwick::kSupportedProgramId},  // a manifest whose id does not read
  };
  for (const Case& c : cases) {
    const std::string manifest = fmt::format(
        R"({{"program_id": "{}", "version": "update 1", "main_build_id": "", "sha256": {{}}}})", c.id);
    EXPECT_EQ(tarnwick::carries_tested_dump(manifest), c.carried) << c.id;
    EXPECT_EQ(tarnwick::game_program_id(manifest), c.game) << c.id;
  }
  // An object without the needed keys does not count as carried, unlike a complete one whose id is
  // unreadable.
  EXPECT_FALSE(tarnwick::carries_tested_dump("{}"));
  EXPECT_EQ(tarnwick::game_program_id("{}"), tarnwick::kSupportedProgramId);
}

}  // namespace
