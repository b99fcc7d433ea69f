// The kept listing of the mods folder: after every kind of change a mod can
// see, at any depth, the kept listing comes to equal one read afresh; an
// invalidated listing stays readable until the next look.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-platform/folder_watch.h"
#include "tarnwick/mods/mod_listing.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// What the Mods page shows of a listing.
std::vector<std::string> shown(const ModListing& l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < l.installed.size(); ++i) {
    const InstalledMod& m = l.installed[i];
    out.push_back(fmt::format("{} '{}' {} files on={} romfs={} exefs={} code={} patches={} sites={}", m.name,
                              m.info.title, m.file_count, m.enabled, m.has_romfs, m.has_exefs, m.has_code,
                              m.has_patches, l.site_files[i].size()));
  }
  for (const ModConflict& c : l.conflicts) out.push_back(fmt::format("conflict {}: {}", c.file, fmt::join(c.mods, ", ")));
  for (const PatchFileStamp& s : l.patch_files) out.push_back(fmt::format("patch {} {} {}", s.path, s.size, s.write_time));
  return out;
}

TEST(ModListingCache, EqualsAFreshListingAfterEachChange) {
  TempDir tmp;
  const fs::path mods = tmp / "mods";
  write_file(mods / "Alpha" / "romfs" / "Data" / "Map" / "a.bin", "a");
  write_file(mods / "Beta" / "romfs" / "data" / "map" / "b.bin", "b");
  write_file(mods / "Beta" / "exefs" / "main.ips", "PATCHEOF");
  const auto later = [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(3)); };
  // Applied in order: each one builds on the tree the earlier ones left.
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"a file four levels down makes a conflict", [&] { write_file(mods / "Beta" / "romfs" / "DATA" / "Map" / "A.BIN", "x"); }},
      {"a file removed ends it", [&] { fs::remove(mods / "Alpha" / "romfs" / "Data" / "Map" / "a.bin"); }},
      {"a manifest gives a title", [&] { write_file(mods / "Alpha" / "tarnwick.json", R"({"title": "The Alpha"})"); }},
      {"a patch file written", [&] { write_file(mods / "Beta" / "exefs" / "main.ips", "PATCH\x00\x01\x00\x00\x01zEOF"); }},
      {"a patch file's time set", [&] { later(mods / "Beta" / "exefs" / "main.ips"); }},
      {"a patch file nested deeper", [&] { write_file(mods / "Beta" / "exefs" / "more" / "x.pchtxt", "@nsobid-00"); }},
      {"a code mod's hook sites", [&] { write_file(mods / "Beta" / "exefs" / "mod.sites", "@nsobid-00\n"); }},
      {"a mod switched off by a rename", [&] { fs::rename(mods / "Beta", mods / "_Beta"); }},
      {"a file added inside the renamed mod", [&] { write_file(mods / "_Beta" / "romfs" / "late.bin", "l"); }},
      {"a new mod moved in whole", [&] {
         write_file(tmp / "staging" / "Gamma" / "pack" / "romfs" / "Data" / "Map" / "A.bin", "g");
         fs::rename(tmp / "staging" / "Gamma", mods / "Gamma");
       }},
      {"a mod removed", [&] { fs::remove_all(mods / "Alpha"); }},
      {"the mods folder removed", [&] { fs::remove_all(mods); }},
      {"and made again", [&] { write_file(mods / "Delta" / "romfs" / "d.bin", "d"); }},
  };
  ModListingCache cache;
  // A change shows once the folder watch reports it, or at the latest at the
  // next signature check; a watch can report late (under load, or where the
  // system batches its reports), so the kept listing is looked at until it
  // agrees, far longer than the signature's interval, before it must.
  const auto settled = [&](const std::vector<std::string>& fresh) {
    const auto end = std::chrono::steady_clock::now() + 20 * qv::platform::kSignatureInterval;
    std::vector<std::string> kept = shown(cache.get(mods));
    while (kept != fresh && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kept = shown(cache.get(mods));
    }
    return kept;
  };
  EXPECT_EQ(settled(shown(read_mod_listing(mods))), shown(read_mod_listing(mods)));
  for (const auto& step : steps) {
    step.change();
    const std::vector<std::string> fresh = shown(read_mod_listing(mods));
    EXPECT_EQ(settled(fresh), fresh) << step.what;
    EXPECT_EQ(shown(cache.get(mods)), fresh) << step.what << ": kept";
  }
}

TEST(ModListingCache, InvalidatedListingStaysReadableUntilTheNextLook) {
  TempDir tmp;
  const fs::path mods = tmp / "mods";
  write_file(mods / "Alpha" / "romfs" / "a.bin", "a");
  ModListingCache cache;
  const ModListing* first = &cache.get(mods);
  ASSERT_EQ(first->installed.size(), 1u);
  EXPECT_EQ(first->installed[0].file_count, 1u);

  // Invalidated: what the frame holds stays as it was until the next look.
  cache.invalidate();
  EXPECT_EQ(first->installed[0].name, "Alpha");
  write_file(mods / "Alpha" / "romfs" / "b.bin", "b");
  EXPECT_EQ(cache.get(mods).installed[0].file_count, 2u);

  // Another folder is another listing.
  write_file(tmp / "other" / "Zeta" / "romfs" / "z.bin", "z");
  EXPECT_EQ(cache.get(tmp / "other").installed[0].name, "Zeta");
  EXPECT_EQ(cache.get(mods).installed[0].name, "Alpha");
}

}  // namespace
}  // namespace tarnwick
