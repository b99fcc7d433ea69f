/*
 * Checks the table of build requirements and what is derived from it: versions read from tool
 * output, status words, summaries, install hints and the install script. The helpers row and check
 * turn an id and a status into a DependencyCheck that points into the table, and most text tests
 * feed such checks to the functions. The snapshot tests cover the slot that holds the last check's
 * result, including what happens when a copy throws. Several expectations differ by platform,
 * because outside Windows the game's build tools get a manual hint in place of a command.
 */
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/toolchain/requirements.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The id has to be in the table, because the result of find is dereferenced without a test for the
// end. The reference points at the table's own row, which lets later tests compare addresses.
const Requirement& row(std::string_view id) {
  const auto rows = requirements();
  return *std::ranges::find(rows, id, &Requirement::id);
}

// Unless a test says otherwise, a check is needed exactly when its row is Required. Passing true
// or false overrides that, as a configuration that changes the need would.
DependencyCheck check(std::string_view id, DependencyStatus status, std::optional<bool> needed = std::nullopt) {
  const auto& r = row(id);
  return {std::move(status), &r, needed.value_or(r.level == RequirementLevel::Required)};
}

TEST(RequirementsTable, RowsAreInKindOrderWithOneStageEach) {
  const auto rows = requirements();
  ASSERT_EQ(rows.size(), 15u);
  // A row's position, its kind's numeric value and this list have to agree. Adding a row means
  // changing the enumeration, the table, this list and the count together.
  const std::string_view ids[] = {"vs",  "sdk",        "clang",          "cmake",      "ninja",
                                  "nasm", "git",       "pwsh",           "uv",         "dotnet-sdk",
                                  "dotnet-runtime", "translator", "python", "rude", "cc"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, ids[i]);
    EXPECT_EQ(static_cast<size_t>(rows[i].kind), i);
    EXPECT_EQ(rows[i].stages.size(), 1u) << rows[i].name;
    // A minimum text is shown exactly when there is a minimum.
    EXPECT_EQ(rows[i].min_version.empty(), !rows[i].min_version_text.has_value()) << rows[i].name;
  }
  // These two rows carry no install hint, so asking for one by name gives the pointer to the
  // troubleshooting document, as for an unknown name.
  EXPECT_FALSE(row("dotnet-runtime").install);
  EXPECT_FALSE(row("translator").install);
#if defined(_WIN32)
  EXPECT_EQ(row("vs").install->text,
            "winget install --id Microsoft.VisualStudio.2022.BuildTools --exact --override \"--add "
            "Microsoft.VisualStudio.Workload.VCTools --includeRecommended\" --accept-package-agreements "
            "--accept-source-agreements");
#else
  // The game's build rows point at the Windows PC that builds it: no winget line is offered here.
  for (const auto& r : rows)
    if (r.stages[0] == Stage::BuildGame) {
      // Stops the test when the hint is absent, since the next lines dereference it.
      ASSERT_TRUE(r.install) << r.name;
      EXPECT_EQ(r.install->kind, InstallHintKind::Manual) << r.name;
      EXPECT_EQ(r.install->text, "Install it on the Windows PC that builds the game; this system does not build it.")
          << r.name;
    }
#endif
  // The shown minimum is not the compared one.
  EXPECT_EQ(std::vector<uint32_t>(row("sdk").min_version.begin(), row("sdk").min_version.end()), std::vector<uint32_t>{10});
  EXPECT_EQ(row("sdk").min_version_text, "10.0");
  EXPECT_EQ(std::vector<uint32_t>(row("vs").min_version.begin(), row("vs").min_version.end()), std::vector<uint32_t>{17});
  EXPECT_EQ(row("vs").min_version_text, "2022 (17) or newer");
  EXPECT_EQ(stage_label(Stage::Decode), "Decode");
  EXPECT_EQ(stage_label(Stage::Recompilation), "Recompilation");
  EXPECT_EQ(stage_label(Stage::BuildGame), "Build the game");
  EXPECT_EQ(stage_label(Stage::Shaders), "Shaders");
}

TEST(DependencyVersions, WordsAndPaddedComparison) {
  struct Case {
    std::string_view output;
    std::optional<std::string> version;
  };
  // A version is the leading run of dotted numbers in the first word that has one. From
  // "2.45.1.windows.1" only 2.45.1 is kept, a leading v and trailing commas are dropped, and
  // 2.16.01 keeps its zero because the result is text and not numbers.
  const Case words[] = {
      {"cmake version 3.29.2\n\nCMake suite maintained by Kitware", "3.29.2"},
      {"git version 2.45.1.windows.1", "2.45.1"},
      {"NASM version 2.16.01 compiled on Dec 21 2022", "2.16.01"},
      {"7\r\n", "7"},  // one number is a version here
      {"uv 0.4.30 (61ed2a236 2024-11-04)", "0.4.30"},
      {"version, v1.2.3,,", "1.2.3"},
      {"ninja\n1.11.1\n", "1.11.1"},  // the first line that has one decides
      {"no digits here\n...\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : words) EXPECT_EQ(version_in_output(c.output), c.version) << c.output;

  struct Compare {
    std::string_view found;
    std::vector<uint32_t> minimum;
    DependencyTag tag;
  };
  // Missing parts count as zero, so against a minimum of 3.25 the version "3" is read as 3.0 and
  // is too old, while 3.25 and 3.25.0 both pass. Parts compare as numbers: 2.16.01 meets 2.14
  // because 16 > 14. Text that is no version fails any real minimum, but an empty minimum accepts
  // it.
  const Compare compares[] = {
      {"3.24.9", {3, 25}, DependencyTag::TooOld}, {"3.25", {3, 25}, DependencyTag::Found},
      {"3.25.0", {3, 25}, DependencyTag::Found},  {"3.25.1", {3, 25}, DependencyTag::Found},
      {"3", {3, 25}, DependencyTag::TooOld},      {"2.13.03", {2, 14}, DependencyTag::TooOld},
      {"2.16.01", {2, 14}, DependencyTag::Found}, {"10.0.100", {10}, DependencyTag::Found},
      {"x.y", {3, 9}, DependencyTag::TooOld},     {"anything", {}, DependencyTag::Found},
  };
  for (const auto& c : compares) {
    const auto s = status_from_probe(ToolProbe{std::string(c.found), "/t/tool"}, c.minimum);
    EXPECT_EQ(s.tag, c.tag) << c.found;
    // The text and the path are passed through unchanged whatever the verdict, so a tool that is
    // too old can still be shown with its version and place.
    EXPECT_EQ(s.text, c.found);
    EXPECT_EQ(s.path, fs::path("/t/tool"));
  }
  // A tool that was not found is missing even when there is no minimum to meet.
  EXPECT_EQ(status_from_probe(std::nullopt, {}).tag, DependencyTag::Missing);
}

TEST(DependencyTexts, WordsAndDetails) {
  const fs::path carried = fs::path("/engine") / "tools" / "bin";
  struct Case {
    DependencyCheck check;
    std::string_view word;
    std::string detail;
  };
  // A found tool is called carried only when its path lies inside the carried folder, and its
  // detail then shows that folder's last two parts before the full path. Without a path the detail
  // is just the status text, as in the "clang" and "why" rows.
  const Case cases[] = {
      {check("cmake", DependencyStatus::found(carried / "cmake", "3.29.2")), "Carried",
       "3.29.2 carried in " + (fs::path("tools") / "bin").string() + " (" + (carried / "cmake").string() + ")"},
      {check("cmake", DependencyStatus::found(fs::path("/usr/bin/cmake"), "3.25.1")), "Installed",
       "3.25.1 at /usr/bin/cmake"},
      {check("cmake", DependencyStatus::found(fs::path("/engine/tools/binary/cmake"), "3.25.1")), "Installed",
       "3.25.1 at /engine/tools/binary/cmake"},  // a longer name is not inside
      {check("cc", DependencyStatus::found(std::nullopt, "clang")), "Installed", "clang"},
      {check("cmake", DependencyStatus::too_old(carried / "cmake", "3.24.9")), "Too old",
       "3.24.9 at " + (carried / "cmake").string()},  // a too-old tool is never called carried
      {check("dotnet-sdk", DependencyStatus::too_old(std::nullopt, "why")), "Too old", "why"},
      {check("ninja", DependencyStatus::missing()), "Missing", "not found"},
      {check("dotnet-runtime", DependencyStatus::not_needed(kRuntimeNotNeeded), false), "Not needed",
       "the bundled translator carries its own runtime"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependency_status_word(c.check, carried), c.word) << c.detail;
    EXPECT_EQ(dependency_status_detail(c.check, carried), c.detail);
  }
  // Without an engine folder nothing is carried.
  EXPECT_EQ(dependency_status_word(cases[0].check, std::nullopt), "Installed");
}

TEST(DependencyTexts, SummariesProblemsAndBuildNames) {
  const auto found = DependencyStatus::found(std::nullopt, "1");
  struct Case {
    std::vector<DependencyCheck> checks;
    std::string summary;
    std::vector<std::string> build_missing;
  };
  // Only needed checks count as problems: in the first row nasm is missing and git is too old, yet
  // the summary reports that all is well. One problem gives a sentence with its name, several give
  // a number and a list. In the last row the translator is among the four but is left out of the
  // build names, while the .NET SDK is listed because its need was forced to true.
  const Case cases[] = {
      {{check("cmake", found), check("nasm", DependencyStatus::missing(), false),
        check("git", DependencyStatus::too_old(std::nullopt, "0"), false)},
       "Every dependency the current configuration needs was found.",
       {}},
      {{check("cmake", DependencyStatus::missing()), check("ninja", DependencyStatus::too_old(std::nullopt, "0")),
        check("python", found)},
       "2 dependencies need attention: CMake, Ninja.",
       {"CMake", "Ninja"}},
      {{check("cmake", found), check("python", DependencyStatus::missing())},
       "Python needs attention before it can run.",
       {}},  // Python is a Decode tool
      {{check("sdk", DependencyStatus::missing()), check("ninja", DependencyStatus::missing()),
        check("translator", DependencyStatus::missing()), check("dotnet-sdk", DependencyStatus::missing(), true)},
       "4 dependencies need attention: Windows 10/11 SDK, Ninja, Shader translator, .NET 10 SDK.",
       {"Windows 10/11 SDK", "Ninja", ".NET 10 SDK"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dependency_summary(c.checks), c.summary);
    EXPECT_EQ(missing_build_dependencies(c.checks), c.build_missing) << c.summary;
  }
  const auto problems = needed_problems(cases[1].checks);
  ASSERT_EQ(problems.size(), 2u);
  // The problems are pointers into the vector that was passed in, so that vector has to outlive
  // them.
  EXPECT_EQ(problems[0], &cases[1].checks[0]);
  EXPECT_EQ(problems[1], &cases[1].checks[1]);
}

TEST(DependencyTexts, InstallHintByExactName) {
  // Hints are looked up by the displayed name with its case, so "python" finds nothing. A row
  // without a hint, an unknown name and an empty name share the same fallback text.
  const std::pair<std::string_view, std::string_view> cases[] = {
#if defined(_WIN32)
      {"Python",
       "winget install --id Python.Python.3.12 --exact --accept-package-agreements --accept-source-agreements"},
      {"rude (Python package)", "py -m pip install rude"},
      {"C compiler", "py -m pip install ziglang"},
      {"Windows 10/11 SDK",
       "Add Windows 11 SDK under Individual components in the Visual Studio Installer, or install the standalone "
       "SDK, then press Check again."},
#else
      {"Python",
       "Install Python 3 with the system's package manager (sudo apt install python3 python3-pip on Debian and "
       "Ubuntu), then press Check again."},
      {"rude (Python package)", "python3 -m pip install rude"},
      {"C compiler", "python3 -m pip install ziglang"},
      {"Windows 10/11 SDK", "Install it on the Windows PC that builds the game; this system does not build it."},
#endif
      {"python", "see docs/TROUBLESHOOTING.md"},
      {"Shader translator", "see docs/TROUBLESHOOTING.md"},
      {"", "see docs/TROUBLESHOOTING.md"},
  };
  for (const auto& [name, hint] : cases) EXPECT_EQ(install_hint(name), hint) << name;
}

// A value whose copy throws once asked to, as a failing copy under the lock would.
struct Fragile {
  // The switch is shared by all instances, so each test step has to turn it off again before a
  // value is copied for any other purpose.
  static inline bool throw_on_copy = false;
  int value = 0;
  Fragile() = default;
  explicit Fragile(int v) : value(v) {}
  // Declaring the copy operations leaves the type without move operations, so moving a Fragile
  // also goes through this throwing copy. The constructor from int does not throw, so a temporary
  // can still be made while the switch is on.
  Fragile(const Fragile& o) : value(o.value) {
    if (throw_on_copy) throw std::runtime_error("copy failed");
  }
  // Assignment throws as well, so the failure occurs whether the slot constructs its value or
  // assigns it.
  Fragile& operator=(const Fragile& o) {
    if (throw_on_copy) throw std::runtime_error("copy failed");
    value = o.value;
    return *this;
  }
};

TEST(DependencySnapshot, EmptyUntilWrittenAndBrokenAfterAFailedCopy) {
  SnapshotSlot<Fragile> slot;
  EXPECT_FALSE(slot.read());
  slot.write(Fragile(1));
  slot.write(Fragile(2));  // the last write wins
  ASSERT_TRUE(slot.read());
  // This is the second read in a row, which shows that reading leaves the value in the slot.
  EXPECT_EQ(slot.read()->value, 2);

  Fragile::throw_on_copy = true;
  // The exception does not reach the caller: the read comes back empty and the slot is marked
  // broken.
  EXPECT_FALSE(slot.read());  // the copy out failed under the lock
  Fragile::throw_on_copy = false;
  EXPECT_TRUE(slot.broken());
  // The switch is already off, so this copy could succeed. The slot ignores it because being
  // broken is permanent here, and the read below returns neither 2 nor 3.
  slot.write(Fragile(3));  // skipped
  EXPECT_FALSE(slot.read());

  SnapshotSlot<Fragile> other;
  Fragile::throw_on_copy = true;
  // A first write that fails breaks the slot too, even though it never held a value.
  other.write(Fragile(4));  // the copy in failed
  Fragile::throw_on_copy = false;
  EXPECT_TRUE(other.broken());
  EXPECT_FALSE(other.read());
}

TEST(DependencySnapshot, RunStoresWhatTheCheckerGave) {
  // This program's snapshot starts empty; nothing else here runs a check.
  EXPECT_FALSE(dependency_snapshot());
  EXPECT_TRUE(missing_build_dependencies().empty());
  // The fake checker reports one missing tool, which keeps the result independent of what is
  // installed on the machine.
  set_dependency_checker([] { return std::vector<DependencyCheck>{check("cmake", DependencyStatus::missing())}; });
  const auto got = run_dependency_check();
  // Takes the fake checker out before the assertions, so a failed ASSERT cannot leave it in place
  // for later tests. The stored snapshot stays.
  set_dependency_checker({});
  ASSERT_EQ(got.size(), 1u);
  const auto snapshot = dependency_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->at(0).status, got[0].status);
  // Compares addresses: the stored check still refers to the table's own row and not to a copy.
  EXPECT_EQ(snapshot->at(0).requirement, &row("cmake"));
  // Without an argument the function works on the stored snapshot, which is why it returned an
  // empty list before the check was run.
  EXPECT_EQ(missing_build_dependencies(), std::vector<std::string>{"CMake"});
}

TEST(InstallScript, LinesFromNamesAndTheScriptText) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> lines;
  };
  const std::string ninja =
      "winget install --id Ninja-build.Ninja --exact --accept-package-agreements --accept-source-agreements";
#if defined(_WIN32)
  const std::string rude = "py -m pip install rude";
  const std::vector<std::string> ninja_line = {ninja};
#else
  const std::string rude = "python3 -m pip install rude";
  const std::vector<std::string> ninja_line = {};  // Ninja is the Windows PC's own here
#endif
  // Ninja adds a command only on Windows, so elsewhere this list holds the rude line alone.
  std::vector<std::string> ninja_and_rude = ninja_line;
  ninja_and_rude.push_back(rude);
  // A name gives a line only if its row has a hint that can be run as a command. Manual rows, rows
  // without a hint and unknown names are dropped silently, and the two Ninja entries give one
  // line.
  const Case cases[] = {
      {{"Ninja", "Windows 10/11 SDK"}, ninja_line},  // a manual row gives no line
      {{}, {}},
      {{"Shader translator", ".NET runtime", "No such tool"}, {}},
      {{"Ninja", "Ninja", "rude (Python package)"}, ninja_and_rude},  // equal lines once
  };
  for (const auto& c : cases) EXPECT_EQ(install_lines_for(c.names), c.lines) << c.names.size();
  // The two agreement flags are added to a winget command that has neither of them.
  EXPECT_EQ(install_line({InstallHintKind::Winget, "winget install --id X.Y --exact"}),
            "winget install --id X.Y --exact --accept-package-agreements --accept-source-agreements");
  // One agreement flag already present is enough for the command to be left as it is, so the
  // second flag is not added here.
  EXPECT_EQ(install_line({InstallHintKind::Winget, "winget install X --accept-package-agreements"}),
            "winget install X --accept-package-agreements");
  EXPECT_EQ(install_line({InstallHintKind::Pip, "py -m pip install rude"}), "py -m pip install rude");
  // A manual hint is a sentence for the user and not a command, so it must not end up as a script
  // line.
  EXPECT_EQ(install_line({InstallHintKind::Manual, "Add it by hand"}), std::nullopt);

  // Fixed commands are used in place of the platform's own, so the script text is checked in the
  // same way on every system.
  const std::vector<std::string> lines{ninja, "py -m pip install rude"};
  // The lines end in CRLF, as is usual for a Windows batch file. Each command is shown, run and
  // followed by a test that is true for exit codes of 1 or more. A failure only prints a message,
  // so the remaining commands still run, and the final pause keeps the window open for reading.
  const std::string expected =
      "@echo off\r\n"
      "title Tarnwick: build tools\r\n"
      "echo Installing what Tarnwick needs. Accept the administrator prompt when Windows shows it.\r\n"
      "echo.\r\n"
      "echo === " + ninja + " ===\r\n" + ninja + "\r\n"
      "if errorlevel 1 echo That one did not finish.\r\n"
      "echo.\r\n"
      "echo === py -m pip install rude ===\r\n"
      "py -m pip install rude\r\n"
      "if errorlevel 1 echo That one did not finish.\r\n"
      "echo.\r\n"
      "echo Done. Close this window, then press Check again on Requirements.\r\n"
      "pause\r\n";
  EXPECT_EQ(build_tools_script_text(lines), expected);
  // With no commands the script has no command block at all, not an empty one.
  EXPECT_EQ(build_tools_script_text({}).find("echo ==="), std::string::npos);
}

}  // namespace
