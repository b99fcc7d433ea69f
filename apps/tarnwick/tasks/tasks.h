#pragma once
// Background tasks: every long operation runs on a thread of its own and reports
// through one shared state that the UI thread polls each frame.
//
//   TaskKind, StepState, TaskStep, TaskState, TaskLog, TaskCtx   the model
//   start_task_step ... finish_task                             reporting
//   TaskSlot, TaskHost, start_task, poll_task_slot              starting and polling

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include "tarnwick/settings/names.h"
#include "tarnwick/settings/settings.h"
#include "tarnwick/tasks/outputs.h"

namespace tarnwick {

// --- The model ----------------------------------------------------------------

// TaskKind and StepState are declared with their display names (settings/names.h).
inline constexpr int kTaskKindCount = 6;

// The log name is also the kind's display text (log files, thread names).
std::string_view task_log_name(TaskKind kind);
std::string_view task_title(TaskKind kind);

std::string_view step_state_text(StepState state);

struct TaskStep {
  std::string detail;  // the text of the last set_task_step
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<std::chrono::steady_clock::duration> elapsed;
  std::string label;
  StepState state = StepState::Pending;
};

inline constexpr size_t kTaskLinesKept = 100000;

struct TaskState {
  std::optional<TaskOutput> output;
  std::optional<std::filesystem::path> log_path;
  std::vector<TaskStep> steps;  // fixed at the start
  std::string current;          // what the task is doing now
  uint64_t progress_done = 0;   // bytes of the current transfer
  uint64_t progress_total = 0;  // 0: no transfer to show
  std::vector<std::string> lines;  // the latest kTaskLinesKept to 2 x kTaskLinesKept
  std::optional<std::string> error;
  // Why the task's log could not be opened: the task runs without one, and its
  // lines and a failure's text say so.
  std::optional<std::string> log_problem;
  bool finished = false;
};

// A task's state behind its one lock, shared by the UI and the task's threads.
struct SharedTaskState {
  std::mutex mutex;
  TaskState state;
};
using TaskStateHandle = std::shared_ptr<SharedTaskState>;

// The task's log file; every write reaches the file before it returns. Holds no
// file when none could be opened: writes are then no-ops.
struct TaskLog {
  std::mutex mutex;
  std::FILE* file = nullptr;
  ~TaskLog();
};
using TaskLogHandle = std::shared_ptr<TaskLog>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// A count the task publishes without the lock (the boot run's executed instructions).
using ProgressWord = std::shared_ptr<std::atomic<uint64_t>>;

struct TaskCtx {
  TaskStateHandle state;
  CancelFlag cancel;
  TaskLogHandle log;
  ProgressWord progress;
};

// --- Reporting (none fails; the log line is written before the state is locked)

void start_task_step(SharedTaskState& state, size_t index);
void set_task_step(SharedTaskState& state, TaskLog& log, size_t index, StepState new_state, std::string text);
void set_task_step_str(SharedTaskState& state, TaskLog& log, size_t index, StepState new_state,
                       std::string_view text);
void task_note(SharedTaskState& state, TaskLog& log, std::string text);
void task_note_str(SharedTaskState& state, TaskLog& log, std::string_view text);
void task_log_write(TaskLog& log, std::string_view line);
// task_note for many lines at once: one write to the log, one lock of the
// state; the last line becomes the current text.
void task_note_lines(SharedTaskState& state, TaskLog& log, std::vector<std::string> lines);
// Replaces what the task shows it is doing now, with no task line and no log
// line: for a progress text refreshed while long work runs.
void set_task_current(SharedTaskState& state, std::string text);
// A result is the kind's output or a failure text.
using TaskResult = std::variant<TaskOutput, std::string>;
void finish_task(SharedTaskState& state, TaskLog& log, TaskResult result);

// --- Starting and polling -------------------------------------------------------

struct TaskSlot {
  std::chrono::steady_clock::time_point started;
  TaskStateHandle state;
  CancelFlag cancel;
  ProgressWord progress;
  bool thread = false;  // the thread was started (task threads are never joined)
  TaskKind kind = TaskKind::Detect;
};

// What start_task needs of the application: the task list, the inputs it copies,
// and the two ways it speaks to the user.
struct TaskHost {
  std::vector<TaskSlot>& tasks;
  const Config& config;
  const GameDataReport& report;
  uint32_t function_limit = 0;     // set on the Recompilation page
  bool update_installing = false;  // the launcher is installing an update
  std::function<void(std::string_view)> warning_toast;  // show_toast_str with tone Warning
  std::function<void(std::string_view)> info_activity;  // log_activity with tone Info
  std::optional<std::filesystem::path> repair_package{};  // the repair task's package, when Play named one
};

std::vector<std::string_view> task_step_labels(TaskKind kind);

// Starts the kind's task on its own thread, or refuses: silently while one of the
// kind runs, with a warning toast for an update being installed or missing game data.
void start_task(TaskHost& host, TaskKind kind);

using FinishedTask = std::pair<TaskKind, TaskStateHandle>;
// The keep-test of the per-frame filter of the task list: a finished task is
// handed over in `finished` and its slot dropped.
bool poll_task_slot(std::vector<FinishedTask>& finished, const TaskStateHandle& state, TaskKind kind);

// Task bodies, by kind. Kinds whose work has not landed finish at once with
// "{title} is not available in this build yet". Tests install their own.
using TaskBody = std::function<void(TaskCtx ctx)>;
void set_task_body(TaskKind kind, std::function<TaskBody(const TaskHost&)> make_body);

}  // namespace tarnwick
