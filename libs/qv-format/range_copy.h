#pragma once
// Copying one byte range of a package straight into a new file.

#include <cstdint>
#include <filesystem>
#include <span>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::format {

// Size of the copy buffer; an unpack never holds more of a file in memory.
inline constexpr uint64_t kCopyBufferSize = 4 * 1024 * 1024;

// Creates (or truncates) `destination` and copies `size` bytes of `source`
// starting at `offset` into it. `buffer` (optional) is the copy buffer to use.
Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size,
                                const std::filesystem::path& destination, std::span<uint8_t> buffer = {});

}  // namespace qv::format
