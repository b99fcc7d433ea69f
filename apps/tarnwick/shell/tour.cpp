// The unattended modes: the timed tour through pages and themes, and the
// screenshot of a settled window. Neither saves the settings.

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/shell.h"

namespace tarnwick {

namespace {

struct TourStage {
  float at_seconds;
  void (*act)(LauncherApp&);
};

void show(LauncherApp& app, Page p) { app.page = p; }

// Stage 2 opens the current save's Auto slot in the editor; stage 4 loads the
// online mod list's first page.
constexpr TourStage kTour[] = {
    {0.0f, [](LauncherApp& a) { show(a, Page::Overview); }},
    {3.5f, [](LauncherApp& a) { show(a, Page::Saves); }},
    {5.0f,
     [](LauncherApp& a) {
       if (const auto data = data_dir()) (void)load_slot_summary(a, save_user_dir(*data / "save") / "000" / "Auto");
     }},
    {9.0f, [](LauncherApp& a) { show(a, Page::Mods); }},
    {10.0f, [](LauncherApp& a) { start_feed_fetch(a.mods_view, 1); }},  // as "Load list" does
    {14.0f, [](LauncherApp& a) { show(a, Page::Cheats); }},
    {17.5f,
     [](LauncherApp& a) {
       show(a, Page::GameLog);
       a.config.interface_mode = InterfaceMode::Advanced;
     }},
    {21.0f, [](LauncherApp& a) { show(a, Page::Appearance); }},
    {22.0f, [](LauncherApp& a) { a.config.theme = Theme::Arcade; }},
    {23.5f, [](LauncherApp& a) { a.config.theme = Theme::Bw; }},
    {25.0f, [](LauncherApp& a) { a.config.theme = Theme::Velkin; }},
    {26.5f, [](LauncherApp& a) { show(a, Page::About); }},
    {29.0f, [](LauncherApp& a) { a.close_requested = true; }},
};

}  // namespace

void advance_tour(LauncherApp& app, Clock::time_point now) {
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(30));
  const float t = std::chrono::duration<float>(now - *app.tour_started).count();
  // A late frame performs every stage that came due, in order.
  while (app.tour_stage < std::size(kTour) && t >= kTour[app.tour_stage].at_seconds) kTour[app.tour_stage++].act(app);
}

void screenshot_frame(LauncherApp& app) {
  ScreenshotPlan& plan = *app.screenshot;
  if (plan.frames == 80) app.toasts.clear();  // start-up messages stay out of the picture
  const uint32_t before = plan.frames++;
  gui::GuiContext::current().request_repaint();
  if (before == 89) app.capture_requested = true;
}

void app_deliver_screenshot(LauncherApp& app, const qv::Result<gui::Image>& picture) {
  app.capture_requested = false;
  if (!app.screenshot) return;
  app.screenshot->taken = true;
  app.close_requested = true;
  const auto& path = app.screenshot->path;
  // The picture is what the run was for: without it the process ends with code 1.
  auto fail = [&](std::string_view why) {
    fmt::print(stderr, "saving {}: {}\n", qv::utf8_lossy(path.string()), why);
    app.exit_code = 1;
  };
  if (!picture) return fail(picture.error().text());
  if (picture->rgba.size() != size_t(picture->width) * size_t(picture->height) * 4)
    return fail(fmt::format("the window gave a {} x {} picture of {} bytes", picture->width, picture->height,
                            picture->rgba.size()));
  if (auto r = gui::write_png(path, *picture); !r) fail(r.error().text());
}

}  // namespace tarnwick
