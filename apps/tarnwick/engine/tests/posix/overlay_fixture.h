#pragma once
// A .nup whose RomFS keeps some files in zstd frames, the zstd tool's view of
// those frames, and a task context to run overlay work in.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "qv-format/nup.h"
#include "tarnwick/tasks/tasks.h"
#include "tests/support/byte_noise.h"
#include "tests/support/nup_writer.h"

namespace tarnwick::test {

// Base game whose RomFS holds `packed` zstd files and one stored file.
inline void write_overlay_game(const fs::path& nup, int packed) {
  qv::test::NupEntryContents base;
  base.exefs = {{"main", qv::test::bytes_of("module"), false}};
  base.romfs = {{"Data/stored.txt", qv::test::bytes_of("read in place"), false}};
  for (int i = 0; i < packed; ++i)
    base.romfs.push_back({fmt::format("Data/Pack{}/file{}.bin", i % 2, i),
                          qv::test::byte_noise(20000 + 5000 * static_cast<size_t>(i), 40 + i, 30), true});
  qv::test::write_nup({base}).save(nup);
}

// What `zstd -dc` makes of each packed file's stored frame, by RomFS path.
inline std::map<std::string, std::string> zstd_of_packed(const fs::path& nup, const fs::path& scratch) {
  std::map<std::string, std::string> out;
  auto container = qv::format::NupContainer::open(nup);
  EXPECT_TRUE(container) << container.error().text();
  if (!container) return out;
  auto listed = container->list_files(container->entries().front().romfs_root);
  EXPECT_TRUE(listed);
  if (!listed) return out;
  const std::string whole = qv::test::read_file_text(nup);
  for (const auto& f : *listed) {
    const auto& row = container->files()[f.file_index];
    if (row.codec != qv::format::kNupCodecZstd) continue;
    qv::test::write_file(scratch, std::string_view(whole).substr(row.data_offset, row.stored_size));
    out[f.path] = shell_output(fmt::format("zstd -dc '{}'", scratch.string()));
  }
  return out;
}

// Every file below `root` but the stamp, by '/'-separated relative path.
inline std::map<std::string, std::string> overlay_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().filename() != ".written")
      out[fs::relative(e.path(), root).generic_string()] = qv::test::read_file_text(e.path());
  return out;
}

// A task context with the kind's steps, as start_task makes it, and no log file.
inline TaskCtx task_ctx(TaskKind kind) {
  TaskCtx ctx;
  ctx.state = std::make_shared<SharedTaskState>();
  for (auto label : task_step_labels(kind)) {
    TaskStep step;
    step.label = std::string(label);
    ctx.state->state.steps.push_back(std::move(step));
  }
  ctx.log = std::make_shared<TaskLog>();
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
  return ctx;
}

}  // namespace tarnwick::test
