#pragma once
// The engine build: build_game turns the engine folder and the chosen game
// data into a game Play can start. It checks the toolchain and takes the
// engine folder's lock, then runs eight steps in a fixed order; each step gets
// the task context and the build state that the steps hand on.
//
//   shared failure texts, note_game_files (slash_path_text is engine_folder.h's)
//   BuildState, StepResult and the eight steps
//   BuildServices: what the preparation asks of the toolchain layer
//   the lock
//   build_game

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/environment.h"
#include "tarnwick/engine/cmd_safe_path.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/mods/patches.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/tasks/tasks.h"
#include "tarnwick/toolchain/cpu_variant.h"
#include "tarnwick/toolchain/python_probe.h"
#include "tarnwick/toolchain/scan.h"

namespace tarnwick {

// --- Shared texts -------------------------------------------------------------

std::string creating_error(const std::filesystem::path& path, std::string_view error);  // "creating {}: {}"
std::string writing_error(const std::filesystem::path& path, std::string_view error);   // "writing {}: {}"
std::string copying_error(const std::filesystem::path& path, std::string_view error);   // "copying {}: {}"
std::string reading_error(const std::filesystem::path& path, std::string_view error);   // "reading {}: {}"
std::string starting_error(std::string_view program, std::string_view error);           // "starting {}: {}"
// "reading {member} from {package}: {error}"; the _alt form gives every line of the error.
std::string reading_from_error(std::string_view member, const std::filesystem::path& package, std::string_view error);
std::string reading_from_error_alt(std::string_view member, const std::filesystem::path& package,
                                   const qv::Error& error);

// Notes "game files: {text}".
void note_game_files(const TaskCtx& ctx, std::string_view text);

// --- The build state and the steps -----------------------------------------------

struct BuildServices;

// What build_game works out once and the steps hand on; lives for one call.
struct BuildState {
  // --- inputs of build_game
  std::filesystem::path exefs;                   // the folder that holds main
  std::filesystem::path game_data;               // the package read in place, or the RomFS folder
  std::optional<std::filesystem::path> add_on;   // add-on content folder
  // --- the preparation
  std::filesystem::path engine;                  // locate_engine
  std::filesystem::path work;                    // <engine>/work/build
  std::filesystem::path lock_file;               // <work>/.build.lock
  std::filesystem::path interpreter;             // tools\.venv's python, proven by step 0
  std::string interpreter_text;                  // its display text: the program of Python commands
  std::filesystem::path clang_cl;                // the toolchain's clang-cl
  const BuildServices* services = nullptr;
  // --- step 1
  std::filesystem::path mods;                    // <play>/mods; empty when the run folder is unknown
  std::optional<PatchSet> patches;               // recorded by step 7
  std::optional<PatchApplication> patch_result;
  // --- step 2 (used again by step 4)
  std::optional<std::filesystem::path> vcvars;   // the build tools' vcvars64.bat
  std::optional<CmdSafePath> cmd_root;           // the engine folder as cmd may be given it; its link goes with the state
  // --- steps 5 to 7
  std::optional<std::filesystem::path> translator;     // the prebuilt translator step 5 found
  std::optional<std::filesystem::path> romfs_overlay;  // the overlay folder step 6 used
  std::optional<std::filesystem::path> run_folder;     // set by step 7: the task's output
};

// A step succeeds, or fails with the one text the build ends with.
using StepResult = std::expected<void, std::string>;
using BuildStep = StepResult (*)(const TaskCtx& ctx, BuildState& state);

StepResult python_environment_step(const TaskCtx& ctx, BuildState& state);  // 0
StepResult prepare_exefs_step(const TaskCtx& ctx, BuildState& state);       // 1
StepResult recompile_step(const TaskCtx& ctx, BuildState& state);           // 2
StepResult texture_transcoders_step(const TaskCtx& ctx, BuildState& state); // 3
StepResult build_ravk_step(const TaskCtx& ctx, BuildState& state);          // 4
StepResult shader_translator_step(const TaskCtx& ctx, BuildState& state);   // 5
StepResult translate_shaders_step(const TaskCtx& ctx, BuildState& state);   // 6
StepResult write_ravk_ini_step(const TaskCtx& ctx, BuildState& state);      // 7



// --- What the build asks of the system ------------------------------------------


// The facts and checks the build takes from the toolchain layer and the
// machine; build_game uses the process's own (process_build_services),
// tests give theirs.
struct BuildServices {
  std::function<std::optional<std::filesystem::path>()> locate_engine;
  std::function<const qv::Result<ToolchainInfo>&()> toolchain;
  std::function<qv::Result<void>(const std::filesystem::path& clang_cl, const qv::platform::EnvPairs& env,
                                 const std::filesystem::path& work)>
      probe_toolchain;
  std::function<std::vector<EnvPair>()> inherited_env;  // name and value pairs, in order
  std::function<std::vector<std::string>()> missing_tools;  // display names
  std::function<std::string(std::string_view name)> install_hint;
  std::function<std::optional<std::string>()> cmake_version;
  std::function<PythonStatus(const std::filesystem::path& interpreter)> probe_python;
  std::function<std::optional<unsigned>()> processor_count;  // none when the system cannot tell
  std::function<CpuInfo()> cpu;
  std::function<std::optional<std::filesystem::path>()> vcvars;  // the build tools' vcvars64.bat
  std::function<std::optional<uint32_t>()> vcvars_version;        // the tools version cached_vcvars reports
  std::function<std::optional<std::filesystem::path>()> play_dir;
  std::function<std::string()> tool_path;  // PATH of the program_runs probes
};

const BuildServices& process_build_services();

// --- The lock -----------------------------------------------------------------

// "{pid} {seconds since 1970} {executable}\n".
std::string build_lock_text(int64_t pid, int64_t unix_seconds, std::string_view executable);

// The engine folder's lock: the file is created exclusively; one a live
// process holds refuses the build, a stale one is replaced. Releasing the
// value deletes the file.
class BuildLock {
 public:
  static std::expected<BuildLock, std::string> take(const std::filesystem::path& lock_file);
  BuildLock(BuildLock&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  ~BuildLock();

 private:
  explicit BuildLock(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path_;
};

// --- The build ------------------------------------------------------------------

inline constexpr std::string_view kNoEngineError = kNoEngineBeside;

// The whole engine task: the run folder, or the first failure's text.
std::expected<std::filesystem::path, std::string> build_game(const TaskCtx& ctx, std::filesystem::path exefs,
                                                             std::filesystem::path game_data,
                                                             std::optional<std::filesystem::path> add_on);
std::expected<std::filesystem::path, std::string> build_game(const TaskCtx& ctx, const BuildServices& services,
                                                             std::filesystem::path exefs,
                                                             std::filesystem::path game_data,
                                                             std::optional<std::filesystem::path> add_on);

}  // namespace tarnwick
