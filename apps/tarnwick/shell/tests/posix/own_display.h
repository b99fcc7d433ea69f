#pragma once
// An X server of the test's own (Xvfb on a free display number), with a
// window manager when asked, and the launcher program started on it. The
// window tests move, resize and iconify windows and run a window manager;
// on a display of their own none of that reaches another test's windows.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/widgets/palette.h"
#include "tests/support/command_output.h"

namespace tarnwick::test {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowGeometry&) const = default;
};

inline std::string geometry_text(const WindowGeometry& g) {
  return fmt::format("{}x{}+{}+{}", g.width, g.height, g.x, g.y);
}

// A child started with `argv` and `env` ("NAME=value") added, in `cwd`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd = {}, int display_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  if (display_fd >= 0) dup2(display_fd, 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Ends a child we started, by its id, and reaps it; its exit status.
inline int stop_child(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return -1;
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The exit status once the child ends by itself, at most `limit` later; none if it does not.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

class OwnDisplay {
 public:
  explicit OwnDisplay(bool window_manager) {
    int fds[2];
    if (pipe(fds) != 0) return;
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {}, {}, fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    if (!window_manager) return;
    wm_ = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + name_});
    // The manager is ready once it names its check window on the root.
    for (int i = 0; i < 200 && run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~OwnDisplay() {
    stop_child(wm_);
    stop_child(xvfb_);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  bool ready() const { return !name_.empty(); }
  bool has_window_manager() const { return wm_ > 0; }
  const std::string& name() const { return name_; }
  // A command line run against this display, its standard output.
  std::string run(const std::string& command) const {
    return qv::test::command_output(fmt::format("DISPLAY={} {} 2>/dev/null", name_, command));
  }

  // The first viewable top-level window named exactly `title`, waited for up to `limit`; 0 if none.
  unsigned long window_named(std::string_view title, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const std::string ids = run(fmt::format("xdotool search --onlyvisible --name '^{}$'", title));
      if (const unsigned long id = std::strtoul(ids.c_str(), nullptr, 10))
        if (run(fmt::format("xwininfo -id {}", id)).find("IsViewable") != std::string::npos) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  WindowGeometry geometry(unsigned long id) const {
    const std::string info = run(fmt::format("xwininfo -id {}", id));
    auto field = [&](const char* name) {
      std::smatch m;
      return std::regex_search(info, m, std::regex(std::string(name) + R"(:\s*(-?\d+))")) ? std::stoi(m[1]) : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
  }
  // The geometry once it stops changing (two equal reads 100 ms apart), at most 3 s later.
  WindowGeometry settled_geometry(unsigned long id) const {
    WindowGeometry last = geometry(id);
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const WindowGeometry now = geometry(id);
      if (now == last) return now;
      last = now;
    }
    return last;
  }
  // The screen as a picture (ImageMagick's import), saved at `file`; none when it cannot be read.
  std::optional<gui::Image> screen(const std::filesystem::path& file) const {
    run(fmt::format("import -window root '{}'", file.string()));
    auto bytes = qv::read_file(file);
    if (!bytes) return std::nullopt;
    auto img = gui::decode_png(*bytes);
    if (!img) return std::nullopt;
    return std::move(*img);
  }
  // Waits until the screen shows `colour` at (x, y), at most 30 s: the window has drawn its frames.
  bool wait_for_pixel(int x, int y, Color colour, const std::filesystem::path& file) const {
    for (int i = 0; i < 150; ++i) {
      if (auto img = screen(file); img && x < img->width && y < img->height) {
        const uint8_t* p = &img->rgba[(size_t(y) * img->width + x) * 4];
        if (Color{p[0], p[1], p[2], p[3]} == colour) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Clicks `repeat` times 150 ms apart: inside a double-click's 300 ms, and
  // far enough apart that a loaded machine draws a frame between the presses
  // (the toolkit sees one press a frame).
  // A single click holds the button for a moment: the toolkit reads the button once a frame,
  // so a press and release inside one slow frame would never be seen.
  void click(int x, int y, int repeat = 1) const {
    if (repeat == 1)
      run(fmt::format("xdotool mousemove {} {} sleep 0.2 mousedown 1 sleep 0.15 mouseup 1", x, y));
    else
      run(fmt::format("xdotool mousemove {} {} sleep 0.2 click --repeat {} --delay 150 1", x, y, repeat));
  }
  // A key held for a moment, for the same reason.
  void key(std::string_view name) const { run(fmt::format("xdotool keydown {0} sleep 0.15 keyup {0}", name)); }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string name_;
};

}  // namespace tarnwick::test
