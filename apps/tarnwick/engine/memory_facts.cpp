#include "tarnwick/engine/memory_facts.h"

namespace tarnwick {

std::optional<double> number_before_unit(std::string_view, std::string_view) { return std::nullopt; }
std::optional<GpuFacts> gpu_facts_from_log_text(std::string_view, std::string_view) { return std::nullopt; }
std::optional<GpuFacts> gpu_facts_from_log(const std::filesystem::path&) { return std::nullopt; }
std::optional<std::filesystem::path> engine_log_path() { return std::nullopt; }
MemoryFacts gather_memory_facts(const std::optional<std::filesystem::path>&) { return {}; }
MemoryFactsCache::MemoryFactsCache(Clock clock, Gather gather) : clock_(std::move(clock)), gather_(std::move(gather)) {}
MemoryFacts MemoryFactsCache::get() { return {}; }
MemoryFacts memory_facts() { return {}; }
MemoryAssessment assess_memory(const MemoryFacts&) { return {}; }
std::string memory_size_text(uint64_t) { return {}; }
std::string_view memory_status_text(bool, const MemoryAssessment&) { return {}; }
bool memory_drawer_opens(bool, bool, const MemoryAssessment&) { return false; }
std::string memory_facts_line(const MemoryFacts&) { return {}; }
std::string gpu_facts_line(const GpuFacts&) { return {}; }
Graphics low_memory_profile(const Graphics& g) { return g; }
SettingsNotice apply_low_memory(Graphics&, GraphicsPreset&) { return {}; }
void dismiss_low_memory(GraphicsPreset&) {}
bool restore_replaces_changes(const Graphics&, const GraphicsPreset&) { return false; }
std::string_view restore_low_memory_body(const Graphics&, const GraphicsPreset&) { return {}; }
std::string_view restore_low_memory_button(const Graphics&, const GraphicsPreset&) { return "Restore"; }
SettingsNotice restore_low_memory(Graphics&, GraphicsPreset&) { return {}; }

}  // namespace tarnwick
