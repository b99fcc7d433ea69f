// The mod store: manifests, the listing and its order, switching mods, the
// folder walks and safe folder names.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tarnwick/mods/mods.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// The text is compared to the byte: two blanks of indent, no line break at the end, "é" written as
// it is, while quotes, backslashes and line breaks are escaped.
TEST(ModInfo, WrittenInTheFileLayout) {
  const Info info{"Héllo \"x\"\n", "gamebanana", "A\\B", "1.0", 4242};
  EXPECT_EQ(write_info(info),
            "{\n  \"title\": \"Héllo \\\"x\\\"\\n\",\n  \"source\": \"gamebanana\",\n  \"author\": \"A\\\\B\",\n"
            "  \"version\": \"1.0\",\n  \"gamebanana_id\": 4242\n}");
  // A missing id is written as null and empty strings stay in, so the file has the same five
  // members whatever the mod knows.
  EXPECT_EQ(write_info(Info{"t", "", "", "", std::nullopt}),
            "{\n  \"title\": \"t\",\n  \"source\": \"\",\n  \"author\": \"\",\n  \"version\": \"\",\n"
            "  \"gamebanana_id\": null\n}");
  EXPECT_EQ(read_info(write_info(info)), info);
}

// A title is required but may be empty; other known members default when missing. Unknown members
// are skipped, yet a repeated key refuses the file even when the key is unknown, as with "x". An
// id one above UINT64_MAX is refused and does not wrap to 0. After the closing brace only white
// space may follow.
TEST(ModInfo, ReadStrictly) {
  struct Case {
    std::string_view text;
    std::optional<Info> want;
  };
  const Case cases[] = {
      {R"({"title": "T", "extra": [1, 2], "author": "a"})", Info{"T", "", "a", "", std::nullopt}},
      {R"({"title": ""})", Info{}},
      {R"({"title": "T", "gamebanana_id": 18446744073709551615})", Info{"T", "", "", "", UINT64_MAX}},
      {R"({"title": "T", "gamebanana_id": null})", Info{"T", "", "", "", std::nullopt}},
      {" \n{\"title\": \"T\"}\r\n\t", Info{"T", "", "", "", std::nullopt}},
      {R"({"title": "T", "gamebanana_id": -1})", std::nullopt},
      {R"({"title": "T", "gamebanana_id": 1.5})", std::nullopt},
      {R"({"title": "T", "gamebanana_id": 18446744073709551616})", std::nullopt},
      {R"({"title": "T", "gamebanana_id": "12"})", std::nullopt},
      {R"({"title": "T", "title": "U"})", std::nullopt},
      {R"({"title": "T", "x": 1, "x": 2})", std::nullopt},
      {R"({"title": 5})", std::nullopt},
      {R"({"author": "a"})", std::nullopt},
      {R"(["T", "", "", "", null])", std::nullopt},
      {R"({"title": "T"} x)", std::nullopt},
      {R"({"title": "T")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_info(c.text), c.want) << c.text;
}

TEST(ModStore, ListsSortedWithTheirFacts) {
  TempDir dir;
  // The folder names differ in case and marks on purpose: a plain byte order would give -_gamma,
  // Zeta, _Beta, alpha, while the listing must give alpha, Beta, gamma, Zeta.
  const fs::path mods = dir / "mods";
  fs::create_directories(mods / "Zeta");
  write_file(mods / "alpha" / "tarnwick.json", R"({"title": "Alpha mod", "version": "2"})");
  write_file(mods / "alpha" / "romfs" / "a" / "b" / "c" / "d" / "x.bin", "x");  // romfs 1 level down
  write_file(mods / "_Beta" / "tarnwick.json", R"({"title": "B", "title": "B"})");
  write_file(mods / "_Beta" / "one" / "two" / "three" / "Romfs" / "x.bin", "x");  // 4 levels: found
  write_file(mods / "Zeta" / "a" / "b" / "c" / "d" / "romfs" / "x.bin", "x");    // 5 levels: not found
  write_file(mods / "Zeta" / "ExeFS" / "sub" / "code.dll", "x");
  write_file(mods / "Zeta" / "ExeFS" / "sub" / "p.IPS", "x");
  // Both leading marks are stripped from the shown name, and either one means the mod is off. The
  // extension matches in whatever case it is written.
  write_file(mods / "-_gamma" / "exefs" / "hooks.Sites", "x");
  write_file(mods / "loose-file.txt", "x");

  // Four entries for five names: the loose file is no mod.
  const auto list = list_installed_mods(mods);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "alpha");
  EXPECT_EQ(list[0].info, (Info{"Alpha mod", "", "", "2", std::nullopt}));
  EXPECT_TRUE(list[0].enabled);
  EXPECT_TRUE(list[0].has_romfs);
  // The manifest counts as a file too: tarnwick.json and x.bin make 2.
  EXPECT_EQ(list[0].file_count, 2u);
  EXPECT_EQ(list[1].name, "Beta");
  EXPECT_FALSE(list[1].enabled);
  // With an unusable manifest the title falls back to the folder name without its mark, just as
  // for a mod that has no manifest.
  EXPECT_EQ(list[1].info, (Info{"Beta", "", "", "", std::nullopt}));  // a repeated key: unusable
  EXPECT_FALSE(list[0].manifest_broken);
  EXPECT_TRUE(list[1].manifest_broken) << "there but unusable: the page warns";
  EXPECT_FALSE(list[2].manifest_broken) << "no manifest at all is no fault";
  EXPECT_TRUE(list[1].has_romfs);
  EXPECT_EQ(list[1].path, mods / "_Beta");
  EXPECT_EQ(list[2].name, "gamma");
  EXPECT_FALSE(list[2].enabled);
  EXPECT_TRUE(list[2].has_code);
  EXPECT_FALSE(list[2].has_patches);
  EXPECT_EQ(list[3].name, "Zeta");
  EXPECT_FALSE(list[3].has_romfs);
  EXPECT_TRUE(list[3].has_exefs);
  EXPECT_FALSE(list[3].has_code);  // the .dll is only in a sub-folder
  // Patches are searched for in sub-folders of exefs, code files only directly in it, so the same
  // "sub" folder gives patches but no code.
  EXPECT_TRUE(list[3].has_patches);
  EXPECT_EQ(list[3].file_count, 3u);

  // A folder that does not exist lists the same as an empty one: no mods, and no error for the
  // caller to handle.
  EXPECT_TRUE(list_installed_mods(dir / "missing").empty());
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(list_installed_mods(dir / "empty").empty());
}

// "İ" is what tells full lower-casing from an ASCII one: left as it is, U+0130 would sort after
// "j", but as "i" plus a combining dot it falls between "i" and "j".
TEST(ModStore, SortsByFullLowerCaseThenStably) {
  TempDir dir;
  // "ΣA" lower-cases to "σa", before "ωa"; "İ" to "i̇", after "i" and before "j".
  for (std::u8string_view name : {u8"ωa", u8"ΣA", u8"j", u8"İ", u8"i", u8"B", u8"_b", u8"a"})
    fs::create_directories(dir.path() / fs::path(name));
  std::vector<std::string> names;
  for (const auto& m : list_installed_mods(dir.path())) names.push_back(m.name);
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "a");
  // "B" and "_b" both have the key "b", so their order is the one the directory walk gave, which
  // the standard library leaves open. Either is accepted.
  EXPECT_TRUE((names[1] == "B" && names[2] == "b") || (names[1] == "b" && names[2] == "B"));  // equal keys
  EXPECT_EQ((std::vector<std::string>(names.begin() + 3, names.end())),
            (std::vector<std::string>{"i", "İ", "j", "ΣA", "ωa"}));
}

TEST(ModStore, SwitchesModsByTheirFolderName) {
  TempDir dir;
  fs::create_directories(dir / "Foo");
  fs::create_directories(dir / "-Bar");
  // The u8 literal makes the path decode as UTF-8 on every platform; a plain narrow string would
  // be read in the system's code page on Windows.
  fs::create_directories(dir.path() / fs::path(u8"_Ünï"));
  fs::create_directories(dir / "__Baz");
  // The folder is listed anew on each call, so the path returned is the current one after earlier
  // renames. Mods are looked up by the name without marks.
  auto find = [&](std::string_view name) {
    for (auto& m : list_installed_mods(dir.path()))
      if (m.name == name) return m;
    ADD_FAILURE() << name;
    return InstalledMod{};
  };
  EXPECT_EQ(set_mod_enabled(find("Foo"), true).value(), dir / "Foo");  // already on: untouched
  EXPECT_EQ(set_mod_enabled(find("Foo"), false).value(), dir / "_Foo");
  EXPECT_TRUE(fs::is_directory(dir / "_Foo"));
  // "-Bar" is off already, yet switching it off still renames it, so that "_" is the one mark left
  // in use. Switching on strips every mark: "__Baz" becomes "Baz".
  EXPECT_EQ(set_mod_enabled(find("Bar"), false).value(), dir / "_Bar");
  EXPECT_EQ(set_mod_enabled(find("Baz"), true).value(), dir / "Baz");
  EXPECT_EQ(set_mod_enabled(find("Ünï"), true).value(), dir.path() / fs::path(u8"Ünï"));
  EXPECT_TRUE(fs::is_directory(dir.path() / fs::path(u8"Ünï")));

  // A folder already holding the new name, empty or not, is never replaced.
  const InstalledMod off = find("Foo");
  // The folder is left empty because that is the hard case: a POSIX rename silently replaces an
  // empty directory, so the rename alone would not refuse it.
  fs::create_directories(dir / "Foo");
  auto taken = set_mod_enabled(off, true);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("renaming " + (dir / "_Foo").string() + ": ")) << taken.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "_Foo"));
  EXPECT_TRUE(fs::is_directory(dir / "Foo"));

  // A path of one component has an empty parent, so there is no folder to build the new name in,
  // and the call reports that instead of renaming.
  InstalledMod rootless;
  rootless.path = "Foo";
  rootless.name = "Foo";
  EXPECT_EQ(set_mod_enabled(rootless, false).error().message(), "no parent folder");
}

// Forbidden and control characters become "_", then blanks, dots and leading marks are trimmed
// until nothing changes; a leading mark would make the store list the mod as off. Marks at the end
// stay: "My:Mod?" gives "My_Mod_". Names that end up empty become "mod". Windows device names get
// a "_" before their extension, in either case, but "CONSOLE" is only similar and stays.
TEST(ModStore, SafeFolderNames) {
  // Longer than the limit of 80, which counts characters and not bytes: 79 x and an "é" are 81
  // bytes of UTF-8 and still pass whole.
  const std::string hundred(100, 'x');
  struct Case {
    std::string title, want;
  } const cases[] = {
      {"", "mod"},
      {"____", "mod"},
      {"-_My mod", "My mod"},
      {"My:Mod?", "My_Mod_"},
      {"  ..My:Mod?.. ", "My_Mod_"},
      {"a/b\\c\td", "a_b_c_d"},
      {"<>\"|*", "mod"},                       // all become "_", then the marks go
      {"x\x7f" "y\xc2\x85z", "x_y_z"},         // DEL and a C1 control
      {"Ünïcode ✓", "Ünïcode ✓"},
      {" . _ . x", "x"},                        // a mark uncovers a blank and a dot: trimmed until stable
      {"_ .x", "x"},
      {hundred, std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x')},   // the cut leaves a blank: trimmed
      {std::string(79, 'x') + ".y", std::string(79, 'x')},   // ... or a dot
      {std::string(79, 'x') + "é", std::string(79, 'x') + "é"},
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Lpt1", "Lpt1_"},
      {"CONSOLE", "CONSOLE"},
      {"\xff", "\xef\xbf\xbd"},  // invalid UTF-8 is replaced, never passed on
  };
  for (const Case& c : cases) EXPECT_EQ(safe_folder_name(c.title), c.want) << c.title;
}

TEST(ModFolders, WalksFindWhatTheyAreAskedFor) {
  TempDir dir;
  write_file(dir / "m" / "romfs" / "Data" / "Map" / "A.BIN", "x");
  write_file(dir / "m" / "romfs" / "top.txt", "x");
  write_file(dir / "m" / "x" / "RomFS" / "romfs" / "inner.txt", "x");  // not searched below a find
  write_file(dir / "m" / "exefs" / ".ips", "x");
  write_file(dir / "m" / "exefs" / "..", "x");

  std::vector<fs::path> found;
  // The depth counts the levels below the direct children: 3 also reaches x/RomFS, while 0 looks
  // at the children of "m" alone. Finds are added to the vector, which is why it is cleared before
  // the next walk.
  find_named_folders(dir / "m", "romfs", 3, found);
  // Directory order is unspecified, so results are sorted before they are compared.
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "m" / "romfs", dir / "m" / "x" / "RomFS"}));
  found.clear();
  find_named_folders(dir / "m", "romfs", 0, found);
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "m" / "romfs"}));

  std::vector<std::string> files;
  // Paths come back relative, in lower case and with forward slashes, so Data/Map/A.BIN and
  // data/map/a.bin from two mods would compare equal.
  list_relative_files(dir / "m" / "romfs", dir / "m" / "romfs", files);
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"data/map/a.bin", "top.txt"}));

  // Extensions are passed in lower case and without the dot.
  static constexpr std::string_view kIps[] = {"ips"};
  EXPECT_FALSE(folder_has_extension(dir / "m" / "exefs", kIps));  // ".ips" has no extension
  // At this point exefs holds no file with a patch extension. The one added next lies two folders
  // down and in mixed case, so finding it needs both the recursion and the case folding.
  EXPECT_FALSE(find_patch_files(dir / "m"));
  write_file(dir / "m" / "exefs" / "deep" / "er" / "X.PchTxt", "x");
  EXPECT_TRUE(find_patch_files(dir / "m"));
  fs::create_directories(dir / "m" / "exefs" / "folder.ips");
  EXPECT_FALSE(folder_has_extension(dir / "m" / "exefs", kIps));  // a folder is not a file
}

}  // namespace
}  // namespace tarnwick
