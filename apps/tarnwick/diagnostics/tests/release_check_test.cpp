/*
 * Runs tables of inputs through the release check: tags into versions, the feed's JSON answer into
 * a ReleaseInfo, and a feed's base address into the exact curl arguments. The JSON answers are
 * built as strings here, so those cases depend on no network. Plain version parsing comes first,
 * then the answer parser, which reads the same kind of tag more strictly, and last the refusal of
 * a feed that is not https.
 */
#include "tarnwick/diagnostics/release_check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tarnwick;

TEST(ParseVersion, ReadsTheTagsOfTheFeed) {
  struct Case {
    std::string_view text;
    std::optional<Version> want;
  };
  // A missing second or third number counts as 0, but an empty one, as in "1..3" or "1.2.", voids
  // the text. What follows the third number is ignored, so a pre-release equals its release. A
  // number must fit 32 bits: 4294967295 is the largest, and one more gives no version.
  const Case cases[] = {
      {"v1.2.3", Version{1, 2, 3}},    {"  V1.2.3 \t", Version{1, 2, 3}}, {"vV1.2.3", Version{1, 2, 3}},
      {"1.2", Version{1, 2, 0}},       {"7", Version{7, 0, 0}},           {"1.2.3-beta", Version{1, 2, 3}},
      {"1.2.3.4", Version{1, 2, 3}},   {"4294967295.0.1", Version{4294967295u, 0, 1}},
      {"1..3", std::nullopt},          {"1.2.", std::nullopt},            {"v", std::nullopt},
      {"", std::nullopt},              {"nightly", std::nullopt},         {"4294967296.0.0", std::nullopt},
      {"-1.2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << "'" << c.text << "'";
  EXPECT_LT(*parse_version("0.1.40"), *parse_version("0.2"));
  // Compared as text, "0.1.9" would come after "0.1.40"; as numbers, 9 is below 40.
  EXPECT_LT(*parse_version("0.1.9"), *parse_version("0.1.40"));
}

// `extra` is spliced in raw after the name, so it has to bring its own leading comma.
std::string asset_json(std::string_view name, std::string_view extra) {
  return "{\"name\":\"" + std::string(name) + "\"" + std::string(extra) + "}";
}
// Sixty-four hex digits, the length of a SHA-256. kUrl ends in a comma so that this can follow it
// directly.
const std::string kDigest = "\"digest\":\"sha256:" + std::string(64, 'c') + "\"";
const std::string kUrl = ",\"browser_download_url\":\"https://x/a.zip\",";

TEST(ReleaseAnswer, TakesTheFirstWindowsZipWithAPublishedDigest) {
  struct Case {
    std::string assets;
    std::optional<std::string> want_url;
  };
  const std::string good = asset_json("T-windows-x64.zip", kUrl + kDigest);
  // An asset without an address or a full sha256 digest is passed over and the next one tried. An
  // object in place of the array, or items that are not objects, give no asset either.
  const Case cases[] = {
      {"[" + good + "]", "https://x/a.zip"},
      {"[" + asset_json("T-Windows-x64.zip", kUrl + kDigest) + "]", std::nullopt},  // the suffix is case-sensitive
      {"[" + asset_json("T-windows-x64.zip", "," + kDigest) + "," + good + "]", "https://x/a.zip"},  // no url: passed over
      {"[" + asset_json("T-windows-x64.zip", kUrl + "\"digest\":\"sha256:abc\"") + "]", std::nullopt},
      {"[" + asset_json("T-windows-x64.zip", kUrl + "\"digest\":\"md5:" + std::string(64, 'c') + "\"") + "]",
       std::nullopt},
      {"[" + asset_json("T-windows-x64.zip", kUrl.substr(0, kUrl.size() - 1)) + "]", std::nullopt},  // no digest
      {"[" + asset_json("T-windows-x64.zip", ",\"browser_download_url\":\"https://x/first.zip\"," + kDigest) + "," +
           good + "]",
       "https://x/first.zip"},
      {"{}", std::nullopt},
      {"[1, \"x\", null]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_release_answer("{\"tag_name\":\"v0.1.41\",\"assets\":" + c.assets + "}");
    // An answer with no usable asset still parses: the release is known, there is just nothing to
    // download.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->asset ? std::optional(got->asset->url) : std::nullopt, c.want_url) << c.assets;
    if (got->asset) {
      // The "sha256:" prefix is gone; the field holds the hex digits alone.
      EXPECT_EQ(got->asset->sha256, std::string(64, 'c'));
    }
  }
}

TEST(ReleaseAnswer, FieldsAndFailures) {
  auto full = parse_release_answer(
      R"({"tag_name":"v0.2","body":"Notes","html_url":"https://h/r","assets":[]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ReleaseInfo{"v0.2", "Notes", "https://h/r", std::nullopt, Version{0, 2, 0}}));
  // Optional fields of the wrong type become empty texts, and a tag that is no version is kept
  // with no version beside it.
  auto bare = parse_release_answer(R"({"tag_name":"nightly","body":7,"html_url":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (ReleaseInfo{"nightly", "", "", std::nullopt, std::nullopt}));

  struct Case {
    std::string_view json, error;
  };
  const Case failures[] = {
      {R"({"tag_name":""})", "the release has no tag"},
      {R"({"tag_name":3})", "the release has no tag"},
      {R"({"name":"x"})", "the release has no tag"},
      {R"(["v1"])", "the release has no tag"},
  };
  for (const Case& c : failures) EXPECT_EQ(parse_release_answer(c.json).error(), c.error) << c.json;
  // A tag is shown and stamped into the engine: a long one, or one with
  // control characters, is refused; one with anything past its version is
  // no version, so no update is offered for it.
  for (const std::string& tag : {std::string(1 << 20, '1'), "v9.9.9" + std::string(1000, 'x'), std::string("v9.9.9\\u0001"),
                                 std::string("v9.9.9\\n")}) {
    auto refused = parse_release_answer(R"({"tag_name":")" + tag + R"("})");
    ASSERT_FALSE(refused) << tag.substr(0, 40);
    EXPECT_EQ(refused.error(), "the release's tag is not a version");
  }
  const std::pair<const char*, std::optional<Version>> tags[] = {
      {"v9.9.9junk", std::nullopt},   {"v1.2.3.4", std::nullopt}, {"v1.2.3-beta.2", Version{1, 2, 3}},
      {"1.4", Version{1, 4, 0}},      {"v2", Version{2, 0, 0}},   {"v1.2.3-", std::nullopt},
  };
  for (const auto& [tag, version] : tags) {
    auto got = parse_release_answer(fmt::format(R"({{"tag_name":"{}"}})", tag));
    ASSERT_TRUE(got) << tag;
    EXPECT_EQ(got->version, version) << tag;
  }
  auto garbage = parse_release_answer("<html>");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("GitHub answered with something unexpected: ")) << garbage.error();
}

TEST(ReleaseFeed, AddressAndArgumentsAreFixed) {
  EXPECT_EQ(latest_release_url("https://api.github.com"),
            "https://api.github.com/repos/VelkinDigital/Tarnwick/releases/latest");
  EXPECT_EQ(releases_page_url(), "https://github.com/VelkinDigital/Tarnwick/releases");
  // The order matters for --disable: curl skips the user's config file only when it is the first
  // argument. -L follows redirects, so --proto-redir holds those to https as well. 16777216 bytes
  // is 16 MiB.
  const std::vector<std::string> want = {"--disable",
                                         "-sSfL",
                                         "--max-time",
                                         "120",
                                         "-A",
                                         "Tarnwick/0.1.40",
                                         "--proto",
                                         "=https",
                                         "--proto-redir",
                                         "=https",
                                         "--max-filesize",
                                         "16777216",
                                         "-H",
                                         "Accept: application/vnd.github+json",
                                         "-o",
                                         "answer",
                                         "--url",
                                         "https://api.github.com/repos/VelkinDigital/Tarnwick/releases/latest"};
  EXPECT_EQ(release_check_arguments(ReleaseFeed{}, "answer"), want);
  auto plain = check_latest_release({"http://127.0.0.1:9", std::chrono::seconds(1)});
  EXPECT_EQ(plain.error(), "the release feed http://127.0.0.1:9 is not https");
}

}  // namespace
