#include "tarnwick/engine/engine_settings.h"

namespace tarnwick {

namespace fs = std::filesystem;

EngineKeys graphics_ini_keys(const Graphics& g, float master_volume) {
  return graphics_ini_keys(g, master_volume, find_upscaler_dlls());
}
EngineKeys graphics_ini_keys(const Graphics&, float, const UpscalerDlls&) { return {}; }
qv::Result<bool> write_engine_ini(const fs::path& play, const Graphics& g, float master_volume,
                                  AppliedKeys& applied) {
  return write_engine_ini(play, g, master_volume, find_upscaler_dlls(), applied);
}
qv::Result<bool> write_engine_ini(const fs::path&, const Graphics&, float, const UpscalerDlls&, AppliedKeys&) {
  return false;
}
AppliedKeys read_applied_keys() { return {}; }
void write_applied_keys(const AppliedKeys&) {}
std::string applied_keys_text(const AppliedKeys&) { return "{}"; }

}  // namespace tarnwick
