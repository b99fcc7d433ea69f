// The carried tools' table, markers, file helpers and the start-up fetch;
// the fetch against a real server is in carried_tools_e2e_test.cpp.

#include "tarnwick/toolchain/carried_tools.h"

#include <filesystem>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/data/engine_folder.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using qv::test::read_file_text;
using qv::test::write_file;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

// Parent folders are made as well, and calling it for an engine folder that already exists is no
// error.
void make_engine(const fs::path& engine) { fs::create_directories(engine / "game-build"); }

TEST(CarriedTools, TableAndMarkers) {
  ASSERT_EQ(kCarriedTools.size(), 4u);
  EXPECT_EQ(kCarriedTools[0].id, "clang");
  EXPECT_EQ(kCarriedTools[3].id, "python");
  for (const auto& t : kCarriedTools) EXPECT_TRUE(t.url.starts_with("https://")) << t.id;

  LauncherEnv env;
  EXPECT_FALSE(tool_is_carried(kCarriedTools[2]));  // no engine folder
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  make_engine(engine);
  EXPECT_EQ(tools_bin_dir(), engine / "tools" / "bin");
  // A copy of the row with a short digest keeps the markers below readable. tool_is_carried only
  // compares the marker with the row's digest; it is download_tools that insists on a full one.
  CarriedTool tool = kCarriedTools[2];
  tool.sha256 = "ab12";
  struct Case {
    const char* marker;  // nullptr: no marker file
    bool exe;
    bool carried;
  };
  // Blanks and a line break around the marker are ignored, but upper and lower case differ. The
  // program and a matching marker are both needed, and an empty marker matches nothing here.
  const Case cases[] = {
      {"ab12", true, true},     {" ab12\n", true, true}, {"AB12", true, false},
      {"ab12", false, false},   {nullptr, true, false},  {"", true, false},
  };
  for (const auto& c : cases) {
    // Removes the program and marker of the case before, which could otherwise make this one pass.
    fs::remove_all(engine / "tools");
    fs::create_directories(engine / "tools" / "bin");
    if (c.exe) write_file(engine / "tools" / "bin" / "ninja.exe", "");
    if (c.marker) write_file(engine / "tools" / "bin" / ".carried-ninja", c.marker);
    EXPECT_EQ(tool_is_carried(tool), c.carried) << (c.marker ? c.marker : "(none)") << " exe " << c.exe;
  }
  fs::create_directories(engine / "tools" / "bin" / "python.exe");  // a folder is no executable
  // The marker written below matches this digest, so the folder standing in the program's place is
  // the only reason left for the answer to be no.
  tool = kCarriedTools[3];
  tool.sha256 = "cd";
  write_file(engine / "tools" / "bin" / ".carried-python", "cd");
  EXPECT_FALSE(tool_is_carried(tool));
}

TEST(CarriedTools, RowsWithoutAPublishedDigestAreNeverFetched) {
  LauncherEnv env;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  make_engine(engine);
  // An upper-case or short digest is no published one either; nothing is created for any of them.
  for (std::string_view digest : {std::string_view(), std::string_view("ab12"),
                                  std::string_view("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")}) {
    // The engine folder exists and the rest of the row is unchanged, so the digest alone causes
    // the refusal. The third digest has all 64 characters and fails only for its upper case.
    CarriedTool row = kCarriedTools[2];
    row.sha256 = digest;
    const CarriedTool rows[] = {row};
    auto r = download_tools({.rows = rows}, {});
    ASSERT_FALSE(r) << digest;
    EXPECT_EQ(r.error().text(), "the published SHA-256 of ninja-win.zip is not known to this build, so it is not downloaded");
    // The refusal comes before any folder is made, so not even an empty `tools` is left behind.
    EXPECT_FALSE(fs::exists(engine / "tools"));
  }
}

TEST(CarriedTools, WindowsToolPathFromSystemRoot) {
  LauncherEnv env;
  // The environment belongs to the whole process, so the old value, or its absence, is put back at
  // the end for the tests that follow.
  const auto saved = qv::platform::env_text("SystemRoot");
  qv::platform::set_env_text("SystemRoot", "C:/Windows");
  EXPECT_EQ(windows_tool_path("curl.exe"), fs::path("C:/Windows") / "System32" / "curl.exe");
  // No value removes the variable; the function then returns the bare program name.
  qv::platform::set_env_text("SystemRoot", std::nullopt);
  EXPECT_EQ(windows_tool_path("tar.exe"), fs::path("tar.exe"));  // found through the search path
  qv::platform::set_env_text("SystemRoot", saved);
}

TEST(CarriedTools, FindFileInTreeByDepthAndCase) {
  qv::test::TempDir root;
  write_file(root / "a" / "b" / "c" / "d" / "e" / "Tool.EXE", "");  // five levels down
  write_file(root / "six" / "1" / "2" / "3" / "4" / "5" / "deep.exe", "");
  fs::create_directories(root / "named" / "folder.exe");  // a folder's own name never matches
  struct Case {
    const char* name;
    unsigned depth;
    const char* found;  // relative, or nullptr
  };
  // The depth counts the folders between the root and the file. Tool.EXE lies under a/b/c/d/e, so
  // 5 finds it and 4 does not; deep.exe lies under six folders and needs 6. Letter case is ignored
  // but the whole name must match, so `tool.ex` finds nothing. The path found keeps the spelling
  // on disk.
  const Case cases[] = {
      {"tool.exe", 5, "a/b/c/d/e/Tool.EXE"}, {"TOOL.exe", 5, "a/b/c/d/e/Tool.EXE"}, {"tool.exe", 4, nullptr},
      {"deep.exe", 5, nullptr},              {"deep.exe", 6, "six/1/2/3/4/5/deep.exe"},
      {"folder.exe", 5, nullptr},            {"tool.ex", 5, nullptr},
  };
  for (const auto& c : cases) {
    const auto found = find_file_in_tree(root.path(), c.name, c.depth);
    EXPECT_EQ(found, c.found ? std::optional(root.path() / c.found) : std::nullopt) << c.name << " " << c.depth;
  }
  // A root that does not exist is an ordinary "not found", not an error.
  EXPECT_EQ(find_file_in_tree(root / "missing", "tool.exe", 5), std::nullopt);
#if !defined(_WIN32)
  // A link that names a folder is searched like one.
  qv::test::TempDir other;
  // `linked` leads to a/b, so the file is four folders down counting the link, within the limit of
  // 5. The path returned goes through the link and is not resolved.
  fs::create_directory_symlink(root / "a" / "b", other / "linked");
  EXPECT_EQ(find_file_in_tree(other.path(), "tool.exe", 5), other / "linked" / "c" / "d" / "e" / "Tool.EXE");
#endif
}

#if !defined(_WIN32)
// Two names with the same inode on one file system are one file, which is how the test tells a
// hard link from a copy. lstat looks at the name itself and does not follow a symbolic link; 0
// means the call failed.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}
#endif

TEST(CarriedTools, CopyTreeLinkedLinksFilesAndReplacesOldOnes) {
  qv::test::TempDir root;
  // Both folders are under one temporary root, as hard links cannot cross file systems.
  const fs::path source = root / "src", target = root / "out" / "bin";
  write_file(source / "tool.exe", "new tool");
  write_file(source / "sub" / "deeper" / "data.txt", "data");
  write_file(target / "tool.exe", "old tool");  // an earlier carried copy
  // Has no counterpart in the source; it must survive, because the copy merges into the target and
  // does not empty it first.
  write_file(target / "keep.txt", "kept");
  ASSERT_TRUE(copy_tree_linked(source, target));
  EXPECT_EQ(read_file_text(target / "tool.exe"), "new tool");
  EXPECT_EQ(read_file_text(target / "sub" / "deeper" / "data.txt"), "data");
  EXPECT_EQ(read_file_text(target / "keep.txt"), "kept");
#if !defined(_WIN32)
  // The old tool.exe was replaced by a link to the source file, not overwritten in place, so its
  // data is stored once.
  EXPECT_EQ(inode_of(target / "tool.exe"), inode_of(source / "tool.exe"));
  EXPECT_EQ(inode_of(target / "sub" / "deeper" / "data.txt"), inode_of(source / "sub" / "deeper" / "data.txt"));
  // A link back up the tree is carried as a link: the copy ends, nothing outside is pulled in.
  fs::create_directory_symlink(source, source / "sub" / "loop");
  // The link holds a relative name, and the copy must keep that text, so the alias in the target
  // leads to the target's own tool.exe.
  fs::create_symlink("tool.exe", source / "alias.exe");
  // The second run meets files that are already linked from the first one and must still succeed.
  ASSERT_TRUE(copy_tree_linked(source, target));
  EXPECT_TRUE(fs::is_symlink(target / "sub" / "loop"));
  EXPECT_TRUE(fs::is_symlink(target / "alias.exe"));
  EXPECT_EQ(fs::read_symlink(target / "alias.exe"), "tool.exe");
#endif
  auto missing = copy_tree_linked(root / "nothing", target);
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest of the message depends on the system.
  EXPECT_TRUE(missing.error().text().starts_with("reading " + (root / "nothing").string() + ": "));
}

TEST(FetchLog, PercentagesLineUp) {
  // The number is right-aligned in three places: 5 gets two leading blanks, 12 gets one and 100
  // none.
  EXPECT_EQ(fetch_log_line(0.05f, "downloading"), "  5% downloading\n");
  EXPECT_EQ(fetch_log_line(1.0f, "Ninja 1.13.1 is carried"), "100% Ninja 1.13.1 is carried\n");
  // 0.125 is exactly 12.5 percent, and the tie goes to the even 12, not 13.
  EXPECT_EQ(fetch_log_line(0.125f, "x"), " 12% x\n");  // ties to even
  EXPECT_EQ(fetch_log_line(0.004f, "x"), "  0% x\n");
  EXPECT_EQ(fetch_log_line(0.0f, ""), "  0% \n");
}

TEST(FetchThread, LogsProgressAndFailure) {
  LauncherEnv env;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  make_engine(engine);
  fs::create_directories(engine / "tools");
  // The comparison below covers the whole file, so this line must be gone: each run starts the log
  // anew.
  write_file(engine / "tools" / "fetch.log", "an older run\n");
  // This fake downloader reports two steps and then fails, which covers both kinds of log line
  // without a network.
  set_tool_downloader([](const ToolProgress& progress) -> qv::Result<void> {
    progress(0.25f, "LLVM 23.1.5 is already carried");
    progress(0.3f, "downloading cmake.zip — 5 of 46 MB");
    return qv::fail("the engine folder engine/ravk-recomp was not found");
  });
  // Called directly and not through start_tools_fetch, so the work is finished when the next line
  // reads the log.
  fetch_tools_thread();
  EXPECT_EQ(read_file_text(engine / "tools" / "fetch.log"),
            " 25% LLVM 23.1.5 is already carried\n"
            " 30% downloading cmake.zip — 5 of 46 MB\n"
            "failed: the engine folder engine/ravk-recomp was not found\n");

  // Without an engine folder the download still runs, with no log anywhere.
  fs::remove_all(env.launcher() / "engine");
  bool ran = false;
  set_tool_downloader([&](const ToolProgress&) -> qv::Result<void> {
    ran = true;
    return {};
  });
  fetch_tools_thread();
  EXPECT_TRUE(ran);
  // The downloader just used refers to the local `ran`, so it must be taken out before the test
  // returns.
  set_tool_downloader({});
}

TEST(CarriedTools, DigestsComeFromTheBuildConfiguration) {
  // The first line names ninja and a digest but is a comment. The real ninja line has leading
  // blanks, a tab, trailing blanks and a carriage return, none of which may end up in the digest.
  constexpr std::string_view config =
      "# comment ninja 3596cac56f3e8f50fdfd18c12a6c79252668dee79466a97f6e34407393eef50e\r\n"
      "\n"
      "  ninja\t3596cac56f3e8f50fdfd18c12a6c79252668dee79466a97f6e34407393eef50e  \r\n"
      "clang 3596CAC56F3E8F50FDFD18C12A6C79252668DEE79466A97F6E34407393EEF50E\n"
      "cmake ab12\n"
      "pythonx 3596cac56f3e8f50fdfd18c12a6c79252668dee79466a97f6e34407393eef50e";
  EXPECT_EQ(published_digest_in(config, "ninja"), "3596cac56f3e8f50fdfd18c12a6c79252668dee79466a97f6e34407393eef50e");
  EXPECT_EQ(published_digest_in(config, "clang"), "");  // upper case is no published digest
  EXPECT_EQ(published_digest_in(config, "cmake"), "");
  // `pythonx` begins with "python", but the whole name has to match.
  EXPECT_EQ(published_digest_in(config, "python"), "");
  EXPECT_EQ(published_digest_in("", "ninja"), "");

  // The default configuration names none: every row keeps the digest published for its archive.
  EXPECT_TRUE(unfetchable_tools().empty());
  // With no such row the text is empty as well, with no heading left over.
  EXPECT_EQ(unfetchable_tools_text(), "");
}

TEST(CarriedTools, PublishedDigestsAndSizes) {
  struct Case {
    std::string_view id, archive, sha256;
    uint64_t size;
  };
  // Listed in the table's order, because the loop below pairs the rows by position. Name, digest
  // and size describe one particular archive, so a row that moves to another release needs all
  // three changed together.
  constexpr Case cases[] = {
      {"clang", "clang+llvm-23.1.5-x86_64-pc-windows-msvc.tar.xz",
       "62fdada7f6fa2b73856486dfbbdba3d2c1882991621615bcb55c60207611c6d4", 901309624},
      {"cmake", "cmake-3.31.6-windows-x86_64.zip", "d163cd3ab4959b0a53fa8988f2ddbd2e6c501658201e6a154386bad9dbe4f836",
       46473549},
      {"ninja", "ninja-win.zip", "26a40fa8595694dec2fad4911e62d29e10525d2133c9a4230b66397774ae25bf", 289808},
      {"python", "python-3.12.8-embed-amd64.zip", "8d3f33be9eb810f23c102f08475af2854e50484b8e4e06275e937be61ce3d2fb",
       11094114},
  };
  for (size_t i = 0; i < 4; ++i) {
    const CarriedTool& t = kCarriedTools[i];
    EXPECT_EQ(t.id, cases[i].id);
    EXPECT_EQ(t.archive, cases[i].archive) << t.id;
    EXPECT_EQ(t.sha256, cases[i].sha256) << t.id;
    EXPECT_EQ(t.size, cases[i].size) << t.id;
  }
}

TEST(CarriedTools, HostsComeFromConfigJson) {
  LauncherEnv env;
  const fs::path config = env.per_user() / "config.json";
  // Builds a new table on each call, so a config.json rewritten between two calls is taken into
  // account. The addresses are copied into strings because the table is gone once the lambda
  // returns.
  const auto urls = [] {
    const CarriedToolTable table(configured_tool_hosts());
    std::vector<std::string> out;
    for (const auto& row : table.rows()) out.emplace_back(row.url);
    return out;
  };
  // The plus sign in the clang archive's name is written as %2B in the address; the table's
  // `archive` field keeps the plain plus.
  const std::vector<std::string> defaults = {
      "https://github.com/llvm/llvm-project/releases/download/llvmorg-23.1.5/"
      "clang%2Bllvm-23.1.5-x86_64-pc-windows-msvc.tar.xz",
      "https://github.com/Kitware/CMake/releases/download/v3.31.6/cmake-3.31.6-windows-x86_64.zip",
      "https://github.com/ninja-build/ninja/releases/download/v1.13.1/ninja-win.zip",
      "https://www.python.org/ftp/python/3.12.8/python-3.12.8-embed-amd64.zip"};
  EXPECT_EQ(urls(), defaults);  // no config.json
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kCarriedTools[i].url, defaults[i]);

  // A mirror for some rows, typed with blanks and a trailing slash; the others keep their default.
  write_file(config, R"({"tool_hosts": {"ninja": " https://mirror.example:8443/ ", "python": "http://plain.example"}})");
  auto configured = urls();
  EXPECT_EQ(configured[0], defaults[0]);
  // Only the scheme, host and port are replaced, and the path of the default address stays. The
  // blanks and the trailing slash are dropped, so no double slash appears.
  EXPECT_EQ(configured[2], "https://mirror.example:8443/ninja-build/ninja/releases/download/v1.13.1/ninja-win.zip");
  // A plain http host is accepted into the table; the refusal comes later, from download_tools.
  EXPECT_EQ(configured[3], "http://plain.example/ftp/python/3.12.8/python-3.12.8-embed-amd64.zip");

  // A host that is not https is refused before anything is downloaded.
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  // With the engine folder in place, the refusal below cannot be about a missing folder.
  make_engine(engine);
  const CarriedToolTable table(configured_tool_hosts());
  const CarriedTool python[] = {table.rows()[3]};
  auto refused = download_tools({.rows = python}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the download address is not https");
  EXPECT_FALSE(fs::exists(engine / "tools" / "download" / "python-3.12.8-embed-amd64.zip"));

  // A file the launcher would set aside is only read here, never moved, and gives the defaults.
  write_file(config, R"({"tool_hosts": {"ninja": 7}})");
  // A number where a host belongs gives the default addresses for the whole table.
  EXPECT_EQ(urls(), defaults);
  EXPECT_EQ(read_file_text(config), R"({"tool_hosts": {"ninja": 7}})");
}

TEST(FetchThread, NothingToFetchStartsNoThreadAndWritesNoLog) {
  LauncherEnv env;
  const fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  make_engine(engine);
  // On Linux the carried tools are not this system's programs: no thread even with all four missing.
  EXPECT_TRUE(tools_fetch_wanted());
  if (!kToolsAreCarried) {
    start_tools_fetch();
    // A thread started by mistake would work in the background, so it gets a moment to leave
    // traces before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(engine / "tools"));
  }
  // All four carried: nothing to do anywhere.
  for (const auto& tool : kCarriedTools) {
    // An empty file is enough, because the check looks at the program's presence and its marker,
    // not at its contents.
    write_file(engine / "tools" / "bin" / std::string(tool.exe), "");
    // The line break after the digest is ignored when the marker is compared.
    write_file(engine / "tools" / "bin" / fmt::format(".carried-{}", tool.id), fmt::format("{}\n", tool.sha256));
  }
  EXPECT_FALSE(tools_fetch_wanted());
  start_tools_fetch();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The test itself has created `tools` by now, so this time the missing log shows that nothing
  // ran.
  EXPECT_FALSE(fs::exists(engine / "tools" / "fetch.log"));
}

TEST(FetchThread, DownloadsNeverOverlapAndStartOncePerProcess) {
  LauncherEnv env;
  std::mutex m;
  // `most` is the highest number of downloads seen at once, and `calls` counts those begun. The
  // downloader changes all three under `m`.
  int running = 0, most = 0, calls = 0;
  set_tool_downloader([&](const ToolProgress&) -> qv::Result<void> {
    {
      std::lock_guard lock(m);
      most = std::max(most, ++running);
      ++calls;
    }
    // Sleeps without holding the lock. If it held the lock, the fake itself would keep the calls
    // apart, and `most` would be 1 whatever download_tool did.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(m);
    --running;
    return {};
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { (void)download_tool([](float, std::string_view) {}); });
  // After the joins no caller is left, so the counters can be read without the lock.
  for (auto& t : callers) t.join();
  EXPECT_EQ(calls, 4);
  // The four callers ran at the same time, so 1 means that download_tool made them wait for each
  // other.
  EXPECT_EQ(most, 1);

  // Tools are missing: on Windows the first call starts the thread, later
  // ones never do; elsewhere none does.
  for (int i = 0; i < 3; ++i) start_tools_fetch();
  // The start happens once per process, so on Windows this count also needs that no earlier test
  // has started the thread. The test before this one calls start_tools_fetch there only when
  // nothing is left to fetch.
  const int started = kToolsAreCarried ? 1 : 0;
  // Waits for the fifth call for up to 200 times 10 ms, about two seconds, and stops at once where
  // no thread is expected.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(m);
      if (calls > 4 || !kToolsAreCarried) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for a wrongly started second download to be counted. It also outlasts the fake's
  // 20 ms sleep, after which the fake still uses this test's locals.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(calls, 4 + started);
  }
  // The downloader holds references to the locals of this test and must not outlive them.
  set_tool_downloader({});
}

}  // namespace
