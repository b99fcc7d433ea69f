/*
 * Carries a child's output and exit status from the side that watches it to the owner of the
 * Process, and prepares the program path and environment for a start. deliver, finish and
 * close_streams store what happened under one mutex and signal changed_; the polling, waiting and
 * line-taking calls read it under the same mutex. Taking lines signals room_, which lets a deliver
 * held back by a full queue go on. run combines these calls to collect the output of a whole run.
 */
#include "qv-platform/process.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>

#include "qv-platform/environment.h"
#include "qv-platform/program_names.h"
#include "qv-platform/process_shared.h"

namespace qv::platform {

// A signal takes precedence: code is not shown when one ended the child.
std::string ExitStatus::describe() const {
  if (signal != 0) {
#if defined(_WIN32)
    return fmt::format("signal {}", signal);
#else
    const char* name = strsignal(signal);
    return name ? fmt::format("signal {} ({})", signal, name) : fmt::format("signal {}", signal);
#endif
  }
  // Codes outside 0 to 255 are shown as unsigned hexadecimal: -1073741819 becomes 0xc0000005.
  if (code < 0 || code > 255) return fmt::format("exit code {:#x}", static_cast<uint32_t>(code));
  return fmt::format("exit code {}", code);
}

std::string Completed::text(Stream stream) const {
  std::string out;
  // A flag instead of a test for empty text, so that a leading empty line keeps its break: "" and
  // "a" give "\na".
  bool first = true;
  for (const auto& line : lines) {
    if (line.stream != stream) continue;
    if (!first) out += '\n';
    out += line.text;
    first = false;
  }
  return out;
}

Result<Completed> run(ProcessOptions options) {
  // Set whatever the caller chose, since the lines are collected from the queue.
  options.queue_lines = true;
  auto process = QV_TRY(Process::start(std::move(options)));
  Completed done;
  auto keep = [&](std::vector<OutputLine> batch) {
    done.lines.insert(done.lines.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  };
  // Lines are taken while the child runs: the queue is bounded, and a full
  // one holds the child back until it is drained.
  for (;;) {
    keep(process.take_lines());
    // Lines can arrive between the take above and this poll, so the queue is emptied once more
    // after the loop.
    if (auto status = process.poll()) {
      done.status = *status;
      break;
    }
    // The short limit lets the loop notice the exit of a child that writes nothing.
    if (auto line = process.next_line(std::chrono::milliseconds(50))) done.lines.push_back(std::move(*line));
  }
  // Lines may still be on their way from grandchildren; what has come is kept.
  keep(process.take_lines());
  return done;
}

std::vector<std::filesystem::path> search_path_folders(std::string_view path_list) {
  std::vector<std::filesystem::path> folders;
  for (;;) {
    // With ":" as the separator, "/bin::lib:/usr/bin" gives /bin and /usr/bin. On the last piece
    // cut is npos, so substr takes all that is left and the function returns below.
    const size_t cut = path_list.find(kSearchPathSeparator);
    std::string piece(path_list.substr(0, cut));
#if defined(_WIN32)
    std::erase(piece, '"');  // "C:\Program Files\x" is one folder, quoted or not
#endif
    const bool blank = std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isspace(c); });
    if (!blank) {
      std::filesystem::path folder(std::u8string(piece.begin(), piece.end()));
      if (folder.is_absolute()) folders.push_back(std::move(folder));
    }
    if (cut == std::string_view::npos) return folders;
    path_list.remove_prefix(cut + 1);
  }
}

// What both backends do the same way: the owner's side goes to the shared state.
// (The constructors stay with the backends, where State is complete.)
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // gone is destroyed at the end of this block, after the swap, so the new child is already in
    // place when the old one is stopped.
    Process gone(std::move(*this));  // stops what this one held
    state_.swap(o.state_);
  }
  return *this;
}
// state_ is dereferenced unchecked here and in the calls below, so they need a Process that still
// holds its state.
std::optional<ExitStatus> Process::poll() { return detail::shared_of(*state_).poll(); }
std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
  return detail::shared_of(*state_).wait_for(timeout);
}
ExitStatus Process::wait() { return detail::shared_of(*state_).wait(); }
std::vector<OutputLine> Process::take_lines() { return detail::shared_of(*state_).take_lines(); }
std::optional<OutputLine> Process::next_line(std::chrono::milliseconds timeout) {
  return detail::shared_of(*state_).next_line(timeout);
}

namespace detail {

// The callback runs before the mutex is taken, so it may itself call poll or take_lines. The limit
// is tested before the line is added, so the queue can exceed it by one line. After abandon, lines
// still reach the callback but are no longer queued.
void ProcessShared::deliver(OutputLine line) {
  if (on_line_) on_line_(line);
  if (!queue_lines_) return;
  {
    std::unique_lock lock(mutex_);
    // An empty queue always takes the line, so nothing stalls for good.
    room_.wait(lock, [&] { return abandoned_ || queue_.empty() || queued_bytes_ < kMaxQueuedBytes; });
    if (abandoned_) return;
    // next_line subtracts this same sum, so both must change together or the count drifts.
    queued_bytes_ += line.text.size() + kLineCost;
    queue_.push_back(std::move(line));
  }
  changed_.notify_all();
}

// Frees a deliver that waits for room nobody will make. The flag is set under the mutex, so a
// waiter cannot miss it between its test and its sleep.
void ProcessShared::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  room_.notify_all();
}

void ProcessShared::finish(ExitStatus status) {
  {
    std::lock_guard lock(mutex_);
    // The first status stands; a later call changes nothing.
    if (!status_) status_ = status;
  }
  changed_.notify_all();
}

// Lets next_line return at once when the queue is empty, instead of waiting out its timeout for
// lines that cannot come.
void ProcessShared::close_streams() {
  {
    std::lock_guard lock(mutex_);
    streams_closed_ = true;
  }
  changed_.notify_all();
}

std::optional<ExitStatus> ProcessShared::poll() {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<ExitStatus> ProcessShared::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_;
}

// Has no timeout, so it returns only after finish has been called.
ExitStatus ProcessShared::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return status_.has_value(); });
  return *status_;
}

std::vector<OutputLine> ProcessShared::take_lines() {
  std::lock_guard lock(mutex_);
  std::vector<OutputLine> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  room_.notify_all();
  return out;
}

std::optional<OutputLine> ProcessShared::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !queue_.empty() || streams_closed_; });
  // The queue is tested, not streams_closed_, so lines left over after the streams close are still
  // handed out one by one.
  if (queue_.empty()) return std::nullopt;
  OutputLine line = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= line.text.size() + kLineCost;
  room_.notify_all();
  return line;
}

namespace {

std::string_view name_of(std::string_view entry) {
  // Windows keeps per-drive folders in entries such as "=C:=C:\dir": the
  // name's first character may be "=".
  const auto eq = entry.find('=', 1);
  // "PATH=/bin" gives "PATH" and "=C:=C:\dir" gives "=C:". An entry without a separator counts as
  // a name as a whole.
  return entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
}

}  // namespace

std::vector<std::string> edited_environment(std::vector<std::string> env, const std::vector<EnvEdit>& edits,
                                            bool names_ignore_case) {
  for (const auto& edit : edits) {
    // All entries of the name go before the new one is added, so duplicates vanish and the last
    // edit of a name wins. An empty value leaves "NAME=", which differs from a removal.
    std::erase_if(env, [&](const std::string& e) { return env_names_equal(name_of(e), edit.name, names_ignore_case); });
    if (edit.value) env.push_back(edit.name + "=" + *edit.value);
  }
  return env;
}

std::optional<std::string> environment_value(const std::vector<std::string>& env, std::string_view name,
                                             bool names_ignore_case) {
  for (const auto& e : env) {
    const auto n = name_of(e);
    // The size test skips entries that have no "=", and the 1 steps over that sign. The first
    // match wins.
    if (n.size() < e.size() && env_names_equal(n, name, names_ignore_case)) return e.substr(n.size() + 1);
  }
  return std::nullopt;
}

Result<void> check_options(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("no program was given to start");
  for (const auto& edit : options.env) {
    // A "=" is allowed only as the first character, matching name_of: a variable named "A=B" would
    // be read back as "A". A NUL would end the entry early once it is passed on as a C string.
    if (edit.name.empty() || edit.name.find('=', 1) != std::string::npos || edit.name.find('\0') != std::string::npos)
      return fail("environment variable name \"{}\" is not valid", edit.name);
    if (edit.value && edit.value->find('\0') != std::string::npos)
      return fail("the value of environment variable {} contains a NUL character", edit.name);
  }
  for (const auto& arg : options.argv) {
    if (arg.find('\0') != std::string::npos) return fail("an argument of {} contains a NUL character", options.argv[0]);
  }
  return {};
}

Result<StartPlan> plan_start(const ProcessOptions& options, std::vector<std::string> our_env, bool names_ignore_case) {
  QV_TRY(check_options(options));
  StartPlan plan;
  plan.shown = options.argv[0];
  plan.env = edited_environment(std::move(our_env), options.env, names_ignore_case);
  // The PATH is taken from the edited environment, so an edit to it also decides which program is
  // found. An unset PATH is searched as an empty list.
  const auto path_value = environment_value(plan.env, "PATH", names_ignore_case);
  plan.program = QV_TRY(find_program(plan.shown, path_value.value_or("")));
  if (!options.working_dir.empty()) {
    std::error_code ec;
    // With ec given, a folder that cannot be examined yields false instead of an exception and is
    // reported in the same way as a missing one.
    if (!std::filesystem::is_directory(options.working_dir, ec)) {
      const std::u8string folder = options.working_dir.u8string();  // UTF-8 on Windows too
      return fail("working folder {} does not exist", std::string(folder.begin(), folder.end()));
    }
  }
  return plan;
}

}  // namespace detail
}  // namespace qv::platform
