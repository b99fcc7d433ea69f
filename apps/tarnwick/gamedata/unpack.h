#pragma once
// Unpacking .nsp packages and .xci card images once into the work folder, and
// the services every unpack of the game data shares: the progress text, the
// package identity that marks a copy as current, folder reset and the
// streamed copy of a verified file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/files.h"
#include "qv-format/nsp.h"
#include "qv-format/unpack_step.h"
#include "qv-format/xci.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// --- What an unpack reports through and stops on ---------------------------------

struct UnpackControl {
  std::function<void(uint64_t done, uint64_t total)> progress;  // may be empty
  CancelFlag cancel;                                             // may be null: never cancelled
  bool cancelled() const { return cancel && cancel->load(); }
  void report(uint64_t done, uint64_t total) const {
    if (progress) progress(done, total);
  }
  qv::format::UnpackHooks hooks() const;
};

// The detect task's form: progress through report_unpack_progress on `ctx`.
UnpackControl task_unpack_control(const TaskCtx& ctx, CancelFlag cancel);

// Stores the pair in the task's state and sets its current text to
// "Unpacking the package: {} of {} copied"; nothing goes to the log.
void report_unpack_progress(const TaskCtx& ctx, uint64_t copied, uint64_t total);
// "{:.0f} MB" below 1 GiB, else "{:.1f} GB".
std::string unpack_size_text(uint64_t bytes);

// Removes the folder with everything in it (a missing one is fine) and creates
// it again with its parents; "clearing {}: {}" or "creating {}: {}".
qv::Result<void> reset_folder(const std::filesystem::path& folder);

// --- Package identity --------------------------------------------------------------

// The file's modification time in nanoseconds since 1970, at the 100 ns grain
// of the Windows file time; 0 when it cannot be read or lies before 1970.
unsigned __int128 package_time_ns(const std::filesystem::path& path);
// "{size}-{time ns}": what dump.txt's first line must hold for the copy to be current.
std::string package_identity(uint64_t size, const std::filesystem::path& path);

// --- Streamed copies ---------------------------------------------------------------

// Where a streamed copy failed: making the file's folders, the source's read
// (or its digest check), or the write.
struct CopyFailure {
  enum class Stage : uint8_t { Creating, Reading, Writing };
  Stage stage = Stage::Reading;
  qv::Error error;
};
// Writes what `read` hands its sink to `relative` below `out`. The file stands
// under its name only once `read` succeeded, so a file whose digest did not
// hold is never taken for a good one; no file is ever held whole in memory.
std::expected<void, CopyFailure> copy_streamed(qv::OutputTree& out, std::string_view relative,
                                               const std::function<qv::Result<void>(const qv::ByteSink&)>& read);

// The path as texts show it.
std::string shown(const std::filesystem::path& path);
// A regular file (links not followed) of exactly `size` bytes stands at `path`.
bool file_has_size(const std::filesystem::path& path, uint64_t size);

// --- .nsp and .xci -----------------------------------------------------------------

using OpenedPackage = std::variant<qv::format::NspPackage, qv::format::XciImage>;

// ExefsReady with the copy's ExeFS folder; Stopped: the work did not finish and
// the checks still run; Cancelled: the user cancelled the main unpack and the
// report goes back without the checks.
struct UnpackOutcome {
  enum class Kind : uint8_t { ExefsReady, Stopped, Cancelled };
  Kind kind = Kind::Stopped;
  std::filesystem::path exefs;  // ExefsReady only
  bool operator==(const UnpackOutcome&) const = default;
};

// Unpacks the package into work/nsp or work/xci of the data folder unless a
// current copy is there, with the add-on packs of the game below its "dlc";
// adds its rows to `report` and fills its package fields.
UnpackOutcome unpack_package(GameDataReport& report, const std::filesystem::path& path, OpenedPackage package,
                             const UnpackControl& control);

// Whether an NCA of `id` is an add-on pack of the game `base`.
bool is_addon_of(uint64_t base, uint64_t id);

}  // namespace tarnwick
