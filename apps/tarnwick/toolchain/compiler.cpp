/*
 * Finds a working C compiler and runs it with bounded capture of its output. Discovery takes a
 * CompilerSearch, asks each Python for its ziglang module, then walks compiler_folders and at last
 * tries bare names, accepting a candidate only when command_succeeds sees it exit with success.
 * The resulting CompilerCommand goes to CompilerJob::start, which appends the compile arguments.
 * While that process runs, its output callback fills a Collected record that the job shares, and a
 * mutex guards the record because the callback and the job's readers may be on different threads.
 */
#include "tarnwick/toolchain/compiler.h"

#include <mutex>
#include <system_error>

#include "qv-core/utf8.h"
#include "qv-platform/folder_listing.h"
#include "qv-platform/known_folders.h"
#include "qv-platform/program_names.h"
#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/python.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace plat = qv::platform;

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Every entry of `folder` that lists as a folder itself; nothing when it cannot be listed.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  auto listing = plat::list_folder(folder, plat::ListSizes::Skip);
  if (!listing) return out;
  // Links are taken without looking at their target; compiler_folders later tests the full path
  // with is_folder, so one that leads nowhere adds no folder.
  for (const auto& entry : *listing)
    if (entry.kind == plat::EntryKind::Folder || entry.kind == plat::EntryKind::Link) out.push_back(folder / entry.name);
  return out;
}

// "Program Files (x86)" is a fixed place on the system drive here, not what ProgramFiles(x86) names.
fs::path program_files_x86() { return plat::system_drive() / "Program Files (x86)"; }

std::string found_text(const fs::path& path) { return qv::utf8_lossy(path_text(path)); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string command_text(const CompilerCommand& command) {
  std::string out;
  for (const auto& piece : command) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// --- Discovery -------------------------------------------------------------------

bool command_succeeds(std::string_view program, const std::vector<std::string>& args, std::string_view path_text,
                      std::chrono::milliseconds limit) {
  plat::ProcessOptions options;
  options.argv.emplace_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env.push_back(plat::EnvEdit::set("PATH", std::string(path_text)));
  options.input_mode = plat::InputMode::Null;
  options.queue_lines = false;  // captured and dropped: the output is never read
  auto process = plat::Process::start(std::move(options));
  // A program that cannot be started is an ordinary "no" for discovery, not an error to report.
  if (!process) return false;
  auto status = process->wait_for(limit);
  // No status means the limit passed. The process is stopped and then waited for, so a timed-out
  // probe has ended before the next candidate is tried.
  if (!status) {
    process->stop();
    process->wait();
    return false;
  }
  return status->success();
}

bool command_succeeds(std::string_view program, const std::vector<std::string>& args) {
  return command_succeeds(program, args, tool_path_override());
}

CompilerSearch compiler_search() {
  return {{python3_command(), {"python"}, {"py", "-3"}}, tool_path_override()};
}

std::vector<fs::path> compiler_folders(std::string_view path_text) {
  std::vector<fs::path> folders = plat::search_path_folders(path_text);
  // Without a known Program Files folder the system drive itself stands in, so the search goes on
  // with LLVM/bin directly under it.
  const fs::path program_files = plat::known_folder(plat::KnownFolder::ProgramFiles).value_or(plat::system_drive());
  folders.push_back(program_files / "LLVM" / "bin");
  folders.push_back(program_files_x86() / "LLVM" / "bin");
  const fs::path llvm_tail = plat::native_relative("VC\\Tools\\Llvm\\x64\\bin");
  // Visual Studio nests its installs by version and edition, for example 2022/Community, hence the
  // two loops. These folders are added only if the LLVM tail exists, while the two LLVM folders
  // above are added unchecked.
  for (const fs::path& root : {program_files / "Microsoft Visual Studio", program_files_x86() / "Microsoft Visual Studio"})
    for (const fs::path& version : subfolders(root))
      for (const fs::path& edition : subfolders(version))
        if (is_folder(edition / llvm_tail)) folders.push_back(edition / llvm_tail);
  return folders;
}

std::optional<CompilerCommand> find_c_compiler(const CompilerSearch& search) {
  const std::string_view path = search.path_text;
  for (const auto& python : search.pythons) {
    if (python.empty()) continue;
    std::vector<std::string> args(python.begin() + 1, python.end());
    // Leading arguments of the Python command must stay ahead of -m. For {"py", "-3"} the probe
    // runs py -3 -m ziglang version, and the command returned is py -3 -m ziglang cc.
    args.insert(args.end(), {"-m", "ziglang", "version"});
    if (!command_succeeds(python.front(), args, path)) continue;
    CompilerCommand command = python;
    command.insert(command.end(), {"-m", "ziglang", "cc"});
    return command;
  }
  // Folder order outranks the choice of compiler: clang in an earlier folder wins over zig in a
  // later one, and zig goes first only within the same folder. The file test comes before the
  // probe so that no process is started for folders without the program.
  for (const fs::path& folder : compiler_folders(path)) {
    const fs::path zig = folder / plat::program_file_name("zig");
    if (is_existing_file(zig) && command_succeeds(path_text(zig), {"version"}, path))
      return CompilerCommand{found_text(zig), "cc"};
    const fs::path clang = folder / plat::program_file_name("clang");
    if (is_existing_file(clang) && command_succeeds(path_text(clang), {"--version"}, path))
      return CompilerCommand{found_text(clang)};
  }
  // The last resort leaves finding the program to the process start, and the command then keeps
  // the bare name instead of a full path.
  if (command_succeeds("zig", {"version"}, path)) return CompilerCommand{"zig", "cc"};
  if (command_succeeds("clang", {"--version"}, path)) return CompilerCommand{"clang"};
  return std::nullopt;
}

std::optional<CompilerCommand> find_c_compiler() { return find_c_compiler(compiler_search()); }

// --- One compiler run ---------------------------------------------------------

std::string rejection_reason(const CompilerErrors& errors) { return errors.first_non_blank.value_or("no output"); }

// -I has to stay last, because the compiler takes the next argument as its folder; the caller must
// append that folder before anything else.
void add_shard_flags(std::vector<std::string>& argv) { argv.insert(argv.end(), {"-std=c99", "-O0", "-c", "-w", "-I"}); }

// Held by shared pointer in both the job and the output callback, so it stays valid when the job
// is moved and for as long as either still needs it.
struct CompilerJob::Collected {
  std::mutex mutex;
  CompilerErrors errors;
  size_t error_bytes = 0;
  std::optional<std::string> first_output_line;
};

qv::Result<CompilerJob> CompilerJob::start(const CompilerCommand& command, const std::vector<std::string>& args) {
  auto collected = std::make_shared<Collected>();
  plat::ProcessOptions options;
  options.argv = command;
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.input_mode = plat::InputMode::Null;
  options.queue_lines = false;
  // Runs on the process's reader thread while the compiler writes, so its pipe never fills.
  options.on_line = [collected](const plat::OutputLine& line) {
    std::lock_guard lock(collected->mutex);
    if (line.stream == plat::Stream::Stdout) {
      // Only the first line is kept, even a blank one; later standard output is dropped.
      if (!collected->first_output_line) collected->first_output_line = qv::utf8_lossy(line.text);
      return;
    }
    CompilerErrors& errors = collected->errors;
    std::string text = qv::utf8_lossy(line.text);
    // Done before the bounds are tested, so that a reason arriving after 200 kept lines is still
    // recorded. The reason is a view into text and is copied before text is moved away below.
    if (!errors.first_non_blank) {
      const std::string_view reason = trimmed(text);
      if (!reason.empty()) errors.first_non_blank = std::string(reason);
    }
    // With 200 lines already kept, the next one only sets cut. Returning early still consumes the
    // line, so the compiler can go on writing.
    if (errors.lines.size() >= kKeptErrorLines || collected->error_bytes + text.size() > kKeptErrorBytes) {
      errors.cut = true;
      return;
    }
    collected->error_bytes += text.size();
    errors.lines.push_back(std::move(text));
  };
  auto process = QV_TRY(plat::Process::start(std::move(options)));
  return CompilerJob(std::move(process), std::move(collected));
}

void CompilerJob::stop() {
  process_.stop();
  process_.wait();
}

CompilerErrors CompilerJob::errors() const {
  // Returns a copy made under the lock, since the callback may still be adding lines while the job
  // runs.
  std::lock_guard lock(collected_->mutex);
  return collected_->errors;
}

std::optional<std::string> CompilerJob::first_output_line() const {
  std::lock_guard lock(collected_->mutex);
  return collected_->first_output_line;
}

}  // namespace tarnwick
