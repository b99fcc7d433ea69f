/*
 * Runs the PowerShell build script in a loop and repairs the build folders between runs. A
 * failure's text is matched against a table of known causes, and the first matching row not yet
 * used supplies both the note and the remedy, which is applied to the entries of the build root
 * before the next run. Since a row is used only once, the loop ends in success or in a failure
 * that no unused row explains. The same folder listing serves the sweep for leftover linker files.
 */
#include "tarnwick/engine/build_retries.h"

#include <system_error>

#include "qv-core/files.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/toolchain/path_override.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The remedies' deletions are silent: the next run decides.
void remove_quietly(const fs::path& path) { (void)qv::remove_tree(path); }

// Every readable entry of the build root; none when it cannot be listed.
std::vector<fs::path> build_folders(const fs::path& build_root) {
  // The list is finished before a caller acts on it, so deleting entries cannot disturb a live
  // iterator. An error partway keeps the entries read so far.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(build_root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  return entries;
}

struct KnownCause {
  bool (*test)(std::string_view text);
  std::string_view note;
  void (*remedy)(const fs::path& entry);
};

// Row order is priority: when a text matches several rows, the earliest unused one wins. The
// remedy that deletes a whole entry therefore comes after the two that clear only part of it.
constexpr KnownCause kKnownCauses[] = {
    {is_half_fetched_dependency, "a fetched dependency is incomplete; clearing it and fetching again",
     [](const fs::path& entry) { remove_quietly(entry / "_deps"); }},
    {is_foreign_cmake_cache,
     "the build folder was made by a different toolchain; clearing its CMake cache and configuring again",
     [](const fs::path& entry) {
       std::error_code ec;
       fs::remove(entry / "CMakeCache.txt", ec);
       remove_quietly(entry / "CMakeFiles");
     }},
    {is_clang_driver_mismatch,
     "the build folder is configured for the clang++ driver and rejects clang-cl flags; deleting it and compiling "
     "again",
     [](const fs::path& entry) {
       std::error_code ec;
       // symlink_status does not follow links, so a link in the build root is left alone, as is a
       // plain file.
       if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) remove_quietly(entry);
     }},
};

}  // namespace

StepResult build_with_retries(const fs::path& build_root, const BuildCommandContext& command) {
  static const std::vector<std::string> kArguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                      qv::platform::native_relative("game-build\\scripts\\build_ravk.ps1").string()};
  // One flag per row bounds the loop: three rows allow three repairs, hence four runs.
  bool applied[std::size(kKnownCauses)] = {};
  for (;;) {
    const std::string_view program = program_runs("pwsh", command.tool_path) ? "pwsh" : "powershell";
    auto failure = run_task_command(command.ctx, command.folder, program, kArguments, command.env,
                                    CommandFlags{.powershell_script = true});
    if (!failure) return {};
    const KnownCause* cause = nullptr;
    for (size_t i = 0; i < std::size(kKnownCauses) && !cause; ++i)
      if (!applied[i] && kKnownCauses[i].test(*failure)) {
        applied[i] = true;
        cause = &kKnownCauses[i];
      }
    // A failure whose only matching cause was already treated ends here too, since repeating the
    // remedy would loop for ever.
    if (!cause) return std::unexpected(std::move(*failure));
    task_note_str(*command.ctx.state, *command.ctx.log, cause->note);
    for (const auto& entry : build_folders(build_root)) cause->remedy(entry);
  }
}

bool program_runs(std::string_view program) { return program_runs(program, tool_path_override()); }

bool program_runs(std::string_view program, std::string_view tool_path) {
  qv::platform::ProcessOptions options;
  options.argv = {std::string(program), "--version"};
  options.env.push_back(qv::platform::EnvEdit::set("PATH", std::string(tool_path)));
  options.input_mode = qv::platform::InputMode::Null;
  options.queue_lines = false;  // what it prints is neither shown nor kept
  auto process = qv::platform::Process::start(std::move(options));
  // A program that cannot be started and one that exits with a failure give the same answer,
  // false.
  return process && process->wait().success();
}

// One phrase is enough. The first and last phrases have no closing quote, so they match whatever
// value follows the option. recompile_step uses this test as well.
bool is_clang_driver_mismatch(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {
      "unknown argument: '-clang:",
      "no such file or directory: '/W3'",
      "unknown argument: '/W3'",
      "unknown argument: '-fmacro-prefix-map",
  };
  for (auto phrase : kPhrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

size_t remove_linker_temp_files(const fs::path& build_root) {
  size_t removed = 0;
  for (const auto& entry : build_folders(build_root)) {
    for (const auto& file : build_folders(entry / "release")) {
      const std::string name = file.filename().string();
      // RCX1A2B.tmp passes; rcx1A2B.tmp and RCX1A2B.tmp.bak do not.
      if (!name.starts_with("RCX") || !name.ends_with(".tmp")) continue;
      std::error_code ec;
      if (fs::symlink_status(file, ec).type() == fs::file_type::directory) continue;  // files only
      // A file that cannot be deleted is passed over and not counted.
      if (fs::remove(file, ec) && !ec) ++removed;
    }
  }
  return removed;
}

}  // namespace tarnwick
