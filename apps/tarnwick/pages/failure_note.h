#pragma once
// The last failure of a task, on the card that started it: what failed, in
// which step and when, with a button to the task's log. It stays until the
// kind runs again, so an outcome is not only a toast that fades.

#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// "Failed in {step} at {time}" (or "Failed at", or "Cancelled at") over the
// failure's text; `id` keeps two cards' log buttons apart.
std::string failure_heading(const TaskFailure& failure);
void last_failure_note(const Palette& p, const TaskFailure& failure, std::string_view id);
// The note for the kind's last failure, when there is one.
void last_failure_note(const Palette& p, const LauncherApp& app, TaskKind kind);

}  // namespace tarnwick
