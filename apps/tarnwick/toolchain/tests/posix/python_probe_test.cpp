// The Python module probe in a real virtual environment holding tiny stand-in
// modules, and in stand-in interpreters that print what a broken one would.

#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"
#include "qv-platform/program_names.h"
#include "tarnwick/toolchain/python_probe.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;

// Each name becomes a package with an empty `__init__.py`. A module that the probe imports and
// that neither this list nor the standard library has would make the ready check fail.
constexpr const char* kModules[] = {"capstone", "lz4", "zstandard", "rude", "elftools", "unicorn"};

TEST(PythonProbe, RealVenvWithStandInModules) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
  qv::test::TempDir dir;
  const fs::path venv = dir.path() / ".venv";
  // Without pip the environment needs neither ensurepip nor a network. The single quotes keep the
  // path one shell word.
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").c_str()), 0);
  const fs::path python = qv::platform::venv_python(venv);
  fs::path site;
  // The folder under lib is named after the Python version, which is not known here, so it is
  // found by listing; the last entry seen is used.
  for (const auto& e : fs::directory_iterator(venv / "lib")) site = e.path() / "site-packages";
  for (const char* m : kModules) qv::test::write_file(site / m / "__init__.py", "");

  const auto ready = probe_python_modules(python);
  ASSERT_TRUE(std::holds_alternative<PythonProbe>(ready)) << python_status_text(ready);
  // The executable is reported as the path that was started, even though a virtual environment's
  // python is normally a symlink to the system one.
  EXPECT_EQ(std::get<PythonProbe>(ready).executable, python.string());
  EXPECT_TRUE(std::get<PythonProbe>(ready).version.starts_with("3."));
  EXPECT_EQ(python_status_text(ready), "ready");

  // One run must report both a module that is gone and one that exits while being imported, so the
  // probe has to go on after the first failure. The two entries are joined by "; ".
  fs::remove_all(site / "capstone");
  qv::test::write_file(site / "rude" / "__init__.py", "raise SystemExit('no native part')\n");  // not an Exception
  EXPECT_EQ(python_status_text(probe_python_modules(python)),
            "required Python module(s) do not import: capstone: ModuleNotFoundError: No module named 'capstone'; "
            "rude: SystemExit: no native part");

  // The system interpreter itself is no virtual environment.
  const auto system = probe_python_modules("/usr/bin/python3");
  ASSERT_TRUE(std::holds_alternative<PythonFailed>(system));
  EXPECT_TRUE(std::get<PythonFailed>(system).error.ends_with("is not a virtual environment")) << python_status_text(system);

  // A path with no interpreter gives PythonMissing, a state separate from PythonFailed.
  EXPECT_EQ(probe_python_modules(dir.path() / "none" / "python"), PythonStatus(PythonMissing{}));
  EXPECT_EQ(python_status_text(PythonMissing{}), "the interpreter is missing");
}

TEST(PythonProbe, StandInInterpreters) {
  qv::test::TempDir dir;
  // A report that passes every check; most cases below change one piece of it.
  const std::string good = R"({"version": "3.12.8", "executable": "/e/python", "venv": true, "identity": true, "imports": []})";
  struct Case {
    std::string name;
    std::string script;  // sh
    PythonStatus status;
  };
  // The report travels inside single quotes in sh, so the JSON must not contain one.
  const auto report = [](std::string json) { return "echo 'QV_PY_PROBE " + json + "'\n"; };
  // Replaces the first match in a copy of the good report. The text to replace must occur there:
  // otherwise find gives npos and replace throws.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Versions are compared by numbers: 3.12.8 passes the 3.9 minimum although its text sorts lower,
  // and a lone 3 counts as too old. With no report, the reason is the last line that is not blank,
  // trimmed, so the traceback case gives the ImportError line and skips the blank one after it.
  // `venv` must be the JSON value true; 1 is refused. Entries in `imports` that are not strings
  // are ignored, so [7, "lz4: ImportError: x"] names lz4 alone.
  const Case cases[] = {
      {"lines after the report", "echo early\n" + report(good) + "echo later\necho 'QV_PY_PROB'\n",
       PythonProbe{"3.12.8", "/e/python"}},
      {"the last report wins", report(with("3.12.8", "3.8.0")) + report(good), PythonProbe{"3.12.8", "/e/python"}},
      {"traceback only",
       "echo 'Traceback (most recent call last):' >&2\necho '  File \"<string>\", line 1' >&2\n"
       "echo 'ImportError: DLL load failed  ' >&2\necho '   ' >&2\nexit 1\n",
       PythonFailed{"the interpreter did not report its version: ImportError: DLL load failed"}},
      {"stdout only", "echo one\necho ' two '\necho\n", PythonFailed{"the interpreter did not report its version: two"}},
      {"silent", "exit 0\n", PythonFailed{"the interpreter did not report its version: the interpreter printed nothing"}},
      {"3.8.18", report(with("3.12.8", "3.8.18")), PythonFailed{"Python 3.8.18 is older than the engine's 3.9 minimum"}},
      {"3.9.0", report(with("3.12.8", "3.9.0")), PythonProbe{"3.9.0", "/e/python"}},
      {"4.0", report(with("3.12.8", "4.0")), PythonProbe{"4.0", "/e/python"}},
      {"one number", report(with("3.12.8", "3")), PythonFailed{"Python 3 is older than the engine's 3.9 minimum"}},
      // Age is checked before the environment: only the first failure is told.
      {"old and no venv", report(with("3.12.8\", \"executable\": \"/e/python\", \"venv\": true",
                                       "2.7.18\", \"executable\": \"/e/python\", \"venv\": false")),
       PythonFailed{"Python 2.7.18 is older than the engine's 3.9 minimum"}},
      {"no venv", report(with("\"venv\": true", "\"venv\": 1")),
       PythonFailed{"Python 3.12.8 at /e/python is not a virtual environment"}},
      {"another executable", report(with("\"identity\": true", "\"identity\": false")),
       PythonFailed{"the interpreter reports /e/python, not the tools\\.venv python.exe the launcher started"}},
      {"numeric imports", report(with("[]", "[1, 2.5]")), PythonProbe{"3.12.8", "/e/python"}},
      {"imports not a list", report(with("[]", "\"capstone\"")), PythonProbe{"3.12.8", "/e/python"}},
      {"mixed imports", report(with("[]", "[7, \"lz4: ImportError: x\"]")),
       PythonFailed{"required Python module(s) do not import: lz4: ImportError: x"}},
      {"not JSON", report("{\"version\": "), PythonFailed{"the interpreter's probe report is not valid JSON"}},
      {"an array", report("[1]"),
       PythonFailed{"the interpreter's probe report does not name its version and executable"}},
      {"no executable", report(with("\"/e/python\"", "5")),
       PythonFailed{"the interpreter's probe report does not name its version and executable"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path python = dir.path() / ("python" + std::to_string(n++));
    write_script(python, c.script);
    // The streamed text probes a second time, but gtest evaluates it only when the comparison
    // fails.
    EXPECT_EQ(probe_python_modules(python), c.status) << c.name << ": " << python_status_text(probe_python_modules(python));
  }
}

TEST(PythonProbe, GetsItsArgumentsAndIsStoppedWhenItHangs) {
  qv::test::TempDir dir;
  const fs::path python = dir.path() / "python";
  const fs::path args = dir.path() / "args";
  // Records its arguments, one per line; the script's text is long, so only its first line is kept.
  write_script(python, "for a in \"$@\"; do printf '%s\\n' \"$a\" | head -n 1; done > '" + args.string() + "'\n");
  (void)probe_python_modules(python);
  // Four arguments are expected: -I (isolated mode), -c, the script and the path of the
  // interpreter that was started. The script is cut at its first line break to match the `head -n
  // 1` in the recorder.
  const std::string expected =
      "-I\n-c\n" + std::string(python_probe_script().substr(0, python_probe_script().find('\n'))) + "\n" +
      python.string() + "\n";
  EXPECT_EQ(qv::test::read_file_text(args), expected);
  for (const char* module : {"\"capstone\"", "\"lz4\"", "\"zstandard\"", "\"rude\"", "\"elftools\"", "\"unicorn\"",
                             "\"socket\"", "QV_PY_PROBE "})
    EXPECT_NE(python_probe_script().find(module), std::string_view::npos) << module;

  // The sleep far outlasts the 300 ms limit passed below, so the answer must come from the time
  // limit and not from the script ending.
  write_script(python, "sleep 20\n");
  EXPECT_EQ(probe_python_modules(python, std::chrono::milliseconds(300)),
            PythonStatus(PythonFailed{"the interpreter did not answer within 30 s"}));
}

}  // namespace
