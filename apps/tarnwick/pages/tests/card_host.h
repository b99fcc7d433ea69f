#pragma once
// The cards of the Game Setup, Recompilation and Troubleshooter pages drawn
// alone in a headless page window with the shell's own services: dialogs and
// the file manager are the recording stand-ins on PATH.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "qv-platform/environment.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_ins.h"

// The dialogs and the file manager are zenity and xdg-open only here; on
// Windows they are the system's own, which a test cannot answer.
#ifdef _WIN32
#define QV_NEEDS_STAND_IN_TOOLS() GTEST_SKIP() << "the system's own dialogs and file manager"
#else
#define QV_NEEDS_STAND_IN_TOOLS() (void)0
#endif

namespace tarnwick::test {

struct CardHost {
  using Body = std::function<void(LauncherApp&, const Palette&, WidgetServices&)>;

  LauncherEnv env;
  qv::test::TempDir bin;  // the stand-ins, first on PATH
  qv::test::EnvVars vars;
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;
  Body body;

  explicit CardHost(Body b = {}) : body(std::move(b)) {
    auto h = gui::HeadlessHost::create(1440, 1400);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
    const auto path = qv::platform::env_text("PATH");
#ifdef _WIN32
    constexpr char kSeparator = ';';
#else
    constexpr char kSeparator = ':';
#endif
    vars.set("PATH", bin.path().string() + (path ? kSeparator + *path : std::string()));
    app.data_dir = data_dir();
  }

  // A stand-in named `name` on PATH that prints `out` and ends with `exit`.
  void stand_in(std::string_view name, std::string out = {}, int exit = 0) {
    qv::test::install_stand_in(bin.path(), name, {.out = std::move(out), .exit = exit});
  }
  std::vector<qv::test::StandInRun> runs() const { return qv::test::stand_in_runs(bin.path()); }
  // The file manager is started detached: its record arrives a moment later.
  std::vector<qv::test::StandInRun> wait_for_runs(size_t count) const {
    for (int i = 0; i < 500; ++i) {
      auto r = runs();
      if (r.size() >= count) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return runs();
  }

  void draw() {
    const Palette p = palette_for(app.config.theme);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##cards", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ShellServices services(app);
    body(app, p, services);
    ImGui::End();
  }
  void frame() {
    host->frame([&] { draw(); });
  }
  const std::vector<gui::AccessNode>& nodes() const { return host->context().tree().nodes(); }
  const gui::AccessNode* node(gui::Role role, std::string_view name) const {
    return host->context().tree().find(role, name);
  }
  // Clicks as a player does, through the toolkit's mouse input; the frame
  // after the release shows what the click did.
  void click(gui::Role role, std::string_view name) {
    const gui::AccessNode* n = node(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw(); })) << name << " lies off the screen";
    frame();
  }
  // The pointer over a node's centre, pressed and released.
  void press(const gui::AccessNode& n) {
    host->click((n.rect.left + n.rect.right) / 2, (n.rect.top + n.rect.bottom) / 2, [&] { draw(); });
  }
  // The tone of the status dot drawn just before the row or badge named `name`.
  std::string tone_of(gui::Role role, std::string_view name) const {
    std::string tone;
    for (const auto& n : nodes()) {
      if (n.role == gui::Role::Image && n.name == "Status dot") tone = n.value;
      if (n.role == role && n.name == name) return role == gui::Role::Badge ? n.value : tone;
    }
    return "absent";
  }

  // A task slot of `kind` with its state as `fill` leaves it.
  TaskStateHandle add_task(TaskKind kind, bool finished, const std::function<void(TaskState&)>& fill = {}) {
    TaskSlot slot;
    slot.kind = kind;
    slot.state = std::make_shared<SharedTaskState>();
    slot.cancel = std::make_shared<std::atomic<bool>>(false);
    slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
    slot.state->state.finished = finished;
    if (fill) fill(slot.state->state);
    app.tasks.push_back(slot);
    return slot.state;
  }
};

// Task bodies that record the kinds started and finish at once with nothing.
struct RecordingBodies {
  std::vector<TaskKind> kinds;
  std::shared_ptr<std::vector<TaskKind>> started = std::make_shared<std::vector<TaskKind>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  explicit RecordingBodies(std::initializer_list<TaskKind> k) : kinds(k) {
    for (TaskKind kind : kinds)
      set_task_body(kind, [kind, s = started, l = lock](const TaskHost&) -> TaskBody {
        {
          std::lock_guard g(*l);
          s->push_back(kind);
        }
        return [](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, std::string("stopped by the test")); };
      });
  }
  ~RecordingBodies() {
    for (TaskKind kind : kinds) set_task_body(kind, {});
  }
  std::vector<TaskKind> taken() const {
    std::lock_guard g(*lock);
    return *started;
  }
};

}  // namespace tarnwick::test
