// A 1 GiB update-failed.txt (sparse: its two lines, then zeros) in a real
// window: the window draws its frames while the note's read is held on its
// worker, then the toast shows the note's first lines, and the process never
// holds the file in memory. The picture goes below the build folder
// (screenshots/startup).

#include <sys/resource.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qv-platform/thread.h"
#include "tarnwick/app/app.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/child_process.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kWidth = 1440, kHeight = 900;

// The start-up worker that reads the note, held at its start until let go.
struct HeldNoteRead {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, released = false;

  HeldNoteRead() {
    qv::platform::set_worker_start_hook([this](std::string_view name, const qv::platform::StopToken&) {
      if (name != "qv-update-note") return;
      std::unique_lock lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  }
  ~HeldNoteRead() {
    release();
    qv::platform::set_worker_start_hook({});
  }
  bool wait_started() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return started; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

uint64_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_maxrss) * 1024;
}

TEST(UpdateNoteWindow, AGibibyteNoteLeavesTheWindowDrawingAndTheToastShowsItsFirstLines) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  tarnwick::test::LauncherEnv env;
  const fs::path data = env.launcher() / "data";
  fs::create_directories(data);
  std::ofstream(env.launcher() / "portable.txt");
  std::ofstream(data / "config.json") << R"({"onboarding": {"introduced": true, "dismissed": true}})";
  const fs::path note = data / "update-failed.txt";
  std::ofstream(note, std::ios::binary) << "The update could not replace Tarnwick.exe.\r\nSee the log for each try.\n";
  fs::resize_file(note, uint64_t{1} << 30);

  gui::WindowOptions o;
  o.title = "Tarnwick update note";
  o.width = kWidth;
  o.height = kHeight;
  o.vsync = false;
  auto opened = gui::Window::open(o, gui::standard_font_definitions());
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<gui::Window> window = std::move(*opened);
  set_dependency_checker([] { return std::vector<DependencyCheck>{}; });

  HeldNoteRead held;
  LauncherApp app = app_new({"tarnwick"});
  app.page = Page::About;  // nothing on it moves by itself
  ASSERT_TRUE(held.wait_started()) << "no worker read the note";
  // The read is held: the window draws all the same, and the note is still there.
  for (int i = 0; i < 10; ++i) {
    glfwPollEvents();
    window->frame([&] { app_update(app); });
  }
  EXPECT_TRUE(window->context().tree().find(gui::Role::Button, "WHAT'S NEW")) << "the window drew no page";
  EXPECT_TRUE(app.update_failure_slot);
  EXPECT_TRUE(fs::exists(note));

  held.release();
  const std::string shown = "The update could not replace Tarnwick.exe.\nSee the log for each try.";
  const gui::AccessNode* toast = nullptr;
  for (int i = 0; i < 6000 && !toast; ++i) {
    glfwPollEvents();
    window->frame([&] { app_update(app); });
    toast = window->context().tree().find(gui::Role::Label, shown);
    if (!toast) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(toast) << "no toast with the note's first lines";
  EXPECT_FALSE(fs::exists(note));
  // Read whole, the note alone is 1 GiB; the sanitizers' shadow and
  // quarantine add a few hundred megabytes to any run.
#ifdef QV_TEST_SANITIZED_HEAP
  constexpr uint64_t kPeakBytes = uint64_t{960} << 20;
#else
  constexpr uint64_t kPeakBytes = uint64_t{512} << 20;
#endif
  EXPECT_LT(peak_resident_bytes(), kPeakBytes) << "the note was read whole";

  auto picture = window->capture_frame([&] { app_update(app); });
  ASSERT_TRUE(picture) << picture.error().text();
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "startup";
  fs::create_directories(shots);
  EXPECT_TRUE(gui::write_png(shots / "update-note-toast.png", *picture));
  for (int i = 0; i < 100 && !app.tasks.empty(); ++i) {
    window->frame([&] { app_update(app); });
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace
