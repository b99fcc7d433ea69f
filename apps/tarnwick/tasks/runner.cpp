/*
 * Runs one external program for a task and turns its output and its end into log lines and, on
 * failure, one text. run_task_command builds the environment, starts the child and polls it, while
 * a callback sends each line two ways: into RunCollections, from which command_failure_text later
 * explains a failure, and into PendingLines, which batches lines for the task and its log. The
 * callback shares ownership of both, since it may still be called after the run has returned. The
 * source of the base environment is global behind a mutex and is asked anew for each command.
 */
#include "tarnwick/tasks/runner.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "tarnwick/tasks/diagnose.h"

namespace tarnwick {

namespace {

using qv::platform::EnvEdit;

bool is_blank(std::string_view line) { return qv::trim_whitespace(line).empty(); }

std::mutex g_source_mutex;
BuildEnvSource g_source;

std::vector<EnvPair> build_env_base() {
  BuildEnvSource source;
  {
    // Only the copy is made under the lock. The source runs outside it, so a slow one does not
    // block set_build_env_source, and one that calls that function does not deadlock.
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  return source ? source() : std::vector<EnvPair>{};
}

// Output lines on their way into the task, in arrival order; the one lock
// also keeps batches in order, and is held only while a batch is written.
class PendingLines {
 public:
  static constexpr size_t kBatchLines = 512;
  // The 512th waiting line triggers the write; fewer wait for the next flush. After close nobody
  // polls any more, so each line is written at once.
  void add(std::string line, SharedTaskState& state, TaskLog& log) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() >= kBatchLines || closed_) write(state, log);
  }
  void flush(SharedTaskState& state, TaskLog& log) {
    std::lock_guard lock(mutex_);
    write(state, log);
  }
  // Once the run has returned, a line a grandchild still writes goes in at once.
  void close(SharedTaskState& state, TaskLog& log) {
    std::lock_guard lock(mutex_);
    // Writing and closing share one lock: a line arriving at the same moment either joins this
    // batch or finds closed_ set, and is never left waiting.
    write(state, log);
    closed_ = true;
  }

 private:
  // The caller must hold mutex_.
  void write(SharedTaskState& state, TaskLog& log) {
    if (lines_.empty()) return;
    task_note_lines(state, log, std::move(lines_));
    // A moved-from vector has no guaranteed content; clearing makes it reusable.
    lines_.clear();
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// A line as the task keeps it: no line ends left, bytes that are not UTF-8 shown as U+FFFD.
std::string task_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return qv::utf8_lossy(raw);
}

}  // namespace

void scrub_build_env(std::vector<EnvEdit>& env) {
  for (std::string_view name : kBuildEnvNames) env.push_back(EnvEdit::remove(std::string(name)));
}

std::vector<EnvPair> inherited_build_env() {
  std::vector<EnvPair> out;
  for (std::string_view name : kBuildEnvNames)
    if (auto value = qv::platform::env_text(name)) out.emplace_back(std::string(name), std::move(*value));
  return out;
}

// Called for each output line. The error block opens at the first error line and then takes
// whatever follows, up to eight lines with that first one; later errors open no new block. It
// therefore survives even when the error line has dropped out of the recent lines.
void collect_output_line(RunCollections& c, const std::string& line) {
  {
    std::lock_guard lock(c.recent_mutex);
    c.recent_lines.push_back(line);
    while (c.recent_lines.size() > kRecentLinesKept) c.recent_lines.pop_front();
  }
  std::lock_guard lock(c.block_mutex);
  if (!c.error_block) {
    if (is_error_line(line)) c.error_block.emplace().push_back(line);
  } else if (c.error_block->size() < kErrorBlockLines) {
    c.error_block->push_back(line);
  }
}

std::optional<std::string> missing_command_name(std::string_view text) {
  if (qv::ascii_lowercase(text).find("is not recognized") == std::string::npos) return std::nullopt;
  // Searched in the original text, so the name keeps its case: "'Ninja' is not recognized ..."
  // gives "Ninja".
  const size_t open = text.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find('\'', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

std::string exit_status_text(uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

// Copies the non-blank lines out under one lock after the other, then picks an excerpt: the first
// recent error line, else the last two lines, else the only one.
std::string command_failure_text(std::string_view command, int32_t code, std::string_view status_text,
                                 RunCollections& c) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(c.recent_mutex);
    for (const auto& line : c.recent_lines)
      if (!is_blank(line)) lines.push_back(line);
  }
  std::vector<std::string> block;
  {
    std::lock_guard lock(c.block_mutex);
    if (c.error_block)
      for (const auto& line : *c.error_block)
        if (!is_blank(line)) block.push_back(line);
  }
  std::string excerpt;
  if (auto hit = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_error_line(l); });
      hit != lines.end()) {
    excerpt = *hit;
  } else if (lines.size() >= 2) {
    // Newest first: "a" then "b" reads "b | a".
    excerpt = fmt::format("{} | {}", lines[lines.size() - 1], lines[lines.size() - 2]);
  } else if (lines.size() == 1) {
    excerpt = lines[0];
  }
  if (excerpt.empty())
    return fmt::format(
        "`{}` failed ({}) and printed nothing at all. That is what a script looks like when machine policy or "
        "security software stops it before its first line; the log has the command and the lines around it",
        command, status_text);
  auto missing = missing_command_name(excerpt);
  // A shell may wrap its message, so the block is joined with spaces: "is not" and "recognized" on
  // two lines still match.
  if (!missing) missing = missing_command_name(fmt::format("{}", fmt::join(block, " ")));
  if (missing)
    return fmt::format(
        "`{}` called `{}`, which is not installed or not on PATH (exit {}). Install it, restart the launcher, then "
        "press Build the game again",
        command, *missing, code);
  // The block is preferred because it also shows what followed the error; the excerpt serves runs
  // without any error line.
  if (!block.empty()) return fmt::format("`{}` failed ({}): {}", command, status_text, fmt::join(block, " | "));
  return fmt::format("`{}` failed ({}): {}", command, status_text, excerpt);
}

void set_build_env_source(BuildEnvSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

std::optional<std::string> run_task_command(const TaskCtx& ctx, const std::filesystem::path& folder,
                                            std::string_view program, const std::vector<std::string>& arguments,
                                            const std::vector<EnvPair>& environment, CommandFlags flags) {
  // For display only. The child gets its arguments one by one in argv, so a space inside one does
  // not split it.
  std::string command(program);
  for (const auto& a : arguments) {
    command += ' ';
    command += a;
  }
  const auto started = std::chrono::steady_clock::now();
  task_note(*ctx.state, *ctx.log, fmt::format("> {}", command));
  task_note(*ctx.state, *ctx.log, fmt::format("  in {}", folder.string()));

  qv::platform::ProcessOptions options;
  options.argv.reserve(arguments.size() + 1);
  options.argv.emplace_back(program);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.working_dir = folder;
  if (flags.powershell_script) options.env.push_back(EnvEdit::set("PSExecutionPolicyPreference", "Bypass"));
  // Removals go in before the base and the caller's pairs, so either can give a scrubbed name such
  // as CC a chosen value. The caller's pairs come last, after the base's.
  scrub_build_env(options.env);
  options.env.push_back(EnvEdit::set("PYTHONNOUSERSITE", "1"));
  for (auto& [name, value] : build_env_base()) options.env.push_back(EnvEdit::set(std::move(name), std::move(value)));
  for (const auto& [name, value] : environment) options.env.push_back(EnvEdit::set(name, value));
  options.output = qv::platform::OutputMode::Capture;
  options.input_mode = qv::platform::InputMode::Null;
  options.queue_lines = false;
  // Shared with the reader: a grandchild holding the pipes may still write
  // after the run has returned.
  auto collections = std::make_shared<RunCollections>();
  // Lines reach the task and its log in batches: one log write per batch
  // instead of one per line, which is most of the cost of a chatty child.
  // A batch is written when it is full and at each turn of the wait below.
  auto pending = std::make_shared<PendingLines>();
  // Captures its own copies of the handles, not ctx, which is a reference and may be gone when a
  // late line arrives.
  options.on_line = [collections, pending, state = ctx.state, log = ctx.log](const qv::platform::OutputLine& raw) {
    std::string line = task_line(raw.text);
    collect_output_line(*collections, line);
    pending->add(std::move(line), *state, *log);
  };

  auto process = qv::platform::Process::start(std::move(options));
  if (!process) return fmt::format("starting {}: {}", command, process.error().text());

  std::optional<qv::platform::ExitStatus> status;
  // Each turn waits up to 80 ms, which bounds both how long a partial batch sits unwritten and how
  // soon a cancel is noticed.
  while (!(status = process->wait_for(std::chrono::milliseconds(80)))) {
    pending->flush(*ctx.state, *ctx.log);
    if (!ctx.cancel->load()) continue;
    task_note(*ctx.state, *ctx.log, fmt::format("cancelling: stopping the process tree of {}", process->pid()));
    process->stop();
    (void)process->wait();
    pending->close(*ctx.state, *ctx.log);
    return std::string(kCancelledTaskText);
  }

  // Closed before the exit note, so the waiting output stands above it in the log.
  pending->close(*ctx.state, *ctx.log);
  // A signal ends a POSIX child without a code: shown as the negated signal.
  const int32_t code = status->signal != 0 ? -status->signal : static_cast<int32_t>(status->code);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  task_note(*ctx.state, *ctx.log, fmt::format("< exit {} in {:.1f}s: {}", code, seconds, command));
  // Checked before success: a command that ends well just as the user cancels still counts as
  // cancelled.
  if (ctx.cancel->load()) return std::string(kCancelledTaskText);
  if (status->success()) return std::nullopt;
  const std::string status_text =
      status->signal != 0 ? status->describe() : exit_status_text(static_cast<uint32_t>(status->code));
  return command_failure_text(command, code, status_text, *collections);
}

}  // namespace tarnwick
