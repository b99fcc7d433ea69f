#pragma once
// Copying one byte range of a package into a new file of its own.

#include <cstdint>
#include <filesystem>
#include <span>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/files.h"

namespace qv::format {

using qv::copy_range;
using qv::kCopyBufferSize;

// copy_range into a new file at `destination`, whose folder must exist: the
// bytes go to a temporary name first, renamed over `destination` (replacing
// a file there) only when all of them are in, so a failed copy leaves no
// short file behind. A link at `destination` is refused.
Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size,
                                const std::filesystem::path& destination, std::span<uint8_t> buffer = {});

}  // namespace qv::format
