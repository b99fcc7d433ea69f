#pragma once
// The Graphics and Audio pages in a headless host, a launcher installed in a
// temporary folder, and the access tree to find, click and choose with.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/settings_pages_draw.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/settings/settings_file.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {

struct SettingsPages : LauncherEnv {
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;

  SettingsPages() {
    restart();
    app.page = Page::Graphics;
    app.data_dir = data_dir();
    app.saved_config_text = config_to_json(app.config).value();
    memory_facts_cache().clear();
  }
  // A fresh toolkit, as after a launch: its per-id memory is gone.
  void restart() {
    auto h = gui::HeadlessHost::create(1100, 4200);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
  }
  std::filesystem::path play() const { return per_user() / "play"; }

  void frame() {
    host->frame([&] { draw_settings_page(app); });
  }
  const gui::AccessNode* node(gui::Role role, std::string_view name) const {
    return host->context().tree().find(role, name);
  }
  // A click through the toolkit's mouse input, then the frame that shows it.
  void click(gui::Role role, std::string_view name) {
    const gui::AccessNode* n = node(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw_settings_page(app); })) << name << " lies off the screen";
    frame();
  }
  // Opens the choice list `id` and picks `entry`.
  void choose(std::string_view id, std::string_view entry) {
    click(gui::Role::Button, id);
    click(gui::Role::Option, entry);
  }
  // The engine read-back keeps a result for one second: frames until `ready`, at most 5 s.
  template <typename Ready>
  bool wait_for(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      frame();
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool has_label(std::string_view text) const { return node(gui::Role::Label, text) != nullptr; }
  void autosave() {
    const AutosaveOutcome out = settings_autosave_step(app.saved_config_text, app.config, app.data_dir);
    EXPECT_FALSE(out.error_toast);
  }
  size_t activity_count(std::string_view text) const {
    size_t n = 0;
    for (const auto& e : app.activity) n += e.text == text;
    return n;
  }
};

}  // namespace tarnwick::test
