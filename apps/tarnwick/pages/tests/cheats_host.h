#pragma once
// The Cheats page (or the units panel alone) drawn headless over a data folder
// of the test's own, with a live cheat state the test reads, and helpers to
// find, click, toggle and type through the access tree.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv-platform/thread.h"
#include "tarnwick/cheats/enabled.h"
#include "tarnwick/cheats/live_cheats.h"
#include "tarnwick/pages/cheat_panels.h"
#include "tarnwick/pages/cheats.h"
#include "tests/support/temp_dir.h"
#include "tarnwick/pages/tests/card_host.h"

namespace tarnwick::test {

struct CheatsHost : CardHost {
  std::filesystem::path folder;
  // A live state without a thread unless the test asks for the real one.
  std::shared_ptr<LiveCheats> live = std::make_shared<LiveCheats>();
  qv::platform::StopToken stop_;  // the real thread's

  explicit CheatsHost(bool panel_alone = false)
      : CheatsHost(panel_alone ? Body([](LauncherApp& a, const Palette& p, WidgetServices&) { unit_cheats_panel(a, p); })
                               : Body([](LauncherApp& a, const Palette& p, WidgetServices&) { cheats_page(a, p); })) {}
  // Frames that draw `body` (another page, or nothing of the cheats).
  explicit CheatsHost(Body body) : CardHost(std::move(body)) {
    host->resize(1440, 4000);  // the whole page on screen: clipped fields take no focus
    folder = *cheats_folder();
    std::filesystem::create_directories(folder);
    app.cheats_view.start_live = [l = live] { return qv::Result<std::shared_ptr<LiveCheats>>(l); };
  }
  // The real live cheat thread on the test's state. It ends with the host:
  // left running it would read the environment while a later test in the
  // same process changes it.
  void real_thread() {
    app.cheats_view.start_live = [stop = stop_] {
      LiveCheatsEnv env;
      env.keep_running = [stop] { return !stop.stop_requested(); };
      return start_cheat_thread(
          [stop](std::string name, size_t stack, std::function<void()> body) {
            return qv::platform::start_worker(std::move(name), stack, stop,
                                              [body = std::move(body)](const qv::platform::StopToken&) { body(); });
          },
          std::move(env));
    };
  }
  ~CheatsHost() {
    stop_.request_stop();
    EXPECT_TRUE(stop_.wait_workers_done(std::chrono::seconds(10))) << "the live cheat thread did not end";
  }
  LiveCheats& state() { return app.cheats_view.live_cheats ? *app.cheats_view.live_cheats : *live; }

  std::vector<const gui::AccessNode*> all(gui::Role role, std::string_view name) const {
    std::vector<const gui::AccessNode*> out;
    for (const auto& n : nodes())
      if (n.role == role && n.name == name) out.push_back(&n);
    return out;
  }
  bool has(gui::Role role, std::string_view name) const { return node(role, name) != nullptr; }
  // Clicks the node through the toolkit's mouse input, then draws the frame that shows it.
  void act(const gui::AccessNode* n) {
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(host->click(*n, [&] { draw(); })) << n->name << " lies off the screen";
    frame();
  }
  // Asks for the node's action through the access tree, as a screen reader
  // does for a row out of sight; the next two frames act on it.
  void request(const gui::AccessNode* n) {
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(host->context().tree().request_for(*n)) << n->name;
    frame();
    frame();
  }
  // Focuses the field, types `text` and, when asked, presses Enter.
  void type_into(gui::Role role, std::string_view name, std::string_view text, bool enter = false) {
    act(node(role, name));
    host->type_text(text);
    frame();
    frame();
    if (!enter) return;
    host->set_key_down(ImGuiKey_Enter, true);
    frame();
    host->set_key_down(ImGuiKey_Enter, false);
    frame();
  }
  // Frames until `done` holds, at most `limit`.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const Toast& t : app.toasts) out.push_back(t.text);
    return out;
  }
};

}  // namespace tarnwick::test
