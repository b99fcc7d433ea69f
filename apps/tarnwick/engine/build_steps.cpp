// Steps 0, 1, 2 and 4 of the engine build: the Python environment, the
// prepared ExeFS with its code patches, the recompile of the game code and
// the game executable.
#include "tarnwick/engine/build_steps.h"

#include <algorithm>
#include <set>
#include <variant>
#include <system_error>

#include <fmt/format.h>

#include "qv-platform/program_names.h"
#include "qv-platform/system.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"
#include "tarnwick/engine/build_retries.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/tasks/task_errors.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/toolchain/cmake_cache.h"
#include "tarnwick/toolchain/python.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::string venv_needs_python_error(std::string_view failure) {
  return fmt::format(
      "creating tools\\.venv needs a Python 3.9 or newer: {}. Install Python with `winget install "
      "Python.Python.3.12`, restart the launcher, then press Build the game again",
      failure);
}

std::string cpu_unsupported_error(std::string_view missing) {
  return fmt::format("{}\n\nThe game cannot be built for this processor.", missing);
}

// Above three processors, two are left free: 16 gives "14" and 4 gives "2", while 0 to 3 give "1".
// Comparing before subtracting keeps the unsigned value from wrapping round.
std::string build_jobs_text(std::optional<unsigned> processors) {
  if (!processors) return "8";
  return fmt::format("{}", *processors > 3 ? *processors - 2 : 1u);
}

namespace {

void note(const TaskCtx& ctx, std::string text) { task_note(*ctx.state, *ctx.log, std::move(text)); }
void note_str(const TaskCtx& ctx, std::string_view text) { task_note_str(*ctx.state, *ctx.log, text); }

// A relative path of a command table, with this system's separators.
std::string rel(std::string_view windows_form) { return qv::platform::native_relative(windows_form).string(); }

// The optional must hold a failure, because it is dereferenced unchecked; callers test it first.
StepResult failed(std::optional<std::string> failure) { return std::unexpected(std::move(*failure)); }

// Runs a command of a step in `folder`; none on success.
std::optional<std::string> run(const TaskCtx& ctx, const fs::path& folder, std::string_view program,
                               const std::vector<std::string>& arguments, const std::vector<EnvPair>& env = {}) {
  return run_task_command(ctx, folder, program, arguments, env);
}

}  // namespace

// --- Step 0: the Python environment ----------------------------------------------

StepResult python_environment_step(const TaskCtx& ctx, BuildState& state) {
  // The probe runs both first and last. A pass at the start skips the step; otherwise the
  // environment is reset, created and filled, and only a pass at the end marks the step Done.
  constexpr size_t kStep = 0;
  start_task_step(*ctx.state, kStep);
  const BuildServices& services = *state.services;
  const fs::path venv = engine_venv_dir(state.engine);

  const PythonStatus first = services.probe_python(state.interpreter);
  if (const auto* ready = std::get_if<PythonProbe>(&first)) {
    note(ctx, fmt::format("Python environment: {} (Python {}) passed the interpreter and import probe",
                          ready->executable, ready->version));
    set_task_step_str(*ctx.state, *ctx.log, kStep, StepState::Skipped, "already set up");
    return {};
  }
  // The two cases differ only in what the log says; both go on to the same reset and rebuild.
  if (std::holds_alternative<PythonMissing>(first)) {
    note(ctx, fmt::format("Python environment: {} is missing; creating it", shown(venv)));
  } else {
    note(ctx, fmt::format("Python environment: {} failed the probe: {}", state.interpreter_text,
                          python_status_text(first)));
    note(ctx, fmt::format("removing only the engine's generated {} and recreating it", shown(venv)));
  }
  // The reset comes before any creating command, and when it fails none of them runs.
  if (auto reset = reset_unusable_venv(state.engine); !reset) return std::unexpected(reset.error().text());

  const std::string venv_rel = rel("tools\\.venv");
  const std::string requirements = rel("recomp\\requirements.txt");
  // Decided once, because the answer picks the commands here and also the " (pip)" mark in the
  // final status.
  const bool with_uv = program_runs("uv", services.tool_path());
  if (with_uv) {
    if (auto f = run(ctx, state.engine, "uv", {"venv", venv_rel, "--python", "3.13"})) return failed(f);
    // The environment is never activated, so uv is told by path where to install.
    if (auto f = run(ctx, state.engine, "uv", {"pip", "install", "--python", venv_rel, "-r", requirements}))
      return failed(f);
  } else {
    note_str(ctx, "uv is not installed: the Python environment is made with the interpreter on this PC and pip "
                  "installs its packages");
    // The launcher's failure is dropped: its lines are in the task's log already.
    if (run(ctx, state.engine, "py", {"-3", "-m", "venv", venv_rel})) {
      // A cancel is no missing Python: it reads as the cancel it is.
      if (ctx.cancel->load()) return std::unexpected(std::string(kCancelledTaskText));
      // Reached only when the py launcher failed, so this is the second and last way to create the
      // environment. The cancel flag is read again because a cancel may also have stopped this
      // command.
      if (auto f = run(ctx, state.engine, "python", {"-m", "venv", venv_rel}))
        return std::unexpected(ctx.cancel->load() ? std::string(kCancelledTaskText) : venv_needs_python_error(*f));
    }
    // Pip runs through the interpreter being probed, so that the packages land where the second
    // probe looks for them.
    if (auto f = run(ctx, state.engine, state.interpreter_text,
                     {"-m", "pip", "install", "--disable-pip-version-check", "--no-input", "-r", requirements}))
      return failed(f);
  }

  // Commands that exit well do not prove that the packages import, so the step's opening probe is
  // repeated and its answer decides.
  const PythonStatus second = services.probe_python(state.interpreter);
  const auto* proven = std::get_if<PythonProbe>(&second);
  if (!proven) {
    const std::string status = python_status_text(second);
    // The step shows the short probe status, while the returned error carries the longer advice on
    // what to delete.
    set_task_step_str(*ctx.state, *ctx.log, kStep, StepState::Failed, status);
    return std::unexpected(fmt::format(
        "tools\\.venv was created but does not pass the Python probe: {}. Delete {} and press Build the game again; "
        "do not uninstall other Python versions, because only this generated environment is replaced.",
        status, shown(venv)));
  }
  note(ctx, fmt::format("Python environment verified: {} (Python {}) imports every lifter package",
                        proven->executable, proven->version));
  set_task_step_str(*ctx.state, *ctx.log, kStep, StepState::Done,
                    fmt::format("{} ready{}", qv::platform::native_relative("tools\\.venv").string(),
                                with_uv ? "" : " (pip)"));
  return {};
}

// --- Step 1: the ExeFS and its code patches ----------------------------------------

StepResult prepare_exefs_step(const TaskCtx& ctx, BuildState& state) {
  // The order matters: the script runs first, then main's build id and size are read to load the
  // patches, and only an applicable set is applied.
  constexpr size_t kStep = 1;
  start_task_step(*ctx.state, kStep);
  // With -I Python runs isolated, so PYTHON* variables and the user's own site-packages do not
  // influence the script.
  if (auto f = run(ctx, state.engine, state.interpreter_text,
                   {"-I", rel("tools\\nso\\prepare_exefs.py"), "--exefs", shown(state.exefs)}))
    return failed(f);

  const auto play = state.services->play_dir();
  // No play folder is not an error in this step: the mods path stays empty and no build owner is
  // recorded. write_ravk_ini_step is the one that fails for it.
  state.mods = play ? *play / "mods" : fs::path();
  const fs::path main = state.exefs / "main";
  std::error_code ec;
  // On an error file_size returns the largest uintmax_t, so ec is checked below and the loader
  // gets no size instead of that number.
  const uintmax_t size = fs::file_size(main, ec);
  PatchSet& patches = state.patches.emplace(
      load_exefs_patches(state.mods, read_main_build_id(main), ec ? std::nullopt : std::optional<uint64_t>(size)));
  // Checked before apply_code_patches is called, so one bad patch stops the build instead of
  // leaving a partly patched main.
  if (!patches_applicable(patches))
    return std::unexpected(fmt::format(
        "the installed ExeFS patches cannot be applied, so the build stopped before lifting any code:\n{}",
        patch_problems_text(patches)));
  auto applied = apply_code_patches(patches, main);
  if (!applied) return std::unexpected(applied.error().text());
  // The result is moved into the build state, so from here on it is read through this reference
  // and not through applied.
  const PatchApplication& result = state.patch_result.emplace(std::move(*applied));
  // Play in another data folder sharing this engine folder learns that the game here is no longer its own.
  if (play)
    if (auto owned = record_engine_build_owner(state.engine, patches, play->parent_path()); !owned)
      note(ctx, fmt::format("{}; Play in another data folder sharing this engine will not know", owned.error().text()));
  // Active means free of errors and with something to write: one file with three writes, one with
  // none and one with an error count as 1.
  const auto active = std::count_if(patches.records.begin(), patches.records.end(),
                                    [](const PatchRecord& r) { return !r.error && !r.writes.empty(); });
  if (result.write_count == 0)
    note_str(ctx, "exefs patches: none active");
  else
    note(ctx, fmt::format("exefs patches: {} active file(s), {} record(s), main {} -> {}", active, result.write_count,
                          result.original_sha256.substr(0, 12), result.patched_sha256.substr(0, 12)));
  set_task_step(*ctx.state, *ctx.log, kStep, StepState::Done,
                fmt::format("game\\dump\\exefs ready{}",
                            result.write_count ? fmt::format(" + {} patch record(s)", result.write_count) : ""));
  return {};
}

// --- Step 2: the recompile of the game code ------------------------------------------

namespace {

// The merged hook-site file under the command-safe root. A file outside the
// engine folder would reach cmd's line as it is, so it is refused; links are
// resolved before the two are compared.
std::expected<std::string, std::string> sites_under_root(const fs::path& sites, const fs::path& engine,
                                                         const fs::path& root) {
  // The deepest part of the path that exists is resolved and the rest kept:
  // the engine's own main.sites may be missing, and so may its folder.
  const auto resolve = [](const fs::path& p) -> std::optional<fs::path> {
    // Walks up until a part resolves, collecting the names it passes. If C:\E\work exists but
    // build does not, C:\E\work\build\main.sites fails twice, then C:\E\work resolves and
    // build\main.sites is put back behind it.
    fs::path rest;
    for (fs::path at = p; !at.empty(); at = at.parent_path()) {
      if (auto r = qv::platform::resolved_path(at)) return rest.empty() ? *r : *r / rest;
      // The first name is taken alone because joining an empty path would add a trailing
      // separator.
      rest = rest.empty() ? at.filename() : at.filename() / rest;
      // A root is its own parent, so without this check the loop would never end on one that does
      // not resolve.
      if (at == at.parent_path()) break;
    }
    return std::nullopt;
  };
  const auto real_sites = resolve(sites);
  const auto real_engine = resolve(engine);
  if (real_sites && real_engine) {
    // The comparison goes by path parts, not by text prefix. From C:\E, the file
    // C:\E\work\build\main.sites gives work\build\main.sites and is accepted, while
    // C:\E2\main.sites gives ..\E2\main.sites and is refused. Paths on different drives give an
    // empty result, which is refused too.
    const fs::path relative = real_sites->lexically_relative(*real_engine);
    if (!relative.empty() && *relative.begin() != ".." && relative.is_relative()) return shown(root / relative);
  }
  return std::unexpected(
      fmt::format("the hook-site file {} is not inside the engine folder {}", shown(sites), shown(engine)));
}

// Used as a format string, so it has to stay constexpr for fmt to check it at compile time; its
// one placeholder takes the install command.
constexpr std::string_view kNoBitHeader =
    "the C++ standard library the build is using has no `<bit>` header. That means the Visual Studio C++ tools in "
    "use are older than 2022, or the C++ workload's libraries are missing from the install.\n\nInstall the current "
    "tools with:\n{}\n\nthen press Build the game again.";

}  // namespace

StepResult recompile_step(const TaskCtx& ctx, BuildState& state) {
  // Works in three parts: checks that log what they find or clear a stale cache, then the
  // environment pairs and the command-safe root, then the script with at most one retry. Done is
  // set only after the libraries have been seen on disk.
  constexpr size_t kStep = 2;
  start_task_step(*ctx.state, kStep);
  const BuildServices& services = *state.services;
  const fs::path build = engine_path(state.engine, "work\\build\\ravk");

  // A missing NASM is only noted, and the step goes on.
  if (!program_runs("nasm", services.tool_path()))
    note_str(ctx, "NASM is not installed: the AV1 decoder is built in C only, so cutscene movies play slower");
  // A value here is the reason against reuse. Clearing the cache now spares the script a run that
  // would fail on it.
  if (auto reason = check_cmake_cache(build, state.clang_cl,
                                      shown(engine_path(state.engine, "recomp\\cmake\\clang-cl.cmake")))) {
    note(ctx, fmt::format("the recompile build folder cannot be reused: {}; clearing its CMake cache", *reason));
    clear_cmake_cache(build);
  }
  const std::string jobs = build_jobs_text(services.processor_count());

  // Kept in the build state because build_ravk_step hands the same path to its own script.
  state.vcvars = services.vcvars();
  if (!state.vcvars)
    note_str(ctx, "visual studio: not found; the engine's scripts will look for it themselves");
  else if (auto version = services.vcvars_version())
    note(ctx, fmt::format("visual studio: {} (tools version {})", shown(*state.vcvars), *version));
  else
    note(ctx, fmt::format("visual studio: {}", shown(*state.vcvars)));

  const CpuInfo cpu = services.cpu();
  const auto variant = pick_cpu_variant(cpu);
  // Logged before the variant is checked, so the log describes the processor even when it is
  // refused on the next line.
  note(ctx, fmt::format("cpu: {}", cpu_report_line(cpu, variant)));
  if (!variant) return std::unexpected(cpu_unsupported_error(variant.error().text()));
  note(ctx, fmt::format("cpu build: {} ({})", cpu_variant_name(*variant), cpu_variant_description(*variant)));

  std::vector<EnvPair> env = {{"NX_JOBS", jobs}, {"RAVK_CPU_VARIANT", std::string(cpu_variant_name(*variant))}};
  if (state.vcvars) env.emplace_back("NX_VCVARS", shown(*state.vcvars));

  // The list of mod sites only feeds the log; what the script receives is the path of the merged
  // file.
  auto sites = collect_hook_sites(state.engine, state.mods);
  if (!sites) return std::unexpected(sites.error().text());
  if (!sites->sites.empty()) {
    // A site's source is "{file label}:{line}".
    std::set<std::string> labels;
    // The set drops repeats and sorts: b.txt:4, a.txt:9 and b.txt:12 become "a.txt, b.txt". A
    // source without a colon is kept whole.
    for (const auto& site : sites->sites) labels.insert(site.source.substr(0, site.source.find(':')));
    std::string names;
    for (const auto& label : labels) names += (names.empty() ? "" : ", ") + label;
    note(ctx, fmt::format("hook sites: main.sites plus {} from mods ({})", sites->sites.size(), names));
  } else {
    note_str(ctx, "hook sites: main.sites (no installed mod adds any)");
  }
  auto root = cmd_safe_path(state.engine);
  if (!root) return std::unexpected(root.error().text());
  // The link is removed when its CmdSafePath is destroyed, so the value lives in the build state
  // and not in a local, which would end with this step. It is emplaced because the type can be
  // moved into place but not assigned.
  state.cmd_root.emplace(std::move(*root));
  const fs::path& safe = state.cmd_root->path();
  // RAVK_SITES must go through the same root as the working folder, or the engine folder's special
  // characters would come back in through this value.
  auto ravk_sites = sites_under_root(sites->path, state.engine, safe);
  if (!ravk_sites) return std::unexpected(std::move(ravk_sites.error()));
  env.emplace_back("RAVK_SITES", std::move(*ravk_sites));

  // The script is named relative to the working folder, which keeps the folder's own path out of
  // the command line.
  const std::vector<std::string> arguments = {"/C", rel("recomp\\scripts\\build_game.cmd"), "ravk"};
  if (auto failure = run(ctx, safe, "cmd", arguments, env)) {
    // Tested before the cache causes, because clearing a cache cannot supply a missing header.
    if (failure->find("'bit' file not found") != std::string::npos)
      return std::unexpected(fmt::format(kNoBitHeader, kInstallVsBuildTools));
    // Only these two causes are worth a second run; any other failure is returned as it is.
    if (!is_unusable_cmake_cache(*failure) && !is_clang_driver_mismatch(*failure)) return failed(failure);
    note_str(ctx, "the build folder holds a cache CMake cannot reuse; clearing it and configuring again");
    clear_cmake_cache(build);
    // A second failure is returned whatever its cause, so the script runs at most twice.
    if (auto again = run(ctx, safe, "cmd", arguments, env)) return failed(again);
  }

  std::string missing;
  // The script's success is not taken as proof: every module needs its library as a regular file,
  // and a link or folder of that name counts as missing. With two absent, the text reads "sdk,
  // rtld".
  for (auto module : kRecompiledModules) {
    std::error_code ec;
    if (fs::symlink_status(build / fmt::format("ravk_{}.lib", module), ec).type() == fs::file_type::regular) continue;
    if (!missing.empty()) missing += ", ";
    missing += module;
  }
  if (!missing.empty())
    return std::unexpected(
        fmt::format("the recompile wrote no libraries for {} in {}; its log above says why (usually a compiler or "
                    "Visual Studio C++ problem, or a full disk)",
                    missing, shown(build)));
  // The word "six" is fixed text and has to follow the length of kRecompiledModules.
  set_task_step(*ctx.state, *ctx.log, kStep, StepState::Done, fmt::format("six modules compiled ({} jobs)", jobs));
  return {};
}

// --- Step 4: ravk.exe --------------------------------------------------------------

StepResult build_ravk_step(const TaskCtx& ctx, BuildState& state) {
  // Relies on recompile_step having run before it, since that is where state.vcvars is filled.
  constexpr size_t kStep = 4;
  start_task_step(*ctx.state, kStep);
  std::vector<EnvPair> env;
  if (state.vcvars) env.emplace_back("NX_VCVARS", shown(*state.vcvars));

  const fs::path build_root = engine_path(state.engine, "game-build\\ravk\\build");
  std::error_code ec;
  // When the build root does not exist yet, the iterator sets ec and the loop is skipped without
  // an error.
  for (fs::directory_iterator it(build_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto reason = check_cmake_cache(it->path(), state.clang_cl, "")) {
      note(ctx, fmt::format("{} cannot be reused: {}; clearing its CMake cache", shown(it->path()), *reason));
      clear_cmake_cache(it->path());
    }
  }

  // The context holds ctx by reference, so it must not outlive this call.
  BuildCommandContext command{ctx, state.engine, env, state.services->tool_path()};
  // The known causes have been retried by the time this returns, so a failure ends the step, and
  // the sweep for linker files follows only a successful build.
  if (auto built = build_with_retries(build_root, command); !built) return built;
  if (const size_t removed = remove_linker_temp_files(build_root))
    note(ctx, fmt::format("removed {} leftover linker temp file(s) from the build folder", removed));

  const fs::path dll = engine_path(state.engine, "runtime\\third_party\\lumbrel\\lumbrel.dll");
  // The DLL is optional: a missing one is passed over silently, and a failed copy is noted while
  // the step still ends as Done.
  if (fs::exists(dll, ec)) {
    fs::copy_file(dll, build_root / "release" / "lumbrel.dll", fs::copy_options::overwrite_existing, ec);
    if (ec) note(ctx, fmt::format("copying lumbrel.dll beside ravk.exe: {} (standard rumble will be used)", io_error_text(ec)));
  }
  (void)stamp_game_icon();
  set_task_step_str(*ctx.state, *ctx.log, kStep, StepState::Done, "ravk.exe built");
  return {};
}

}  // namespace tarnwick
