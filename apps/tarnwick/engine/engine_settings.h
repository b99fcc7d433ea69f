#pragma once
// The engine settings writer: the launcher's Graphics settings and master
// volume as engine keys, merged into ravk.ini and controls.ini at Play while
// values the game changed in its own menu stay, and applied.json, the memory
// of what the launcher wrote last.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv-core/error.h"
#include "qv-core/json_value.h"
#include "tarnwick/engine/upscalers.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// "section.key" -> value text, in byte order of the key.
using EngineKeys = qv::json::StringMap;
// What the launcher last wrote, or found already there, per key (applied.json).
using AppliedKeys = qv::json::StringMap;

// The text of a new controls.ini.
inline constexpr std::string_view kControlsIniSeed = "[meta]\ndefaults_rev = 1\n";

// applied.json also keeps records of the launcher's own under this section;
// they are no engine keys, so no write of the settings files drops them.
inline constexpr std::string_view kLauncherRecords = "launcher";
// The digest of the lumbrel.dll that Play last placed in the play folder.
inline constexpr std::string_view kRuntimeDllDigestKey = "launcher.lumbrel_sha256";

// Who set an exact picture size, as the Graphics page says it.
inline constexpr std::string_view kPictureByMenu = "Tarnwick's in-game menu";
inline constexpr std::string_view kPictureByGame = "the game's own settings";
// The exact picture size in force: set, and the render scale still the one it was set at.
std::optional<std::pair<uint32_t, uint32_t>> exact_picture(const Graphics& g);
// Sets an exact picture size at the current render scale; 0 on either side
// hands the size back to the render scale.
void set_exact_picture(Graphics& g, uint32_t width, uint32_t height, std::string_view set_by);
// The picture size the launcher writes for a preset resolution (the exact
// size, else the preset times the render scale), or the exact size at the
// native resolution; none when the game sizes the picture itself.
std::optional<std::pair<uint32_t, uint32_t>> launcher_picture_size(const Graphics& g);

// Searches the upscaler DLLs, then builds the keys.
EngineKeys graphics_ini_keys(const Graphics& g, float master_volume);
// The same with the DLL search done by the caller.
EngineKeys graphics_ini_keys(const Graphics& g, float master_volume, const UpscalerDlls& dlls);

// Merges the keys into {play}/ravk.ini (which must exist) and
// {play}/controls.ini; true when the files were rewritten. `applied` gains
// what was written or found; a key no longer produced is removed from a file
// (and from `applied`) only while its line still holds the applied value.
qv::Result<bool> write_engine_ini(const std::filesystem::path& play, const Graphics& g, float master_volume,
                                  AppliedKeys& applied);
// The same with the DLL search done by the caller.
qv::Result<bool> write_engine_ini(const std::filesystem::path& play, const Graphics& g, float master_volume,
                                  const UpscalerDlls& dlls, AppliedKeys& applied);

// {data}/applied.json; empty when anything fails.
AppliedKeys read_applied_keys();
// Writes {data}/applied.json; nothing without a data folder, failures ignored.
void write_applied_keys(const AppliedKeys& applied);
// The file's text: sorted keys, two-blank indentation, no final line break.
std::string applied_keys_text(const AppliedKeys& applied);

}  // namespace tarnwick
