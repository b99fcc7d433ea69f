/*
 * Copies the shipped presets and shaders beside the built game and edits ReShade.ini as lines of
 * text, carrying over the lines it has no business with. apply_reshade_preset checks first, copies
 * next and rewrites the ini last, so a failed copy of a shader or of the chosen preset leaves the
 * ini as it was. Turning off the forced modifiers is a separate path: force_shortcut_modifiers_off
 * makes one pass over the file, and wait_for_reshade_ini repeats it at intervals, on a background
 * thread when start_reshade_wait began it. Both paths read the ini through read_reshade_ini.
 */
#include "tarnwick/engine/reshade.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/data/snapshots.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

fs::path presets_dir(const fs::path& engine) { return engine / "reshade" / "Presets"; }
fs::path shaders_dir(const fs::path& engine) { return engine / "reshade" / "Shaders"; }

// A regular file itself, not a link to one.
bool is_plain_file(const fs::path& p) {
  // symlink_status looks at the path itself, where status would follow a link to its target. A
  // missing path or an error gives some other type, so the answer is false and nothing is thrown.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

std::vector<std::string> presets_of(const fs::path& engine) {
  std::vector<std::string> names;
  FolderListing listing(presets_dir(engine));
  while (auto name = next_preset_file(listing)) names.push_back(std::move(*name));
  // Rank decides first and byte order breaks ties: "alpha", "vivid" and "Zeta" come out as
  // "vivid", "Zeta", "alpha", because an upper-case Z sorts before a lower-case a.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int ra = preset_rank(a), rb = preset_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  return names;
}

// Text that is not UTF-8 is refused, not repaired: the callers write the whole file back, so a
// repaired copy would change bytes they never meant to touch.
qv::Result<std::string> read_reshade_ini(const fs::path& path) {
  auto text = qv::read_small_text_file(path, kEngineSettingsFileLimit);
  if (!text) return qv::fail("reading {}: {}", path.string(), text.error().message());
  if (!qv::utf8_valid(*text)) return qv::fail("reading {}: the file is not UTF-8 text", path.string());
  return std::move(*text);
}

}  // namespace

std::optional<fs::path> game_exe_dir() {
  auto engine = locate_engine();
  if (!engine) return std::nullopt;
  const fs::path exe = built_game_exe_path(*engine);
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

int preset_rank(std::string_view name) {
  // The index here is the rank, and the whole name must match: "Vivid" gives 0, "vivid2" gives 4.
  // The loop bound and the fallback are both a literal 4, so a name added to this list needs both
  // raised.
  constexpr std::string_view kRanked[] = {"vivid", "bright", "retrocrt", "gameboy"};
  for (int i = 0; i < 4; ++i)
    if (qv::equal_ignoring_ascii_case(name, kRanked[i])) return i;
  return 4;
}

std::vector<std::string> list_reshade_presets() {
  auto engine = locate_engine();
  if (!engine) return {};
  return presets_of(*engine);
}

qv::Result<std::string> apply_reshade_preset(std::string_view name) {
  const auto engine = locate_engine();
  if (!engine) return qv::fail("the engine folder engine/ravk-recomp was not found");
  const auto game = game_exe_dir();
  if (!game) return qv::fail("the game is not built yet");
  const fs::path ini = *game / "ReShade.ini";
  // The ini has to exist already, because the keys are edited into its text further down and no
  // fresh file is made up for them.
  if (!is_plain_file(ini))
    return qv::fail("ReShade.ini is not beside ravk.exe yet: run Set up ReShade first, and start the game once");

  // The name becomes a path and a line of ReShade.ini: only the listing's own
  // names are taken, so "../x" or a line break never reach either.
  const std::vector<std::string> presets = presets_of(*engine);
  const std::string file_name = fmt::format("{}.ini", name);
  // The match with the listing is exact, letter case included, unlike the one in preset_rank.
  if (std::find(presets.begin(), presets.end(), name) == presets.end() ||
      !is_plain_file(presets_dir(*engine) / file_name))
    return qv::fail("{} is not one of the shipped presets", name);

  const fs::path shaders_out = *game / "reshade-shaders" / "Shaders";
  std::error_code ec;
  fs::create_directories(shaders_out, ec);
  if (ec) return qv::fail("creating {}: {}", shaders_out.string(), ec.message());

  fs::directory_iterator it(shaders_dir(*engine), ec), end;
  if (ec) return qv::fail("{}", shipped_shaders_error(ec));
  size_t copied = 0;
  // One level only: the loop does not descend, and an entry keeps its file name in the target
  // folder. The first failed copy returns at once, with earlier copies left in place and the ini
  // not yet touched.
  for (; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that reports an error ends what the listing can give
    // A link among the shipped shaders would copy whatever it points at.
    if (is_link(it->path())) continue;
    const fs::path target = shaders_out / it->path().filename();
    if (auto copy_ec = copy_file_replacing(it->path(), target))
      return qv::fail("copying {}: {}", target.string(), copy_ec.message());
    ++copied;
  }

  // The chosen preset is copied without looking for one already there, unlike the others below, so
  // it loads as shipped. The loop then finds it present and lists it among the shortcuts.
  const fs::path chosen = *game / file_name;
  if (auto copy_ec = copy_file_replacing(presets_dir(*engine) / file_name, chosen))
    return qv::fail("copying {}: {}", chosen.string(), copy_ec.message());

  // The other presets are copied only where the game folder has none, so the
  // player's edits of them stay.
  std::vector<std::string> shortcuts;
  for (const auto& p : presets) {
    const std::string p_file = fmt::format("{}.ini", p);
    const fs::path beside = *game / p_file;
    const fs::path shipped = presets_dir(*engine) / p_file;
    if (!is_plain_file(beside) && is_plain_file(shipped)) (void)copy_file_replacing(shipped, beside);
    // Tested again after the copy attempt, so a preset that could not be copied is left out of the
    // shortcuts. They keep the order of the listing, for example ".\vivid.ini,.\bright.ini".
    if (is_plain_file(beside)) shortcuts.push_back(fmt::format(".\\{}", p_file));
  }

  std::string text = QV_TRY(read_reshade_ini(ini));
  const std::pair<std::string_view, std::string> keys[] = {
      {"PresetPath", fmt::format(".\\{}", file_name)},
      {"EffectSearchPaths", ".\\reshade-shaders\\Shaders"},
      {"PresetShortcutPaths", fmt::format("{}", fmt::join(shortcuts, ","))},
      {"KeyNextPreset", "114,0,0,0"},      // F3, no modifier
      {"KeyPreviousPreset", "115,0,0,0"},  // F4
  };
  // Each pass edits the text the last one returned, and nothing reaches the disk until all the
  // keys are in.
  for (const auto& [key, value] : keys) text = set_reshade_key(text, key, value);
  // Whole or not at all: ReShade reads this file at every start of the game.
  if (auto r = qv::write_file_atomic(ini, std::string_view(text)); !r)
    return qv::fail("writing {}: {}", ini.string(), r.error().message());
  return fmt::format("{} is loaded: {} shaders beside the game, F3 and F4 step through the presets", name, copied);
}

std::string set_reshade_key(std::string_view text, std::string_view key, std::string_view value) {
  std::vector<std::string> lines = collect_lines(text);
  // The "=" belongs to the prefix, so the key "PresetPath" does not catch a line
  // "PresetPathOld=x". Sections are not looked at: the first matching line anywhere in the text is
  // the one replaced.
  const std::string prefix = fmt::format("{}=", key);
  std::string line = fmt::format("{}{}", prefix, value);
  auto same_key = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return qv::trim_whitespace(l).starts_with(prefix); });
  if (same_key != lines.end()) {
    *same_key = std::move(line);
  } else {
    // Without an [INPUT] line the search returns end(), and inserting there appends the new line.
    auto input = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return qv::trim_whitespace(l) == "[INPUT]"; });
    lines.insert(input, std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\r\n"));
}

bool force_shortcut_modifiers_off(const fs::path& reshade_ini) {
  auto text = read_reshade_ini(reshade_ini);
  if (!text) return false;
  std::string out;
  out.reserve(text->size() + 64);
  bool in_input = false, changed = false;
  for (const std::string& line : collect_lines(*text)) {
    const std::string_view trimmed = qv::trim_whitespace(line);
    // Each header line decides the section anew, so the key is changed only between [INPUT] and
    // the next header; the same line in another section stays.
    if (trimmed.starts_with('[')) {
      in_input = qv::equal_ignoring_ascii_case(trimmed, "[INPUT]");
      out += line;
    } else if (in_input && qv::equal_ignoring_ascii_case(trimmed, "ForceShortcutModifiers=1")) {
      // The whole trimmed line has to match, in any letter case: "forceshortcutmodifiers=1" is
      // replaced and loses its indentation, while "ForceShortcutModifiers=10" passes through as it
      // is.
      out += "ForceShortcutModifiers=0";
      changed = true;
    } else {
      out += line;
    }
    out += "\r\n";
  }
  // Leaving here keeps a file with bare LF line ends from being rewritten for its line ends alone.
  if (!changed) return false;
  (void)qv::write_file_atomic(reshade_ini, std::string_view(out));
  return true;
}

bool wait_for_reshade_ini(const fs::path& reshade_ini, const WaitSleep& sleep) {
  // 240 rounds with 500 ms after each make about two minutes of sleeping at most. A file that is
  // there but has nothing to turn off does not end the wait; only a change does.
  for (int round = 0; round < kReshadeWaitRounds; ++round) {
    if (is_plain_file(reshade_ini) && force_shortcut_modifiers_off(reshade_ini)) return true;
    sleep(kReshadeWaitPause);
  }
  return false;
}

void reshade_wait_thread(fs::path reshade_ini) {
  (void)wait_for_reshade_ini(reshade_ini, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

qv::Result<void> start_reshade_wait(fs::path reshade_ini, WaitSleep sleep) {
  // The closure owns the path and the sleep function, since the thread goes on after this call has
  // returned.
  return qv::platform::start_thread(
      "qv-reshade-wait", qv::platform::kWorkerStackSize,
      [ini = std::move(reshade_ini), sleep = std::move(sleep)]() mutable {
        // Calling an empty std::function throws, so an empty `sleep` is sorted out before the wait
        // begins.
        if (sleep)
          (void)wait_for_reshade_ini(ini, sleep);
        else
          reshade_wait_thread(std::move(ini));
      });
}

std::string shipped_shaders_error(const std::error_code& error) {
  return fmt::format("reading the shipped shaders: {}", error.message());
}

}  // namespace tarnwick
