#pragma once
// Facts about the machine and this program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qv-core/error.h"
#include "qv-platform/cpu_features.h"

namespace qv::platform {

// Logical processors this process may run on (at least 1).
unsigned processor_count();

struct MemoryStatus {
  uint64_t total_bytes = 0;      // physical memory installed
  uint64_t available_bytes = 0;  // what can be used without swapping, as the system estimates it
};
Result<MemoryStatus> physical_memory();

// This process's id, as other programs and file names show it.
int64_t current_process_id();

// The full path of the running executable.
Result<std::filesystem::path> executable_path();

// A folder `name` under the system's temporary folder that only this user can
// write, created when missing. On POSIX it is "{name}-{uid}" made with mode
// 0700; when that name is taken by a link, another user's folder or one open
// to others, a fresh "{name}-{uid}-XXXXXX" is made instead. On Windows the
// temporary folder is already the user's own.
Result<std::filesystem::path> private_temp_folder(std::string_view name);

// Where `path` leads once every link and junction on the way is followed: an
// absolute path naming the same file or folder, which must exist.
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace qv::platform
