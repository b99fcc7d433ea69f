#pragma once
// The launcher's file work around ReShade: the shipped presets and shaders
// copied beside the built game, the keys of ReShade.ini that load a preset,
// and ReShade's forced shortcut modifiers turned off (at once, or by a
// background wait for the file that ReShade's setup creates).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

// The folder of the built game (it need not exist); none without an engine.
std::optional<std::filesystem::path> game_exe_dir();

// vivid 0, bright 1, retrocrt 2, gameboy 3 (any letter case), any other 4.
int preset_rank(std::string_view name);
// The stems of {engine}/reshade/Presets/*.ini (any letter case), by rank, then byte order.
std::vector<std::string> list_reshade_presets();

// Copies the shipped shaders and presets beside the game and points
// ReShade.ini at the preset `name`, which must be one list_reshade_presets
// gives. The success message names the number of shaders copied.
qv::Result<std::string> apply_reshade_preset(std::string_view name);

// `text` with the first `key=` line replaced (its indentation dropped), else the
// line added before [INPUT], else at the end; lines joined with CR LF, no final one.
std::string set_reshade_key(std::string_view text, std::string_view key, std::string_view value);

// Turns "ForceShortcutModifiers=1" in [INPUT] into "=0", every line ending in
// CR LF; true when it changed a line. Nothing is written otherwise.
bool force_shortcut_modifiers_off(const std::filesystem::path& reshade_ini);

// Up to 240 rounds: the file is turned off once it is there and has the
// modifiers forced, else `sleep` for 500 ms. True when it changed the file.
inline constexpr int kReshadeWaitRounds = 240;
inline constexpr std::chrono::milliseconds kReshadeWaitPause{500};
using WaitSleep = std::function<void(std::chrono::milliseconds)>;
bool wait_for_reshade_ini(const std::filesystem::path& reshade_ini, const WaitSleep& sleep);
// The wait with real sleeps, as the background job runs it.
void reshade_wait_thread(std::filesystem::path reshade_ini);
// Starts the wait on a detached thread; `sleep` empty means real sleeps.
qv::Result<void> start_reshade_wait(std::filesystem::path reshade_ini, WaitSleep sleep = {});

std::string shipped_shaders_error(const std::error_code& error);

}  // namespace tarnwick
