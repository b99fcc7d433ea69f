#pragma once
// Copying one byte range of a package straight into a file being created.

#include <cstdint>
#include <filesystem>
#include <span>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/files.h"

namespace qv::format {

// Size of the copy buffer; an unpack never holds more of a file in memory.
inline constexpr uint64_t kCopyBufferSize = 4 * 1024 * 1024;

// Copies `size` bytes of `source` starting at `offset` into `out`, a file
// being created. `buffer` (optional) is the copy buffer to use.
Result<void> copy_range(const File& source, uint64_t offset, uint64_t size, NewFile& out,
                        std::span<uint8_t> buffer = {});

// copy_range into a new file at `destination`, whose folder must exist: the
// bytes go to a temporary name first, renamed over `destination` (replacing
// a file there) only when all of them are in, so a failed copy leaves no
// short file behind. A link at `destination` is refused.
Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size,
                                const std::filesystem::path& destination, std::span<uint8_t> buffer = {});

}  // namespace qv::format
