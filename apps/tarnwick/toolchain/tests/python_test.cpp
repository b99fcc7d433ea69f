#include <cstdio>
#include <filesystem>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "qv-platform/dir_links.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/python.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_ins.h"
#include "tests/support/folder_links.h"
#if !defined(_WIN32)
#include "tests/support/unreadable.h"
#endif

namespace {

using namespace tarnwick;
using namespace qv::test;
using tarnwick::test::LauncherEnv;
using tarnwick::test::make_stand_in_engine;
namespace fs = std::filesystem;

// Takes the UTF-8 form of the path and copies its bytes, because u8string gives a char8_t string
// that does not convert to std::string.
std::string python_text_of(const fs::path& p) {
  const auto t = p.u8string();
  return std::string(t.begin(), t.end());
}

// The launcher with its engine beside it, and a search path of stand-ins only.
struct PythonWorld {
  // The order of these members matters: the engine and bin paths are built from env, and
  // venv_python from engine, so each has to be declared after what it uses.
  LauncherEnv env;
  EnvVars vars;
  fs::path engine = make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp");
  fs::path bin = env.root() / "bin";
  fs::path venv_python = qv::platform::venv_python(engine_venv_dir(engine));
  PythonWorld() {
    fs::create_directories(bin);
    vars.set("PATH", python_text_of(bin));
  }
  void stand_in_venv(const StandInBehaviour& b) {
    install_stand_in(venv_python.parent_path(), venv_python.stem().string(), b);
  }
};

const StandInBehaviour kPython3 = {.out = "Python 3.11.4\n"};

TEST(Python3Command, CandidatesInOrderEachAskedForItsVersion) {
  struct Case {
    const char* what;
    // An empty optional means the program is not installed at all, which differs from a silent one
    // that runs and prints nothing.
    std::optional<StandInBehaviour> venv, py, python, python3;
    std::vector<std::string> chosen;  // {"venv"} stands for the environment's interpreter
    std::vector<std::string> asked;   // the stand-ins run, in order
  };
  const StandInBehaviour silent = {};
  const StandInBehaviour python2 = {.err = "Python 2.7.18\n"};
  const StandInBehaviour failing3 = {.err = "Python 3.12.0\n", .exit = 9};
  // The order is the environment, py -3, python, then python3, and the first to report version 3
  // wins. The banner counts on either stream and whatever the exit code, as the row with exit 9
  // shows. When no candidate qualifies the result is the plain word python, which is why the
  // Python 2 row expects it after both programs were asked.
  const Case cases[] = {
      {"the environment answers", kPython3, kPython3, kPython3, kPython3, {"venv"}, {"venv"}},
      {"a silent environment is passed over", silent, kPython3, kPython3, {}, {"py", "-3"}, {"venv", "py"}},
      {"Python 2 is never chosen", {}, {}, python2, python2, {"python"}, {"python", "python3"}},
      {"version on stderr with a failing exit", {}, {}, failing3, kPython3, {"python"}, {"python"}},
      {"only python3", {}, {}, {}, kPython3, {"python3"}, {"python3"}},
      {"nothing at all", {}, {}, {}, {}, {"python"}, {}},
  };
  for (const auto& c : cases) {
    PythonWorld w;
    if (c.venv) w.stand_in_venv(*c.venv);
    if (c.py) install_stand_in(w.bin, "py", *c.py);
    if (c.python) install_stand_in(w.bin, "python", *c.python);
    if (c.python3) install_stand_in(w.bin, "python3", *c.python3);
    // The environment's path is known only once this case's world exists, so the table uses a
    // placeholder.
    const auto chosen = c.chosen == std::vector<std::string>{"venv"} ? PythonCommand{python_text_of(w.venv_python)} : c.chosen;
    EXPECT_EQ(python3_command(), chosen) << c.what;

    // The environment's interpreter sits in a folder of its own and is asked first.
    std::vector<std::string> asked;
    // The runs are read folder by folder. The list therefore checks the order within bin, while
    // "venv" is put in front by this loop.
    for (const auto& run : stand_in_runs(w.venv_python.parent_path())) {
      asked.push_back("venv");
      EXPECT_EQ(run.argv.size(), 2u) << c.what;
    }
    for (const auto& run : stand_in_runs(w.bin)) {
      asked.push_back(run.program);
      EXPECT_EQ(run.argv.size(), run.program == "py" ? 3u : 2u) << c.what;  // py -3 --version
      if (run.program == "py") {
        EXPECT_EQ(run.argv[1], "-3") << c.what;
      }
    }
    EXPECT_EQ(asked, c.asked) << c.what;
    for (const fs::path& folder : {w.venv_python.parent_path(), w.bin})
      for (const auto& run : stand_in_runs(folder)) EXPECT_EQ(run.argv.back(), "--version") << c.what;
  }
}

TEST(Python3Command, AProbeThatDoesNotAnswerInTimeCountsAsAbsent) {
  PythonWorld w;
  // The banner is a valid Python 3 answer, so only the three second limit against the sixty second
  // sleep can rule this candidate out.
  install_stand_in(w.bin, "python", {.out = "Python 3.11.4\n", .sleep_ms = 60'000});
  install_stand_in(w.bin, "python3", kPython3);
  // The limit leaves room for a slow start (a wine process takes about a second).
  EXPECT_EQ(first_python3({{"python"}, {"python3"}}, std::chrono::milliseconds(3000)),
            (PythonCommand{"python3"}));
}

TEST(Python3Command, ARealEnvironmentInTheEngineIsChosen) {
  PythonWorld w;
  install_stand_in(w.bin, "py", kPython3);
  auto system_python = qv::platform::find_program("python3", "/usr/bin:/bin");
  if (!system_python) GTEST_SKIP() << "python3 missing (scripts/deps.sh installs it)";
  auto made = qv::platform::run(
      {.argv = {system_python->string(), "-m", "venv", "--without-pip", python_text_of(engine_venv_dir(w.engine))}});
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(made->status.success()) << made->text(qv::platform::Stream::Stderr);
  const auto command = python3_command();
  EXPECT_EQ(command, (PythonCommand{python_text_of(w.venv_python)}));
  EXPECT_TRUE(stand_in_runs(w.bin).empty());  // py was never asked
}

TEST(ResetUnusableVenv, RemovesOnlyAPlainFolder) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& venv, const fs::path& outside);
    std::string error;  // "{}" stands for the environment's path
    bool venv_remains;
  };
  // An empty error text means the reset must succeed. A link inside the folder is removed with it,
  // but a link or a file in the environment's own place is refused and left for the user.
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, "", false},
      {"a folder", [](const fs::path& venv, const fs::path&) { write_file(venv / "pyvenv.cfg", "home = x"); }, "",
       false},
      {"a folder linking outside",
       [](const fs::path& venv, const fs::path& outside) {
         write_file(venv / "Lib" / "site.py", "");
         // ASSERT_TRUE returns from the lambda only, so after a failure here the rest of the case
         // still runs.
         ASSERT_TRUE(qv::platform::create_dir_link(outside, venv / "Lib" / "linked"));
       },
       "", false},
      {"a link to a folder",
       [](const fs::path& venv, const fs::path& outside) {
         fs::create_directories(venv.parent_path());
         ASSERT_TRUE(qv::platform::create_dir_link(outside, venv));
       },
       "{} is a link, not the engine's generated environment; remove the link yourself and press Build the game "
       "again",
       true},
      {"a file", [](const fs::path& venv, const fs::path&) { write_file(venv, "not a folder"); },
       "{} is not a directory; remove it yourself and press Build the game again", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path engine = make_stand_in_engine(dir / "engine");
    const fs::path venv = engine_venv_dir(engine);
    const fs::path outside = dir / "outside";
    write_file(outside / "precious.txt", "keep");
    // The skip is decided by the word "link" in the case's label, so rewording a label can change
    // whether the case runs.
    if (std::string_view(c.what).find("link") != std::string_view::npos && !qv::test::folder_links_work())
      continue;  // this system makes no folder links
    c.plant(venv, outside);

    auto r = reset_unusable_venv(engine);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      std::string expected = c.error;
      // Every row with an error needs "{}" in its text, since replace throws when find returns
      // npos.
      expected.replace(expected.find("{}"), 2, python_text_of(venv));
      EXPECT_EQ(r.error().text(), expected) << c.what;
    }
    std::error_code ec;
    // symlink_status looks at the link itself, so a link left in place counts as remaining
    // whatever it points to.
    EXPECT_EQ(fs::symlink_status(venv, ec).type() != fs::file_type::not_found, c.venv_remains) << c.what;
    EXPECT_EQ(read_file_text(outside / "precious.txt"), "keep") << c.what;  // never followed
    EXPECT_TRUE(fs::is_directory(engine / "game-build")) << c.what;
  }
}

#if !defined(_WIN32)
TEST(ResetUnusableVenv, ReportsWhatItCannotRemove) {
  TempDir dir;
  const fs::path engine = make_stand_in_engine(dir / "engine");
  const fs::path venv = engine_venv_dir(engine);
  write_file(venv / "bin" / "python", "");
  // Deleting a file needs write permission on its folder. Read and execute alone let the removal
  // list the folder but not empty it.
  fs::permissions(venv / "bin", fs::perms::owner_read | fs::perms::owner_exec);
  // As root the child becomes a user the folder's mode stops.
  const int code = run_unprivileged(engine, [&] {
    // Tries the deletion directly first. If it works, permission bits do not hold this user back
    // and the test could prove nothing.
    if (::unlink((venv / "bin" / "python").c_str()) == 0) return kNotUnprivileged;  // rights past the mode
    auto r = reset_unusable_venv(engine);
    if (r) return 10;
    // The system's own text, not the inner file the removal stopped at.
    if (!r.error().text().starts_with("removing the unusable " + python_text_of(venv) + ": Permission denied"))
      return std::fprintf(stderr, "%s\n", r.error().text().c_str()), 11;
    return 0;
  });
  // Write access is restored before the skip below, which leaves the test, so that the temporary
  // folder can be deleted in either case.
  fs::permissions(venv / "bin", fs::perms::owner_all);
  if (code == kNotUnprivileged) GTEST_SKIP() << "no user that permission bits stop could be had";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(venv / "bin" / "python"));
}
#endif

}  // namespace
