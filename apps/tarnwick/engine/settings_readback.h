#pragma once
// What the game will start with: ravk.ini and controls.ini read back (the game's
// own menu writes into them), at most once a second; the rule that tells a value
// the game changed from one the launcher still has to write; and the labels that
// turn engine values into the launcher's setting texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/json_value.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/ini.h"

namespace tarnwick {

// --- Numbers as the engine's files write them ---------------------------------

// An optional "+", then decimal digits that fit 32 bits.
std::optional<uint32_t> parse_ini_u32(std::string_view text);
// A decimal floating-point number: optional sign, fraction and exponent.
std::optional<float> parse_ini_float(std::string_view text);

// --- The read-back ------------------------------------------------------------

struct EngineSettings {
  // Texts as the files hold them.
  std::string output = "console";  // ravk.output, from ravk.ini only
  std::string upscale_mode = "off";  // ravk.ini first, then controls.ini
  std::string window_mode = "windowed";
  std::string aspect = "auto";
  std::string fps_limit = "auto";  // not parsed
  // Pixels; 0 when missing or not a number.
  uint32_t width = 0, height = 0;
  uint32_t render_width = 0, render_height = 0;  // explicit, else width and height times the scale
  float volume = 1.0f;  // not clamped
  bool vsync = false;
  // Every key of both files; a ravk.ini entry replaces controls.ini's.
  qv::json::StringMap raw;
  bool operator==(const EngineSettings&) const = default;
};

// The settings of two parsed files; typed fields take controls.ini's value first.
EngineSettings engine_settings_from(const IniValues& controls, const IniValues& ravk);

// The cache behind read_engine_settings: a result is kept for one whole second
// of the clock it is given. One lock, held across the file reads.
class EngineSettingsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit EngineSettingsCache(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // {data}/play's two files; null when there is no data folder or neither file
  // holds a key. The result is shared and never changed afterwards.
  std::shared_ptr<const EngineSettings> read();
  // Drops the kept result: the next read reads the files.
  void forget();

 private:
  std::mutex mutex_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> stored_at_;
  std::shared_ptr<const EngineSettings> stored_;
};

// The process-wide cache's read, and its forget.
std::shared_ptr<const EngineSettings> read_engine_settings();
void forget_engine_settings();

// --- Taking over what the game changed ----------------------------------------

// The first map's value of `key`, else the second's.
std::optional<std::string> ini_value_either(const IniValues& first, const IniValues& second, std::string_view key);

// current[key] when the game changed it: the launcher generates the key, it still
// generates what it last applied, and the files now hold something else.
std::optional<std::string> game_changed_value(const EngineKeys& generated, const AppliedKeys& applied,
                                              const qv::json::StringMap& current, std::string_view key);

// --- Labels ---------------------------------------------------------------------

// "1.7777" -> "16:9", "2.4" -> "2.400:1"; a text that is no ratio stays as it is, trimmed.
std::string aspect_label(std::string_view aspect);
// upscaler_label (upscalers.h) turns upscale.mode values into setting texts.

}  // namespace tarnwick
