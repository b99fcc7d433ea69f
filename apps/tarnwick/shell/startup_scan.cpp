#include "tarnwick/shell/startup_scan.h"

namespace tarnwick {

std::optional<ReuseScanPlaces> reuse_scan_places() { return std::nullopt; }
std::optional<FoundBuild> find_reuse_offer(const Config&) { return std::nullopt; }
std::optional<FoundBuild> find_reuse_offer(const Config&, const ReuseScanPlaces&) { return std::nullopt; }
void refresh_built_by() {}
void refresh_built_by(const std::filesystem::path&, const std::filesystem::path&) {}
std::string built_by_text(std::string_view ini_text, std::string_view) { return std::string(ini_text); }

}  // namespace tarnwick
