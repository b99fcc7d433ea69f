/*
 * Starts background tasks, records what they report and hands finished ones back. start_task makes
 * one state, log, cancel flag and progress word for a run and shares them between a TaskSlot,
 * which the polling side reads, and a TaskCtx, which the task's thread gets. Reports go to the log
 * file under the log's lock first and then to the state under the state's lock, so the two locks
 * are not held together here. A run ends in finish_task, whose finished flag is what
 * poll_task_slot and the next start_task of that kind look at.
 */
#include "tarnwick/tasks/tasks.h"

#include "tarnwick/tasks/diagnose.h"

#include <array>

#include <fmt/format.h>

#include "qv-platform/thread.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace {

struct KindInfo {
  std::string_view log_name;
  std::string_view title;
  // A step's position here is the index that start_task_step and set_task_step take, so inserting
  // a label shifts the index of those after it.
  std::vector<std::string_view> steps;
};

// The row is picked by the numeric value of TaskKind, so rows must follow the enum's order; a
// misplaced row gives a kind another's log name, title and steps. The table is built on the first
// call, which C++ makes safe even when a task thread and the UI thread arrive together.
const std::array<KindInfo, kTaskKindCount>& kinds() {
  static const std::array<KindInfo, kTaskKindCount> table = {{
      {"detect", "Checking game data", {"Locate and validate game data"}},
      {"decode", "Decoding the main module", {"Find the RUDE bridge", "Decode text, rodata and data", "Check sizes"}},
      {"pipeline",
       "Recompilation pipeline",
       {"Parse executable", "Segment decompression", "Instruction decoding", "Function recovery",
        "Control-flow analysis", "C code generation", "Native compilation", "Verification", "Runtime preparation"}},
      {"boot", "Running the game", {"Map the modules", "Execute the game"}},
      {"engine",
       "Building the game",
       {"Python environment", "Prepare the ExeFS", "Recompile the game code", "Texture transcoders", "Build ravk.exe",
        "Shader translator", "Translate the shaders", "Write ravk.ini"}},
      {"repair",
       "Checking the game folder",
       {"Read the package", "Write the files it cannot serve", "Point the game at them"}},
  }};
  return table;
}

const KindInfo& info(TaskKind kind) { return kinds()[static_cast<size_t>(kind)]; }

// Indexed by the numeric value of StepState, so the order must match the enum.
constexpr std::array<std::string_view, 5> kStepStateTexts = {"Pending", "Active", "Done", "Skipped", "Failed"};

// A task's lines stay in memory until the UI takes them; the log file has
// them all. A compiler flooding a step's output must not grow the launcher
// without end, so only the latest kTaskLinesKept are kept, dropped in halves
// to keep appends cheap.
void append_line(TaskState& state, std::string line) {
  // The caller holds the state's lock; start_task alone appends without it, before another thread
  // can see the state. With 100000 kept, the append that finds 200000 lines first drops the oldest
  // 100000 and leaves 100001.
  auto& lines = state.lines;
  if (lines.size() >= 2 * kTaskLinesKept) lines.erase(lines.begin(), lines.begin() + kTaskLinesKept);
  lines.push_back(std::move(line));
}

// Gives one report two forms: "(Done) text" in the log file and "Done: text" in the task's lines.
// An index past the last step still writes both and only leaves the steps alone.
void record_step(SharedTaskState& state, TaskLog& log, size_t index, StepState new_state, std::string_view text) {
  const std::string_view name = step_state_text(new_state);
  task_log_write(log, fmt::format("({}) {}", name, text));
  std::lock_guard lock(state.mutex);
  auto& steps = state.state.steps;
  if (index < steps.size()) {
    TaskStep& step = steps[index];
    step.state = new_state;
    // Only start_task_step sets the start time, so a step that is reported without having been
    // started shows no elapsed time rather than a wrong one.
    if (step.started) {
      const auto since = std::chrono::steady_clock::now() - *step.started;
      step.elapsed = since.count() < 0 ? std::chrono::steady_clock::duration::zero() : since;
    } else {
      step.elapsed.reset();
    }
    step.detail = std::string(text);
  }
  append_line(state.state, fmt::format("{}: {}", name, text));
}

void note(SharedTaskState& state, TaskLog& log, std::string text) {
  task_log_write(log, text);
  std::lock_guard lock(state.mutex);
  // Copied here and moved on the next line; the other order would leave the current text empty.
  state.state.current = text;
  append_line(state.state, std::move(text));
}

// Bodies by kind; a kind whose work has not landed says so and ends.
std::mutex g_bodies_mutex;
// Guarded by g_bodies_mutex. An empty entry means that no body is installed for the kind.
std::array<std::function<TaskBody(const TaskHost&)>, kTaskKindCount> g_bodies;

// Runs the factory on the thread that called start_task, with g_bodies_mutex held, so a factory
// that called set_task_body would deadlock. A kind without a factory gets a body that ends at once
// with a failure text.
TaskBody body_for(TaskKind kind, const TaskHost& host) {
  {
    std::lock_guard lock(g_bodies_mutex);
    if (auto& make = g_bodies[static_cast<size_t>(kind)]) return make(host);
  }
  return [kind](TaskCtx ctx) {
    finish_task(*ctx.state, *ctx.log, fmt::format("{} is not available in this build yet", task_title(kind)));
  };
}

// The refusal text of a kind whose inputs are missing, or none.
std::optional<std::string_view> refusal(TaskKind kind, const GameDataReport& report) {
  // Either a package in place or a romfs counts as game data. Decoding needs only the exefs, a
  // repair only the game data, the engine build both; the other kinds are not refused here.
  const bool game_data = report.package_in_place() || report.romfs;
  switch (kind) {
    case TaskKind::Decode:
      if (!report.exefs) return "Choose the game folder before decoding";
      break;
    case TaskKind::Engine:
      if (!report.exefs || !game_data) return "Choose the game data on Game Setup before building";
      break;
    case TaskKind::Repair:
      if (!game_data) return "Choose the game data on Game Setup before checking it";
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view task_log_name(TaskKind kind) { return info(kind).log_name; }
std::string_view task_title(TaskKind kind) { return info(kind).title; }
std::string_view step_state_text(StepState state) { return kStepStateTexts[static_cast<size_t>(state)]; }

std::vector<std::string_view> task_step_labels(TaskKind kind) { return info(kind).steps; }

// A TaskSlot holds no handle to the log, so the file closes once start_task and the copies of the
// TaskCtx have let go of it.
TaskLog::~TaskLog() {
  if (file) std::fclose(file);
}

// Adds no log line and no task line; it only marks the step, shows for example "Check sizes..." as
// the current text, and sets the time from which record_step measures.
void start_task_step(SharedTaskState& state, size_t index) {
  std::lock_guard lock(state.mutex);
  auto& steps = state.state.steps;
  if (index >= steps.size()) return;
  steps[index].state = StepState::Active;
  steps[index].started = std::chrono::steady_clock::now();
  state.state.current = steps[index].label + "...";
}

void set_task_step(SharedTaskState& state, TaskLog& log, size_t index, StepState new_state, std::string text) {
  record_step(state, log, index, new_state, text);
}

void set_task_step_str(SharedTaskState& state, TaskLog& log, size_t index, StepState new_state,
                       std::string_view text) {
  record_step(state, log, index, new_state, text);
}

void task_note(SharedTaskState& state, TaskLog& log, std::string text) { note(state, log, std::move(text)); }

void task_note_str(SharedTaskState& state, TaskLog& log, std::string_view text) { note(state, log, std::string(text)); }

void set_task_current(SharedTaskState& state, std::string text) {
  std::lock_guard lock(state.mutex);
  state.state.current = std::move(text);
}

void task_log_write(TaskLog& log, std::string_view line) {
  std::lock_guard lock(log.mutex);
  if (!log.file) return;
  // One write per line, flushed at once: a reader never sees half a line.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // A short write is neither flushed nor reported: the task goes on whatever happens to its log.
  if (std::fwrite(text.data(), 1, text.size(), log.file) == text.size()) std::fflush(log.file);
}

void task_note_lines(SharedTaskState& state, TaskLog& log, std::vector<std::string> lines) {
  // lines.back() below needs at least one line.
  if (lines.empty()) return;
  {
    std::string text;
    for (const auto& line : lines) {
      text.append(line);
      text.push_back('\n');
    }
    // This lock ends with the block, before the state is locked, so a slow disk does not hold up
    // the UI thread's reading of the state.
    std::lock_guard lock(log.mutex);
    if (log.file && std::fwrite(text.data(), 1, text.size(), log.file) == text.size()) std::fflush(log.file);
  }
  std::lock_guard lock(state.mutex);
  // Taken before the loop, which moves the strings out of the vector.
  state.state.current = lines.back();
  for (auto& line : lines) append_line(state.state, std::move(line));
}

// A string result is a failure, a TaskOutput a success. The failure line goes to the file first,
// so it has been written by the time a poller can see the task as finished.
void finish_task(SharedTaskState& state, TaskLog& log, TaskResult result) {
  auto* failure = std::get_if<std::string>(&result);
  if (failure) task_log_write(log, fmt::format("{}{}", kTaskFailedPrefix, *failure));
  std::lock_guard lock(state.mutex);
  // Steps that were not reached become Skipped; one left Active keeps that state and so shows
  // where the task stopped.
  for (auto& step : state.state.steps)
    if (step.state == StepState::Pending) step.state = StepState::Skipped;
  if (failure) {
    if (state.state.log_problem) *failure += fmt::format(" (no task log was written: {})", *state.state.log_problem);
    append_line(state.state, fmt::format("{}{}", kTaskFailedPrefix, *failure));
    state.state.error = std::move(*failure);
  } else {
    state.state.output = std::move(std::get<TaskOutput>(result));
  }
  // Set under the same lock as the output or error, so whoever sees finished also sees the result.
  state.state.finished = true;
}

namespace {

// A fault escaping a body would end the launcher with the thread; a body
// returning without a result would leave its kind blocked for the rest of
// the run. Either way the slot ends here with a failure.
void run_body(const TaskBody& body, const TaskCtx& ctx) {
  // Stands when the body simply returns; the handlers below replace it when something was thrown.
  std::string failure = "internal error: the task ended without a result";
  try {
    body(ctx);
  } catch (const std::exception& e) {
    failure = fmt::format("internal error: {}", e.what());
  } catch (...) {
    failure = "internal error: unknown panic";
  }
  {
    std::lock_guard lock(ctx.state->mutex);
    // The body has already given its result, which stands even if it threw afterwards.
    if (ctx.state->state.finished) return;
  }
  finish_task(*ctx.state, *ctx.log, std::move(failure));
}

}  // namespace

// Takes effect at the kind's next start, as a running task holds its own body. An empty function
// brings back the "not available" body.
void set_task_body(TaskKind kind, std::function<TaskBody(const TaskHost&)> make_body) {
  std::lock_guard lock(g_bodies_mutex);
  g_bodies[static_cast<size_t>(kind)] = std::move(make_body);
}

void start_task(TaskHost& host, TaskKind kind) {
  // Only an unfinished slot of the same kind blocks: other kinds may run side by side, and a
  // finished slot that has not been polled yet does not count.
  for (const auto& slot : host.tasks) {
    if (slot.kind != kind) continue;
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return;
  }
  if (host.update_installing) {
    host.warning_toast("The launcher is installing an update; it restarts when that finishes");
    return;
  }
  if (auto why = refusal(kind, host.report)) {
    host.warning_toast(*why);
    return;
  }
  TaskBody body = body_for(kind, host);  // copies the kind's inputs now

  // Filled without the lock, since no other thread has the state until start_thread below.
  auto state = std::make_shared<SharedTaskState>();
  for (std::string_view label : info(kind).steps) {
    TaskStep step;
    step.label = std::string(label);
    state->state.steps.push_back(std::move(step));
  }
  auto log = std::make_shared<TaskLog>();
  if (auto opened = open_task_log(logs_dir(), kind)) {
    state->state.log_path = opened->path;
    log->file = opened->file;
  } else {
    // The player would look for a log that was never written.
    state->state.log_problem = opened.error().text();
    append_line(state->state, fmt::format("This run writes no task log: {}", opened.error().text()));
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<std::atomic<uint64_t>>(0);
  TaskCtx ctx{state, cancel, log, progress};

  TaskSlot slot{std::chrono::steady_clock::now(), state, cancel, progress, false, kind};
  // The thread, named for example "qv-decode", owns the body and a copy of ctx, so it does not
  // depend on this call's locals or on the slot staying in the list.
  auto started = qv::platform::start_thread(fmt::format("qv-{}", task_log_name(kind)), qv::platform::kTaskStackSize,
                                            [body = std::move(body), ctx] { run_body(body, ctx); });
  slot.thread = started.has_value();
  // A task whose thread never ran would stay unfinished for the rest of the
  // run and block its kind: it ends here instead, with the reason.
  if (!started) finish_task(*state, *log, fmt::format("the task could not be started: {}", started.error().text()));
  if (kind != TaskKind::Detect) host.info_activity(fmt::format("{} started", task_title(kind)));
  // Added even when the thread did not start, so that poll_task_slot hands over the failure like
  // that of any other run.
  host.tasks.push_back(std::move(slot));
}

// True means keep the slot. The handle is copied into `finished`, so the state outlives the slot
// that the caller drops.
bool poll_task_slot(std::vector<FinishedTask>& finished, const TaskStateHandle& state, TaskKind kind) {
  bool done;
  {
    std::lock_guard lock(state->mutex);
    done = state->state.finished;
  }
  if (!done) return true;
  finished.emplace_back(kind, state);
  return false;
}

}  // namespace tarnwick
