// The launcher's entry: the crash hook, the first-start portable default,
// the carried-tools fetch, the command-line switches, then the window.

#include <csignal>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "qv-platform/background_value.h"
#include "qv-platform/console.h"
#include "qv-platform/environment.h"
#include "qv-platform/stop_request.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/main/cli.h"
#include "tarnwick/app/app.h"
#include "tarnwick/jobs/bodies.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/shell/shell.h"

namespace tarnwick {

namespace {

// The stop request's wake-up comes from a thread of its own: it may reach the
// toolkit only while the window is open.
std::mutex g_wake_mutex;
bool g_window_open = false;

void wake_open_window() {
  std::lock_guard lock(g_wake_mutex);
  if (g_window_open) gui::Window::wake();
}

struct WindowOpenForWakes {
  WindowOpenForWakes() { set(true); }
  ~WindowOpenForWakes() { set(false); }
  static void set(bool open) {
    std::lock_guard lock(g_wake_mutex);
    g_window_open = open;
  }
};

// The window and its frame loop; gives the process's exit code or the toolkit's failure.
qv::Result<int> run_window(const std::vector<std::string>& args) {
  const WindowSize size = window_size_from_args(args);
  gui::WindowOptions options;
  options.title = "Tarnwick";
  options.width = int(size.width);
  options.height = int(size.height);
  options.min_width = int(kMinWindowSize.width);
  options.min_height = int(kMinWindowSize.height);
  options.decorated = false;
  options.icons = launcher_window_icons();
  auto window = QV_TRY(gui::Window::open(options, gui::standard_font_definitions()));
  const WindowOpenForWakes wakes;  // ends before the window does
  // A kill, Ctrl+C or a closed terminal closes the window as its Close button
  // does. Without the handlers such a signal ends the program as it always did.
  (void)qv::platform::install_stop_request(&wake_open_window);
  // Listings come from workers: a frame draws with what is known, and a new
  // listing asks for the next frame.
  qv::platform::set_background_values_awaited(false);
  qv::platform::set_background_value_wake(&gui::Window::wake);

  install_task_bodies();  // before app_new, which starts the detect task
  LauncherApp app = app_new(args);
  auto draw = [&] { app_update(app); };
  while (!window->close_requested() && !qv::platform::stop_requested()) {
    if (app.capture_requested) app_deliver_screenshot(app, window->capture_frame(draw));
    else window->frame(draw);
    if (app.close_requested) window->request_close();
    else window->wait();
  }
  app_on_exit(app);
  return app.exit_code;
}

qv::Result<int> run_cli() {
  install_panic_hook();
#ifndef _WIN32
  // A full disk or a file-size limit is an error value of the write, not the end of the process.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  first_start_portable_default();
  const std::vector<std::string> args = qv::platform::program_arguments();
  set_task_log_arguments(args);  // program_arguments() has already left out the program's name
  // A switch ends the process: the fetch starts only for the window, so it
  // never races --fetch-tools nor outlives a switch's short run.
  if (auto code = run_switches(args, stdout, stderr)) std::exit(*code);
  start_tools_fetch();
  auto exit_code = run_window(args);
  // The start-up fetch may still have curl or tar running: stop them rather than leave them behind.
  stop_tools_fetch(std::chrono::seconds(2));
  return exit_code;
}

}  // namespace

}  // namespace tarnwick

int main() {
  qv::platform::connect_parent_console();  // before anything, the crash notice included, is written
  auto r = tarnwick::run_cli();
  if (!r) {
    fmt::print(stderr, "Error: {}\n", r.error().text());
    return 1;
  }
  return *r;
}
