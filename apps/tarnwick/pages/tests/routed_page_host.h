#pragma once
// One routed page of a launcher installed in a temporary folder, drawn with
// the overlays in a headless host, and the access tree to find, click and
// type with. The Controls, Appearance, About and drawer tests share it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/shell/page_frame.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {

struct RoutedPage : LauncherEnv {
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;

  explicit RoutedPage(Page page, float width = 1440, float height = 3600) {
    auto h = gui::HeadlessHost::create(width, height);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
    app.page = page;
    app.data_dir = data_dir();
  }
  void draw() {
    draw_page_area(app);
    draw_overlays(app);
  }
  void frame() {
    host->frame([&] { draw(); });
  }
  const std::vector<gui::AccessNode>& nodes() const { return host->context().tree().nodes(); }
  const gui::AccessNode* node(gui::Role role, std::string_view name) const {
    return host->context().tree().find(role, name);
  }
  bool has(gui::Role role, std::string_view name) const { return node(role, name) != nullptr; }
  // Clicks as a player does, through the toolkit's mouse input; the frame
  // after the release shows what the click did.
  void click(gui::Role role, std::string_view name) {
    const gui::AccessNode* n = node(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host->click(*n, [&] { draw(); })) << name << " lies off the screen";
    frame();
  }
  void press_key(int glfw_key) {
    host->context().push_key({glfw_key, 0, false});
    frame();
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> out;
    for (const Toast& t : app.toasts) out.push_back(t.text);
    return out;
  }
  bool toasted(std::string_view text, Tone tone) const {
    return std::ranges::any_of(app.toasts, [&](const Toast& t) { return t.text == text && t.tone == tone; });
  }
  size_t activity_count(std::string_view text) const {
    return size_t(std::ranges::count_if(app.activity, [&](const ActivityEntry& e) { return e.text == text; }));
  }
};

}  // namespace tarnwick::test
