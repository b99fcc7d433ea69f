#include "tarnwick/toolchain/deps.h"

namespace tarnwick {

DependencyStatus DependencyStatus::found(std::optional<std::filesystem::path> path, std::string text) {
  return {DependencyTag::Found, std::move(path), std::move(text)};
}
DependencyStatus DependencyStatus::too_old(std::optional<std::filesystem::path> path, std::string text) {
  return {DependencyTag::TooOld, std::move(path), std::move(text)};
}
DependencyStatus DependencyStatus::missing() { return {}; }
DependencyStatus DependencyStatus::not_needed(std::string_view reason) {
  return {DependencyTag::NotNeeded, std::nullopt, std::string(reason)};
}

// Stubs until the checks land.
DependencyProbes default_dependency_probes() { return {}; }
std::vector<DependencyCheck> check_dependencies() { return {}; }
std::vector<DependencyCheck> check_dependencies(const DependencyProbes&, const std::optional<std::filesystem::path>&) {
  return {};
}
void check_requirements(std::span<const Requirement>, const std::optional<std::filesystem::path>&,
                        const DependencyProbes&, std::vector<DependencyCheck>&) {}
std::string search_path_text() { return {}; }
std::optional<std::filesystem::path> find_on_path(std::string_view) { return std::nullopt; }
std::optional<std::filesystem::path> find_on_path(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> run_capture(std::string_view, const std::vector<std::string>&) { return std::nullopt; }
std::optional<std::string> run_capture(std::string_view, const std::vector<std::string>&, std::string_view,
                                       std::chrono::milliseconds) {
  return std::nullopt;
}
std::optional<std::string> version_in_line(std::string_view) { return std::nullopt; }
std::optional<std::string> version_in_output(std::string_view) { return std::nullopt; }
std::optional<ToolProbe> probe_tool(std::string_view, const std::vector<std::string>&, const DependencyProbes&) {
  return std::nullopt;
}
std::vector<PythonCandidate> python_candidates() { return {}; }
std::vector<PythonCandidate> python_candidates(const DependencyProbes&) { return {}; }
DependencyStatus status_from_probe(const std::optional<ToolProbe>&, std::span<const uint32_t>) { return {}; }
std::vector<DependencyCheck> run_dependency_check() { return {}; }
std::optional<std::vector<DependencyCheck>> dependency_snapshot() { return std::nullopt; }
void recheck_deps_thread() {}
void start_recheck_deps_thread() {}
void set_dependency_checker(std::function<std::vector<DependencyCheck>()>) {}
std::string_view dependency_status_word(const DependencyCheck&) { return "Missing"; }
std::string_view dependency_status_word(const DependencyCheck&, const std::optional<std::filesystem::path>&) {
  return "Missing";
}
std::string dependency_status_detail(const DependencyCheck&) { return "not found"; }
std::string dependency_status_detail(const DependencyCheck&, const std::optional<std::filesystem::path>&) {
  return "not found";
}
std::string dependency_summary(std::span<const DependencyCheck>) { return {}; }
std::vector<const DependencyCheck*> needed_problems(std::span<const DependencyCheck>) { return {}; }
std::vector<std::string> missing_build_dependencies() { return {}; }
std::vector<std::string> missing_build_dependencies(std::span<const DependencyCheck>) { return {}; }
std::string_view install_hint(std::string_view) { return "see docs/TROUBLESHOOTING.md"; }
bool path_inside(const std::filesystem::path&, const std::filesystem::path&) { return false; }

}  // namespace tarnwick
