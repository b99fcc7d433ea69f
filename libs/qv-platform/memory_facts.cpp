/*
 * Answers both readers with absent facts, whatever text or folder they are given.
 */
#include "qv-platform/memory_facts.h"

namespace qv::platform {

SystemMemoryFacts memory_facts_from_meminfo(std::string_view) { return {}; }
std::optional<uint64_t> installed_mib_from_sysfs(const std::filesystem::path&) { return std::nullopt; }

}  // namespace qv::platform
