/*
 * Deletes the engine folder's game build tree once nothing is using it. repair_build finds the
 * engine, asks game_running and engine_build_busy in turn, and only then removes the tree, so a
 * refusal leaves the disk untouched. A build counts as running on either of two signs: an
 * unfinished Engine task among the caller's slots, or a lock file that names another live process,
 * which covers builds started outside this launcher.
 */
#include "tarnwick/engine/repair_build.h"

#include "qv-platform/game_process.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "qv-platform/system.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLockLimit = 64 * 1024;

// The process id the build lock names, when it names one.
std::optional<int64_t> lock_holder(const fs::path& engine) {
  auto text = qv::read_small_text_file(engine_path(engine, "work\\build\\.build.lock"), kLockLimit);
  if (!text || !qv::utf8_valid(*text)) return std::nullopt;
  // The first word must be a whole decimal number that fits 32 bits: "4120 build" gives 4120,
  // while "4120x", "-1" and "4294967296" give none. Without a holder the lock blocks nothing.
  std::string_view rest = qv::trim_whitespace(*text);
  rest = rest.substr(0, rest.find_first_of(" \t\r\n"));
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return pid;
}

}  // namespace

fs::path game_build_root(const fs::path& engine) { return engine_path(engine, "game-build\\ravk\\build"); }

bool game_running(const fs::path& engine) {
  // Only the game of this engine folder: a copy elsewhere is not in the way.
  return qv::platform::find_game_process(built_game_exe_path(engine).parent_path()).has_value();
}

bool engine_build_busy(const fs::path& engine, std::span<const TaskSlot> tasks) {
  for (const auto& slot : tasks) {
    if (slot.kind != TaskKind::Engine || !slot.state) continue;
    // `finished` is shared with the running task, so it is read under that task's mutex, held for
    // this round only.
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return true;
  }
  const auto holder = lock_holder(engine);
  // A lock naming this process does not count, since its own builds are judged by the slots above.
  // One whose process has ended does not count either, so a leftover lock file does not hold up
  // the repair.
  return holder && *holder != qv::platform::current_process_id() && qv::platform::process_alive(*holder);
}

qv::Result<void> repair_build(std::span<const TaskSlot> tasks) {
  const auto engine = locate_engine();
  if (!engine) return qv::fail("the engine folder engine/ravk-recomp was not found");
  if (game_running(*engine)) return qv::fail("Close the game before repairing the build");
  // A build writes into the folder this deletes.
  if (engine_build_busy(*engine, tasks)) return qv::fail("Finish the current build before repairing it");
  const fs::path root = game_build_root(*engine);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  // remove_tree takes links away without following them.
  if (auto removed = qv::remove_tree(root); !removed)
    return qv::fail("clearing {}: {}", shown(root), removed.error().message());
  return {};
}

}  // namespace tarnwick
