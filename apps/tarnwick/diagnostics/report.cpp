#include "tarnwick/diagnostics/report.h"

namespace tarnwick {

std::string report_text(const ReportFacts&, std::string_view, std::chrono::system_clock::time_point) { return {}; }

qv::Result<std::filesystem::path> create_report(const ReportFacts&, std::string_view,
                                                std::chrono::system_clock::time_point) {
  return qv::fail("the report bundle is not in this build yet");
}

std::string report_location_text(const std::filesystem::path&) { return {}; }
std::string report_size_text(uint64_t) { return {}; }
std::string percent_encode(std::string_view) { return {}; }
void copy_into_bundle(const std::filesystem::path&, const std::filesystem::path&) {}

qv::Result<void> write_report_zip(const std::filesystem::path&, const std::filesystem::path&, std::string_view) {
  return qv::fail("the report bundle is not in this build yet");
}
qv::Result<void> zip_folder(zip_t*, const std::filesystem::path&, std::string_view) {
  return qv::fail("the report bundle is not in this build yet");
}

}  // namespace tarnwick
