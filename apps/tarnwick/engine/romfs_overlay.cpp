/*
 * Writes the zstd-packed files of a game package out once into an overlay folder, from which the
 * engine can read them. prepare_romfs_overlay gives no overlay when the source is a folder or has
 * no packed files, reuses an overlay whose stamp matches, and otherwise has write_romfs_overlay
 * fill it. The stamp ties the runs together: it is worked out from the source before writing,
 * saved after the files are out, and compared on the next run.
 */
#include "tarnwick/engine/romfs_overlay.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A stamp is one line; anything longer is not ours.
constexpr uint64_t kStampLimit = 64 * 1024;

}  // namespace

fs::path romfs_overlay_dir(const fs::path& engine) { return engine / "work" / "romfs-overlay"; }
fs::path romfs_overlay_stamp_path(const fs::path& overlay) { return overlay / ".written"; }

// For 12 packed files of 3000 bytes in total the stamp ends in "|12 files|3000 bytes", after the
// source path. A different path, count or total gives a different stamp, and the overlay is then
// written again.
std::string romfs_overlay_stamp(const fs::path& source, const PackedFiles& packed) {
  return fmt::format("{}|{} files|{} bytes", shown(source), packed.files, packed.bytes);
}

// A stamp that is missing, unreadable or not UTF-8 counts as not current, which leads to a rewrite
// and not to an error. Both sides are trimmed, so a final line break makes no difference.
bool romfs_overlay_current(const fs::path& overlay, std::string_view stamp) {
  auto text = qv::read_small_text_file(romfs_overlay_stamp_path(overlay), kStampLimit);
  return text && qv::utf8_valid(*text) && qv::trim_whitespace(*text) == qv::trim_whitespace(stamp);
}

// The unit is 2^30 bytes: 1610612736 gives "1.5", and a small total such as 10 MiB gives "0.0".
std::string gib_one_decimal(uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

qv::Result<PackedFiles> write_romfs_overlay(const fs::path& source, const fs::path& overlay, std::string_view stamp,
                                            const TaskCtx& ctx) {
  std::error_code ec;
  fs::create_directories(overlay, ec);
  if (ec) return qv::fail("creating {}: {}", shown(overlay), ec.message());
  const PackedFiles written = QV_TRY(write_packed_files(source, overlay, [&ctx](std::string message) {
    task_note(*ctx.state, *ctx.log, fmt::format("game files: {}", message));
  }));
  // The stamp goes last: an interrupted run is redone by the next one.
  const fs::path stamp_file = romfs_overlay_stamp_path(overlay);
  if (auto r = qv::write_file_atomic(stamp_file, stamp); !r)
    return qv::fail("writing {}: {}", shown(stamp_file), r.error().message());
  return written;
}

qv::Result<std::optional<fs::path>> prepare_romfs_overlay(const fs::path& engine, const fs::path& source,
                                                          const TaskCtx& ctx) {
  std::error_code ec;
  // An empty optional is a success that means no overlay is needed; a failure comes back as the
  // Result's error, so callers have to tell the two apart.
  if (fs::is_directory(source, ec)) return std::nullopt;
  const auto packed = packed_files_summary(source);
  if (!packed) return std::nullopt;
  const fs::path overlay = romfs_overlay_dir(engine);
  const std::string stamp = romfs_overlay_stamp(source, *packed);
  if (romfs_overlay_current(overlay, stamp)) {
    task_note(*ctx.state, *ctx.log,
              fmt::format("game files: {} packed files; using the overlay already written in {}", packed->files,
                          shown(overlay)));
    return overlay;
  }
  task_note(*ctx.state, *ctx.log,
            fmt::format("game files: {} files of this package ({} GB) are packed with zstd, which the engine cannot "
                        "read in place, so those files are written once into {} and read from there; the package is "
                        "used as it is for everything else",
                        packed->files, gib_one_decimal(packed->bytes), shown(overlay)));
  // A failed write returns from here, so the closing note below appears only for an overlay that
  // was written and stamped. Its figures are what the writer reports, not the summary taken
  // beforehand.
  const PackedFiles written = QV_TRY(write_romfs_overlay(source, overlay, stamp, ctx));
  task_note(*ctx.state, *ctx.log,
            fmt::format("game files: {} packed files written ({} GB) to {}; the package supplies the rest",
                        written.files, gib_one_decimal(written.bytes), shown(overlay)));
  return overlay;
}

}  // namespace tarnwick
