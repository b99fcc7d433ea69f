/*
 * Test-runs the decoded main module and returns either a BootOutput or a text saying why the run
 * could not be made. boot_job gathers the inputs from the settings and the game data report;
 * boot_run_in then loads main and an optional sdk module, makes a fresh copy of the save, builds
 * the run options and runs the module. Task step 0 covers the loading and step 1 the run. An early
 * error return marks no step done, so the caller has only the returned text to go by.
 */
#include "tarnwick/gamedata/boot.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "qv-boot/hle/registry.h"
#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-format/nso.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/gamedata/boot_report.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

namespace fs = std::filesystem;
using qv::boot::ModuleImage;

// BootJob is filled by position, so this order must follow the order of its members.
BootJob boot_job(const Config& config, const GameDataReport& report) {
  return BootJob{config.system.language, config.system.user_name, report.decoded, report.exefs,
                 report.title,           report.romfs,            config.runtime.max_steps, config.runtime.heap_mib};
}

// The count of three is tested because all_of is true for an empty list. A size that is unknown on
// either side counts as disagreement, even when both are unknown.
bool boot_data_ready(const GameDataReport& report) {
  const auto agrees = [](const SegmentCheck& c) {
    return c.actual_size && c.expected_size && *c.actual_size == *c.expected_size;
  };
  return report.decoded && report.romfs && report.segment_checks.size() == 3 &&
         std::ranges::all_of(report.segment_checks, agrees);
}

// Clamped to 64..8192 MiB before the shift to bytes, so a huge setting cannot overflow: 0 gives 64
// MiB (67108864 bytes) and 10000 gives 8 GiB.
uint64_t boot_heap_bytes(uint64_t heap_mib) { return std::min<uint64_t>(std::max<uint64_t>(heap_mib, 64), 8192) << 20; }

qv::boot::LauncherSettings boot_settings(const BootJob& job) {
  qv::boot::LauncherSettings s;
  s.emplace("language", job.language);
  s.emplace("user_name", job.user_name);
  if (job.title) s.emplace("display_version", job.title->display_version);
  return s;
}

// The first entry point starts the run and the others are queued in their given order. Takes
// inputs by value and moves its parts out, so a caller that moves its own in must be done reading
// them.
qv::boot::RunOptions boot_run_options(const BootJob& job, const std::vector<qv::boot::EntryPoint>& entries,
                                      BootRunInputs inputs) {
  qv::boot::RunOptions o;
  if (!entries.empty()) {
    o.first_entry_name = entries.front().name;
    o.first_entry = entries.front().address;
    for (size_t i = 1; i < entries.size(); ++i) o.entry_queue.push_back({entries[i].name, entries[i].address});
  }
  o.extra_modules = std::move(inputs.libraries);
  o.run_module_inits = false;
  o.step_budget = job.max_steps;
  // With dispatches effectively unlimited, max_steps is the one of these two budgets that can end
  // a run.
  o.dispatch_budget = UINT64_MAX;
  o.scan_limit = 1024;
  o.trace_line_limit = 64;
  o.initial_x0 = 0;
  o.heap_bytes = boot_heap_bytes(job.heap_mib);
  o.window_title.reset();  // a boot test opens no game window
  o.romfs_path = job.romfs;
  o.save_dir = std::move(inputs.save_dir);
  o.settings = boot_settings(job);
  o.cancel = std::move(inputs.cancel);
  o.progress = std::move(inputs.progress);
  o.native_table = nullptr;
  return o;
}

std::optional<fs::path> default_decoded_dir(const std::optional<fs::path>& data_dir) {
  std::error_code ec;
  const fs::path folder = data_dir ? *data_dir / "work" / "decoded" / "main" : fs::absolute("work/decoded/main", ec);
  if (ec) return std::nullopt;
  if (fs::symlink_status(folder / "text.bin", ec).type() != fs::file_type::regular) return std::nullopt;
  return folder;
}

namespace {

// A player may keep the save elsewhere and link it in: the account folder and
// the user folders directly in it are followed to their targets. Any other
// link there, and every link below a user folder, is refused as in every
// save copy, so the copy never leaves the save it was given.
qv::Result<void> copy_account(const fs::path& account, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return qv::fail("creating {}: {}", destination.string(), ec.message());
  // A failed increment sets ec and ends the loop, so the check after it tells a broken listing
  // from a finished one.
  for (fs::directory_iterator it(account, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = destination / it->path().filename();
    // Kept apart from ec, so that a failed type query on one entry is not taken for a failure of
    // the listing.
    std::error_code kind_ec;
    // Asked separately because is_directory follows links: a link to a folder takes the first
    // branch, while a link to a file, or one whose target is gone, reaches the refusal.
    const bool link = it->is_symlink(kind_ec);
    if (it->is_directory(kind_ec)) {  // links followed
      QV_TRY(copy_dir_tree(it->path(), target));
    } else if (link) {
      return qv::fail("copying {}: it is a link, which is not copied", it->path().string());
    } else if (const std::error_code copy_ec = copy_file_replacing(it->path(), target)) {
      return qv::fail("copying {} to {}: {}", it->path().string(), target.string(), copy_ec.message());
    }
  }
  if (ec) return qv::fail("reading {}: {}", account.string(), ec.message());
  return {};
}

}  // namespace

// The run gets this copy as its save folder, so the live save is only read. The previous copy is
// removed first, so nothing an earlier run wrote carries over. Without a live account folder the
// result is an empty folder, not an error.
qv::Result<fs::path> prepare_boot_save(const fs::path& data_dir) {
  const fs::path copy = data_dir / "work" / "boot-save";
  QV_TRY(qv::remove_tree(copy));
  std::error_code ec;
  fs::create_directories(copy, ec);
  if (ec) return qv::fail("creating {}: {}", copy.string(), ec.message());
  // Only the emulated save the game reads: the profiles and backups beside it
  // are the launcher's, no use to the run and free to hold anything.
  const fs::path live = data_dir / "save" / "account";
  if (fs::is_directory(live, ec)) QV_TRY(copy_account(live, copy / "account"));
  return copy;
}

namespace {

// The sdk module beside main, when there is one as a file.
qv::Result<std::optional<ModuleImage>> load_sdk(const BootJob& job) {
  // No exefs folder or no sdk file gives an empty optional, which the caller treats as normal; a
  // file that is there but cannot be read or decoded is an error and stops the boot.
  if (!job.exefs) return std::nullopt;
  const fs::path sdk = *job.exefs / "sdk";
  std::error_code ec;
  if (!fs::is_regular_file(sdk, ec)) return std::nullopt;
  // Read a segment at a time, so the module's stored bytes are never all held beside its decoded ones.
  auto opened = qv::format::NsoFile::open(sdk);
  // Errors from the operating system get the path added here; other errors from opening pass on
  // unchanged through the QV_TRY below.
  if (!opened && opened.error().os_code() != 0) return qv::fail("reading {}: {}", sdk.string(), opened.error().message());
  const auto nso = QV_TRY(std::move(opened));
  qv::Bytes segments[3];
  const qv::format::NsoSegment kinds[3] = {qv::format::NsoSegment::Text, qv::format::NsoSegment::Rodata,
                                           qv::format::NsoSegment::Data};
  for (size_t i = 0; i < 3; ++i) {
    const auto decoded = QV_TRY(nso.segment(kinds[i]));
    segments[i].assign(decoded.begin(), decoded.end());
  }
  return QV_TRY(
      qv::boot::image_from_segments("sdk", std::move(segments[0]), std::move(segments[1]), std::move(segments[2])));
}

}  // namespace

// Takes the data folder as a parameter; with none, the run goes ahead without a save folder and no
// boot report is written.
BootResult boot_run_in(const BootJob& job, const TaskCtx& ctx, const std::optional<fs::path>& data_dir) {
  SharedTaskState& state = *ctx.state;
  TaskLog& log = *ctx.log;
  start_task_step(state, 0);
  if (!job.decoded) return std::string("the main module is not decoded");
  auto image = qv::boot::load_module_dir(*job.decoded);
  if (!image) return image.error().text();
  const std::vector<qv::boot::EntryPoint> entries = qv::boot::entry_points(*image);

  BootRunInputs inputs{{}, std::nullopt, ctx.cancel, ctx.progress};
  auto sdk = load_sdk(job);
  if (!sdk) return sdk.error().text();
  // The outer result was checked above; this tests the inner optional, whether an sdk was found.
  if (*sdk) {
    inputs.libraries.push_back(std::move(**sdk));
    task_note(state, log, fmt::format("sdk loaded from {}", (*job.exefs / "sdk").string()));
  } else {
    task_note_str(state, log, "no sdk module next to main; library calls will stop the run");
  }
  // Has to come before inputs is moved into boot_run_options, as it counts inputs.libraries.
  set_task_step(state, log, 0, StepState::Done,
                fmt::format("{} imports, {} library module(s), startup {} then {} more", image->link.imports.size(),
                            inputs.libraries.size(), entries.front().name, entries.size() - 1));

  if (data_dir) {
    auto save = prepare_boot_save(*data_dir);
    if (!save) return save.error().text();
    inputs.save_dir = std::move(*save);
  }
  const qv::boot::RunOptions options = boot_run_options(job, entries, std::move(inputs));

  start_task_step(state, 1);
  // Started before the registry is built, so the reported time includes that work as well as the
  // run.
  const auto started = std::chrono::steady_clock::now();
  const qv::boot::HleRegistry registry = qv::boot::build_registry();
  auto report = qv::boot::run_module(*image, options, registry);
  if (!report) return report.error().text();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  set_task_step(state, log, 1, StepState::Done, qv::boot::run_report_line(*report));
  if (data_dir) (void)write_boot_report(*data_dir, *report);  // a report only: the run stands without it
  // The report is moved out last, after the step line and the written report have read it.
  return BootOutput{std::move(*report), uint64_t(elapsed.count())};
}

BootResult boot_run(const BootJob& job, const TaskCtx& ctx) { return boot_run_in(job, ctx, data_dir()); }

}  // namespace tarnwick
