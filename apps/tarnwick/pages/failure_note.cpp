/*
 * Turns a stored task failure into a status row on a card. The overload that takes a kind looks
 * the failure up, draws nothing when there is none, and hands what it finds to the other overload,
 * which draws the heading, the text and the log button.
 */
#include "tarnwick/pages/failure_note.h"

#include <fmt/format.h>

#include "tarnwick/tasks/activity.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

std::string failure_heading(const TaskFailure& failure) {
  using namespace std::chrono;
  const std::string at = activity_time_of(duration_cast<seconds>(failure.at.time_since_epoch()).count());
  // Cancellation is tested before the step, so a cancelled task never reads as failed.
  if (failure.cancelled) return fmt::format("Cancelled at {}", at);
  if (failure.step.empty()) return fmt::format("Failed at {}", at);
  return fmt::format("Failed in {} at {}", failure.step, at);
}

void last_failure_note(const Palette& p, const TaskFailure& failure, std::string_view id) {
  ui::space(8);
  status_row(p, failure.cancelled ? Tone::Info : Tone::Error, failure_heading(failure), failure.text);
  if (!failure.log) return;
  const std::string label = fmt::format("Open the log##{}", id);
  if (action_button(p, label, true, false).clicked) open_file_or_say(*failure.log);
}

void last_failure_note(const Palette& p, const LauncherApp& app, TaskKind kind) {
  if (const auto& failure = app.last_failure[size_t(kind)])
    last_failure_note(p, *failure, task_log_name(kind));
}

}  // namespace tarnwick
