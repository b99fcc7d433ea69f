// The small naming layers (program names, search paths, environment names),
// folder links and process_alive, on both backends.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "qv-platform/dir_links.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tests/support/temp_dir.h"
#include "tests/support/folder_links.h"

namespace {

using namespace qv::platform;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

// A constant rather than more #if blocks lets one table hold the expected values of both systems,
// and both sides of each choice are compiled everywhere.
constexpr bool kWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

// Both kinds of slash separate parts on either system. Leading, doubled and trailing separators
// vanish, so "\tools\\bin\" becomes tools/bin and stays relative instead of naming a place at the
// root.
TEST(ProgramNames, NativeForms) {
  EXPECT_EQ(program_file_name("ravk"), kWindows ? "ravk.exe" : "ravk");
  EXPECT_EQ(venv_python("v"), kWindows ? fs::path("v") / "Scripts" / "python.exe" : fs::path("v") / "bin" / "python");
  EXPECT_EQ(native_relative("tools\\.venv"), fs::path("tools") / ".venv");
  EXPECT_EQ(native_relative("\\tools\\\\bin\\"), fs::path("tools") / "bin");
  EXPECT_EQ(native_relative("game-build/scripts\\build_ravk.ps1"), fs::path("game-build") / "scripts" / "build_ravk.ps1");
  EXPECT_EQ(native_relative(""), fs::path());

  struct Tool {
    const char* windows_name;
    const char* here;
  };
  // Off Windows the ".exe" ending is dropped whatever its case, and a name without it, such as
  // "cmd", stays as it is. "tar.exe" is the exception: it maps to a different program name,
  // bsdtar.
  const Tool tools[] = {
      {"curl.exe", kWindows ? "curl.exe" : "curl"}, {"tar.exe", kWindows ? "tar.exe" : "bsdtar"},
      {"vswhere.exe", kWindows ? "vswhere.exe" : "vswhere"}, {"cmd", "cmd"}, {"winget.EXE", kWindows ? "winget.EXE" : "winget"},
  };
  for (const auto& t : tools) EXPECT_EQ(system_tool_name(t.windows_name), t.here) << t.windows_name;
}

TEST(SearchPath, DropsEmptyBlankAndRelativePieces) {
  TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  // A string rather than a char, because sep + sep on two chars would add numbers instead of
  // joining text.
  const std::string sep(1, kSearchPathSeparator);
  struct Case {
    std::string list;
    std::vector<fs::path> folders;
  };
  const Case cases[] = {
      {"", {}},
      {sep + sep, {}},
      {a + sep + b, {dir / "a", dir / "b"}},
      {sep + a + sep + sep + b + sep, {dir / "a", dir / "b"}},  // empty pieces at both ends and between
      {"  " + sep + "\t" + sep + a, {dir / "a"}},                // blank pieces
      {"." + sep + "bin" + sep + ".." + sep + a, {dir / "a"}},   // relative pieces
      {a + sep + a, {dir / "a", dir / "a"}},                     // duplicates stay
#if defined(_WIN32)
      {"\"" + a + "\"" + sep + "C:relative" + sep + "\\rooted" + sep + b, {dir / "a", dir / "b"}},
#endif
  };
  // The folders must come back in list order, since a search takes them in turn. None of them was
  // created, so the split does not depend on what exists on the disk.
  for (const auto& c : cases) EXPECT_EQ(search_path_folders(c.list), c.folders) << c.list;
}

// An empty or relative piece used to mean the working folder: a program
// planted there must not be found through either.
TEST(SearchPath, FindProgramNeverSearchesTheWorkingFolder) {
  TempDir dir;
  const fs::path tool = dir / "work" / program_file_name("planted");
  // The planted files are made executable, so that a miss below can only come from the search rule
  // and not from their permissions.
  write_file(tool, kWindows ? "MZ" : "#!/bin/sh\n");
  fs::permissions(tool, fs::perms::owner_all);
  write_file(dir / "work" / "bin" / program_file_name("planted"), "#!/bin/sh\n");
  fs::permissions(dir / "work" / "bin" / program_file_name("planted"), fs::perms::owner_all);
  // The working folder belongs to the whole process, so it is kept here and restored at the end.
  // The checks in between are EXPECTs, which carry on after a failure and so still reach the
  // restoring line.
  const fs::path before = fs::current_path();
  fs::current_path(dir / "work");
  const std::string sep(1, kSearchPathSeparator);
  // The first four lists could lead to the copy in the working folder itself, and the last two to
  // the copy in its "bin".
  const std::string lists[] = {"", sep, "." + sep, " ", "bin", "./bin" + sep + sep};
  for (const auto& list : lists)
    EXPECT_FALSE(find_program("planted", list)) << "'" << list << "'";
  // The same program is found once its folder is named by an absolute path, which shows that the
  // misses above were not caused by an unusable file.
  EXPECT_TRUE(find_program("planted", (dir / "work" / "bin").string()));
  fs::current_path(before);
}

TEST(EnvironmentNames, OneVariableWhateverTheCaseOnWindowsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool exact, ignoring_case;
  };
  const Case cases[] = {
      {"PATH", "PATH", true, true}, {"PATH", "Path", false, true}, {"path", "PATH", false, true},
      {"PATH", "PATHEXT", false, false}, {"ProgramFiles(x86)", "PROGRAMFILES(X86)", false, true},
      {"", "", true, true}, {"\xc3\xa9", "\xc3\x89", false, false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    // The third argument picks the rule outright, so both rules are tested on either system.
    // Without it the system's own rule applies, as the third check shows.
    EXPECT_EQ(env_names_equal(c.a, c.b, false), c.exact) << c.a << " " << c.b;
    EXPECT_EQ(env_names_equal(c.a, c.b, true), c.ignoring_case) << c.a << " " << c.b;
    EXPECT_EQ(env_names_equal(c.a, c.b), kWindows ? c.ignoring_case : c.exact) << c.a << " " << c.b;
  }
  // Two spellings of one name stand in the listing. Ignoring case, a search for "PATH" stops at
  // "Path"; with exact case it passes that pair and reaches "second".
  EnvPairs listing = {{"INCLUDE", "i"}, {"Path", "C:\\VS\\bin"}, {"PATH", "second"}};
  ASSERT_NE(find_env_pair(listing, "PATH", true), nullptr);
  EXPECT_EQ(find_env_pair(listing, "PATH", true)->second, "C:\\VS\\bin");  // the first, in place
  EXPECT_EQ(find_env_pair(listing, "PATH", false)->second, "second");
  EXPECT_EQ(find_env_pair(listing, "LIB"), nullptr);
}

TEST(DirLinks, CreateTestAndRemoveTheLinkOnly) {
  // Creating a link can fail for reasons of the system and not of the code, so the test is skipped
  // there.
  if (!qv::test::folder_links_work()) GTEST_SKIP() << "this system makes no folder links";
  TempDir dir;
  write_file(dir / "target" / "kept.txt", "kept");
  write_file(dir / "file.txt", "file");
  const fs::path link = dir / "link";

  struct Kind {
    fs::path path;
    PathKind kind;
  };
  ASSERT_TRUE(create_dir_link(dir / "target", link));
  // A file is Other, not an error. A path whose parent is missing as well is also Missing, so
  // callers need not check the parent first.
  const Kind kinds[] = {
      {link, PathKind::Link}, {dir / "target", PathKind::Folder}, {dir / "file.txt", PathKind::Other},
      {dir / "missing", PathKind::Missing}, {dir / "missing" / "below", PathKind::Missing},
  };
  for (const auto& k : kinds) {
    auto kind = entry_kind(k.path);
    ASSERT_TRUE(kind) << k.path << ": " << kind.error().text();
    EXPECT_EQ(*kind, k.kind) << k.path;
    // is_dir_link has to agree with entry_kind on each row, including the missing paths, where it
    // is simply false.
    EXPECT_EQ(is_dir_link(k.path), k.kind == PathKind::Link) << k.path;
  }
  EXPECT_EQ(qv::test::read_file_text(link / "kept.txt"), "kept");  // it leads to the folder
  EXPECT_FALSE(create_dir_link(dir / "target", link));              // the name is taken

  // Anything that is not a link is refused and left alone.
  EXPECT_FALSE(remove_dir_link(dir / "target"));
  EXPECT_FALSE(remove_dir_link(dir / "file.txt"));
  EXPECT_TRUE(fs::exists(dir / "target" / "kept.txt"));
  EXPECT_TRUE(fs::exists(dir / "file.txt"));

  auto removed = remove_dir_link(link);
  ASSERT_TRUE(removed) << removed.error().text();
  // The name itself must be gone, while the check below shows that the removal did not go through
  // the link into the target.
  EXPECT_EQ(*entry_kind(link), PathKind::Missing);
  EXPECT_EQ(qv::test::read_file_text(dir / "target" / "kept.txt"), "kept");

  // A relative target is made absolute, so the link does not depend on the working folder.
  const fs::path before = fs::current_path();
  // The link is made from one working folder and read from another. Had "target" been stored as
  // written, it would be resolved against the link's own folder or the current one, not the one it
  // was given in.
  fs::current_path(dir.path());
  ASSERT_TRUE(create_dir_link("target", dir / "relative-link"));
  fs::current_path(before);
  EXPECT_EQ(qv::test::read_file_text(dir / "relative-link" / "kept.txt"), "kept");
  EXPECT_TRUE(remove_dir_link(dir / "relative-link"));
}

TEST(ProcessAlive, OursAChildAndNoProcess) {
  EXPECT_TRUE(process_alive(
#if defined(_WIN32)
      static_cast<int64_t>(GetCurrentProcessId())
#else
      static_cast<int64_t>(::getpid())
#endif
          ));
  // On POSIX, kill takes 0 and negative numbers as process groups or as every process, so passing
  // these through could report something alive. 1 << 40 does not fit a 32-bit pid, and cutting it
  // down to 32 bits would give 0.
  for (int64_t none : {int64_t(0), int64_t(-1), int64_t(-2), int64_t(1) << 40}) EXPECT_FALSE(process_alive(none)) << none;

#if defined(_WIN32)
  // The child would run for about a minute, long enough to be still alive at the first check, and
  // it is stopped well before that.
  ProcessOptions options{.argv = {"cmd", "/C", "ping -n 60 127.0.0.1 >nul"}};
#else
  ProcessOptions options{.argv = {"sh", "-c", "sleep 60"}};
#endif
  auto child = Process::start(options);
  ASSERT_TRUE(child) << child.error().text();
  const int64_t pid = child->pid();
  EXPECT_TRUE(process_alive(pid));
  child->stop();
  // Stopping only asks for the end; the wait makes sure it has come before the pid is checked
  // again.
  child->wait();
  EXPECT_FALSE(process_alive(pid));  // ended, though not yet reaped on POSIX
}

}  // namespace
