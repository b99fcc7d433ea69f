/*
 * Follows the game process from the launcher's frame function, keeping what it learns in
 * LauncherApp. watch_running_game is the entry for each frame; when a check is due it calls
 * check_running_game, which looks up the process and passes its id to the styling, frame rate and
 * presence steps. Styling comes first because it stores the log offset from which the frame rate
 * step reads on. A window that is not there yet is no error: the step returns and a later check
 * tries again. Lookups, F10 and controller state come through game_window_seams().
 */
#include "tarnwick/shell/game_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/known_folders.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gui/second_window.h"
#include "tarnwick/pages/ingame.h"
#include "tarnwick/pages/log.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- texts and pieces

std::string game_window_title(std::optional<float> fps) {
  if (!fps) return "Brasswind: Harrowmere (FPS: --)";
  // A rate of 59.94 shows as 60, and 59.4 as 59.
  return fmt::format("Brasswind: Harrowmere (FPS: {})", int64_t(std::round(*fps)));  // half away from zero
}

// Only the last marker is tried: if its number does not parse, the result is none, with no return
// to an earlier line. "gfx: fps 59.9 avg" gives 59.9.
std::optional<float> last_fps_in(std::string_view text) {
  constexpr std::string_view kMarker = "gfx: fps ";
  const size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kMarker.size());
  size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
  float value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  // The number must use up the whole run of digits and dots. For "1.2.3" from_chars stops after
  // 1.2, so end falls short and the text is refused.
  if (ec != std::errc() || end != rest.data() + n || n == 0 || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The offset is both input and output, so the caller keeps it between calls. With an offset of 100
// and a log of 150 bytes, the call returns 50 bytes and leaves the offset at 150.
std::optional<std::string> read_log_growth(const fs::path& log, uint64_t& offset) {
  auto file = qv::File::open(log);
  if (!file) return std::nullopt;
  const uint64_t size = file->size();
  // An offset past the end means the log has become shorter since the last read, so the old
  // position no longer fits its content.
  if (offset == 0 || offset > size) {
    offset = size;
    return std::nullopt;
  }
  if (offset == size) return std::nullopt;
  // Only the last fps line counts: a burst of log is not read whole.
  const uint64_t from = size - offset > kTitleReadLimit ? size - kTitleReadLimit : offset;
  // With an offset of 1 MiB and a size of 4 MiB, from is 3 MiB, and the 2 MiB between them are
  // passed over for good.
  auto bytes = file->read_at(from, size - from);
  if (!bytes) return std::nullopt;
  // Advances by the bytes really read, so a short read leaves the rest for the next call, and a
  // failed one leaves the offset where it was.
  offset = from + bytes->size();
  // A read that starts at the limit can begin in the middle of a UTF-8 sequence, hence the lossy
  // conversion.
  return qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// One wrong character refuses the whole id: " 123 " gives "123", while "12a4" gives none.
std::optional<std::string> presence_client_id(std::string_view configured) {
  const std::string_view id = qv::trim_whitespace(configured);
  if (id.empty()) return std::nullopt;
  for (const char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(id);
}

qv::Result<fs::path> ensure_data_icon(const fs::path& data) {
  const fs::path ico = data / "icon.ico";
  const qv::ByteSpan icon = launcher_icon();
  // The limit is one byte above the icon's size, which bounds the read while a longer file still
  // fails the comparison below.
  auto held = qv::read_small_file(ico, icon.size() + 1);
  if (held && held->size() == icon.size() && std::equal(held->begin(), held->end(), icon.begin())) return ico;
  std::error_code ec;
  // An error here is not examined, because the write below then fails and its error reaches the
  // caller.
  fs::create_directories(data, ec);
  QV_TRY(qv::write_file_atomic(ico, icon));
  return ico;
}

std::optional<fs::path> capture_folder() {
  // Outside Windows, HOME is accepted only as an absolute path; a relative one would make the
  // folder depend on the working directory.
  std::optional<fs::path> home = qv::platform::known_folder(qv::platform::KnownFolder::UserProfile);
#ifndef _WIN32
  if (!home)
    if (auto value = qv::platform::env_text("HOME"); value && fs::path(*value).is_absolute()) home = fs::path(*value);
#endif
  if (!home) return std::nullopt;
  return *home / "Pictures" / "Tarnwick";
}

std::optional<gui::Image> capture_picture(const qv::platform::WindowPixels& pixels) {
  const size_t count = size_t(pixels.width) * pixels.height;
  // Four bytes are needed for each pixel: 320 by 200 needs 256000. A longer buffer is accepted and
  // its tail ignored.
  if (count == 0 || pixels.bytes.size() < count * 4) return std::nullopt;
  gui::Image out{int(pixels.width), int(pixels.height), std::vector<uint8_t>(count * 4)};
  bool lit = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = &pixels.bytes[i * 4];
    uint8_t* px = &out.rgba[i * 4];
    // Input bytes 10, 20, 30 and any fourth byte become 30, 20, 10, 255.
    px[0] = in[2];
    px[1] = in[1];
    px[2] = in[0];
    px[3] = 255;
    // One non-zero colour byte anywhere is enough; the fourth input byte does not count, so a
    // black picture with alpha set is still refused.
    lit |= (in[0] | in[1] | in[2]) != 0;
  }
  if (!lit) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- seams

// ---------------------------------------------------------------- the check

namespace {

// Prepares the window once for each game process. game_window_styled is set only after the window
// and the data folder are found, so an early return leaves the work to the next check.
void style_game_window(LauncherApp& app, uint32_t pid) {
  GameWindowSeams& sys = game_window_seams();
  const auto window = sys.find_window(pid);
  if (!window) return;  // still starting: the next check tries again
  const auto data = data_dir();
  if (!data) return;
  // Icon and title are best effort: their failure does not stop the steps below, and the flag set
  // there means they are not tried again for this process.
  if (auto ico = ensure_data_icon(*data)) (void)qv::platform::set_window_icons(*window, *ico);
  (void)qv::platform::set_window_title(*window, game_window_title(std::nullopt));
  app.game_window_styled = true;
  app.game_window_pid = pid;
  app.game_fps.reset();
  std::error_code ec;
  const auto log = game_log_path();
  // Starts at the log's present end, so rates already written there do not reach the title.
  const uint64_t size = log ? fs::file_size(*log, ec) : 0;
  // With no log path or a failed size query the offset is 0, which makes read_log_growth move to
  // the end on its first call.
  app.game_log_offset = ec ? 0 : size;
}

void follow_frame_rate(LauncherApp& app, uint32_t pid) {
  const auto log = game_log_path();
  if (!log) return;
  const auto text = read_log_growth(*log, app.game_log_offset);
  if (!text) return;
  const auto fps = last_fps_in(*text);
  // New log text without a rate keeps the last one, and an unchanged rate skips the window lookup
  // and the title call.
  if (!fps || app.game_fps == fps) return;
  app.game_fps = fps;
  if (auto window = game_window_seams().find_window(pid))
    (void)qv::platform::set_window_title(*window, game_window_title(fps));
}

void follow_presence(LauncherApp& app, uint32_t pid) {
  // Switched off while the game runs: the activity goes at this look, not at the next run.
  if (!app.config.discord.enabled) return stop_presence(app.presence_stop, app.presence_thread);
  // A presence already started is kept, so a client id edited meanwhile is not read until that one
  // has been stopped.
  if (app.presence_thread) return;
  // The old flag is raised before a new one replaces it, since app then loses its only way to
  // signal whoever still holds it.
  if (app.presence_stop) app.presence_stop->store(true);
  const auto id = presence_client_id(app.config.discord.client_id);
  if (!id) return;  // asked again at the next check
  // Each start gets its own flag. Shared ownership keeps it valid for as long as either side holds
  // it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  app.presence_thread = game_window_seams().start_presence(*id, pid, stop);
  app.presence_stop = std::move(stop);
}

}  // namespace

void check_running_game(LauncherApp& app) {
  // Taken before game_running is overwritten; the start toast below depends on seeing the change
  // from false to true.
  const bool was_running = app.game_running;
  const auto pid = game_window_seams().find_game();
  app.game_running = pid.has_value();
  app.game_pid = pid;
  if (pid) {
    // A different id means the game was restarted between two checks. The new window is styled,
    // but no start toast follows, since game_running never became false.
    if (!app.game_window_styled || *pid != app.game_window_pid) style_game_window(app, *pid);
    // Asked again because styling may just have failed; until it succeeds the log offset has not
    // been set for this process.
    if (app.game_window_styled) follow_frame_rate(app, *pid);
    follow_presence(app, *pid);
  } else {
    // Cleared so that the next run is styled afresh and no rate or log position is carried over.
    app.game_window_styled = false;
    app.game_fps.reset();
    app.game_log_offset = 0;
    stop_presence(app.presence_stop, app.presence_thread);
  }
  if (!was_running && app.game_running) show_toast_str(app, kGameStartedToast, Tone::Success);
  if (!app.game_running) {
    // Without a process there is nothing left to resume or to show a menu for, so both flags go.
    app.ingame_menu_open = false;
    app.game_paused = false;
  }
}

void capture_game_window(LauncherApp& app) {
  GameWindowSeams& sys = game_window_seams();
  // Looks the game up afresh, since app.game_pid can be as old as the last check. If the game has
  // gone, the capture ends without a toast.
  const auto pid = sys.find_game();
  if (!pid) return;
  const auto failed = [&] { show_toast_str(app, kCaptureFailedToast, Tone::Error); };
  const auto window = sys.find_window(*pid);
  if (!window) return failed();
  auto pixels = qv::platform::capture_client_area(*window);
  if (!pixels) return failed();
  auto picture = capture_picture(*pixels);
  if (!picture) return failed();
  const auto folder = capture_folder();
  std::error_code ec;
  if (folder) fs::create_directories(*folder, ec);
  // Reached only with a usable picture, so this message speaks of saving, unlike the capture
  // failures above.
  if (!folder || ec) return show_toast_str(app, "Could not save the screenshot", Tone::Error);
  // The millisecond clock in the name keeps captures taken at different milliseconds in separate
  // files.
  const fs::path path = *folder / fmt::format("Harrowmere-{}.png", sys.system_ms().count());
  if (!gui::write_png(path, *picture)) return show_toast_str(app, "Could not save the screenshot", Tone::Error);
  show_toast(app, fmt::format("Screenshot saved to {}", qv::utf8_lossy(path.string())), Tone::Success);
}

void release_running_game(LauncherApp& app) {
  // A game the launcher did not pause is left alone. If the paused one has already ended, only the
  // flag is cleared.
  if (app.game_paused)
    if (const auto pid = game_window_seams().find_game()) (void)qv::platform::suspend_process(*pid, false);
  app.game_paused = false;
  stop_presence(app.presence_stop, app.presence_thread);
}

// ---------------------------------------------------------------- the windows

const std::vector<gui::Image>& launcher_window_icons() {
  // Decoded on the first call and kept until exit, so later calls cost nothing and the returned
  // reference stays valid.
  static const std::vector<gui::Image> icons = [] {
    std::vector<gui::Image> out;
    for (const uint32_t size : {256u, 48u, 32u, 16u}) {
      auto argb = qv::platform::ico_image_argb(launcher_icon(), size);
      // A size that does not decode is left out and the others are still used.
      if (!argb) continue;
      gui::Image image{int(size), int(size), std::vector<uint8_t>(argb->size() * 4)};
      for (size_t i = 0; i < argb->size(); ++i) {
        // Each value is packed with alpha in the top byte: 0xFF102030 becomes the bytes 10, 20,
        // 30, FF in hexadecimal.
        const uint32_t v = (*argb)[i];
        image.rgba[i * 4 + 0] = uint8_t(v >> 16);
        image.rgba[i * 4 + 1] = uint8_t(v >> 8);
        image.rgba[i * 4 + 2] = uint8_t(v);
        image.rgba[i * 4 + 3] = uint8_t(v >> 24);
      }
      out.push_back(std::move(image));
    }
    return out;
  }();
  return icons;
}

namespace {

// The window's central panel: the theme's background, 14 points of margin.
template <typename F>
void central_panel(const Palette& p, F&& contents) {
  // The background is filled before contents runs, so it lies beneath. In a window 560 wide,
  // contents spans from 14 to 546.
  const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  const ImRect area(min, ImVec2(min.x + size.x, min.y + size.y));
  ui::fill_rect(ImGui::GetWindowDrawList(), area, 0, p.background);
  constexpr float kMargin = 14;
  ImGui::SetCursorScreenPos(ImVec2(area.Min.x + kMargin, area.Min.y + kMargin));
  ImGui::BeginGroup();
  ui::push_right_limit(area.Max.x - kMargin);
  contents();
  ui::pop_right_limit();
  ImGui::EndGroup();
}

}  // namespace

void ingame_menu_window(LauncherApp& app, bool close_requested) {
  if (close_requested) {
    // watch_running_game shows this window only while the flag is set, so clearing it is enough.
    app.ingame_menu_open = false;
    return;
  }
  const Palette p = palette_for(app.config.theme);
  central_panel(p, [&] { ingame_overlay(app, p); });
}

void log_window(LauncherApp& app, bool close_requested) {
  if (close_requested) {
    app.log_view.popped_out = false;
    return;
  }
  const Palette p = palette_for(app.config.theme);
  central_panel(p, [&] { log_page(app, p, true); });
}

// ---------------------------------------------------------------- the step

void watch_running_game(LauncherApp& app, gui::GuiContext& ui) {
  GameWindowSeams& sys = game_window_seams();
  const auto now = app.now();
  if (now - app.game_check_at > kGameCheckInterval) {
    // Stamped before the check runs, so the interval counts from one check's start to the next.
    app.game_check_at = now;
    check_running_game(app);
  }
  if (app.restart_play_at) {
    if (now >= *app.restart_play_at) {
      // Cleared before play_game, so the restart happens once and a new time set during that call
      // would not be wiped.
      app.restart_play_at.reset();
      play_game(app);
    } else {
      // Rounded up so that the frame does not come too early: 12.3 ms left asks for 13 ms, by when
      // the time has been reached.
      ui.request_repaint(std::chrono::ceil<milliseconds>(*app.restart_play_at - now));
    }
  }
  if (app.game_running) {
    ui.request_repaint(kGameHotkeyRepaint);  // the hotkeys are polled while the launcher is behind the game
    const bool f10 = sys.f10_held();
    // Toggles only on the change from up to down, so holding the key over many frames counts as
    // one press.
    if (f10 && !app.f10_was_down) app.ingame_menu_open = !app.ingame_menu_open;
    app.f10_was_down = f10;
    const uint16_t buttons = sys.pad_buttons();
    // Both buttons must be down in the same frame, in whichever order they were pressed; releasing
    // one re-arms the toggle.
    const bool combo = (buttons & pad_bits::kMinus) && (buttons & pad_bits::kR);
    if (combo && !app.pad_combo_was_down) app.ingame_menu_open = !app.ingame_menu_open;
    app.pad_combo_was_down = combo;
    if (app.game_capture_at && now >= *app.game_capture_at) {
      // Cleared first, so a failed capture is not repeated on every frame. The menu opens
      // afterwards whatever the outcome.
      app.game_capture_at.reset();
      capture_game_window(app);
      app.ingame_menu_open = true;
    }
    if (app.ingame_menu_open)
      gui::show_second_window({"tarnwick-ingame-menu", std::string(kIngameMenuTitle), 560, 680, true,
                               launcher_window_icons(),
                               [&app](bool close) { ingame_menu_window(app, close); }});
  }
  // Stands outside the game_running block, so the log window stays open after the game has ended.
  if (app.log_view.popped_out)
    gui::show_second_window({"tarnwick-game-log", std::string(kGameLogWindowTitle), 980, 620, false,
                             launcher_window_icons(), [&app](bool close) { log_window(app, close); }});
}

}  // namespace tarnwick
