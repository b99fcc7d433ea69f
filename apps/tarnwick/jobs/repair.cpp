/*
 * Runs one repair as three ordered steps, reported through the task's shared state and log: sum up
 * what the package keeps packed, write those files into the engine's overlay folder unless its
 * stamp still matches, then set one key of ravk.ini. A small class holds the game data path and
 * the context while the steps run, and finish_task gets its result once, at the end. Returned text
 * is a failure; a TaskOutput is success, with no folder in it when nothing was packed.
 */
#include "tarnwick/jobs/repair.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/engine/romfs_overlay.h"
#include "tarnwick/gamedata/nup_data.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/data/snapshots.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

class Repair {
 public:
  Repair(const fs::path& game_data, TaskCtx ctx) : game_data_(game_data), ctx_(std::move(ctx)) {}

  TaskResult run() {
    // Looked up before any step starts, so without an engine the task fails even for game data
    // that would need no overlay.
    const auto engine = locate_engine();
    if (!engine) return missing_engine_text();

    start_task_step(*ctx_.state, 0);
    const auto packed = packed_files_summary(game_data_);
    if (!packed) {
      std::error_code ec;
      step(0, StepState::Done,
           fs::is_directory(game_data_, ec) ? "the game files are a folder, which is read as it is"
                                            : "the package holds only stored files, which are read as it is");
      step(1, StepState::Skipped, "nothing to write");
      step(2, StepState::Skipped, "nothing to change");
      return TaskOutput(RepairOutput{});
    }
    step(0, StepState::Done,
         fmt::format("{} files are packed with zstd ({} GB)", packed->files, gib_one_decimal(packed->bytes)));

    start_task_step(*ctx_.state, 1);
    const fs::path overlay = romfs_overlay_dir(*engine);
    const std::string stamp = romfs_overlay_stamp(game_data_, *packed);
    // The stamp is made from the game data and its packed summary, so a package that gains a
    // packed file no longer matches and is written again.
    if (romfs_overlay_current(overlay, stamp)) {
      step(1, StepState::Skipped, fmt::format("already written in {}", shown(overlay)));
    } else {
      auto written = write_romfs_overlay(game_data_, overlay, stamp, ctx_);
      if (!written) return written.error().text();
      step(1, StepState::Done,
           fmt::format("{} files, {} GB in {}", written->files, gib_one_decimal(written->bytes), shown(overlay)));
    }

    start_task_step(*ctx_.state, 2);
    // The ini comes last, so it never gets the path of an overlay whose writing has just failed.
    // It is also checked when the writing was skipped, since it may still name another folder.
    if (auto failure = point_ini_at(overlay)) return std::move(*failure);
    return TaskOutput(RepairOutput{overlay});
  }

 private:
  void step(size_t index, StepState state, std::string text) {
    set_task_step(*ctx_.state, *ctx_.log, index, state, std::move(text));
  }

  // Step 2: fs.romfs_overlay in {data}/play/ravk.ini names the overlay.
  std::optional<std::string> point_ini_at(const fs::path& overlay) {
    // Having no data folder or no ini is not a failure: both return none, and the task still ends
    // with the overlay folder.
    const auto data = data_dir();
    if (!data) {
      step(2, StepState::Skipped, "no run folder yet");
      return std::nullopt;
    }
    const fs::path ini = *data / "play" / "ravk.ini";
    std::error_code ec;
    if (!fs::is_regular_file(ini, ec)) {
      step(2, StepState::Skipped, "the game has not been built yet: the next build writes it");
      return std::nullopt;
    }
    const std::string value = slash_path_text(overlay);
    // A line break in the value would end its line and start keys of its own.
    if (value.find_first_of("\r\n") != std::string::npos)
      return fmt::format("writing {}: the path {} holds a line break", shown(ini), qv::escape_controls(value));
    auto text = qv::read_small_text_file(ini, kEngineSettingsFileLimit);
    if (!text) return fmt::format("reading {}: {}", shown(ini), text.error().message());
    if (!qv::utf8_valid(*text)) return fmt::format("reading {}: the file is not UTF-8 text", shown(ini));
    const std::string updated = set_ini_key(*text, "fs", "romfs_overlay", value);
    // Unchanged text is not written back, so repeating the repair leaves the file's time alone.
    if (updated != *text) {
      if (auto r = qv::write_file_atomic(ini, std::string_view(updated)); !r)
        return fmt::format("writing {}: {}", shown(ini), r.error().message());
    }
    step(2, StepState::Done, shown(ini));
    return std::nullopt;
  }

  // A reference, so the caller's path must outlive this object.
  const fs::path& game_data_;
  TaskCtx ctx_;
};

}  // namespace

void repair_task_thread(const fs::path& game_data, TaskCtx ctx) {
  // The class takes a copy of ctx, which leaves the state and log here usable for finish_task.
  TaskResult result = Repair(game_data, ctx).run();
  finish_task(*ctx.state, *ctx.log, std::move(result));
}

}  // namespace tarnwick
