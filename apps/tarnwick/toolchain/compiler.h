#pragma once
// The C compiler that builds the lifted C: discovery (zig cc as a Python
// module or a program, else clang), and one compiler run whose standard error
// is taken in while it runs, within bounds, so that no job waits on a full pipe.
//
//   CompilerCommand, command_text       the command and how it is shown
//   command_succeeds, find_c_compiler   discovery
//   CompilerJob, CompilerErrors         one run of the compiler

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/process.h"

namespace tarnwick {

// The program first (a full path, or a bare name found on the search path),
// then the leading arguments that go before the compile arguments.
using CompilerCommand = std::vector<std::string>;

// The command joined with single blanks, as notes and messages show it.
std::string command_text(const CompilerCommand& command);

// --- Discovery -------------------------------------------------------------------

// A discovery probe that has not answered by then is stopped and fails: a
// hung zig or clang must not hold the pipeline or the requirements check.
inline constexpr std::chrono::milliseconds kCompilerProbeLimit = std::chrono::seconds(30);

// Runs the program once with PATH set to `path_text` (the rest of our
// environment inherited) and every stream discarded; true when it started and
// exited with code 0 within `limit`.
bool command_succeeds(std::string_view program, const std::vector<std::string>& args, std::string_view path_text,
                      std::chrono::milliseconds limit = kCompilerProbeLimit);
// The same with PATH set to tool_path_override().
bool command_succeeds(std::string_view program, const std::vector<std::string>& args);

// What discovery searches besides the fixed folders.
struct CompilerSearch {
  std::vector<std::vector<std::string>> pythons;  // asked for the ziglang module, in order
  std::string path_text;                          // the tool PATH override
};

// python3_command(), "python", "py -3"; tool_path_override().
CompilerSearch compiler_search();

// The folders searched for zig and clang, in order: the pieces of
// `path_text` (empty and relative pieces left out), LLVM's two Program Files
// folders, then VC\Tools\Llvm\x64\bin of every Visual Studio edition.
std::vector<std::filesystem::path> compiler_folders(std::string_view path_text);

// The first candidate that answers, or none. Nothing is cached.
std::optional<CompilerCommand> find_c_compiler(const CompilerSearch& search);
std::optional<CompilerCommand> find_c_compiler();

// --- One compiler run ---------------------------------------------------------

// A compiler that prints without end must not grow our memory without end:
// a job keeps its first lines of standard error up to these bounds.
inline constexpr size_t kKeptErrorLines = 200;
inline constexpr size_t kKeptErrorBytes = size_t{1} << 20;

struct CompilerErrors {
  std::vector<std::string> lines;  // the first lines of standard error, invalid UTF-8 replaced
  // The first line that is not blank, trimmed, wherever it came: the reason
  // a rejection is reported with, even past the kept lines.
  std::optional<std::string> first_non_blank;
  bool cut = false;  // lines were left out to stay within bounds
};

// A task's compiler runs end with this when its cancel flag is set.
inline constexpr std::string_view kCancelledText = "cancelled by the user";

// "no output" when there is no such line.
std::string rejection_reason(const CompilerErrors& errors);

// The stage's flags of a shard build, after the command's leading arguments:
// "-std=c99", "-O0", "-c", "-w", "-I" (the C folder follows).
void add_shard_flags(std::vector<std::string>& argv);

// A running compiler: standard input empty, standard output ignored, standard
// error kept as above. Destroying it stops what is left of its tree.
class CompilerJob {
 public:
  // Starts the command's program with its leading arguments, then `args`.
  static qv::Result<CompilerJob> start(const CompilerCommand& command, const std::vector<std::string>& args);

  CompilerJob(CompilerJob&&) noexcept = default;
  CompilerJob& operator=(CompilerJob&&) noexcept = default;
  ~CompilerJob() = default;

  int64_t pid() const { return process_.pid(); }
  std::optional<qv::platform::ExitStatus> poll() { return process_.poll(); }
  qv::platform::ExitStatus wait() { return process_.wait(); }
  // Kills the compiler's whole tree and waits for it.
  void stop();
  // What was kept so far; all of it once the job has ended.
  CompilerErrors errors() const;
  // Standard output's first line (for --version), kept the same way.
  std::optional<std::string> first_output_line() const;

  struct Collected;

 private:
  CompilerJob(qv::platform::Process process, std::shared_ptr<Collected> collected)
      : process_(std::move(process)), collected_(std::move(collected)) {}
  qv::platform::Process process_;
  std::shared_ptr<Collected> collected_;
};

}  // namespace tarnwick
