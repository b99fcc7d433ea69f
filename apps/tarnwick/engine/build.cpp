/*
 * Runs the engine build from the chosen game data to a folder that can be played. build_game first
 * fills a BuildState through the BuildServices callbacks: engine folder, toolchain, work folder,
 * lock, probe and tool checks. It then passes that state through kBuildSteps, where each step can
 * use what earlier ones stored. The first failure ends the build with its text. BuildLock keeps
 * other launcher processes out of the engine folder from the moment it is taken until build_game
 * returns.
 */
#include "tarnwick/engine/build.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "qv-platform/system.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/patches.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/task_errors.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/msvc_env.h"
#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/probe.h"
#include "tarnwick/toolchain/toolchain.h"

namespace tarnwick {

namespace fs = std::filesystem;

// --- Shared texts -------------------------------------------------------------

std::string creating_error(const fs::path& path, std::string_view error) {
  return fmt::format("creating {}: {}", shown(path), error);
}
std::string writing_error(const fs::path& path, std::string_view error) {
  return fmt::format("writing {}: {}", shown(path), error);
}
std::string copying_error(const fs::path& path, std::string_view error) {
  return fmt::format("copying {}: {}", shown(path), error);
}
std::string reading_error(const fs::path& path, std::string_view error) {
  return fmt::format("reading {}: {}", shown(path), error);
}
std::string starting_error(std::string_view program, std::string_view error) {
  return fmt::format("starting {}: {}", program, error);
}
std::string reading_from_error(std::string_view member, const fs::path& package, std::string_view error) {
  return fmt::format("reading {} from {}: {}", member, shown(package), error);
}
std::string reading_from_error_alt(std::string_view member, const fs::path& package, const qv::Error& error) {
  return fmt::format("reading {} from {}: {}", member, shown(package), error.text());
}

void note_game_files(const TaskCtx& ctx, std::string_view text) {
  task_note(*ctx.state, *ctx.log, fmt::format("game files: {}", text));
}

// --- The lock -----------------------------------------------------------------

std::string build_lock_text(int64_t pid, int64_t unix_seconds, std::string_view executable) {
  return fmt::format("{} {} {}\n", pid, unix_seconds, executable);
}

namespace {

// A lock file's text is a few dozen bytes; more is not ours.
constexpr uint64_t kLockReadLimit = 64 * 1024;

// The process id a lock's text names when that process still runs, none when
// the lock is stale (garbage, our own id, an ended process).
std::optional<uint32_t> live_lock_holder(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // Only the first word is judged: of "4120 1700000000 C:\\x.exe\n" that is "4120". Leading white
  // space is skipped, and a text of nothing else gives an empty word.
  const auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  const auto end = std::find_if(begin, text.end(), is_space);
  const std::string_view first(begin, end);
  uint32_t pid = 0;
  const auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // The whole word has to be a number that fits 32 bits. "12ab" stops the parse before the end,
  // "5000000000" is out of range and "-5" is no unsigned number, so all three count as stale.
  if (first.empty() || ec != std::errc() || ptr != first.data() + first.size()) return std::nullopt;
  // The lock tells processes apart, not tasks inside one: a text with our own id does not count as
  // a live holder.
  if (pid == qv::platform::current_process_id() || !qv::platform::process_alive(pid)) return std::nullopt;
  return pid;
}

// The lock's text, none when it cannot be read or is no UTF-8 (no lock then).
std::optional<std::string> read_lock(const fs::path& lock_file) {
  auto text = qv::read_small_text_file(lock_file, kLockReadLimit);
  if (!text || !qv::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// Writes the whole text under a temporary name and moves it to the lock's
// name unless something stands there: nobody ever reads a half-written lock.
qv::Result<void> place_lock(const fs::path& lock_file, std::string_view text) {
  const fs::path temporary = qv::temporary_path(lock_file);
  auto file = QV_TRY(qv::create_exclusive(temporary));
  auto placed = file.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // This rename decides who gets the lock. The text is already complete by then, and a name that
  // is taken makes it fail with the error BuildLock::take looks for.
  if (placed) placed = file.rename_no_replace(lock_file);
  // Closed before the removal below, since Windows may refuse to delete a file that is still open.
  auto closed = file.close();
  if (!placed) {
    // The removal's own error is dropped, so the caller sees why placing failed and not how the
    // cleanup went.
    std::error_code ec;
    fs::remove(temporary, ec);
    return placed;
  }
  return closed;
}

}  // namespace

// Of two launchers starting together exactly one places the lock; a stale
// lock is removed (when it still holds what was judged) and placing tried again.
std::expected<BuildLock, std::string> BuildLock::take(const fs::path& lock_file) {
  const auto exe = qv::platform::executable_path();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An unknown executable path leaves the last field empty. That does no harm to the lock, because
  // live_lock_holder reads only the process id.
  const std::string text = build_lock_text(qv::platform::current_process_id(), now, exe ? shown(*exe) : std::string());
  constexpr int kTries = 4;  // a stale lock that another launcher replaced meanwhile is judged again
  for (int attempt = 1;; ++attempt) {
    auto placed = place_lock(lock_file, text);
    if (placed) return BuildLock(lock_file);
    // An error other than a taken name will not go away by retrying, so it ends the loop at once.
    // The fourth collision ends here too, before the lock is judged again, so at most three locks
    // are judged in one call.
    if (!qv::already_exists(placed.error()) || attempt == kTries)
      return std::unexpected(writing_error(lock_file, placed.error().text()));
    const auto seen = read_lock(lock_file);
    if (seen)
      if (auto holder = live_lock_holder(*seen))
        return std::unexpected(fmt::format(
            "another Tarnwick build is already running (process {}) and is using this engine folder. Wait for it "
            "to finish; if no build window is open, end that process or delete {}",
            *holder, shown(lock_file)));
    // Read a second time because another launcher may have replaced the stale lock since it was
    // judged; a different text is left alone for the next round. Two failed reads compare equal as
    // well, so a lock that cannot be read is also removed.
    if (read_lock(lock_file) == seen) {
      std::error_code ec;
      fs::remove(lock_file, ec);
    }
  }
}

BuildLock::~BuildLock() {
  // Moving a BuildLock empties the source's path, so only the value that ends up holding the lock
  // deletes the file.
  if (!path_) return;
  std::error_code ec;
  fs::remove(*path_, ec);  // a failure to delete is ignored
}

// --- The services of this process ------------------------------------------------

const BuildServices& process_build_services() {
  // Built once and kept until the process ends, so the pointer in BuildState stays valid. The
  // written return type of .toolchain matters: a deduced one would drop the reference, and the
  // std::function would have only a temporary to refer to.
  static const BuildServices services{
      .locate_engine = [] { return locate_engine(); },
      .toolchain = []() -> const qv::Result<ToolchainInfo>& { return cached_toolchain(); },
      .probe_toolchain = [](const fs::path& clang_cl, const qv::platform::EnvPairs& env,
                            const fs::path& work) { return probe_toolchain(clang_cl, env, work); },
      .inherited_env = [] { return inherited_build_env(); },
      .missing_tools = [] { return missing_build_dependencies(); },
      .install_hint = [](std::string_view name) { return std::string(install_hint(name)); },
      .cmake_version = [] { return cached_build_tools_scan().cmake; },
      .probe_python = [](const fs::path& interpreter) { return probe_python_modules(interpreter); },
      .processor_count = []() -> std::optional<unsigned> { return qv::platform::processor_count(); },
      .cpu = [] { return detect_cpu(); },
      .vcvars = [] { return build_tools_vcvars_path(); },
      .vcvars_version = []() -> std::optional<uint32_t> {
        if (auto found = cached_vcvars()) return found->second;
        return std::nullopt;
      },
      .play_dir = [] { return play_dir(); },
      .tool_path = []() -> std::string { return tool_path_override(); },
  };
  return services;
}

// --- The build ------------------------------------------------------------------

namespace {

using BuildResult = std::expected<fs::path, std::string>;

// The position in this array is the step number used in build.h. Order matters because later steps
// read what earlier ones put into the state: step 4 uses the command root of step 2, and step 7
// sets the run folder.
constexpr BuildStep kBuildSteps[] = {
    python_environment_step, prepare_exefs_step,     recompile_step,         texture_transcoders_step,
    build_ravk_step,         shader_translator_step, translate_shaders_step, write_ravk_ini_step,
};

void note(const TaskCtx& ctx, std::string text) { task_note(*ctx.state, *ctx.log, std::move(text)); }

// Preparation 9: none when the version passes or cannot be read.
std::optional<std::string> cmake_too_old(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  const auto numbers = parse_tool_version(*version);
  // A version with fewer than two numbers, such as "3", cannot be compared and passes.
  if (!numbers || numbers->size() < 2) return std::nullopt;
  const uint32_t major = (*numbers)[0], minor = (*numbers)[1];
  // The minor number counts only for major 3: 3.25 and 4.0 pass, while 3.24 and 2.99 are refused.
  if (major > 3 || (major == 3 && minor >= 25)) return std::nullopt;
  return fmt::format(
      "CMake {}.{} is too old: the engine's projects need 3.25 or newer, and an older one stops with \"CMake "
      "Generate step failed\" instead of naming the version. Update it with `winget install Kitware.CMake` (or "
      "`winget upgrade Kitware.CMake`), restart the launcher, then press Build the game again.",
      major, minor);
}

}  // namespace

BuildResult build_game(const TaskCtx& ctx, fs::path exefs, fs::path game_data, std::optional<fs::path> add_on) {
  return build_game(ctx, process_build_services(), std::move(exefs), std::move(game_data), std::move(add_on));
}

// The checks run in a fixed order, and each returns at once with the text shown to the user.
// Nothing is created on disk by this function until the engine folder and the toolchain are known.
BuildResult build_game(const TaskCtx& ctx, const BuildServices& services, fs::path exefs, fs::path game_data,
                       std::optional<fs::path> add_on) {
  BuildState state;
  state.exefs = std::move(exefs);
  state.game_data = std::move(game_data);
  state.add_on = std::move(add_on);
  // Only the address is kept, so the services must outlive the call.
  state.services = &services;

  // 1 and 2: the engine folder and the toolchain.
  const auto engine = services.locate_engine();
  if (!engine) return std::unexpected(missing_engine_text());
  state.engine = *engine;
  // Held by reference and read again after the lock is taken, so the callback must return
  // something that lasts, not a temporary.
  const qv::Result<ToolchainInfo>& toolchain = services.toolchain();
  if (!toolchain) return std::unexpected(toolchain.error().text());
  state.clang_cl = toolchain->clang_cl;

  // 3 and 4: what the build runs with.
  note(ctx, fmt::format("toolchain: {}", toolchain_summary(*toolchain)));
  note(ctx, fmt::format("toolchain fingerprint: {}", toolchain_fingerprint(*toolchain)));
  // Both name and value must match to stay silent. The same name with another value is still
  // reported as ignored.
  for (const auto& [name, value] : services.inherited_env()) {
    // The variable the toolchain itself was found by (NX_LLVM) is handed on
    // as checked: it is not ignored, so the build does not say so.
    if (std::ranges::any_of(toolchain->env, [&](const auto& pair) { return pair.first == name && pair.second == value; }))
      continue;
    note(ctx, fmt::format("ignoring the inherited {}={}: it would point the build at a toolchain or Python "
                          "environment that was not checked",
                          name, value));
  }

  // 5 and 6: the work folder and the lock.
  state.work = engine_path(state.engine, "work\\build");
  state.lock_file = state.work / ".build.lock";
  std::error_code ec;
  // The lock file lies directly in this folder, so the folder has to exist before BuildLock::take.
  // One left by an earlier build is no error.
  fs::create_directories(state.work, ec);
  if (ec) return std::unexpected(creating_error(state.work, io_error_text(ec)));
  // Taken before the toolchain probe, which is given a folder inside the shared work folder. The
  // value must stay a named local: its destructor deletes the lock file on every return below,
  // failed or not.
  auto lock = BuildLock::take(state.lock_file);
  if (!lock) return std::unexpected(std::move(lock.error()));

  // 7: the toolchain compiles and links.
  if (auto probed = services.probe_toolchain(toolchain->clang_cl, toolchain->env, state.work / "toolchain-probe");
      !probed)
    return std::unexpected(fmt::format("the build cannot start. {}", probed.error().text()));
  note(ctx, fmt::format("the toolchain compiles and links a test file ({} with its own headers, libraries and SDK)",
                        shown(toolchain->clang_cl)));

  // 8 and 9: the tools the engine's projects need.
  if (const auto missing = services.missing_tools(); !missing.empty()) {
    // Collects every missing tool before failing, so one message names them all with their install
    // commands, in the form "a (`x`), b (`y`)".
    std::string list;
    for (const auto& name : missing) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{} (`{}`)", name, services.install_hint(name));
    }
    return std::unexpected(fmt::format(
        "the game build needs tools this PC does not have: {}. Each one is a single install command; see "
        "docs/TROUBLESHOOTING.md",
        list));
  }
  if (auto too_old = cmake_too_old(services.cmake_version())) return std::unexpected(std::move(*too_old));

  // Only the path is worked out here; step 0 is the one that proves the interpreter.
  state.interpreter = qv::platform::venv_python(engine_venv_dir(state.engine));
  state.interpreter_text = shown(state.interpreter);
  for (BuildStep step : kBuildSteps)
    if (auto done = step(ctx, state); !done) return std::unexpected(std::move(done.error()));
  // The steps can all succeed and still leave run_folder unset, so it is checked before being
  // dereferenced.
  if (!state.run_folder) return std::unexpected(std::string("APPDATA is not set"));
  return *state.run_folder;
}

}  // namespace tarnwick
