#pragma once
// Files that must never be half written: a temporary file flushed to disk,
// then renamed over the target in one step.

#include <filesystem>
#include <string_view>

#include "qv-core/error.h"

namespace tarnwick {

// Writes `bytes` as the whole content of `tmp` (created or truncated), flushes
// it to the disk and renames it over `target`. Failures read
// "writing {tmp}: {os text}" and "replacing {target}: {os text}"; after a
// failed rename `tmp` keeps the new bytes and `target` its old content.
qv::Result<void> replace_file_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                  std::string_view bytes);

}  // namespace tarnwick
