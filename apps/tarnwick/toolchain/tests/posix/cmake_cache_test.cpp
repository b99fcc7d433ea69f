/*
 * Judges a CMakeCache.txt in a build folder against the compiler and toolchain file a build is
 * about to use, and checks how such a cache is cleared. The judgement is an optional text: nullopt
 * when the cache fits or gives nothing to judge by, otherwise the reason it does not fit. The
 * first tests write cache text by hand, so quoting, letter case and line endings can be set
 * exactly. The fixture after them runs the installed cmake on small projects and judges what it
 * wrote. Ninja is the expected generator throughout, and a single compiler path is held against
 * both the C and the C++ entry.
 */
#include "tarnwick/toolchain/cmake_cache.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"
#include "qv-platform/process.h"

namespace {

using namespace tarnwick;
using tarnwick::test::ToolchainWorld;
using tarnwick::test::write_script;
using qv::test::write_file;
namespace fs = std::filesystem;

// Only compared as text, so nothing has to exist at this path. The expected verdicts repeat its
// spelling, so a change here must be made in those strings too.
const fs::path kClangCl = "C:/Program Files/LLVM/bin/clang-cl.exe";

TEST(CMakeCache, VerdictsOnWrittenCaches) {
  struct Case {
    const char* what;
    const char* cache;
    const char* toolchain;  // what the build now passes
    // The complete message expected, or nullopt where the cache is accepted.
    std::optional<const char*> verdict;
  };
  // A row can name just the entry it is about, because an absent entry is not held against the
  // cache. Where both compilers differ, the C++ line stands first in the text and the C compiler
  // is still the one reported, so the order of checks does not follow the file. That row's
  // carriage returns and the spaces round gcc.exe are also gone from the message. In the last row
  // the key is CMAKE_GENERATOR, the type INTERNAL and the value everything after the first "=",
  // a:b=c.
  const std::vector<Case> cases = {
      {"same compiler, other slashes and letter case",
       "CMAKE_C_COMPILER:FILEPATH=c:\\PROGRAM FILES\\llvm\\bin\\CLANG-CL.EXE\n"
       "CMAKE_CXX_COMPILER:FILEPATH=\"C:/Program Files/LLVM/bin/clang-cl.exe\"\nCMAKE_GENERATOR:INTERNAL=Ninja\n",
       "", std::nullopt},
      {"the C++ compiler is clang's own driver",
       "CMAKE_C_COMPILER:FILEPATH=C:/Program Files/LLVM/bin/clang-cl.exe\n"
       "CMAKE_CXX_COMPILER:FILEPATH=C:/Program Files/LLVM/bin/clang++.exe\n",
       "",
       "CMAKE_CXX_COMPILER in the cache is `C:/Program Files/LLVM/bin/clang++.exe`, and the build now uses "
       "`C:/Program Files/LLVM/bin/clang-cl.exe`"},
      {"both differ: only the C verdict",
       "CMAKE_CXX_COMPILER:FILEPATH=cl.exe\r\nCMAKE_C_COMPILER:FILEPATH=  gcc.exe  \r\nCMAKE_GENERATOR:INTERNAL=Make\r\n",
       "", "CMAKE_C_COMPILER in the cache is `gcc.exe`, and the build now uses `C:/Program Files/LLVM/bin/clang-cl.exe`"},
      {"-NOTFOUND is as if absent", "CMAKE_C_COMPILER:FILEPATH=CMAKE_C_COMPILER-NOTFOUND\nCMAKE_CXX_COMPILER:FILEPATH=\n",
       "", std::nullopt},
      {"a later line replaces an earlier one",
       "CMAKE_C_COMPILER:FILEPATH=gcc\nCMAKE_C_COMPILER:FILEPATH=C:/Program Files/LLVM/bin/clang-cl.exe\n", "",
       std::nullopt},
      {"Ninja Multi-Config is another generator", "CMAKE_GENERATOR:INTERNAL=Ninja Multi-Config\n", "",
       "the cache was generated for Ninja Multi-Config, not Ninja"},
      {"a Visual Studio generator", "CMAKE_GENERATOR:INTERNAL=Visual Studio 17 2022\n", "",
       "the cache was generated for Visual Studio 17 2022, not Ninja"},
      {"ninja in lower case is Ninja", "CMAKE_GENERATOR:INTERNAL=ninja\n", "", std::nullopt},
      {"toolchain file differing in slashes and case only", "CMAKE_TOOLCHAIN_FILE:FILEPATH=D:/Engine/CLANG.cmake\n",
       "d:\\engine\\clang.cmake", std::nullopt},
      {"another toolchain file", "CMAKE_TOOLCHAIN_FILE:FILEPATH=D:/Engine/gcc.cmake\n", "D:\\Engine\\clang.cmake",
       "the cache uses the toolchain file `D:/Engine/gcc.cmake`, not `D:\\Engine\\clang.cmake`"},
      {"no toolchain passed now: never compared", "CMAKE_TOOLCHAIN_FILE:FILEPATH=D:/Engine/gcc.cmake\n", "",
       std::nullopt},
      {"only CMAKE_MAKE_PROGRAM differs", "CMAKE_MAKE_PROGRAM:FILEPATH=C:/tools/make.exe\n", "", std::nullopt},
      {"keys are exact and need a type",
       "cmake_c_compiler:FILEPATH=gcc\nCMAKE_C_COMPILER=gcc\nCMAKE_C_COMPILER-ADVANCED:INTERNAL=1\n"
       "//CMAKE_C_COMPILER: gcc\n",
       "", std::nullopt},
      {"the first \":\" before the first \"=\" ends the key", "CMAKE_GENERATOR:INTERNAL=a:b=c\n", "",
       "the cache was generated for a:b=c, not Ninja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A world for each row, so no row is judged by a cache that another one wrote.
    ToolchainWorld world;
    write_file(world.root() / "build" / "CMakeCache.txt", c.cache);
    EXPECT_EQ(check_cmake_cache(world.root() / "build", kClangCl, c.toolchain), c.verdict);
  }
}

// Three unusable caches: no folder at all, a byte that is not valid UTF-8, and a directory in the
// file's place. The generator in the second is not Ninja and would normally give a verdict, so
// nullopt there means the content was not judged.
TEST(CMakeCache, NoVerdictWithoutAReadableCache) {
  ToolchainWorld world;
  EXPECT_EQ(check_cmake_cache(world.root() / "none", kClangCl, ""), std::nullopt);
  write_file(world.root() / "bad" / "CMakeCache.txt", "CMAKE_GENERATOR:INTERNAL=Unix \xFF Makefiles\n");
  EXPECT_EQ(check_cmake_cache(world.root() / "bad", kClangCl, ""), std::nullopt);
  fs::create_directories(world.root() / "folder" / "CMakeCache.txt");
  EXPECT_EQ(check_cmake_cache(world.root() / "folder", kClangCl, ""), std::nullopt);
}

// A cached name without a folder cannot be compared as a path, so it fits only while a clang-cl
// can be found. The one planted here lies in another folder than kClangCl, which shows that the
// two locations need not agree. The first verdict quotes the value with its quotation marks and
// letter case as cached.
TEST(CMakeCache, ABareClangClFitsWhileOneIsFound) {
  ToolchainWorld world;
  write_file(world.root() / "build" / "CMakeCache.txt", "CMAKE_C_COMPILER:STRING=\"Clang-CL\"\n");
  EXPECT_EQ(check_cmake_cache(world.root() / "build", kClangCl, ""),
            "CMAKE_C_COMPILER in the cache is `\"Clang-CL\"`, and the build now uses "
            "`C:/Program Files/LLVM/bin/clang-cl.exe`");
  write_script(world.root() / "llvm" / "clang-cl", "printf 'clang version 23.1.5\\n'\n");
  ToolchainWorld::set("NX_LLVM", (world.root() / "llvm").string());
  EXPECT_EQ(check_cmake_cache(world.root() / "build", kClangCl, ""), std::nullopt);
}

// Caches written by the installed CMake, for the compilers and generators of this machine.
class RealCMake : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. The fixed /usr/bin paths match the narrowed
  // PATH below, so bare names such as gcc resolve to the paths that the expected verdicts quote.
  void SetUp() override {
    if (!fs::exists("/usr/bin/cmake") || !fs::exists("/usr/bin/ninja") || !fs::exists("/usr/bin/gcc"))
      GTEST_SKIP() << "cmake, ninja and gcc are needed";
    ToolchainWorld::set("PATH", "/usr/bin:/bin");
    // The C project caches no C++ compiler, so gcc alone can fit it. The second project enables
    // both languages and so brings in the C++ entry.
    write_file(world_.root() / "c" / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.13)\nproject(probe C)\n");
    write_file(world_.root() / "cxx" / "CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.13)\nproject(probe C CXX)\n");
    write_file(world_.root() / "gcc.cmake", "set(CMAKE_C_COMPILER gcc)\n");
  }
  // Runs cmake on the project folder `source` with the build folder `name`, both under the test
  // root. The build folder is returned even when cmake fails, since the check inside is an EXPECT;
  // the same name used again configures the same folder again.
  fs::path configure(const std::string& name, const std::string& source, std::vector<std::string> args) {
    const fs::path build = world_.root() / name;
    std::vector<std::string> argv = {"cmake", "-S", (world_.root() / source).string(), "-B", build.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = qv::platform::run({.argv = argv});
    EXPECT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : "");
    return build;
  }
  ToolchainWorld world_;
};

TEST_F(RealCMake, VerdictsOnItsCaches) {
  const fs::path gcc = "/usr/bin/gcc";
  const fs::path ninja_gcc = configure("ninja-gcc", "c", {"-G", "Ninja", "-DCMAKE_C_COMPILER=gcc"});
  EXPECT_EQ(check_cmake_cache(ninja_gcc, gcc, ""), std::nullopt);

  const fs::path make_gcc = configure("make-gcc", "c", {"-G", "Unix Makefiles", "-DCMAKE_C_COMPILER=gcc"});
  EXPECT_EQ(check_cmake_cache(make_gcc, gcc, ""), "the cache was generated for Unix Makefiles, not Ninja");

  // The C entry fits, so the check gets as far as C++. There g++ is held against the same
  // /usr/bin/gcc and counts as a different compiler.
  const fs::path cxx = configure("cxx", "cxx", {"-G", "Ninja", "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"});
  EXPECT_EQ(check_cmake_cache(cxx, gcc, ""),
            "CMAKE_CXX_COMPILER in the cache is `/usr/bin/g++`, and the build now uses `/usr/bin/gcc`");

  const fs::path toolchain = world_.root() / "gcc.cmake";
  const fs::path with_file =
      configure("toolchain", "c", {"-G", "Ninja", "-DCMAKE_TOOLCHAIN_FILE=" + toolchain.string()});
  EXPECT_EQ(check_cmake_cache(with_file, gcc, toolchain.string()), std::nullopt);
  std::string shouted = toolchain.string();
  // Turns a path like /a/gcc.cmake into \A\GCC.CMAKE, which names no file here and can match only
  // as text. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : shouted) ch = ch == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(check_cmake_cache(with_file, gcc, shouted), std::nullopt);
  EXPECT_EQ(check_cmake_cache(with_file, gcc, "/elsewhere/clang.cmake"),
            "the cache uses the toolchain file `" + toolchain.string() + "`, not `/elsewhere/clang.cmake`");

  // An if and not a skip, so the checks above count on machines without clang-14.
  if (fs::exists("/usr/bin/clang-14")) {
    const fs::path clang = configure("ninja-clang", "c", {"-G", "Ninja", "-DCMAKE_C_COMPILER=clang-14"});
    EXPECT_EQ(check_cmake_cache(clang, gcc, ""),
              "CMAKE_C_COMPILER in the cache is `/usr/bin/clang-14`, and the build now uses `/usr/bin/gcc`");
    EXPECT_EQ(check_cmake_cache(clang, "/usr/bin/clang-14", ""), std::nullopt);
  }
}

TEST_F(RealCMake, ClearingRemovesTheCacheAndNothingElse) {
  const fs::path build = configure("make-gcc", "c", {"-G", "Unix Makefiles", "-DCMAKE_C_COMPILER=gcc"});
  // The cache must be rejected first, or the nullopt after clearing would prove nothing.
  ASSERT_TRUE(check_cmake_cache(build, "/usr/bin/gcc", ""));
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(build)) before.insert(e.path().filename().string());
  // Both names to be deleted must be present, and Makefile with them as something that has to
  // survive. Without this the comparison below could pass with nothing removed.
  ASSERT_TRUE(before.contains("CMakeCache.txt") && before.contains("CMakeFiles") && before.contains("Makefile"));

  // CMake refuses to configure a folder whose cache names another generator, so the Ninja run at
  // the end depends on this call having removed the Unix Makefiles cache.
  clear_cmake_cache(build);
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(build)) after.insert(e.path().filename().string());
  before.erase("CMakeCache.txt");
  before.erase("CMakeFiles");
  EXPECT_EQ(after, before);
  EXPECT_EQ(check_cmake_cache(build, "/usr/bin/gcc", ""), std::nullopt);
  clear_cmake_cache(build);  // again, with nothing to delete: no harm
  clear_cmake_cache(world_.root() / "missing");

  // A fresh configure in the cleared folder works and fits.
  configure("make-gcc", "c", {"-G", "Ninja", "-DCMAKE_C_COMPILER=gcc"});
  EXPECT_EQ(check_cmake_cache(build, "/usr/bin/gcc", ""), std::nullopt);
}

}  // namespace
