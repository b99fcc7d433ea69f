/*
 * Plants small clang-cl scripts in a temporary world, points environment variables at their
 * folders and checks which one find_llvm picks and what version it reads by running it. The
 * candidates are tried in a fixed order, and the first folder that holds a clang-cl file wins,
 * even when that file cannot be started or names no version. The variables belong to the whole
 * process, so each case builds its own ToolchainWorld before it sets them. The linker is a
 * separate question: lld_link_beside looks in the folder of the clang-cl path it is given.
 */
#include "tarnwick/toolchain/llvm.h"

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"

namespace {

using namespace tarnwick;
using tarnwick::test::sh_quote;
using tarnwick::test::ToolchainWorld;
using tarnwick::test::write_script;
using qv::test::write_file;
namespace fs = std::filesystem;

// A clang-cl that prints `version_line` and the folder it sits in, so a test
// sees both which one was found and that it was run.
void plant_clang_cl(const fs::path& folder, const std::string& version_line = "clang version 23.1.5 (test)") {
  // The version goes in as an argument of printf, not as its format, so a % or a backslash in it
  // prints unchanged.
  write_script(folder / "clang-cl", "printf '%s\\n' " + sh_quote(version_line) + "\n");
}

TEST(FindLlvm, CandidatesInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<const char*> planted;  // folders (under the root) that hold a clang-cl
    std::vector<std::pair<const char*, const char*>> vars;  // "{root}" stands for the test root
    // nullopt: find_llvm must come back empty.
    std::optional<const char*> found;  // the folder expected to win
  };
  // A case shows precedence by planting a clang-cl in the losing folders too. In ":
  // :{root}/p1::p2:{root}/p2:{root}/p3" the empty and blank pieces are skipped, p1 holds no
  // clang-cl, the bare p2 is relative and skipped, and {root}/p2 wins before p3.
  const std::vector<Case> cases = {
      {"NX_LLVM wins over Program Files and PATH",
       {"nx", "drive/Program Files/LLVM/bin", "on-path"},
       {{"NX_LLVM", "{root}/nx"}, {"PATH", "{root}/on-path"}},
       "nx"},
      {"NX_LLVM without a clang-cl passes to NX_LLVM_BIN",
       {"bin", "on-path"},
       {{"NX_LLVM", "{root}/empty"}, {"NX_LLVM_BIN", "{root}/bin"}, {"PATH", "{root}/on-path"}},
       "bin"},
      {"NX_TOOLCHAIN names X, the candidate is X/llvm/bin",
       {"tc", "tc/llvm/bin"},
       {{"NX_TOOLCHAIN", "{root}/tc"}},
       "tc/llvm/bin"},
      {"the engine's carried tools come before Program Files",
       {"engine/tools/bin", "drive/Program Files/LLVM/bin"},
       {{"QV_ENGINE", "{root}/engine"}},
       "engine/tools/bin"},
      {"Program Files before PATH", {"drive/Program Files/LLVM/bin", "on-path"}, {{"PATH", "{root}/on-path"}},
       "drive/Program Files/LLVM/bin"},
      {"PATH in its order, blank and relative pieces skipped",
       {"p2", "p3"},
       {{"PATH", ":  :{root}/p1::p2:{root}/p2:{root}/p3"}},
       "p2"},
      {"a PATH piece keeps its blanks", {"with blank "}, {{"PATH", "{root}/with blank "}}, "with blank "},
      {"an empty NX_LLVM names nothing", {"on-path"}, {{"NX_LLVM", ""}, {"PATH", "{root}/on-path"}}, "on-path"},
      {"a PATH of separators only", {}, {{"PATH", "::"}}, std::nullopt},
      {"nothing anywhere", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolchainWorld world;
    const std::string root = world.root().string();
    fs::create_directories(world.root() / "engine" / "game-build");
    for (const char* folder : c.planted) plant_clang_cl(world.root() / folder);
    // A relative PATH piece names the working folder (the root): it must not be searched.
    plant_clang_cl(world.root(), "clang version 1.0.0 (planted in the working folder)");
    for (auto [name, value] : c.vars) {
      std::string v = value;
      // Replaces every "{root}", whose length is the 6. The search starts again from the front
      // each time, so it ends only because the root's own path does not contain that text.
      for (size_t at; (at = v.find("{root}")) != std::string::npos;) v.replace(at, 6, root);
      ToolchainWorld::set(name, v);
    }
    const auto found = find_llvm();
    // Fatal on a mismatch: the lines below dereference both optionals, which is sound only once
    // they agree.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->clang_cl, world.root() / *c.found / "clang-cl");
    // The clang-cl in the working folder reports 1.0.0, so picking it up would show here as well
    // as in the path.
    EXPECT_EQ(found->version, "23.1.5");
    EXPECT_EQ(found->major, 23u);
  }
}

// Finding a clang-cl depends on the file being there; reading its version may fail without losing
// the candidate. In the last case the first marker has nothing after it on its line, and the
// 23.1.5 of the next line must not be taken for it.
TEST(FindLlvm, AClangClThatSaysNothingUsefulIsStillFound) {
  struct Case {
    const char* what;
    std::string script;  // empty: a file that cannot be started
  };
  const Case cases[] = {
      {"cannot be started", ""},
      {"prints no version", "printf 'hello\\n'\n"},
      {"prints its version on standard error only", "printf 'clang version 23.1.5\\n' >&2\n"},
      {"a marker ends its line before a later version", "printf 'clang version \\nclang version 23.1.5\\n'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolchainWorld world;
    const fs::path clang_cl = world.root() / "llvm" / "clang-cl";
    if (c.script.empty())
      write_file(clang_cl, "MZ not for this system");
    else
      write_script(clang_cl, c.script);
    ToolchainWorld::set("NX_LLVM", clang_cl.parent_path().string());
    const auto found = find_llvm();
    ASSERT_TRUE(found);
    // The whole struct is compared: the path is kept, the version is empty and the major number is
    // 0.
    EXPECT_EQ(*found, (LlvmInfo{clang_cl, "", 0}));
  }
}

// NX_LLVM is tried before NX_LLVM_BIN, so a check for mere existence would stop at the folder
// a/clang-cl and never reach b.
TEST(FindLlvm, AFolderNamedClangClIsNoCandidate) {
  ToolchainWorld world;
  fs::create_directories(world.root() / "a" / "clang-cl");
  plant_clang_cl(world.root() / "b");
  ToolchainWorld::set("NX_LLVM", (world.root() / "a").string());
  ToolchainWorld::set("NX_LLVM_BIN", (world.root() / "b").string());
  EXPECT_EQ(find_llvm()->clang_cl, world.root() / "b" / "clang-cl");
}

TEST(FindLlvm, LldLinkBesideClangCl) {
  ToolchainWorld world;
  const fs::path clang_cl = world.root() / "bin" / "clang-cl";
  plant_clang_cl(clang_cl.parent_path());
  EXPECT_FALSE(lld_link_beside(clang_cl));
  fs::create_directories(world.root() / "bin" / "lld-link");
  EXPECT_FALSE(lld_link_beside(clang_cl));  // a folder is no linker
  // The folder has to go first, since a file cannot be written under a name that a folder holds.
  fs::remove(world.root() / "bin" / "lld-link");
  // An empty file is enough: the linker is looked for, not run.
  write_file(world.root() / "bin" / "lld-link", "");
  EXPECT_EQ(lld_link_beside(clang_cl), world.root() / "bin" / "lld-link");
  EXPECT_FALSE(lld_link_beside("clang-cl"));  // no folder at all
}

// The clang-cl of the installed LLVM 14, found by its folder.
TEST(FindLlvm, RealClangCl14) {
  const fs::path bin = "/usr/lib/llvm-14/bin";
  // The skip leaves the test here, before a world is built or a variable set.
  if (!fs::exists(bin / "clang-cl")) GTEST_SKIP() << "clang-14 is not installed";
  ToolchainWorld world;
  ToolchainWorld::set("NX_LLVM", bin.string());
  const auto found = find_llvm();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->clang_cl, bin / "clang-cl");
  // An exact match, so another release of LLVM 14 in this folder fails the test.
  EXPECT_EQ(found->version, "14.0.6");
  EXPECT_EQ(found->major, 14u);
  EXPECT_EQ(lld_link_beside(found->clang_cl), bin / "lld-link");
}

}  // namespace
