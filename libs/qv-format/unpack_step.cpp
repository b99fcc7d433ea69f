#include "qv-format/unpack_step.h"

#include <utility>

#include "qv-format/range_copy.h"
#include "qv-format/safe_path.h"

namespace qv::format {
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
                                 const PartitionEntry& row, OutputTree& out, std::string_view relative) {
  if (hooks.cancelled && hooks.cancelled()) return fail(UnpackCancelled::error());
  QV_TRY(check_safe_path(row.name));
  auto file = QV_TRY(out.create_file(relative));
  // Until the tree is published the bytes sit under a temporary name, which goes on failure.
  if (auto copied = copy_range(source, row.offset, row.size, file, state.buffer()); !copied)
    return fail(std::move(copied.error()).context("writing {}", file.path().string()));
  QV_TRY(out.stage(std::move(file)));
  state.add(hooks, row.size);
  return {};
}

}  // namespace qv::format
