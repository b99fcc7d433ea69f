// What floats over the window, in its order: toasts, the confirm modal, the
// first-run guide.

#include "tarnwick/shell/overlays.h"

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick/engine/memory_facts.h"
#include "tarnwick/pages/build_button.h"
#include "tarnwick/pages/hero.h"
#include "tarnwick/shell/activity_hub.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/shell/onboarding.h"
#include "tarnwick/shell/page_frame.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {

namespace {

using Family = gui::Family;

// Drops expired toasts, places the stack, draws it and runs at most one clicked action at the end.
// With no toasts left it returns before opening a window or asking for a repaint.
void toast_stack(LauncherApp& app, const Palette& p) {
  const auto now = Clock::now();
  std::erase_if(app.toasts, [&](const Toast& t) { return t.expires_at <= now; });
  if (app.toasts.empty()) return;
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  // Over the open activity panel a toast would hide its rows: the stack
  // stands above the panel instead (drawn earlier in this frame).
  // A panel as tall as the window leaves no room above: then beside it.
  ImVec2 corner(screen.x - 18, screen.y - 48);
  // With the panel's top at 500 in a window 900 high, the corner moves from 852 to 490. With the
  // top at 100 only 90 would remain, less than 160, so the stack moves to the panel's left
  // instead.
  if (const ImGuiWindow* panel = ImGui::FindWindowByName(kActivityPanelId); panel && panel->Active) {
    if (panel->Pos.y - 10 >= 160) corner.y = std::min(corner.y, panel->Pos.y - 10);
    else corner.x = panel->Pos.x - 10;
  }
  // The pivot (1, 1) pins the bottom right corner, so the auto-sized window grows up and to the
  // left as toasts are added.
  ImGui::SetNextWindowPos(corner, ImGuiCond_Always, ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("##toasts", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoMove);
  // Begin has already taken over the padding and border, so the two values are popped here and do
  // not leak into the toast contents.
  ImGui::PopStyleVar(2);
  std::optional<ToastAction> clicked;
  for (size_t i = 0; i < app.toasts.size(); ++i) {
    const Toast& t = app.toasts[i];
    // The index keeps equal button labels in different toasts from sharing one ImGui id.
    ImGui::PushID(int(i));
    ui::FrameStyle style{p.surface, with_alpha(tone_color(p, t.tone), 160), 1.0f, 16, 14, 14, 10, 10, false, {}};
    ui::Frame frame(style);
    toast_content(t, p, clicked);
    frame.end();
    ui::space(6);
    ImGui::PopID();
  }
  ImGui::End();
  // Toasts expire by time, not by input. A frame every quarter second lets the erase above remove
  // them while the window is idle.
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(250));
  // Waits until the loop is over because run_toast_action erases from app.toasts, which would
  // invalidate the reference and the index in use there.
  if (clicked) run_toast_action(app, *clicked);
}

// True when the modal took this frame's Escape.
bool confirm_modal(LauncherApp& app, const Palette& p) {
  if (!app.pending_confirm) return false;
  // A copy, because pending_confirm is reset before carry_out_confirm runs and still needs the
  // request.
  const PendingConfirm want = *app.pending_confirm;
  const ConfirmTexts texts = confirm_texts(app, want);
  bool close = false;
  std::optional<bool> decision;
  bool enter = false;  // read inside the modal, where its own focus ring counts
  show_modal(
      p, {"confirm-action", 480, texts.title, kConfirmSubtitle}, [&] { confirm_modal_body(texts.body, p.text_secondary); },
      [&] {
        confirm_modal_footer(p, texts.confirm, decision);
        enter = ui::default_action_key();
      },
      close);
  const bool escape = escape_pressed();
  // An undecided optional does not equal false, so a frame without a click keeps the modal open.
  // Escape is tested first and cancels even if the confirm button was clicked in the same frame.
  if (escape || close || decision == false) {
    app.pending_confirm.reset();
  } else if (decision == true || (!decision && enter)) {
    // Enter confirms, as the modal's first button; Escape above still wins.
    app.pending_confirm.reset();
    carry_out_confirm(app, want);
  }
  // Reports Escape alone and not closing in general, since draw_overlays passes it on to keep the
  // guide from using the same key press.
  return escape;
}

}  // namespace

// Gives the title, body and confirm label in that order. The low-memory texts are built from the
// current graphics settings, so they can differ from one frame to the next.
ConfirmTexts confirm_texts(const LauncherApp& app, const PendingConfirm& want) {
  switch (want.action) {
    case ConfirmAction::StopTask: return {"Stop this task?", std::string(task_title(want.kind)), "Stop"};
    case ConfirmAction::ResetControls:
      return {"Reset controls?", "Every binding returns to its default. This cannot be undone.", "Reset"};
    case ConfirmAction::ResetGraphics:
      return {"Reset graphics?",
              "Resolution, window mode, upscaling, sharpening and shader settings return to their defaults, and so "
              "does the audio mix: volumes, output device and buffer. Saves, mods and game files are not touched. "
              "This is the first thing to try for a black screen.",
              "Reset graphics"};
    case ConfirmAction::RestoreLowMemory:
      return {std::string(kRestoreLowMemoryTitle),
              std::string(restore_low_memory_body(app.config.graphics, app.config.graphics_preset)),
              std::string(restore_low_memory_button(app.config.graphics, app.config.graphics_preset))};
    case ConfirmAction::LoadProfile:
      return {std::string(kLoadProfileTitle), load_profile_confirm_body(want.profile_name, want.profile_path),
              std::string(kLoadProfileConfirm)};
  }
  return {};
}

void confirm_modal_body(std::string_view text, Color color) {
  ui::label(text, {Family::Proportional, 13.0f, color, ui::Wrap::Wrap});
}

// Leaves decision untouched without a click, so the caller can tell undecided from a refusal.
void confirm_modal_footer(const Palette& p, std::string_view confirm_label, std::optional<bool>& decision) {
  if (action_button(p, confirm_label, true, false).clicked) decision = true;
  if (action_button(p, "Keep", true, false).clicked) decision = false;
}

void toast_content(const Toast& t, const Palette& p, std::optional<ToastAction>& clicked, ui::Align align) {
  constexpr float kSpan = 420;
  const float left = ImGui::GetCursorScreenPos().x;
  // An area with no room of its own (the stack's auto-sized window at first) is the span.
  const float right = std::max(ui::avail_right(), left);
  float span_left = left;
  if (align == ui::Align::Center) span_left = (left + right) / 2 - kSpan / 2;
  else if (align == ui::Align::Right) span_left = right - kSpan;
  const float area_left = std::min(left, span_left);
  // Widens an area narrower than the span. In the auto-sized stack at x = 50 with no room, right
  // is 50 too, so the area runs from 50 to 470.
  const float area_right = std::max(right, span_left + kSpan);
  ImGui::SetCursorScreenPos(ImVec2(area_left, ImGui::GetCursorScreenPos().y));
  ImGui::BeginGroup();
  // Text wraps at this edge until pop_right_edge puts the previous one back, so the two calls must
  // stay paired.
  const size_t outer_edge = ui::push_right_edge(area_right);
  // The frame takes the content's width: a line as wide as the area holds it open.
  ImGui::Dummy(ImVec2(area_right - area_left, 0));
  ui::label(t.text, {Family::Proportional, 13.5f, p.text, ui::Wrap::Wrap});
  if (t.action) {
    ui::space(4);
    if (*t.action == ToastAction::BuildAgain) {
      // Only records the action; the caller runs it once the toasts are drawn.
      if (build_game_button(p, "Build again", true, false)) clicked = t.action;
    } else if (action_button(p, "Update now", true, false).clicked) {
      clicked = t.action;
    }
  }
  ui::pop_right_edge(outer_edge);
  ImGui::EndGroup();
}

void carry_out_confirm(LauncherApp& app, const PendingConfirm& want) {
  switch (want.action) {
    case ConfirmAction::StopTask:
      for (TaskSlot& slot : app.tasks) {
        if (slot.kind != want.kind) continue;
        std::lock_guard lock(slot.state->mutex);
        // A task may have ended while the modal was open; its slot is passed over, and if no other
        // is running nothing happens.
        if (slot.state->state.finished) continue;
        // Raises the flag of the first running slot of that kind and stops there. The slot stays
        // in the list, and ending is up to the task itself.
        slot.cancel->store(true);
        break;
      }
      return;
    case ConfirmAction::ResetControls:
      app.config.input.bindings = default_bindings();
      show_toast_str(app, "Controls reset to their defaults", Tone::Success);
      return;
    case ConfirmAction::ResetGraphics:
      app.config.graphics = default_graphics_settings();
      // The audio mix is reset along with the graphics, as the text in confirm_texts announces.
      app.config.audio = Audio{};
      show_toast_str(app, "Graphics and audio settings reset to safe defaults. The next Play writes them.", Tone::Success);
      return;
    case ConfirmAction::RestoreLowMemory: {
      SettingsNotice notice = restore_low_memory(app.config.graphics, app.config.graphics_preset);
      show_toast(app, std::move(notice.text), notice.tone);
      return;
    }
    case ConfirmAction::LoadProfile: load_save_profile(app, {want.profile_name, want.profile_path}); return;
  }
}

void run_toast_action(LauncherApp& app, ToastAction action) {
  // Removes the toasts offering the same action, not just the clicked one, so the action cannot be
  // started again from a leftover. This happens even when a build is then refused.
  std::erase_if(app.toasts, [&](const Toast& t) { return t.action == action; });
  if (action != ToastAction::BuildAgain) start_update_install(app);
  else if (!engine_build_refusal()) start_app_task(app, TaskKind::Engine);
}

// The order carries meaning: later calls draw over earlier ones, and confirm_modal must run before
// the guide so that its use of Escape is known.
void draw_overlays(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  toast_stack(app, p);
  const bool escape_taken = confirm_modal(app, p);
  first_run_guide(app, p, escape_taken);
}

}  // namespace tarnwick
