#pragma once
// The game's environment: the applet answers of nn::oe (a docked console in
// boost mode, in focus), the one local profile of nn::account, the host's UTC
// wall clock and calendar for nn::time, and the aborts and null checks of
// nn::diag. What the launcher wants the game to see comes from the run's
// LauncherSettings. Also the reader of a title's control.nacp, which the
// launcher's game-data check calls directly.
//
// Sections: settings; control.nacp; the pure pieces the handlers use; the handlers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

// ---- Settings -------------------------------------------------------------------

// The value under `key` (exact, byte-wise), or `fallback` when the key is absent.
std::string setting_or_default(const LauncherSettings& settings, std::string_view key, std::string_view fallback);

// ---- control.nacp -----------------------------------------------------------------

struct ControlData {
  std::string title;            // may be empty
  std::string display_version;  // never empty
};

// The title name and display version of a control.nacp file; nothing when the
// file cannot be read, is shorter than 0x4000 bytes or has no display version.
std::optional<ControlData> read_control_nacp(const std::filesystem::path& path);

// ---- Pure pieces ----------------------------------------------------------------------

// The civil time in UTC of `seconds` since 1970-01-01 00:00:00.
struct CivilTime {
  int64_t year = 1970;
  int month = 1, day = 1;  // 1-12, 1-31
  int hour = 0, minute = 0, second = 0;
  int day_of_week = 4;  // 0 = Sunday
  int day_of_year = 0;  // 0 = 1 January
};
CivilTime civil_time(int64_t seconds);

// GetProgramTotalActiveTime at system tick `tick`: the time since the clock's
// base in whole ticks of the 19.2 MHz clock, as nanoseconds.
uint64_t program_active_ns(uint64_t tick);

// The 16-byte Uid the local profile of `user_name` carries.
std::array<uint8_t, 16> local_user_id(std::string_view user_name);

// A volume setting as GetExpectedVolumeBalance reads it (1.0 for text that is no
// decimal number), and the text SetExpectedVolumeBalance stores for a volume.
float volume_from_text(std::string_view text);
std::string volume_text(float volume);

}  // namespace qv::boot
