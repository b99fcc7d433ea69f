#include "tarnwick/engine/upscalers.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::optional<fs::path> upscalers_dir() { return std::nullopt; }
std::vector<fs::path> upscaler_roots() { return {}; }
UpscalerDlls find_upscaler_dlls() { return {}; }
std::optional<fs::path> find_dll_set(const std::vector<fs::path>&, const std::vector<std::string>&,
                                     const std::vector<std::string>&) {
  return std::nullopt;
}
std::optional<fs::path> fsr_dll_path(const std::optional<fs::path>&) { return std::nullopt; }
bool has_dlss_frame_gen(const UpscalerDlls&) { return false; }
void open_upscalers_folder(const fs::path&) {}
std::optional<fs::path> find_file_in_tree(const fs::path&, std::string_view, unsigned) { return std::nullopt; }
qv::Result<std::string> adopt_upscalers() { return qv::fail("APPDATA is not set"); }
std::string upscaler_label(std::string_view) { return "Off"; }

}  // namespace tarnwick
