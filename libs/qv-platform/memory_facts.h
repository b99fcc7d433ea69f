#pragma once
// How much memory the machine has and how much is free now, in MiB. Each fact
// the system cannot give stays absent; nothing here fails.
//
// Windows: GlobalMemoryStatusEx and GetPhysicallyInstalledSystemMemory. Here:
// /proc/meminfo (MemTotal, MemAvailable, CommitLimit - Committed_AS) and the
// online blocks of /sys/devices/system/memory for what is installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

struct SystemMemoryFacts {
  std::optional<uint64_t> installed_mib;    // fitted in the machine
  std::optional<uint64_t> total_mib;        // physical memory the system manages
  std::optional<uint64_t> available_mib;    // usable now without swapping
  std::optional<uint64_t> commit_free_mib;  // commit charge left before the limit
  bool operator==(const SystemMemoryFacts&) const = default;
};

SystemMemoryFacts system_memory_facts();

// The readers behind the POSIX backend, over a given text and folder.
// MemTotal, MemAvailable and CommitLimit - Committed_AS (0 when overcommitted);
// a missing or unreadable line leaves its fact absent.
SystemMemoryFacts memory_facts_from_meminfo(std::string_view meminfo);
// block_size_bytes (hex) times the memoryN blocks whose state reads "online";
// none when the folder, the size or every block is missing.
std::optional<uint64_t> installed_mib_from_sysfs(const std::filesystem::path& memory_dir);

}  // namespace qv::platform
