// C compiler discovery with recording stand-ins in re-rooted folders, and a
// real clang found on a search path of the test's own.

#include "tarnwick/toolchain/compiler.h"

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
using qv::test::install_stand_in;
using qv::test::stand_in_runs;
using qv::test::StandInBehaviour;
using tarnwick::test::ToolchainWorld;
namespace fs = std::filesystem;

struct Planted {
  const char* folder;  // under the test root; "{pf}" stands for Program Files, "{pf86}" for the x86 one
  const char* name;    // zig, clang or python
  // Nonzero makes the candidate's probe fail, so the search has to pass on to the next one.
  int exit = 0;
};

// One expected probe; args leave out the program's own name, argv[0].
struct Ran {
  const char* program;
  std::vector<std::string> args;
};

TEST(FindCCompiler, CandidatesInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<Planted> planted;
    bool python = false;    // the Python candidate is py/python
    const char* path = "";  // the override text; "{root}" stands for the test root
    // Directories created under the root where a program might be looked for, to show that a
    // matching name is not enough.
    std::vector<const char*> folders_named_clang{};
    // The whole command, not just a program: zig needs "cc" after it, and a Python needs "-m
    // ziglang cc". nullopt means that no compiler may be found.
    std::optional<std::vector<std::string>> found;  // "{root}" as above
    // Left empty, the probes of that row are not compared at all; it does not claim that none ran.
    std::vector<Ran> runs{};  // every probe, in order (stand-ins record by folder; read in case order)
  };
  // In the first row the list of runs holds only the Python probe, so the LLVM clang was not even
  // asked once ziglang answered. The path ":rel::  :{root}/b" splits into an empty piece, rel,
  // another empty piece, blanks and {root}/b, and only the clang in the last may be returned.
  const std::vector<Case> cases = {
      {"a Python with ziglang beats LLVM in Program Files",
       {{"py", "python"}, {"{pf}/LLVM/bin", "clang"}},
       true,
       "",
       {},
       std::vector<std::string>{"{root}/py/python", "-m", "ziglang", "cc"},
       {{"python", {"-m", "ziglang", "version"}}}},
      {"a Python without ziglang passes on to the folders",
       {{"py", "python", 1}, {"{pf}/LLVM/bin", "clang"}},
       true,
       "",
       {},
       std::vector<std::string>{"{root}/drive/Program Files/LLVM/bin/clang"},
       {{"python", {"-m", "ziglang", "version"}}, {"clang", {"--version"}}}},
      {"zig beats clang in one folder",
       {{"tools", "zig"}, {"tools", "clang"}},
       false,
       "{root}/tools",
       {},
       std::vector<std::string>{"{root}/tools/zig", "cc"},
       {{"zig", {"version"}}}},
      {"a zig that exits 1 falls to the clang beside it",
       {{"tools", "zig", 1}, {"tools", "clang"}},
       false,
       "{root}/tools",
       {},
       std::vector<std::string>{"{root}/tools/clang"},
       {{"zig", {"version"}}, {"clang", {"--version"}}}},
      {"a folder named clang is not taken",
       {{"{pf86}/LLVM/bin", "clang"}},
       false,
       "{root}/tools",
       {"tools/clang"},
       std::vector<std::string>{"{root}/drive/Program Files (x86)/LLVM/bin/clang"}},
      {"a clang on the system PATH comes back with its full path",
       {{"usr/bin", "clang"}},
       false,
       "{root}/carried:{root}/usr/bin",
       {},
       std::vector<std::string>{"{root}/usr/bin/clang"}},
      {"empty and relative pieces search no working folder",
       {{"rel", "clang"}, {"", "clang"}, {"b", "clang"}},
       false,
       ":rel::  :{root}/b",
       {},
       std::vector<std::string>{"{root}/b/clang"}},
      {"Visual Studio's LLVM after both Program Files folders",
       {{"drive/Program Files/Microsoft Visual Studio/2022/Community/VC/Tools/Llvm/x64/bin", "clang"}},
       false,
       "",
       {},
       std::vector<std::string>{
           "{root}/drive/Program Files/Microsoft Visual Studio/2022/Community/VC/Tools/Llvm/x64/bin/clang"}},
      {"a clang that fails is no compiler", {{"tools", "clang", 2}}, false, "{root}/tools", {}, std::nullopt},
      {"nothing anywhere", {}, false, "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolchainWorld world;
    const std::string root = world.root().string();
    // Replaces each placeholder until none is left, so "{root}/carried:{root}/usr/bin" takes two
    // rounds of the first key. The loop ends only because no value contains its own key. "{pf}"
    // includes the closing brace and so cannot match inside "{pf86}".
    auto rooted = [&](std::string text) {
      for (auto [key, value] : {std::pair{"{root}", root}, {"{pf86}", root + "/drive/Program Files (x86)"},
                                {"{pf}", root + "/drive/Program Files"}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::string_view(key).size(), value);
      return text;
    };
    std::vector<fs::path> folders;
    for (const auto& p : c.planted) {
      const std::string where = std::string(p.folder);
      const fs::path folder = where.empty() ? world.root() : fs::path(rooted(where.starts_with("{") ? where : "{root}/" + where));
      install_stand_in(folder, p.name, StandInBehaviour{.exit = p.exit});
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const char* f : c.folders_named_clang) fs::create_directories(world.root() / f);
    CompilerSearch search;
    if (c.python) search.pythons.push_back({(world.root() / "py" / "python").string()});
    search.path_text = rooted(c.path);

    const auto found = find_c_compiler(search);
    // Must come before the comparison, which dereferences c.found whenever something was found.
    // Being an ASSERT, it ends the whole test, later rows included.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      std::vector<std::string> want;
      for (const auto& piece : *c.found) want.push_back(rooted(piece));
      EXPECT_EQ(*found, want);
    }
    if (!c.runs.empty()) {
      std::vector<std::pair<std::string, std::vector<std::string>>> ran, want;
      // Records are joined folder by folder in planting order, so `runs` must be written in that
      // order too. Across folders this shows which probes ran, not which came first.
      for (const auto& folder : folders)
        for (const auto& run : stand_in_runs(folder))
          ran.emplace_back(run.program, std::vector<std::string>(run.argv.begin() + 1, run.argv.end()));
      for (const auto& r : c.runs) want.emplace_back(r.program, r.args);
      EXPECT_EQ(ran, want);
    }
  }
}

// The probe's PATH is the whole override text, including the folder that does not exist, and not
// just the folder where clang was found.
TEST(FindCCompiler, ProbesGetTheOverrideAsPath) {
  ToolchainWorld world;
  install_stand_in(world.root() / "tools", "clang");
  CompilerSearch search{{}, (world.root() / "tools").string() + ":/somewhere/else"};
  ASSERT_TRUE(find_c_compiler(search));
  const auto runs = stand_in_runs(world.root() / "tools");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].env.at("PATH"), search.path_text);
}

// The third argument is the search path. A full path starts with it empty, while the bare name zig
// fails on an empty one and succeeds once the root is given.
TEST(CommandSucceeds, ExitCodesStartFailuresAndAProbeThatHangs) {
  ToolchainWorld world;
  const fs::path ok = install_stand_in(world.root(), "zig");
  const fs::path failing = install_stand_in(world.root() / "f", "zig", {.exit = 1});
  // Sleeps for ten minutes, far beyond either limit, so the failure expected below has to come
  // from the time limit and not from the program ending by itself.
  const fs::path hanging = install_stand_in(world.root() / "h", "zig", {.sleep_ms = 600'000});
  EXPECT_TRUE(command_succeeds(ok.string(), {"version"}, ""));
  EXPECT_FALSE(command_succeeds(failing.string(), {"version"}, ""));
  EXPECT_FALSE(command_succeeds((world.root() / "missing").string(), {}, ""));
  EXPECT_FALSE(command_succeeds("zig", {"version"}, ""));  // a bare name on an empty search path
  EXPECT_TRUE(command_succeeds("zig", {"version"}, world.root().string()));
  // The real limit is 30 s; a short one shows the hung probe is stopped and fails.
  EXPECT_FALSE(command_succeeds(hanging.string(), {"version"}, "", std::chrono::milliseconds(200)));
}

TEST(FindCCompiler, ARealClangOnTheSearchPath) {
  if (!is_existing_file("/usr/bin/clang-14")) GTEST_SKIP() << "clang-14 is not installed";
  ToolchainWorld world;
  const fs::path bin = world.root() / "bin";
  fs::create_directories(bin);
  // The search looks for the plain name clang, which clang-14 does not have, so a link supplies
  // it.
  fs::create_symlink("/usr/bin/clang-14", bin / "clang");
  const auto found = find_c_compiler({{}, bin.string()});
  ASSERT_TRUE(found);
  // The command keeps the link's path and is not resolved to /usr/bin/clang-14. It is a single
  // element because clang, unlike zig, needs no "cc" after it.
  EXPECT_EQ(*found, CompilerCommand{(bin / "clang").string()});
}

}  // namespace
