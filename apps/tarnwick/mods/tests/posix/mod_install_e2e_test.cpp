// The installer over a table of source layouts, installed from a folder and
// from a zip that python3 makes of the same folder; what lands in the mods
// folder is read back by a python3 walk (every file, each manifest's title).

#include "tarnwick/mods/mod_install.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/files.h"
#include "qv-platform/process.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::write_file;

// Lines "path" per file below `folder`, sorted, and "path = title" for manifests.
std::vector<std::string> walk(const fs::path& folder) {
  // Yields files only, so an empty folder leaves no line. Python sorts by code point, after the
  // title is appended: '_' (0x5F) comes after 'S' (0x53), so a "_Sample ..." folder lists behind
  // "Sample ...", and the expected trees must be written in that order.
  const char* script =
      "import os, sys, json\n"
      "root = sys.argv[1]\n"
      "out = []\n"
      "for d, subs, files in os.walk(root):\n"
      "    for f in files:\n"
      "        rel = os.path.relpath(os.path.join(d, f), root)\n"
      "        if f == 'tarnwick.json':\n"
      "            rel += ' = ' + json.load(open(os.path.join(d, f)))['title']\n"
      "        out.append(rel)\n"
      "print('\\n'.join(sorted(out)))\n";
  auto done = qv::platform::run({.argv = {"python3", "-c", script, folder.string()}});
  std::vector<std::string> lines;
  // A failure to start python3 comes back as the single line, so the caller's comparison prints
  // the reason instead of an unexplained empty list.
  if (!done) return {done.error().text()};
  // For an empty tree the script still prints one blank line; dropping empty lines turns that into
  // an empty vector.
  for (const auto& l : done->lines)
    if (l.stream == qv::platform::Stream::Stdout && !l.text.empty()) lines.push_back(l.text);
  return lines;
}

// Zips each (folder, zip) pair, in one python3 run.
// Every path below `folder`, sorted (where python3 is not needed).
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code forms a missing or unreadable folder ends the loop instead of throwing.
  // Directories are listed along with files, unlike in walk, so an empty folder left behind shows
  // up too.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The archive's parent folder must exist beforehand, since zipfile does not create it. Returns
// void because ASSERT_TRUE needs that; a failed assertion leaves this function only, and the
// calling test goes on.
void zip_folders(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  const char* script =
      "import os, sys, zipfile\n"
      "args = sys.argv[1:]\n"
      "for root, name in zip(args[0::2], args[1::2]):\n"
      "    z = zipfile.ZipFile(name, 'w')\n"
      "    for d, subs, files in os.walk(root):\n"
      "        for f in files:\n"
      "            p = os.path.join(d, f)\n"
      "            z.write(p, os.path.relpath(p, root))\n"
      "    z.close()\n";
  qv::platform::ProcessOptions o;
  // After -c, sys.argv[0] is "-c" itself, so the script's sys.argv[1:] starts at the first pair.
  o.argv = {"python3", "-c", script};
  for (const auto& [folder, zip] : pairs) {
    // Pairs are flattened to folder, zip, folder, zip; the script takes the even positions as
    // roots and the odd ones as archive names, so the two pushes must stay in this order.
    o.argv.push_back(folder.string());
    o.argv.push_back(zip.string());
  }
  auto done = qv::platform::run(std::move(o));
  ASSERT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : "");
}

// One table row: a source to build, what the mods folder holds before, and what the installer must
// report and leave behind. It is filled by position, so a new field belongs at the end or every
// row shifts.
struct Layout {
  const char* what;
  std::vector<const char*> files;     // below the source
  std::vector<const char*> existing;  // folders already in the mods folder
  // The reported names, in the installer's order and without the leading underscore that a
  // switched-off folder has on disk.
  std::vector<std::string> names;
  bool patch_only = false;
  bool needs_build = false;
  // Compared as a vector, so it must be in the order that walk sorts by.
  std::vector<const char*> tree;  // the walk of the mods folder afterwards
  // Null means the install must succeed, even where names is empty, as in the row with only a
  // readme.
  const char* error = nullptr;
};

// When a source holds several units, the first is installed switched on and the others get a "_"
// folder prefix, while their manifest titles stay without it: Option B lands in "_Sample - Option
// B" with the title "Sample - Option B".
const Layout kLayouts[] = {
    {"romfs at the top", {"romfs/Font/a.bin"}, {}, {"Sample"}, false, false,
     {"Sample/romfs/Font/a.bin", "Sample/tarnwick.json = Sample"}},
    {"two variants, the second off",
     {"Option A/romfs/x.bin", "Option B/romfs/y.bin"}, {}, {"Sample - Option A", "Sample - Option B"}, false, false,
     {"Sample - Option A/romfs/x.bin", "Sample - Option A/tarnwick.json = Sample - Option A",
      "_Sample - Option B/romfs/y.bin", "_Sample - Option B/tarnwick.json = Sample - Option B"}},
    {"nested variant names join with _",
     {"Pack/Blue/romfs/x.bin", "Pack/Red/romfs/y.bin"}, {}, {"Sample - Pack_Blue", "Sample - Pack_Red"}, false, false,
     {"Sample - Pack_Blue/romfs/x.bin", "Sample - Pack_Blue/tarnwick.json = Sample - Pack_Blue",
      "_Sample - Pack_Red/romfs/y.bin", "_Sample - Pack_Red/tarnwick.json = Sample - Pack_Red"}},
    {"romfs with its code mod beside it",
     {"Variant/romfs/x.bin", "Variant/exefs/mod.dll"}, {}, {"Sample"}, false, false,
     {"Sample/exefs/mod.dll", "Sample/romfs/x.bin", "Sample/tarnwick.json = Sample"}},
    {"an exefs folder beside no romfs is a unit of its own",
     {"romfs/x.bin", "Code/exefs/mod.dll"}, {}, {"Sample", "Sample - Code"}, false, false,
     {"Sample/romfs/x.bin", "Sample/tarnwick.json = Sample", "_Sample - Code/exefs/mod.dll",
      "_Sample - Code/tarnwick.json = Sample - Code"}},
    {"a taken name gets (2)", {"romfs/x.bin"}, {"Sample"}, {"Sample (2)"}, false, false,
     {"Sample (2)/romfs/x.bin", "Sample (2)/tarnwick.json = Sample (2)"}},
    {"a switched-off folder takes the name too", {"romfs/x.bin"}, {"_Sample"}, {"Sample (2)"}, false, false,
     {"Sample (2)/romfs/x.bin", "Sample (2)/tarnwick.json = Sample (2)"}},
    {"game folders at the top", {"Font/f.bin", "Map/m.bin"}, {}, {"Sample"}, false, false,
     {"Sample/romfs/Font/f.bin", "Sample/romfs/Map/m.bin", "Sample/tarnwick.json = Sample"}},
    {"game folders two lone levels down", {"Outer/Inner/FONT/f.bin"}, {}, {"Sample"}, false, false,
     {"Sample/romfs/FONT/f.bin", "Sample/tarnwick.json = Sample"}},
    {"game folders three levels down are not looked for", {"A/B/C/Font/f.bin"}, {}, {}, false, false, {},
     "no romfs folder, patches or game files were found in it"},
    {"patch files only", {"exefs/one.ips", "exefs/deep/two.pchtxt"}, {}, {"Sample"}, true, true,
     {"Sample/exefs/deep/two.pchtxt", "Sample/exefs/one.ips", "Sample/tarnwick.json = Sample"}},
    {"a code mod needs no build", {"exefs/mod.dll"}, {}, {"Sample"}, false, false,
     {"Sample/exefs/mod.dll", "Sample/tarnwick.json = Sample"}},
    {"a code mod with hook sites needs one", {"exefs/mod.dll", "exefs/mod.sites"}, {}, {"Sample"}, false, true,
     {"Sample/exefs/mod.dll", "Sample/exefs/mod.sites", "Sample/tarnwick.json = Sample"}},
    {"an exefs folder with only a readme installs nothing", {"exefs/readme.txt"}, {}, {}, false, false, {}},
    {"an empty source", {}, {}, {}, false, false, {}, "no romfs folder, patches or game files were found in it"},
};

class ModInstall : public ::testing::Test {
 protected:
  fs::path mods() const { return env_.per_user() / "play" / "mods"; }
  fs::path incoming() const { return env_.per_user() / "play" / "mods-incoming"; }
  static Info titled(std::string title) { return Info{std::move(title), "", "", "", std::nullopt}; }
  // The member hides the free function of the same name, so the call has to be qualified. Clearing
  // the list afterwards keeps a second call from zipping the same pairs again.
  void zip_folders() {
    ::tarnwick::zip_folders(zips_);
    zips_.clear();
  }
  test::LauncherEnv env_;
  std::vector<std::pair<fs::path, fs::path>> zips_;
};

// The lines of walk(root) below `prefix`, with the prefix taken off.
std::vector<std::string> below(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  // The slash keeps "zip/1" from also matching "zip/10/...". "zip/1/Sample - Option A/romfs/x.bin"
  // becomes "Sample - Option A/romfs/x.bin"; cutting a shared prefix keeps the sorted order.
  for (const auto& l : lines)
    if (l.starts_with(prefix + "/")) out.push_back(l.substr(prefix.size() + 1));
  return out;
}

// Every layout is installed from its folder and from its zip; each result is
// moved aside, so python3 zips once and walks once (it starts slowly).
TEST_F(ModInstall, LayoutsFromFolderAndArchive) {
  // Checked first, because the loop below deletes and renames mods() and relies on it being the
  // folder the launcher code itself uses.
  ASSERT_EQ(mods_folder(), mods());
  const fs::path work = env_.root() / "layouts";
  const size_t count = std::size(kLayouts);
  for (size_t i = 0; i < count; ++i) {
    // Made even when the row lists no files, so that the empty source exists as a folder and as an
    // archive without entries.
    fs::create_directories(work / "src" / std::to_string(i));
    for (const char* f : kLayouts[i].files) write_file(work / "src" / std::to_string(i) / f, f);
    fs::create_directories(work / "zip" / std::to_string(i));
    // Each archive sits in a numbered folder of its own, so all of them can be called Sample.zip
    // and give the same title.
    zips_.push_back({work / "src" / std::to_string(i), work / "zip" / std::to_string(i) / "Sample.zip"});
  }
  zip_folders();
  const auto sources_before = walk(work / "src");
  for (const bool archive : {false, true}) {
    for (size_t i = 0; i < count; ++i) {
      const Layout& c = kLayouts[i];
      SCOPED_TRACE(fmt::format("{} ({})", c.what, archive ? "zip" : "folder"));
      (void)qv::remove_tree(mods());
      // These folders stay empty, so walk has no line for them and the expected trees show only
      // the newly installed "Sample (2)".
      for (const char* e : c.existing) fs::create_directories(mods() / e);
      // The folder source is named after its row number, so it needs the title passed in; the
      // archive gets an empty Info and must take "Sample" from its file name. Both then have to
      // give the same names.
      auto got = archive ? install_mod_from_path(work / "zip" / std::to_string(i) / "Sample.zip", mods(), Info{})
                         : install_mod_from_path(work / "src" / std::to_string(i), mods(), titled("Sample"));
      if (c.error) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
      } else {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->names, c.names);
        EXPECT_EQ(got->patch_only, c.patch_only);
        EXPECT_EQ(got->needs_build, c.needs_build);
      }
      std::error_code ec;
      // is_empty reports false through the error code when the folder is missing, hence the second
      // test: an absent staging folder is as good as an empty one.
      EXPECT_TRUE(fs::is_empty(incoming(), ec) || !fs::exists(incoming())) << "staging left behind";
      fs::create_directories(work / "out" / (archive ? "zip" : "folder"));
      // A refused install may never have created the mods folder. Moving it away also frees the
      // names, or the next row's "Sample" would become "Sample (2)".
      if (fs::exists(mods())) fs::rename(mods(), work / "out" / (archive ? "zip" : "folder") / std::to_string(i));
    }
  }
  const auto results = walk(work / "out");
  for (const bool archive : {false, true})
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(fmt::format("{} ({})", kLayouts[i].what, archive ? "zip" : "folder"));
      const std::vector<std::string> want(kLayouts[i].tree.begin(), kLayouts[i].tree.end());
      // Rows with an error expect an empty tree, so anything a refused install wrote to the mods
      // folder fails here.
      EXPECT_EQ(below(results, fmt::format("{}/{}", archive ? "zip" : "folder", i)), want);
    }
  EXPECT_EQ(walk(work / "src"), sources_before);  // a folder source is never changed
}

TEST_F(ModInstall, RefusedSourcesLeaveTheModsFolderAlone) {
  write_file(mods() / "Kept" / "romfs" / "k.bin", "k");
  // Taken with files_below because it lists folders as well, so even an empty folder left by a
  // refused install is noticed.
  const auto before = files_below(mods());
  const fs::path linked = env_.root() / "linked";
  write_file(linked / "romfs" / "x.bin", "x");
  fs::create_directory_symlink("/etc", linked / "romfs" / "etc");
  struct Case {
    const char* what;
    fs::path source;
    const char* error;
  };
  // Overlap counts in both directions: the source may be neither the mods folder, nor a parent of
  // it, nor a folder within it. The link is reported by its path relative to the source.
  const Case cases[] = {
      {"the mods folder itself", mods(), "the source folder overlaps the mods folder"},
      {"a folder holding it", env_.per_user() / "play", "the source folder overlaps the mods folder"},
      {"a folder inside it", mods() / "Kept", "the source folder overlaps the mods folder"},
      {"a folder with a link", linked, "the folder holds a link: romfs/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = install_mod_from_path(c.source, mods(), titled("Sample"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(files_below(mods()), before);
  }
  // An archive that is no archive: tar's own text, and the staging folder gone.
  write_file(env_.root() / "broken.zip", "not a zip");
  auto got = install_mod_from_path(env_.root() / "broken.zip", mods(), Info{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), fmt::format("could not unpack {}: bsdtar: Error opening archive: Unrecognized archive "
                                            "format",
                                            (env_.root() / "broken.zip").string()));
  // Without an error code is_empty throws on a missing path, so here the staging root must still
  // exist and only the folder made for this install be gone.
  EXPECT_TRUE(fs::is_empty(incoming()));
  EXPECT_EQ(files_below(mods()), before);
}

TEST_F(ModInstall, TitlesComeFromTheStem) {
  const struct {
    const char* name;
    // A folder's name is cut at its last dot just like an archive's: ".2" counts as the extension
    // of "Cool Mod 1.2", which leaves "Cool Mod 1", while the zip loses only ".zip".
    const char* title;
  } cases[] = {{"Cool Mod 1.2.zip", "Cool Mod 1.2"}, {"Cool Mod 1.2", "Cool Mod 1"}, {"plain", "plain"}};
  write_file(env_.root() / "layout" / "romfs" / "x.bin", "x");
  // The archive is written straight into this folder, so it must exist before python3 runs.
  fs::create_directories(env_.root() / "titles");
  for (const auto& c : cases) {
    const fs::path source = env_.root() / "titles" / c.name;
    if (fs::path(c.name).extension() == ".zip") {
      zips_.push_back({env_.root() / "layout", source});
    } else {
      write_file(source / "romfs" / "x.bin", "x");
    }
  }
  zip_folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = env_.root() / "titles" / c.name;
    // The mods folder is not emptied between cases; the three titles differ, so none of them gets
    // a "(2)".
    auto got = install_mod_from_path(source, mods(), Info{});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->names, std::vector<std::string>{c.title});
  }
}

TEST_F(ModInstall, StagingFoldersAreNeverShared) {
  // Sized up front so the threads never grow the vector: each writes only its own slots, thread 1
  // for example 1, 5, 9 up to 61, and no lock is needed.
  std::vector<fs::path> made(64);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // A failed call leaves an empty path, which the is_directory check below then reports.
      for (size_t i = t; i < made.size(); i += 4) made[i] = new_incoming_dir().value_or(fs::path());
    });
  for (auto& t : threads) t.join();
  // Sorting puts equal paths side by side, which is what adjacent_find needs to see a folder
  // handed out twice.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
  for (const auto& p : made) EXPECT_TRUE(fs::is_directory(p)) << p;
  test::LauncherEnv no_data;
  // Without APPDATA there is no place for a staging folder, so the call must return an error
  // rather than a path.
  no_data.set_appdata(std::nullopt);
  auto none = new_incoming_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "APPDATA is not set");
}

}  // namespace
}  // namespace tarnwick
