// What floats over the window: the confirm modal and the toast stack.

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick/shell/page_frame.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace {

void confirm_modal(LauncherApp& app, const Palette& p) {
  if (!app.pending_confirm) return;
  const PendingConfirm want = *app.pending_confirm;
  if (want.action != ConfirmAction::StopTask) {
    app.pending_confirm.reset();  // the pages that ask for the resets bring their own confirmations
    return;
  }
  bool close = false, confirmed = false;
  show_modal(
      p, {"confirm-action", 480, "Stop this task?", {}},
      [&] { ui::label(task_title(want.kind), {ui::Family::Proportional, 13.0f, p.text_secondary}); },
      [&] { confirmed = action_button(p, "Stop", true, true).clicked; }, close);
  if (confirmed) {
    for (auto& slot : app.tasks) {
      if (slot.kind != want.kind) continue;
      std::lock_guard lock(slot.state->mutex);
      if (slot.state->state.finished) continue;
      slot.cancel->store(true);
      break;
    }
  }
  if (confirmed || close) app.pending_confirm.reset();
}

void run_toast_action(LauncherApp& app, ToastAction action) {
  std::erase_if(app.toasts, [&](const Toast& t) { return t.action == action; });
  if (action == ToastAction::RebuildEngine) start_app_task(app, TaskKind::Engine);
  else show_toast(app, "Installing updates is not available in this build yet", Tone::Warning);
}

void toast_stack(LauncherApp& app, const Palette& p) {
  const auto now = Clock::now();
  std::erase_if(app.toasts, [&](const Toast& t) { return t.expires_at <= now; });
  if (app.toasts.empty()) return;
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(250));

  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  constexpr float kWidth = 380, kMargin = 16, kAboveStrip = 24 + 12;
  ImGui::SetNextWindowPos(ImVec2(screen.x - kMargin, screen.y - kAboveStrip), ImGuiCond_Always, ImVec2(1, 1));
  ImGui::SetNextWindowSize(ImVec2(kWidth, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##toasts", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::PopStyleVar(2);
  std::optional<ToastAction> clicked;
  for (size_t i = 0; i < app.toasts.size(); ++i) {
    const Toast& t = app.toasts[i];
    ImGui::PushID(int(i));
    const Color tone = tone_color(p, t.tone);
    ui::FrameStyle style{mix(p.surface, tone, 0.08f), with_alpha(tone, 140), 1.0f, 12, 14, 14, 10, 10, true, {}};
    ui::Frame frame(style);
    ui::label(t.text, {ui::Family::Proportional, 13.0f, p.text});
    if (t.action) {
      ui::space(6);
      const char* caption = *t.action == ToastAction::RebuildEngine ? "Build again" : "Install the update";
      if (action_button(p, caption, true, false).clicked) clicked = t.action;
    }
    frame.end();
    ui::space(8);
    ImGui::PopID();
  }
  ImGui::End();
  if (clicked) run_toast_action(app, *clicked);
}

}  // namespace

void draw_overlays(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  confirm_modal(app, p);
  toast_stack(app, p);
}

}  // namespace tarnwick
