// What a mod brings is read by one rule: a regular file inside the mod's own
// folder. Real files in a temporary folder: a mod folder linked elsewhere, a
// FIFO, a 3 GiB sparse file, links to /dev/zero and out of the mod, and links
// that stay inside. Nothing outside a mod is ever opened here: every outside
// target is a path the code must refuse before it opens it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mod_files.h"
#include "tarnwick/mods/mod_listing.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

constexpr std::string_view kModFilesMainId = "0123456789ABCDEF0123456789ABCDEF01234567";

// Runs `work` on a thread of its own and fails the whole program when it
// never comes back: an open that blocks on a FIFO would hold it for good,
// and a hang must fail rather than stop the run.
template <typename T>
T run_without_hanging(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  if (result.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "the call never returned";
    std::_Exit(1);
  }
  return result.get();
}

void make_sparse_file(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void make_fifo_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// A mod folder that is itself a link is named, and nothing in it is walked,
// read or loaded, whether it leads to the disk's root or to a folder that
// looks like a whole mod.
TEST(ModFolderLink, IsNamedAndNeverWalkedOrRead) {
  qv::test::TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere / "tarnwick.json", R"({"title": "From elsewhere"})");
  write_file(elsewhere / "romfs" / "Data" / "a.bin", "x");
  write_file(elsewhere / "exefs" / "a.sites", "@nsobid 0123456789ABCDEF\ninline 0x7100000000\n");
  write_file(elsewhere / "exefs" / fmt::format("{}.ips", kModFilesMainId), "PATCH");
  for (const fs::path& target : {fs::path("/"), elsewhere}) {
    SCOPED_TRACE(target.string());
    const fs::path mods = dir / ("mods-" + std::to_string(target == "/"));
    fs::create_directories(mods);
    fs::create_directory_symlink(target, mods / "Linked");
    write_file(mods / "Real" / "romfs" / "Data" / "b.bin", "y");

    const auto listed = run_without_hanging<std::vector<InstalledMod>>([&] { return list_installed_mods(mods); });
    ASSERT_EQ(listed.size(), 2u);
    const InstalledMod& linked = listed[0];
    EXPECT_EQ(linked.name, "Linked");
    EXPECT_TRUE(linked.folder_is_link);
    EXPECT_EQ(linked.info.title, "Linked");  // its manifest lies outside and is not read
    EXPECT_EQ(linked.file_count, 0u);
    EXPECT_FALSE(linked.has_romfs || linked.has_exefs || linked.has_code || linked.has_patches);
    EXPECT_TRUE(linked.links_out.empty() && linked.refused.empty());
    EXPECT_FALSE(listed[1].folder_is_link);
    EXPECT_EQ(listed[1].file_count, 1u);

    size_t visited = 0;
    EXPECT_FALSE(walk_mod_tree(mods / "Linked", [&](const qv::WalkEntry&) {
      ++visited;
      return qv::WalkStep::Continue;
    }));
    EXPECT_EQ(visited, 0u);
    std::vector<fs::path> found;
    find_named_folders(mods / "Linked", "exefs", 3, found);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(mod_site_files(linked).empty());
    auto manifest = open_mod_file(mods / "Linked", mods / "Linked" / "tarnwick.json");
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message(), kModFolderIsLink);

    const PatchSet set = run_without_hanging<PatchSet>(
        [&] { return load_exefs_patches(mods, std::string(kModFilesMainId), 0x1000); });
    EXPECT_TRUE(set.records.empty());
    const auto sites = collect_mod_sites(mods, "0123456789ABCDEF");
    ASSERT_TRUE(sites) << sites.error().message();
    EXPECT_TRUE(sites->empty());
    const ModListing listing = read_mod_listing(mods);
    EXPECT_TRUE(listing.conflicts.empty() && listing.patch_files.empty());
  }
}

// One table through the opener and through the .sites reader: what is a
// regular file inside the mod opens, whatever links it took to get there;
// everything else is refused with its reason, before a byte is read and
// without blocking.
TEST(ModFileOpener, OpensOnlyRegularFilesInsideTheMod) {
  qv::test::TempDir dir;
  const fs::path mod = dir / "mods" / "M";
  const fs::path exefs = mod / "exefs";
  const std::string sites = "@nsobid 0123456789ABCDEF\ninline 0x7100000000\n";
  write_file(mod / "romfs" / "real.sites", sites);
  write_file(mod / "inner" / "deep.sites", sites);
  write_file(exefs / "plain.sites", sites);
  fs::create_symlink("../romfs/real.sites", exefs / "inside.sites");
  fs::create_directory_symlink(mod / "inner", exefs / "sub");
  make_fifo_at(exefs / "fifo.sites");
  make_sparse_file(exefs / "huge.sites", uint64_t{3} << 30);
  fs::create_symlink("/dev/zero", exefs / "zero.sites");
  write_file(dir / "outside" / "x.sites", sites);
  fs::create_symlink(dir / "outside" / "x.sites", exefs / "out.sites");
  fs::create_directory_symlink(dir / "outside", exefs / "outdir");
  fs::create_symlink(dir / "missing.sites", exefs / "dangling.sites");

  const std::string fifo = "a FIFO, not a regular file";
  const std::string out(kLinksOutOfMod);
  struct Case {
    std::string file;   // below exefs
    std::string open;   // the opener's refusal; empty: it opens
    std::string read;   // read_mod_sites_file's; empty: it reads the text
  };
  const std::vector<Case> cases = {
      {"plain.sites", "", ""},
      {"inside.sites", "", ""},
      {"sub/deep.sites", "", ""},
      {"fifo.sites", fifo, fifo},
      {"huge.sites", "", "the file is 3221225472 bytes; .sites files over 1 MiB are refused"},
      {"zero.sites", out, out},
      {"out.sites", out, out},
      {"outdir/x.sites", out, out},
      {"dangling.sites", "cannot read the file: No such file or directory (os error 2)",
       "cannot read the file: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = exefs / c.file;
    const auto opened = run_without_hanging<std::string>([&] {
      auto f = open_mod_file(mod, path);
      return f ? std::string() : f.error().message();
    });
    EXPECT_EQ(opened, c.open);
    uint64_t budget = kMaxSitesBytesPerMod;
    const auto read = run_without_hanging<qv::Result<std::string>>([&] { return read_mod_sites_file(mod, path, budget); });
    if (c.read.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, sites);
      EXPECT_EQ(budget, kMaxSitesBytesPerMod - sites.size());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.read);
      EXPECT_EQ(budget, kMaxSitesBytesPerMod);
    }
  }

  // The mod's own list of site files keeps each one named .sites directly in
  // exefs, so reading names the refused ones; the listing's refusals and the
  // collector's first error agree.
  InstalledMod installed;
  installed.path = mod;
  installed.name = "M";
  const auto files = mod_site_files(installed);
  std::vector<std::string> names;
  for (const fs::path& f : files) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.sites", "huge.sites", "inside.sites", "out.sites", "plain.sites",
                                             "zero.sites"}));
  const auto refused = run_without_hanging<std::vector<RefusedModFile>>([&] { return refused_site_files(mod, files); });
  EXPECT_EQ(refused, (std::vector<RefusedModFile>{
                         {"exefs/fifo.sites", fifo},
                         {"exefs/huge.sites", "the file is 3221225472 bytes; .sites files over 1 MiB are refused"},
                         {"exefs/out.sites", out},
                         {"exefs/zero.sites", out},
                     }));
  const auto collected = run_without_hanging<qv::Result<std::vector<HookSite>>>([&] {
    return collect_mod_sites(std::span(&installed, 1), std::span(&files, 1), "0123456789ABCDEF");
  });
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(), "M/exefs/fifo.sites: " + fifo);
}

// .sites files are capped together per mod as well as one by one: the file
// that passes the mod's 4 MiB is refused by name, and another mod's files
// have a budget of their own.
TEST(ModFileOpener, SitesFilesAreCappedPerMod) {
  qv::test::TempDir dir;
  const fs::path mods = dir / "mods";
  // Each file is under the per-file cap; four fit in the mod's budget, the
  // fifth does not. They name another build, so they add no site.
  std::string text = "@nsobid FEDCBA9876543210\n";
  while (text.size() < 900 * 1024) text += "# a comment line that only takes room in the file ...............\n";
  for (char c : std::string("abcde")) write_file(mods / "Big" / "exefs" / fmt::format("{}.sites", c), text);
  write_file(mods / "Small" / "exefs" / "a.sites", text);
  const auto collected = collect_mod_sites(mods, "0123456789ABCDEF");
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message(),
            "Big/exefs/e.sites: the mod's .sites files hold more than 4 MiB together; this one is not read");
  const ModListing listing = read_mod_listing(mods);
  ASSERT_EQ(listing.refused_sites.size(), 2u);
  EXPECT_EQ(listing.refused_sites[0],
            (std::vector<RefusedModFile>{
                {"exefs/e.sites", "the mod's .sites files hold more than 4 MiB together; this one is not read"}}));
  EXPECT_TRUE(listing.refused_sites[1].empty());
}

// FIFOs below a mod are named with their reason and never opened: not as
// its manifest, not as a patch file, not in the count.
TEST(ModFileOpener, AFifoInAModIsNamedAndNotOpened) {
  qv::test::TempDir dir;
  const fs::path mods = dir / "mods";
  make_fifo_at(mods / "M" / "tarnwick.json");
  make_fifo_at(mods / "M" / "romfs" / "pipe");
  make_fifo_at(mods / "M" / "exefs" / fmt::format("{}.ips", kModFilesMainId));
  write_file(mods / "M" / "romfs" / "a.bin", "x");
  const auto listed = run_without_hanging<std::vector<InstalledMod>>([&] { return list_installed_mods(mods); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].info.title, "M");
  EXPECT_TRUE(listed[0].manifest_broken);
  EXPECT_FALSE(listed[0].has_patches);  // a FIFO is no patch file
  EXPECT_EQ(listed[0].file_count, 1u);
  EXPECT_EQ(listed[0].refused, (std::vector<RefusedModFile>{
                                   {fmt::format("exefs/{}.ips", kModFilesMainId), "a FIFO, not a regular file"},
                                   {"romfs/pipe", "a FIFO, not a regular file"},
                                   {"tarnwick.json", "a FIFO, not a regular file"},
                               }));
  const PatchSet set = run_without_hanging<PatchSet>(
      [&] { return load_exefs_patches(mods, std::string(kModFilesMainId), 0x1000); });
  ASSERT_EQ(set.records.size(), 1u);
  EXPECT_EQ(set.records[0].error, "a FIFO, not a regular file");
  std::vector<std::string> romfs;
  list_relative_files(mods / "M" / "romfs", mods / "M" / "romfs", romfs);
  EXPECT_EQ(romfs, std::vector<std::string>{"a.bin"});
}

}  // namespace
}  // namespace tarnwick
