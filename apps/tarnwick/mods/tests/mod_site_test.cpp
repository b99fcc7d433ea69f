// Reading the mod site's answers: the online list and one mod's details.

#include "tarnwick/mods/mod_site.h"

#include <gtest/gtest.h>

#include "qv-core/json_reader.h"

namespace tarnwick {
namespace {

// A bad literal fails the test through EXPECT, which unlike ASSERT may stand in a function that
// returns a value. The caller then goes on with a default Value instead of reading an empty
// result.
qv::json::Value json(std::string_view text) {
  auto v = qv::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qv::json::Value();
}

// Fields not set here keep their defaults, so comparing with such a mod also checks that nothing
// else was filled in.
FeedMod named(std::string name) {
  FeedMod m;
  m.name = std::move(name);
  return m;
}
FeedMod liked(uint64_t likes) {
  FeedMod m;
  m.likes = likes;
  return m;
}

TEST(ModSiteAnswers, FeedPages) {
  struct Case {
    const char* what;
    const char* answer;
    FeedPage want;
  };
  // The values stand in member order: model name, name, submitter, version, profile URL, row id 5,
  // likes 12.
  const FeedMod full{"Mod", "Blue Sky", "ann", "1.2", "https://x/mods/5", 5, 12};
  // More pages are reported only for a literal false in _bIsComplete; a missing key or the number
  // 0 ends the list. A record is dropped only for a literal false in _bHasFiles, so "no" keeps
  // "c". The largest 64-bit count must come through exactly, which a detour over double would not
  // manage.
  const Case cases[] = {
      {"a full record, more pages",
       R"({"_aMetadata": {"_bIsComplete": false}, "_aRecords": [{"_sModelName": "Mod", "_sName": "Blue Sky",
          "_aSubmitter": {"_sName": "ann"}, "_sVersion": "1.2", "_sProfileUrl": "https://x/mods/5",
          "_idRow": 5, "_nLikeCount": 12, "_bHasFiles": true}]})",
       {{full}, true}},
      {"complete", R"({"_aMetadata": {"_bIsComplete": true}, "_aRecords": []})", {{}, false}},
      {"no metadata", R"({"_aRecords": []})", {{}, false}},
      {"metadata not a boolean", R"({"_aMetadata": {"_bIsComplete": 0}})", {{}, false}},
      {"records without files are left out, those without the key stay",
       R"({"_aRecords": [{"_sName": "a", "_bHasFiles": false}, {"_sName": "b"}, {"_sName": "c", "_bHasFiles": "no"}]})",
       {{named("b"), named("c")}, false}},
      {"numbers that are not non-negative integers give 0",
       R"({"_aRecords": [{"_idRow": -1, "_nLikeCount": 3.5}, {"_idRow": "7", "_nLikeCount": 18446744073709551615}]})",
       {{FeedMod{}, liked(UINT64_MAX)}, false}},
      {"wrong types give defaults",
       R"({"_aRecords": [{"_sName": 5, "_aSubmitter": "ann", "_sVersion": null}, 7, "x"]})",
       {{FeedMod{}, FeedMod{}, FeedMod{}}, false}},
      {"not an object", R"([1, 2])", {{}, false}},
      {"records not an array", R"({"_aRecords": {"_sName": "a"}})", {{}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_feed_page(json(c.answer)), c.want) << c.what;
}

TEST(ModSiteAnswers, Details) {
  struct Case {
    const char* what;
    const char* answer;
    ModDetails want;
  };
  // The id is the 42 passed in, and likes stay 0 although the first answer says 9. A file entry
  // that is not an object, the 3, becomes an empty entry, so the files after it keep their
  // positions; the size -2 becomes 0.
  const Case cases[] = {
      {"files in order",
       R"({"_sName": "Blue", "_aSubmitter": {"_sName": "ann"}, "_sVersion": "2", "_sProfileUrl": "https://p",
          "_nLikeCount": 9, "_aFiles": [{"_sFile": "a.zip", "_sDownloadUrl": "https://d/a", "_sDescription": "A",
          "_nFilesize": 1234567}, 3, {"_sFile": "b.7z", "_nFilesize": -2}]})",
       {"Mod", "Blue", "ann", "2", "https://p", 42, 0,
        {{"a.zip", "https://d/a", "A", 1234567}, {}, {"b.7z", "", "", 0}}}},
      {"an array answer", R"([{"_sName": "x"}])", {"Mod", "", "", "", "", 42, 0, {}}},
      {"files not an array", R"({"_sName": "n", "_aFiles": {"_sFile": "a"}})", {"Mod", "n", "", "", "", 42, 0, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_mod_details(json(c.answer), 42), c.want) << c.what;
}

TEST(ModSiteAnswers, NextFeedModStepsOverTheRest) {
  const auto records = json(R"([{"_sName": "a", "_bHasFiles": false}, {"_sName": "b"}, {"_sName": "c"}])");
  // The span only views the items, so records must outlive it. Each call moves the span itself
  // forward: the first skips "a", returns "b" and leaves one item, the second returns "c", and the
  // third finds nothing.
  std::span<const qv::json::Value> rest = records.items();
  auto first = next_feed_mod(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "b");
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(next_feed_mod(rest)->name, "c");
  EXPECT_FALSE(next_feed_mod(rest));
}

}  // namespace
}  // namespace tarnwick
