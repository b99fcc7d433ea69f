/*
 * Checks the search path that is put before PATH when build tools are looked up.
 * build_tool_path_override joins the candidate folders that exist, in a fixed order, and ends with
 * PATH; tool_path_override keeps one such text for the process; put_tool_path_first inserts a text
 * into a child's variable listing. The tests point the variables into a temporary folder and
 * create the candidates there, so what is installed on the host does not decide the results.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/path_override.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace qv::test;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
namespace fs = std::filesystem;

const std::string kSep(1, qv::platform::kSearchPathSeparator);

// Copies the UTF-8 bytes of the path one by one, because u8string yields char8_t text in C++20 and
// that does not convert to std::string.
std::string text_of(const fs::path& p) {
  const auto t = p.u8string();
  return std::string(t.begin(), t.end());
}

// Puts a separator before each piece but the first and keeps empty pieces: "a" and "" give "a"
// followed by a separator, and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) out += (i ? kSep : "") + pieces[i];
  return out;
}

// Every variable the override reads, pointed into a temporary folder.
struct OverrideWorld {
  TempDir dir;
  EnvVars vars;
  // Each variable points to a folder of its own name below the temporary one. None of those
  // folders exists yet, so a test decides through make() which candidates count.
  OverrideWorld() {
    for (const char* name : {"ProgramFiles(x86)", "ProgramData", "USERPROFILE", "LOCALAPPDATA"})
      vars.set(name, text_of(dir / name));
    vars.set("PATH", "/usr/bin" + kSep + "/bin");
  }
  // Returns the folder it was given, so that creating it and listing it as expected happen in one
  // expression.
  fs::path make(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }
};

TEST(ToolPathOverride, ExistingFoldersInOrderThenPath) {
  OverrideWorld w;
  const fs::path engine = make_stand_in_engine(w.dir / "engine");
  const fs::path vs1 = w.dir / "VS1", vs2 = w.dir / "VS2";
  const fs::path vs_cmake = qv::platform::native_relative("Common7\\IDE\\CommonExtensions\\Microsoft\\CMake\\CMake\\bin");
  // clang_cl names the program file, and its parent folder, LLVM/bin, is what ends up in the
  // override.
  const ToolPathSources all{.engine = engine,
                            .clang_cl = w.dir / "LLVM" / "bin" / qv::platform::program_file_name("clang-cl"),
                            .vs_installs = {vs1, vs2}};
  // Nothing exists yet: the text is PATH unchanged.
  EXPECT_EQ(build_tool_path_override(all), "/usr/bin" + kSep + "/bin");

  const std::string env_root = text_of(w.dir.path());
  // The order here is the order the override must have, and `kept` below refers to it by index.
  // Inserting a folder in the middle shifts the indexes in every case after it.
  const std::vector<std::string> folders = {
      text_of(w.make(engine_tools_bin(engine))),
      text_of(w.make(w.dir / "LLVM" / "bin")),
      text_of(w.make(vs1 / vs_cmake)),
      text_of(w.make(vs2 / vs_cmake)),  // two installs, two pieces, in the list's order
      text_of(w.make(w.dir / "ProgramFiles(x86)" / "CMake" / "bin")),
      text_of(w.make(w.dir / "ProgramData" / "chocolatey" / "bin")),
      text_of(w.make(w.dir / "USERPROFILE" / "scoop" / "shims")),
      text_of(w.make(w.dir / "LOCALAPPDATA" / "Microsoft" / "WinGet" / "Links")),
      text_of(w.make(w.dir / "LOCALAPPDATA" / "bin" / "NASM")),
      text_of(w.make(w.dir / "USERPROFILE" / ".local" / "bin")),
  };
  std::vector<std::string> expected = folders;
  expected.push_back("/usr/bin" + kSep + "/bin");
  EXPECT_EQ(build_tool_path_override(all), joined(expected));

  // Sources that are absent, and variables that are unset, leave their folders out.
  struct Case {
    const char* what;
    ToolPathSources sources;
    std::vector<const char*> unset;
    // USERPROFILE is the root of folders 6 and 9, the scoop shims and .local/bin, so unsetting it
    // leaves 0 to 5, 7 and 8.
    std::vector<size_t> kept;  // indexes into `folders`
  };
  const Case cases[] = {
      {"no engine, LLVM or Visual Studio", {}, {}, {4, 5, 6, 7, 8, 9}},
      {"USERPROFILE unset", all, {"USERPROFILE"}, {0, 1, 2, 3, 4, 5, 7, 8}},
      {"ProgramFiles(x86) and ProgramData unset", all, {"ProgramFiles(x86)", "ProgramData"}, {0, 1, 2, 3, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    // Lives for one pass only. The last row expects the USERPROFILE folders again after the row
    // before it unset that variable, so the old values must be back when a pass ends.
    EnvVars unset;
    for (const char* name : c.unset) unset.set(name, std::nullopt);
    std::vector<std::string> want;
    for (size_t i : c.kept) want.push_back(folders[i]);
    want.push_back("/usr/bin" + kSep + "/bin");
    EXPECT_EQ(build_tool_path_override(c.sources), joined(want)) << c.what;
  }

  // PATH unset: an empty last piece, so the text ends with the separator.
  w.vars.set("PATH", std::nullopt);
  // With only the engine as a source, folder 0 is followed directly by folders 4 to 9; the LLVM
  // folder and the two Visual Studio ones, 1 to 3, drop out although they exist on disk.
  EXPECT_EQ(build_tool_path_override({.engine = engine}), folders[0] + kSep + joined({folders.begin() + 4, folders.end()}) + kSep);
}

TEST(ToolPathOverride, EmptyWithNothingAtAll) {
  OverrideWorld w;
  w.vars.set("PATH", std::nullopt);
  // With no folder and no PATH the text is empty, not a lone separator, unlike the case above
  // where folders came first.
  EXPECT_EQ(build_tool_path_override({}), "");
  // LOCALAPPDATA unset: its candidates are the bare tails, kept only if such folders exist.
  w.vars.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(build_tool_path_override({}), "");
}

TEST(ToolPathOverride, ComputedOnceForTheProcess) {
  LauncherEnv env;
  // Held by reference so that the address check after PATH has changed can tell the kept string
  // from an equal one built anew.
  const std::string& first = tool_path_override();
  EnvVars vars;
  vars.set("PATH", "/changed");
  EXPECT_EQ(&tool_path_override(), &first);
  EXPECT_EQ(tool_path_override(), first);
}

TEST(ToolPathOverride, PutFirstInABuildChildsListing) {
  using qv::platform::EnvPairs;
  struct Case {
    const char* what;
    EnvPairs listing;
    // Two expectations for each listing, one for platforms where variable names ignore case and
    // one for those where "Path" and "PATH" are different variables. In the latter "Path" stays as
    // it is and a new PATH is appended, holding the override, a separator and an empty rest.
    EnvPairs windows, here;
  };
  const Case cases[] = {
      {"PATH in place",
       {{"INCLUDE", "i"}, {"PATH", "vs"}, {"LIB", "l"}},
       {{"INCLUDE", "i"}, {"PATH", "O" + kSep + "vs"}, {"LIB", "l"}},
       {{"INCLUDE", "i"}, {"PATH", "O" + kSep + "vs"}, {"LIB", "l"}}},
      // One variable on Windows: its value gets the override, no second PATH appears.
      {"Path spelt so",
       {{"Path", "vs"}, {"LIB", "l"}},
       {{"Path", "O" + kSep + "vs"}, {"LIB", "l"}},
       {{"Path", "vs"}, {"LIB", "l"}, {"PATH", "O" + kSep}}},
      {"no PATH", {{"LIB", "l"}}, {{"LIB", "l"}, {"PATH", "O" + kSep}}, {{"LIB", "l"}, {"PATH", "O" + kSep}}},
  };
  for (const auto& c : cases) {
    // A copy, because the function edits the listing in place and the table row is const.
    EnvPairs listing = c.listing;
    put_tool_path_first(listing, "O");
    EXPECT_EQ(listing, qv::platform::kEnvNamesIgnoreCase ? c.windows : c.here) << c.what;
  }
}

}  // namespace
