#pragma once
// Settings the game changed in its own menu, taken over into Config: at most
// one read-back of ravk.ini per second of system clock, a key adopted only
// while the launcher has not changed it since it last wrote the file, and the
// adopted value recorded as applied.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qv-core/json_value.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

struct LauncherApp;

// The three maps: what the launcher would write now, what it wrote at the
// last Play (applied.json), what ravk.ini holds now.
struct EngineKeyMaps {
  qv::json::StringMap launcher;
  qv::json::StringMap applied;
  qv::json::StringMap game;
};

// Takes the game's changes into `graphics` and `master`; gives the keys whose
// values were taken (empty when nothing changed).
std::vector<std::string> adopt_changed_keys(const EngineKeyMaps& maps, Graphics& graphics, float& master);

// Records what the launcher now generates for each adopted key as applied
// (a key it no longer generates leaves `applied`), so that the game's next
// change of that key counts as changed in the game again and Play keeps it.
void record_adopted_keys(const EngineKeys& generated, std::span<const std::string> adopted, AppliedKeys& applied);

// One read-back of the files' values `game`: adopts the game's changes,
// records them in applied.json; true when Config changed.
bool take_engine_changes(const qv::json::StringMap& game, Graphics& graphics, float& master);

// The read-back gate: true when `now_ms` is at least 1000 ms past `last_ms`
// (which it then becomes); a clock earlier than `last_ms` counts as no time passed.
bool readback_due(uint64_t& last_ms, uint64_t now_ms);

// The frame's step: with anything adopted, the window is repainted.
void adopt_engine_changes(LauncherApp& app);
// The same at `now_ms`, system-clock milliseconds since 1970; true when Config changed.
bool adopt_engine_changes(LauncherApp& app, uint64_t now_ms);
// Forgets the last read-back, so that the next call reads at once.
void reset_engine_readback();

}  // namespace tarnwick
