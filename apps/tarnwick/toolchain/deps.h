#pragma once
// The dependency checks (one status per requirements-table row), the
// process-wide snapshot of the latest check, and the words, lines and lists
// every report makes from checks.
//
// Index: statuses and checks - the probes - the snapshot - texts.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/toolchain/requirements.h"

namespace tarnwick {

// --- Statuses and checks ----------------------------------------------------

// The tag numbers colour the rows of the Requirements page.
enum class DependencyTag : uint8_t { Found = 0, TooOld = 1, Missing = 2, NotNeeded = 3 };

struct DependencyStatus {
  DependencyTag tag = DependencyTag::Missing;
  std::optional<std::filesystem::path> path;  // Found, TooOld: where the tool is, when known
  std::string text;  // Found: version or description; TooOld: what was found; NotNeeded: the reason;
                     // Missing: empty, or where it must go

  static DependencyStatus found(std::optional<std::filesystem::path> path, std::string text);
  static DependencyStatus too_old(std::optional<std::filesystem::path> path, std::string text);
  static DependencyStatus missing();
  static DependencyStatus missing_because(std::string why);  // Missing, with where it must go
  static DependencyStatus not_needed(std::string_view reason);
  bool operator==(const DependencyStatus&) const = default;
};

struct DependencyCheck {
  DependencyStatus status;
  const Requirement* requirement = nullptr;  // a row of requirements(); never null in a check
  bool needed = false;

  const Requirement& row() const { return *requirement; }
};

inline constexpr std::string_view kRuntimeNotNeeded = "the bundled translator carries its own runtime";
inline constexpr std::string_view kSdkNotNeeded =
    "the release carries the shader translator, so nothing is built with .NET here";
// The reason of every row of the engine build on a system that cannot run it.
inline constexpr std::string_view kGameBuiltOnWindows =
    "the game is built on Windows; this system can check, decode, lift and verify the game and run the boot test";
#if defined(_WIN32)
inline constexpr bool kBuildsGameHere = true;
#else
inline constexpr bool kBuildsGameHere = false;
#endif
// What a system that builds no game is ready for once nothing it needs is missing.
inline constexpr std::string_view kReadyHereText =
    "This system can check, decode, lift and verify the game and run the boot test";
// Why the game is not built on this system, in the Overview hero's words.
inline constexpr std::string_view kBuiltOnWindowsReason =
    "The game is built on Windows; this system checks, decodes and boot-tests it";
// Why no engine build can start on this system; none where one can. Every
// starter of the engine build and every readiness text asks this, the
// Overview hero first.
std::optional<std::string_view> engine_build_refusal();
// Where a test draws Windows' pages on another system (or the other way
// round): kBuildsGameHere until then; none restores it.
void set_builds_game_here(std::optional<bool> value);

// One Python 3 the checks can see.
struct PythonCandidate {
  std::string program;            // a path or a bare name
  std::vector<std::string> args;  // leading arguments ("-3" for py)
  std::string version;            // as the interpreter printed it, such as 3.12.8
  bool operator==(const PythonCandidate&) const = default;
};

// A program a probe found: the version it printed and where it is.
struct ToolProbe {
  std::string version;
  std::filesystem::path path;
};

// --- The probes -------------------------------------------------------------

// A probe that has not answered by then is stopped and counts as absent.
inline constexpr std::chrono::milliseconds kDependencyProbeLimit = std::chrono::seconds(30);

// What the probes look at besides the environment; the defaults are the
// launcher's own (tests point them at a tree of their own).
struct DependencyProbes {
  std::string search_path;                       // search_path_text()
  std::optional<std::filesystem::path> engine;   // locate_engine()
  std::optional<std::filesystem::path> carried;  // tools_bin_dir()
  std::chrono::milliseconds limit = kDependencyProbeLimit;
  // Set where the game cannot be built (the engine's tools are Windows' own):
  // the rows of the engine build and its shaders are not needed here, for this reason.
  std::optional<std::string_view> builds_elsewhere = std::nullopt;
};
// The launcher's own; builds_elsewhere set to kGameBuiltOnWindows unless kBuildsGameHere.
DependencyProbes default_dependency_probes();

// Fifteen checks in table order, with the engine folder and its prebuilt translator found first.
std::vector<DependencyCheck> check_dependencies();
std::vector<DependencyCheck> check_dependencies(const DependencyProbes& probes,
                                                const std::optional<std::filesystem::path>& prebuilt_translator);
// Appends one check per row of `rows`, in their order.
void check_requirements(std::span<const Requirement> rows,
                        const std::optional<std::filesystem::path>& prebuilt_translator,
                        const DependencyProbes& probes, std::vector<DependencyCheck>& out);

// The tool PATH override, the separator, then PATH of the MSVC environment
// (empty when that is unavailable); the same for the whole process.
std::string search_path_text();
// The first folder of `path_text` (empty, blank and relative pieces skipped)
// holding the name, or on Windows the name with .exe, .cmd or .bat when it has
// no extension, as a file; none when no folder does.
std::optional<std::filesystem::path> find_on_path(std::string_view name);
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_text);
// What the program printed on standard output (invalid UTF-8 replaced), with
// PATH set to `path_text`; none when it cannot start, exits non-zero or
// outlives `limit`.
std::optional<std::string> run_capture(std::string_view program, const std::vector<std::string>& args);
std::optional<std::string> run_capture(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view path_text,
                                       std::chrono::milliseconds limit = kDependencyProbeLimit);
// The version word of one line, or of the first line of `text` that has one;
// a single number counts ("7").
std::optional<std::string> version_in_line(std::string_view line);
std::optional<std::string> version_in_output(std::string_view text);
// find_on_path, run_capture, version_in_output.
std::optional<ToolProbe> probe_tool(std::string_view name, const std::vector<std::string>& args,
                                    const DependencyProbes& probes);
// Carried python, the engine's venv python, "python", "py -3", "python3": those that print a version.
std::vector<PythonCandidate> python_candidates();
std::vector<PythonCandidate> python_candidates(const DependencyProbes& probes);
// Missing without a probe; Found without a minimum; otherwise the version
// against the minimum, the shorter list padded with zeros (3.25 equals 3.25.0).
DependencyStatus status_from_probe(const std::optional<ToolProbe>& probe, std::span<const uint32_t> minimum);

// --- The snapshot -----------------------------------------------------------

// A mutex-guarded optional value whose lock is held only to copy it in or
// out. A copy that throws under the lock marks the slot broken: from then on
// reads give nothing and writes are skipped.
template <class T>
class SnapshotSlot {
 public:
  std::optional<T> read() const {
    std::lock_guard lock(mutex_);
    if (broken_ || !value_) return std::nullopt;
    try {
      return std::optional<T>(*value_);
    } catch (...) {
      broken_ = true;
      return std::nullopt;
    }
  }
  void write(const T& value) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      value_ = value;
    } catch (...) {
      broken_ = true;
    }
  }
  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  std::optional<T> value_;
};

// The toolchain's facts forgotten, check_dependencies outside the lock, then
// the snapshot replaced; the new list in every case.
std::vector<DependencyCheck> run_dependency_check();
// A copy of the latest finished check; none before the first or once the snapshot is broken.
std::optional<std::vector<DependencyCheck>> dependency_snapshot();
// Body of a background re-check thread: run_dependency_check, result dropped.
void recheck_deps_thread();
// Starts recheck_deps_thread on a detached thread; the next frame reads the snapshot.
void start_recheck_deps_thread();
// Replaces what run_dependency_check runs (tests install stand-ins); an
// empty function restores check_dependencies.
void set_dependency_checker(std::function<std::vector<DependencyCheck>()> checker);
// Back to no finished check, as at start-up (tests of the checking state,
// which share the process with tests that stored a check).
void forget_dependency_snapshot();

// --- Texts ------------------------------------------------------------------

// "Installed", "Carried", "Too old", "Missing" or "Not needed". `carried` is
// the carried tools folder (tools_bin_dir() when not given).
std::string_view dependency_status_word(const DependencyCheck& check);
std::string_view dependency_status_word(const DependencyCheck& check, const std::optional<std::filesystem::path>& carried);
// The status as a phrase: "{text} at {path}", "{text} carried in tools\bin ({path})", "not found", the reason.
std::string dependency_status_detail(const DependencyCheck& check);
std::string dependency_status_detail(const DependencyCheck& check, const std::optional<std::filesystem::path>& carried);
// One sentence on what the configuration still needs.
std::string dependency_summary(std::span<const DependencyCheck> checks);
// Where the `rude` package must go for `python` (the decoder's Python, which
// runs it in isolated mode) to import it, on this system; the text of the
// Requirements row that finds it missing.
std::string rude_missing_text(const std::vector<std::string>& python, const std::optional<std::filesystem::path>& engine);

// The needed checks that are TooOld or Missing, in list order.
std::vector<const DependencyCheck*> needed_problems(std::span<const DependencyCheck> checks);
// Display names of the needed TooOld or Missing checks of stage BuildGame:
// from the snapshot (empty without one), or from `checks`.
std::vector<std::string> missing_build_dependencies();
std::vector<std::string> missing_build_dependencies(std::span<const DependencyCheck> checks);
// The install text of the row named exactly `name`; "see docs/TROUBLESHOOTING.md"
// when there is none or the row has no install hint.
std::string_view install_hint(std::string_view name);

// Whether `path` lies inside `folder`, compared component by component.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tarnwick
