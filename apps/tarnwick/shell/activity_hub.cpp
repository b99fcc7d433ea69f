// The activity strip and panel.
//
// Index: texts | the strip | the toggle | the panel

#include "tarnwick/shell/activity_hub.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/shell/title_bar.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/scroll_area.h"
#include "tarnwick/widgets/spinner.h"

namespace tarnwick {

namespace {

// The strip's Cancel: the plain button's look at a height the strip's 20
// points of room hold (a 34-point button would stand out of it).
bool strip_button(const Palette& p, std::string_view label) {
  constexpr float kSize = 10.0f, kHeight = 18.0f, kRadius = 6.0f;
  const ImVec2 text = ui::text_size(ui::Family::Semibold, kSize, label);
  // The label also serves as the ID, so two of these buttons with the same label in one ID scope
  // would clash. The extra 20 points of width leave 10 on each side of the text.
  const ui::Response r = ui::allocate(ImVec2(std::ceil(text.x + 20), kHeight), ui::Sense::Click, ui::make_id(label));
  ImDrawList* dl = ui::painter();
  // Seeding the hash with the button's own ID gives each button a hover fade of its own.
  const float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  ui::fill_rect(dl, r.rect, kRadius, mix(p.control, mix(p.control, p.accent, 0.22f), h));
  ui::stroke_inside(dl, r.rect, kRadius, 1.0f, mix(p.border_strong, p.accent, 0.8f * h));
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), kRadius + 2, 1.5f, p.accent_light);
  ui::paint_text(dl, r.rect.GetCenter(), ui::Family::Semibold, kSize, p.text, label, ui::Align::Center);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, label, gui::Action::Click);
  return r.clicked;
}

using Family = gui::Family;
using std::chrono::milliseconds;

gui::GuiContext& host() { return gui::GuiContext::current(); }

// A failed step counts as done because it will not advance further, so a bar built on this shows
// how much is over, not how much succeeded.
bool counts_done(StepState s) { return s == StepState::Done || s == StepState::Skipped || s == StepState::Failed; }

// One task as seen at the start of a draw. The slot points into app.tasks and must not outlive a
// change to that list. The steps are a copy, so they can be read without the lock.
struct Running {
  const TaskSlot* slot;
  std::vector<TaskStep> steps;
};

// The running slots with a copy of their steps, each state locked on its own.
std::vector<Running> running_tasks(const LauncherApp& app) {
  std::vector<Running> out;
  for (const TaskSlot& s : app.tasks) {
    // The lock lasts for one pass of the loop, so no two task states are ever held together, and
    // the finished flag and the steps come from the same moment.
    std::lock_guard lock(s.state->mutex);
    if (s.state->state.finished) continue;
    out.push_back({&s, s.state->state.steps});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string cut_chars(std::string_view text, size_t limit) {
  // The limit does not count the ellipsis: with a limit of 30, a text of 30 characters stays whole
  // and one of 31 becomes 30 characters plus the ellipsis.
  if (qv::utf8_length(text) <= limit) return std::string(text);
  return std::string(qv::utf8_truncate(text, limit)) + "\u2026";
}

std::string strip_current_line(std::string_view current, float width) {
  // Without a bracket, find gives npos and substr keeps the whole text. "Copying files [3/9]"
  // becomes "Copying files", and a text that starts with a bracket becomes empty.
  const size_t bracket = current.find('[');
  const std::string_view before = qv::trim_whitespace(current.substr(0, bracket));
  const size_t limit = width < 1000 ? 30 : width < 1300 ? 46 : 72;
  return cut_chars(before, limit);
}

// Steps win over the raw counter: of four steps with one Done and one Failed, the result is 0.5.
// With no steps and a zero total there is no value, and the strip then draws no bar. It reads live
// task state, so the caller holds that state's mutex.
std::optional<float> strip_progress(const TaskState& st) {
  if (!st.steps.empty()) {
    const auto done = std::count_if(st.steps.begin(), st.steps.end(), [](const TaskStep& s) { return counts_done(s.state); });
    return float(done) / float(st.steps.size());
  }
  if (st.progress_total != 0) return float(double(st.progress_done) / double(st.progress_total));
  return std::nullopt;
}

std::string strip_clock_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  return activity_time_of(duration_cast<seconds>(at.time_since_epoch()).count());
}

// Hands out the room in order of importance, each item taking its width plus a gap before the next
// is tested. With a log width of 40, a room of 240 falls to 152 after the clock and 104 after the
// log, so the stages fit. A room of 200 ends at 64, under the 70 they need.
StripRoom strip_room(float room, float log_width, bool any_running) {
  constexpr float kSpacing = 8;
  StripRoom r{};
  if ((r.clock = room >= 104)) room -= 80 + kSpacing;
  if ((r.log = room >= 54)) room -= log_width + kSpacing;
  r.stages = any_running && room >= 70;
  return r;
}

// A pin keeps the panel open with no time limit. A preview lasts until its deadline, and at the
// deadline itself it already counts as closed.
bool activity_open(const LauncherApp& app, Clock::time_point now) {
  return app.activity_pinned || (app.activity_preview_until && *app.activity_preview_until > now);
}

void open_game_log(LauncherApp& app) { open_page(app, Page::GameLog); }

namespace {

// ---------------------------------------------------------------- the toggle

void activity_toggle(LauncherApp& app, const Palette& p, const std::vector<Running>& tasks, ImVec2 at) {
  const size_t n = tasks.size();
  // The mean share of finished steps over the running tasks. A task without steps adds nothing but
  // still counts in the divisor, so one task at half and one without steps give 0.25.
  float a = 0;
  for (const Running& t : tasks)
    if (!t.steps.empty())
      a += float(std::count_if(t.steps.begin(), t.steps.end(), [](const TaskStep& s) { return counts_done(s.state); })) /
           float(t.steps.size());
  if (n > 0) a /= float(n);
  // These widths and the height are repeated in activity_strip_right, which uses them to place the
  // toggle. Change both together.
  const ImVec2 size(n > 0 ? 104 : 88, 18);
  ImGui::SetCursorScreenPos(at);
  ui::Response r = ui::allocate(size, ui::Sense::Click, ui::make_id("##activity-toggle"));
  const float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered, 0.12f);
  const std::string caption = n > 0 ? fmt::format("ACTIVITY {}", n) : std::string("ACTIVITY");
  // Only the painting is skipped when the toggle is out of view; hover, click and the record below
  // still run.
  if (ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) {
    ImDrawList* dl = ui::painter();
    const Color base = app.activity_pinned ? with_alpha(p.accent, 26) : with_alpha(p.control, 185);
    const float k = std::clamp(0.4f * h, 0.0f, 1.0f);
    auto toward = [&](uint8_t c, uint8_t to) { return uint8_t(std::lround(c + (float(to) - c) * k)); };
    // The fill is always opaque. Only the red, green and blue of base are used, moved at most 40
    // percent toward the surface colour on hover.
    const Color fill{toward(base.r, p.surface.r), toward(base.g, p.surface.g), toward(base.b, p.surface.b), 255};
    ui::fill_rect(dl, r.rect, 9, fill);
    ui::stroke_inside(dl, r.rect, 9, 1, app.activity_pinned ? with_alpha(p.accent, 150) : p.border_strong);
    const Color dot = n > 0 ? p.accent : p.text_muted;
    const ImVec2 c(r.rect.Min.x + 9, r.rect.GetCenter().y);
    ui::fill_circle(dl, c, 5, with_alpha(dot, 28));
    ui::stroke_circle(dl, c, 4, 1, with_alpha(dot, 90));
    if (n > 0 && a > 0) {
      // Twenty-one points make twenty segments. The arc starts at -90 degrees, the top, and runs
      // clockwise because y grows downward. With a at 0.5 each segment turns 9 degrees and the arc
      // ends at the bottom.
      ImVec2 arc[21];
      for (int i = 0; i <= 20; ++i) {
        const float deg = -90 + float(i) * (a * 360 / 20);
        const float rad = deg * std::numbers::pi_v<float> / 180;
        arc[i] = ImVec2(c.x + 4 * std::cos(rad), c.y + 4 * std::sin(rad));
      }
      ui::polyline(dl, arc, 1.5f, p.accent_light);
    } else {
      ui::fill_circle(dl, c, 1.8f, dot);
    }
    ui::paint_text(dl, ImVec2(r.rect.Min.x + 18, c.y), Family::Semibold, 8.5f,
                   h > 0 || app.activity_pinned ? p.text : p.text_secondary, caption);
  }
  const Clock::time_point now = app.now();
  if (r.hovered) {
    ui::pointing_hand(r);
    // Each hovered frame moves the deadline forward, and the repaint request keeps such frames
    // coming while the pointer rests without input.
    app.activity_preview_until = now + kPreviewFor;
    host().request_repaint(milliseconds(150));
  }
  ui::record(r, gui::Role::Button, caption, gui::Action::Click, true, {}, app.activity_pinned);
  ui::tooltip(r, app.activity_pinned ? "Activity is pinned \u00b7 click to hide"
                                     : "Background tasks and recent activity \u00b7 click to pin");
  if (r.clicked) {
    app.activity_pinned = !app.activity_pinned;
    app.activity_preview_until = now + kPreviewFor;
  }
}

void activity_strip_right(LauncherApp& app, const Palette& p, const std::vector<Running>& tasks, float left,
                          const ImRect& row) {
  // Must equal the gap in strip_room, or the room reckoned there will not match the positions
  // taken here.
  constexpr float kSpacing = 8;
  const float cy = row.GetCenter().y;
  float x = row.Max.x;
  const float log_w = std::ceil(ui::text_size(Family::Semibold, 9.5f, "LOG").x + 20);
  const StripRoom room = strip_room(x - left, log_w, !tasks.empty());
  // Items are laid from the right edge leftward: x drops by the item's width, the cursor goes
  // there centred on the row, then x drops by the gap. The order of the calls is therefore the
  // order on screen from right to left.
  auto place = [&](ImVec2 size) {
    x -= size.x;
    ImGui::SetCursorScreenPos(ImVec2(x, cy - size.y * 0.5f));
    x -= kSpacing;
  };
  if (room.clock) {
    place(ImVec2(80, 14));
    ui::Response box = ui::allocate(ImVec2(80, 14), ui::Sense::Hover);
    const auto now = std::chrono::system_clock::now();
    const std::string clock = strip_clock_text(now);
    // The clock shows seconds: the next frame comes as the second turns, input or not.
    const auto into_second = now.time_since_epoch() % std::chrono::seconds(1);
    // Rounded up so the frame does not come just before the second turns and paint the old time
    // again: with 749.6 ms left it asks for 750.
    host().request_repaint(std::chrono::ceil<milliseconds>(std::chrono::seconds(1) - into_second));
    ui::paint_text(ui::painter(), ImVec2(box.rect.Max.x, box.rect.GetCenter().y), Family::Monospace, 9.5f, p.text_muted,
                   clock, ui::Align::Right);
    ui::record(box, gui::Role::Label, clock, gui::Action::None);
  }
  if (room.log) {
    place(ImVec2(log_w, 28));
    if (shell_text_button(p, "LOG", "Open the game log").clicked) open_game_log(app);
  }
  if (room.stages) {
    // Only Done counts here, unlike in strip_progress. Five steps with three done and one skipped
    // read "3/5 stages" while the strip's bar stands at 80 percent.
    size_t d = 0, t = 0;
    for (const Running& r : tasks) {
      t += r.steps.size();
      d += size_t(std::count_if(r.steps.begin(), r.steps.end(), [](const TaskStep& s) { return s.state == StepState::Done; }));
    }
    // When no running task has steps, nothing is placed and x stays put, so the toggle moves into
    // that space.
    if (t > 0) {
      const std::string text = fmt::format("{}/{} stages", d, t);
      const ImVec2 sz = ui::text_size(Family::Monospace, 9.5f, text);
      place(sz);
      ui::label(text, {Family::Monospace, 9.5f, p.accent_light, ui::Wrap::None});
    }
  }
  const float tw = tasks.empty() ? 88 : 104;
  activity_toggle(app, p, tasks, ImVec2(x - tw, cy - 9));
}

}  // namespace

// ---------------------------------------------------------------- the strip

void activity_strip(LauncherApp& app, const Palette& p, float width) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect row(origin, ImVec2(ui::avail_right(), window->Rect().Max.y - 2));
  const std::vector<Running> tasks = running_tasks(app);
  // The first running task that is not Detect gets the strip. If only detection runs, the strip
  // shows the launcher status, though the toggle still counts that task.
  const TaskSlot* shown = nullptr;
  for (const Running& r : tasks)
    if (r.slot->kind != TaskKind::Detect) {
      shown = r.slot;
      break;
    }
  ImGui::SetCursorScreenPos(ImVec2(row.Min.x, row.Min.y));
  float left_end = row.Min.x;
  {
    ui::Row line(false, 9);
    auto centre = [&](float h) {
      // Items of the row share the strip's vertical middle.
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row.GetCenter().y - h * 0.5f));
    };
    if (!shown) {
      const auto [word, tone] = launcher_status(app);
      centre(10);
      status_dot(p, tone);
      ui::label(word, {Family::Semibold, 9, tone_color(p, tone), ui::Wrap::None});
      // The game data text is dropped on a narrow strip, so that the items on the right keep their
      // room.
      if (row.Max.x - ImGui::GetItemRectMax().x > 250) {
        ui::label("\u00b7", {Family::Proportional, 10, p.text_muted, ui::Wrap::None});
        ui::label(fmt::format("data {}", game_data_status(app).first), {Family::Proportional, 10, p.text_muted, ui::Wrap::None});
      }
      ui::space(10);
    } else {
      std::optional<float> progress;
      std::string current;
      {
        // Reads the live state again, so it may be newer than the copies in tasks. The values are
        // copied out and the lock is released before any drawing.
        std::lock_guard lock(shown->state->mutex);
        progress = strip_progress(shown->state->state);
        current = shown->state->state.current;
      }
      spinner(12, p.accent);
      ui::label(task_title(shown->kind), {Family::Semibold, 9, p.accent, ui::Wrap::None});
      ui::label(strip_current_line(current, width), {Family::Proportional, 10.5f, p.text_secondary, ui::Wrap::None});
      if (progress) {
        ui::Response bar = ui::allocate(ImVec2(80, 5), ui::Sense::Hover);
        ImDrawList* dl = ui::painter();
        ui::fill_rect(dl, bar.rect, 2, p.control);
        // The counter form of the progress can pass 1 when more is done than the total says; the
        // clamp keeps the fill inside the 80-point track.
        const float f = std::clamp(*progress, 0.0f, 1.0f);
        ui::fill_rect(dl, ImRect(bar.rect.Min, ImVec2(bar.rect.Min.x + f * 80, bar.rect.Max.y)), 2, p.accent);
        ui::record(bar, gui::Role::ProgressBar, task_title(shown->kind), gui::Action::None, true,
                   fmt::format("{:.0f}%", double(*progress) * 100));
        ui::label(fmt::format("{:.0f}%", double(*progress) * 100), {Family::Monospace, 9.5f, p.text_muted, ui::Wrap::None});
      }
      // The click does not stop the task; it only leaves a request for confirmation in the app.
      if (strip_button(p, "Cancel")) app.pending_confirm = PendingConfirm{ConfirmAction::StopTask, shown->kind};
      // Keeps the spinner and the progress moving while there is no input.
      host().request_repaint(milliseconds(120));
    }
    // The right edge of the last item drawn is where the room for the right-hand group begins.
    left_end = ImGui::GetItemRectMax().x;
  }
  activity_strip_right(app, p, tasks, left_end, row);
}

// ---------------------------------------------------------------- the panel

namespace {

void task_rows(LauncherApp& app, const Palette& p, std::optional<TaskKind>& stop, const std::vector<Running>& tasks) {
  const Clock::time_point now = app.now();
  for (const Running& t : tasks) {
    // Every task draws a button labelled "Stop"; the slot's address keeps their IDs apart.
    ImGui::PushID(t.slot);
    ui::space(5);
    {
      ui::Row head(false, 8);
      spinner(12, p.accent);
      ui::label(task_title(t.slot->kind), {Family::Semibold, 11, p.text, ui::Wrap::None});
      // A start time later than this frame's clock shows as 0.0s instead of a negative time.
      const double secs = now > t.slot->started ? std::chrono::duration<double>(now - t.slot->started).count() : 0.0;
      const std::string elapsed = fmt::format("{:.1f}s", secs);
      const float ew = ui::text_size(Family::Monospace, 9.5f, elapsed).x;
      const float bw = ui::text_size(Family::Semibold, 13, "Stop").x + 28;
      // The row needs the full width of what follows before it is drawn: the button, the 8-point
      // gap and the elapsed time. A change to either item must be matched here.
      head.align_right(bw + 8 + ew);
      if (action_button(p, "Stop", true, false).clicked) stop = t.slot->kind;
      ui::label(elapsed, {Family::Monospace, 9.5f, p.text_muted, ui::Wrap::None});
    }
    if (!t.steps.empty()) {
      // Failed steps are left out here, though counts_done includes them: with two done and one
      // failed out of four, this bar shows 0.5 and the strip's shows 0.75.
      const auto done = std::count_if(t.steps.begin(), t.steps.end(), [](const TaskStep& s) {
        return s.state == StepState::Done || s.state == StepState::Skipped;
      });
      progress_bar(p.control, p.accent, float(done) / float(t.steps.size()));
    }
    for (const TaskStep& s : t.steps)
      if (s.state == StepState::Active || s.state == StepState::Failed)
        ui::label(fmt::format("{} \u00b7 {}", s.label, s.detail), {Family::Proportional, 10, p.text_secondary});
    ImGui::PopID();
  }
}

void recent_rows(const LauncherApp& app, const Palette& p) {
  if (app.activity.empty()) {
    ui::label("Nothing yet.", {Family::Proportional, 10, p.text_muted});
    return;
  }
  size_t shown = 0;
  // Walks back from the end of the list and stops after 14 entries, however long the list is.
  for (auto e = app.activity.rbegin(); e != app.activity.rend() && shown < 14; ++e, ++shown) {
    ui::Row row(false, 8);
    ui::label(e->time, {Family::Monospace, 9, p.text_muted, ui::Wrap::None});
    ui::label(e->text, {Family::Proportional, 10, tone_color(p, e->tone)});
    ui::space(2);
  }
}

// The close and stop flags are only set here; show_activity_panel acts on them once the window has
// ended.
void activity_panel(LauncherApp& app, const Palette& p, bool& close, std::optional<TaskKind>& stop, float height) {
  const std::vector<Running> tasks = running_tasks(app);
  ui::push_right_limit(ImGui::GetCursorScreenPos().x + 348);
  {
    ui::Row head;
    spaced_label("ACTIVITY", 9.5f, p.accent, 2.4f);
    const std::string_view pin = app.activity_pinned ? "UNPIN" : "PIN";
    const float cw = ui::text_size(Family::Semibold, 9.5f, "CLOSE").x + 20;
    const float pw = ui::text_size(Family::Semibold, 9.5f, pin).x + 20;
    // Both button widths are rounded up and joined by ImGui's item spacing, so the pair ends at
    // the right limit. The pin's width is measured from its current word, as PIN and UNPIN differ.
    head.align_right(std::ceil(pw) + ImGui::GetStyle().ItemSpacing.x + std::ceil(cw));
    if (shell_text_button(p, pin, "Keep the activity panel open").clicked) {
      app.activity_pinned = !app.activity_pinned;
      if (!app.activity_pinned) app.activity_preview_until.reset();
    }
    if (shell_text_button(p, "CLOSE", "Hide the preview").clicked) close = true;
  }
  const float y = ImGui::GetCursorScreenPos().y;
  const float x = ImGui::GetCursorScreenPos().x;
  ui::line(ui::painter(), ImVec2(x, y), ImVec2(x + 348, y), 1, p.border);
  ui::space(7);
  ui::label("Background operations", {Family::Semibold, 11, p.text});
  if (tasks.empty()) ui::label("Nothing is running right now.", {Family::Proportional, 10, p.text_muted});
  // A screen height of 500 gives 250 points; 300 is held at 120 and 800 at 350. The recent list
  // below takes 55 percent of this, but at least 80, so the smallest case gives it 80 instead of
  // 66.
  const float list_max = std::clamp(height - 250, 120.0f, 350.0f);
  // Each list takes the height of what it holds, up to its most.
  if (!tasks.empty()) ui::fitted_scroll_area("##activity-tasks", 348, list_max, [&] { task_rows(app, p, stop, tasks); });
  ui::space(7);
  ui::label("Recent launcher activity", {Family::Semibold, 11, p.text});
  ui::fitted_scroll_area("##activity-recent", 348, std::max(0.55f * list_max, 80.0f), [&] {
    ui::push_right_limit(ImGui::GetCursorScreenPos().x + 340);
    recent_rows(app, p);
    ui::pop_right_limit();
  });
  ui::space(5);
  if (action_button(p, "Open game log", true, false).clicked) {
    open_game_log(app);
    close = true;
  }
  ui::pop_right_limit();
}

}  // namespace

void show_activity_panel(LauncherApp& app, const Palette& p) {
  if (app.unattended()) return;
  const Clock::time_point now = app.now();
  const bool open = activity_open(app, now);
  // The fade is advanced before the early return, so it also runs while the panel is closed. After
  // closing, the window is still drawn until v has all but reached zero.
  const float v = ui::animate(ui::make_id("##activity-fade"), open, 0.14f);
  if (!open && v <= 0.001f) return;
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  // The pivot of (1, 1) pins the bottom right corner, so the panel grows up and to the left as its
  // lists fill.
  ImGui::SetNextWindowPos(ImVec2(screen.x - 14, screen.y - 32), ImGuiCond_Always, ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, v);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // NoFocusOnAppearing matters for the hover preview: a panel that opens under the pointer must
  // not take the focus from the page.
  ImGui::Begin(kActivityPanelId, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoMove);
  bool close = false;
  std::optional<TaskKind> stop;
  {
    // Opaque: the page's text must not read through the panel.
    ui::FrameStyle style{p.raised, p.border_strong, 1, 14, 15, 15, 12, 12, false,
                         [v](ImDrawList* dl, const ImRect& r) {
                           // The shadow's alpha is scaled by hand so that it fades with the
                           // window: 150 when fully open, 75 at half.
                           paint_outside(dl, r, drop_shadow(r, 14, uint8_t(std::lround(150 * v)), 28, 10));
                         }};
    ui::Frame frame(style);
    activity_panel(app, p, close, stop, screen.y);
    frame.end();
  }
  // This has to be asked before End, while the panel is still the current window. The flags count
  // the scrolling lists as part of the panel, and keep the hover alive while a mouse button holds
  // an item.
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  ImGui::End();
  ImGui::PopStyleVar(3);
  if (hovered) {
    app.activity_preview_until = now + kPreviewFor;
    host().request_repaint(milliseconds(120));
  }
  if (stop) app.pending_confirm = PendingConfirm{ConfirmAction::StopTask, *stop};
  // Comes after the hover branch on purpose. A click on CLOSE happens with the pointer over the
  // panel, so that branch has just renewed the preview, and clearing it earlier would leave the
  // panel open. The pin goes too, since it alone would hold the panel open.
  if (close) {
    app.activity_pinned = false;
    app.activity_preview_until.reset();
  }
}

}  // namespace tarnwick
