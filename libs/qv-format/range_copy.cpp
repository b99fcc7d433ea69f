/*
 * Opens the destination's folder, creates the file through it by bare name, fills it from the
 * package range and commits last.
 */
#include "qv-format/range_copy.h"

#include <utility>

namespace qv::format {

Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size,
                                const std::filesystem::path& destination, std::span<uint8_t> buffer) {
  auto folder = OutputTree::open_existing(destination.parent_path());
  if (!folder) return fail(std::move(folder.error()).context("creating {}", destination.string()));
  auto out = QV_TRY(folder->create_file(destination.filename().string()));
  // A failed copy returns here, so the commit below is never reached.
  QV_TRY(copy_range(source, offset, size, out, buffer));
  return out.commit();
}

}  // namespace qv::format
