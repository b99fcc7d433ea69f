#pragma once
// The boot test: the decoded main module run in-process under an instruction
// budget, the run's report handed to the UI and kept as last-boot.json.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

struct TaskCtx;

// What a finished boot test hands to the UI.
// The input of one run, copied from the game-data report and the settings
// when the task starts.
struct BootJob {
  std::string language;
  std::string user_name;
  std::optional<std::filesystem::path> decoded;  // text.bin, rodata.bin, data.bin
  std::optional<std::filesystem::path> exefs;
  std::optional<GameTitle> title;
  std::optional<std::filesystem::path> romfs;  // a folder, or the package read in place
  uint64_t max_steps = 50000000;
  uint64_t heap_mib = 4096;
};

BootJob boot_job(const Config& config, const GameDataReport& report);

// "--boot-test" waits for this: a decoded folder whose three segments all have
// the size the module header declares, and a RomFS.
bool boot_data_ready(const GameDataReport& report);

// heap_mib clamped to 64..8192, in bytes.
uint64_t boot_heap_bytes(uint64_t heap_mib);
// "language", "user_name" and, with title metadata, "display_version".
qv::boot::LauncherSettings boot_settings(const BootJob& job);

// The decoded main module folder when the settings name none: work/decoded/main
// in the data folder, or only when there is no data folder, the working
// folder's, made absolute so that it still names the same folder later. Given
// when its text.bin is a regular file (not a link, not a folder).
std::optional<std::filesystem::path> default_decoded_dir(const std::optional<std::filesystem::path>& data_dir);

// What the run gets besides the job: the shared words of its task and the
// folders found for it.
struct BootRunInputs {
  std::vector<qv::boot::ModuleImage> libraries;  // the sdk, or nothing
  std::optional<std::filesystem::path> save_dir;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<uint64_t>> progress;
};
// The run's options: the first entry starts the run, the others follow it;
// no game window, every function interpreted, cycle budgets the runtime's own.
qv::boot::RunOptions boot_run_options(const BootJob& job, const std::vector<qv::boot::EntryPoint>& entries,
                                      BootRunInputs inputs);

// The guest's save folder: {data}/work/boot-save, made afresh as a copy of
// {data}/save so that the game under test never writes the player's saves.
qv::Result<std::filesystem::path> prepare_boot_save(const std::filesystem::path& data_dir);

using BootResult = std::variant<BootOutput, std::string>;  // the output, or the failure text

// The boot task's body: maps the modules (step 0), runs them (step 1) and
// writes last-boot.json into the data folder when there is one.
BootResult boot_run(const BootJob& job, const TaskCtx& ctx);
BootResult boot_run_in(const BootJob& job, const TaskCtx& ctx, const std::optional<std::filesystem::path>& data_dir);

}  // namespace tarnwick
