#include "tarnwick/shell/engine_readback.h"

#include "tarnwick/shell/app.h"

namespace tarnwick {

bool adopt_changed_keys(const EngineKeyMaps&, Graphics&, float&) { return false; }
bool readback_due(uint64_t&, uint64_t) { return false; }
void adopt_engine_changes(LauncherApp&) {}
void adopt_engine_changes(LauncherApp&, uint64_t) {}
void reset_engine_readback() {}

}  // namespace tarnwick
