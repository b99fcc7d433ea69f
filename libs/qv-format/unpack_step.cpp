#include "qv-format/unpack_step.h"

#include <system_error>

#include "qv-format/range_copy.h"
#include "qv-format/safe_path.h"

namespace qv::format {
namespace fs = std::filesystem;

void UnpackState::start(const UnpackHooks& hooks) const {
  if (hooks.progress) hooks.progress(0, total_);
}

void UnpackState::add(const UnpackHooks& hooks, uint64_t bytes) {
  done_ += bytes;
  if (done_ - last_reported_ > kProgressStep || done_ == total_) {
    last_reported_ = done_;
    if (hooks.progress) hooks.progress(done_, total_);
  }
}

std::span<uint8_t> UnpackState::buffer() {
  // Not zero-filled: every byte is written by a read before it is used.
  if (!buffer_) buffer_.reset(new uint8_t[kCopyBufferSize]);
  return {buffer_.get(), kCopyBufferSize};
}

Result<void> write_unpacked_file(const UnpackHooks& hooks, UnpackState& state, const File& source,
                                 const PartitionEntry& row, const fs::path& destination) {
  if (hooks.cancelled && hooks.cancelled()) return fail(UnpackCancelled::error());
  QV_TRY(check_safe_path(row.name));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(os_error(ec));
  }
  QV_TRY(copy_range_to_file(source, row.offset, row.size, destination, state.buffer()));
  state.add(hooks, row.size);
  return {};
}

}  // namespace qv::format
