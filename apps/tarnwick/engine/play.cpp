#include "tarnwick/engine/play.h"

#include "tarnwick/engine/reshade.h"
#include "tarnwick/engine/version_stamps.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/game_process.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/gamedata/nup_data.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeDll = "runtime\\third_party\\lumbrel\\lumbrel.dll";
constexpr std::string_view kMainModule = "game\\dump\\exefs\\main";

// Metadata readable, neither a folder nor a symbolic link.
bool is_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

std::string text_of(const fs::path& p) { return qv::utf8_lossy(p.string()); }

std::optional<uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  const uint64_t size = fs::file_size(p, ec);
  return ec ? std::nullopt : std::optional(size);
}

const std::string* ini_value(const IniValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// Step 4: a package that keeps files packed needs an engine that reads them.
std::optional<std::string> packed_reader_problem(const fs::path& play, const IniValues& values) {
  const std::string* romfs = ini_value(values, "fs.romfs");
  if (values.empty() || !romfs || !is_file(fs::path(*romfs)) || !packed_files_summary(fs::path(*romfs)))
    return std::nullopt;
  const std::string* packed_nup = ini_value(values, "engine.packed_nup");
  const std::string* overlay = ini_value(values, "fs.romfs_overlay");
  const bool reader_present =
      (packed_nup && qv::trim_whitespace(*packed_nup) == "1") || (overlay && is_folder(fs::path(*overlay)));
  const bool too_old = engine_predates_packed_reader(play);
  if (!too_old && reader_present) return std::nullopt;
  const std::string* built_by = ini_value(values, "engine.built_by");
  const std::string version = built_by ? *built_by : "0.1.19 or older";
  const std::string reason =
      too_old ? fmt::format("this game folder was built by Tarnwick {}, whose engine cannot read a package that keeps "
                            "some files packed.",
                            version)
              : fmt::format("this game folder says it was built by Tarnwick {}, but its engine is older than the "
                            "reader for packages that keep some files packed (the rebuild reused an old ravk.exe).",
                            version);
  return fmt::format("{} Press Build the game to rebuild it with this release.", reason);
}

// Step 6: the installed ExeFS patches against the last build. The engine
// folder's game may have been built since by another data folder sharing it;
// then the patches are not what changed.
std::optional<std::string> patch_problem(const fs::path& engine, const fs::path& data) {
  const fs::path main = engine_path(engine, kMainModule);
  const PatchSet set = load_exefs_patches(data / "play" / "mods", read_main_build_id(main), size_of(main));
  if (!patches_applicable(set))
    return fmt::format("the installed ExeFS patches cannot be applied: {}", patch_problems_text(set));
  if (auto other = engine_built_for_another(engine, data, set))
    return fmt::format("the game in the engine folder {} was last built for another data folder that shares it "
                       "({}): press Build the game to build it for this one, then Play again",
                       text_of(engine), text_of(*other));
  if (patches_changed_since_build(set))
    return std::string("the active ExeFS patches have changed since the last build: press Build the game, then Play "
                       "again");
  return std::nullopt;
}

// Step 7: the runtime DLL beside the game, copied again when it differs from
// the engine's (a stale copy would load an older runtime), but only over a
// copy Play placed itself: its digest is in applied.json. A DLL the player put
// there stays; the notice says so.
std::optional<std::string> place_runtime_dll(const fs::path& engine, const fs::path& play, AppliedKeys& applied) {
  const fs::path source = engine_path(engine, kRuntimeDll);
  const fs::path copy = play / "lumbrel.dll";
  if (!is_file(source)) return std::nullopt;
  auto bytes = qv::read_file(source);
  if (!bytes) return std::nullopt;
  const std::string want = qv::sha256_hex(*bytes);
  const std::string key(kRuntimeDllDigestKey);
  std::error_code ec;
  const auto kind = fs::symlink_status(copy, ec).type();
  if (kind != fs::file_type::not_found) {
    std::optional<std::string> have;
    if (is_file(copy))
      if (auto hex = qv::file_sha256_hex(copy)) have = std::move(*hex);
    if (have == want) {
      applied[key] = want;
      return std::nullopt;
    }
    const auto placed = applied.find(key);
    if (!have || placed == applied.end() || placed->second != *have)
      return std::string("lumbrel.dll in the play folder is not the engine's and was not placed by Tarnwick, so it "
                         "stays as it is; delete it to have Play put the engine's there");
  }
  // Whole or not at all; a failed copy does not stop Play.
  if (qv::write_file_atomic(copy, std::span<const uint8_t>(*bytes))) applied[key] = want;
  return std::nullopt;
}

bool repair_running(const std::vector<TaskSlot>& tasks) {
  for (const auto& slot : tasks) {
    if (slot.kind != TaskKind::Repair) continue;
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return true;
  }
  return false;
}

}  // namespace

std::vector<qv::platform::EnvEdit> game_environment(const fs::path& engine, bool re_shade) {
  using qv::platform::EnvEdit;
  std::vector<EnvEdit> env = {EnvEdit::set("HRTM_LAUNCHER_DIR", text_of(engine)),
                              EnvEdit::set("HRTM_DIAG_WATCHDOG_SECONDS", "30"), EnvEdit::set("HRTM_GFX_LOG_FPS", "1")};
  if (!re_shade) {
    env.push_back(EnvEdit::set("DISABLE_VK_LAYER_reshade_1", "1"));
    env.push_back(EnvEdit::set("DISABLE_VK_LAYER_reshade", "1"));
  }
  return env;
}

std::optional<uint32_t> find_game_process() {
  const auto engine = locate_engine();
  if (!engine) return std::nullopt;
  return qv::platform::find_game_process(built_game_exe_path(*engine).parent_path());
}

void play_game(PlayHost& host) {
  // A second start would fight the first over its files and window.
  if (auto running = find_game_process()) {
    if (auto window = qv::platform::find_game_window(*running)) (void)qv::platform::raise_window(*window);
    host.toast("The game is already running", Tone::Info);
    return;
  }
  // 1, 2: the repair task writes the packed files first; the shell calls Play again.
  if (repair_running(host.tasks)) {
    host.play_after_repair = true;
    host.toast("Writing the files this package keeps packed: the game starts when that finishes", Tone::Info);
    return;
  }
  if (auto pending = pending_packed_files()) {
    host.play_after_repair = true;
    host.toast("This package keeps some of its files packed: writing them first, then the game starts", Tone::Info);
    if (!host.repair_package_path) host.repair_package_path = std::move(pending->package);
    host.start_task(TaskKind::Repair);
    return;
  }

  // 3: every check before the first write.
  auto fail = [&](std::string text) { host.toast(std::move(text), Tone::Error); };
  const auto engine = locate_engine();
  if (!engine) return fail("the engine was not found");
  const auto data = data_dir();
  if (!data) return fail("APPDATA is not set");
  const fs::path play = *data / "play";
  const fs::path exe = built_game_exe_path(*engine);
  const fs::path ini = play / "ravk.ini";
  if (!is_file(exe) || !is_file(ini)) return fail("the game is not built yet: run Build the game on Game Setup");
  if (auto problem = packed_reader_problem(play, read_ini_file(ini))) return fail(std::move(*problem));
  if (pending_packed_files())
    return fail("this package keeps some of its files packed: press Play again and the launcher writes them into "
                "your work folder first");
  if (auto problem = patch_problem(*engine, *data)) return fail(std::move(*problem));

  AppliedKeys applied = read_applied_keys();
  const AppliedKeys before_dll = applied;
  if (auto notice = place_runtime_dll(*engine, play, applied)) host.toast(std::move(*notice), Tone::Info);
  const AppliedKeys with_dll = applied;
  (void)stamp_game_icon();
  if (auto written = write_engine_ini(play, host.config.graphics, host.config.audio.master, applied)) {
    write_applied_keys(applied);
  } else {
    // The DLL's digest is kept all the same, or the copy would count as the player's next time.
    if (with_dll != before_dll) write_applied_keys(with_dll);
    // The game still starts, but the player learns its settings were not applied.
    host.toast(fmt::format("the game starts with its settings files as they are: {}", written.error().text()),
               Tone::Warning);
  }
  const fs::path log = play / "ravk.log";
  const uint64_t start_offset = size_of(log).value_or(0);

  const bool re_shade = host.config.graphics.re_shade;
  if (re_shade && exe.has_parent_path()) (void)force_shortcut_modifiers_off(exe.parent_path() / "ReShade.ini");
  qv::platform::ProcessOptions options;
  options.argv = {exe.string()};
  options.working_dir = play;
  options.env = game_environment(*engine, re_shade);
  options.output = qv::platform::OutputMode::Inherit;
  options.input_mode = qv::platform::InputMode::Inherit;
  options.outlives_launcher = true;  // closing the launcher does not end the game
  auto child = qv::platform::Process::start(std::move(options));
  if (!child) return fail(fmt::format("starting {}: {}", text_of(exe), child.error().message()));
  spawn_game_watcher(std::move(*child), log, start_offset, host.watch, host.watch_stop);
  host.toast("Starting Brasswind: Harrowmere", Tone::Success);
}

}  // namespace tarnwick
