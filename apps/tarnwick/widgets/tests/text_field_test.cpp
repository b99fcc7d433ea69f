// The text field as a user meets it: activated through the access tree, typed
// into, left with Enter, and its limit holding whole characters.

#include "tarnwick/widgets/text_field.h"

#include <memory>

#include <gtest/gtest.h>

#include "tarnwick/gui/headless.h"

namespace {

using namespace tarnwick;
using gui::Role;

// Runs one text field in a headless window, frame by frame. `last` is overwritten by each frame,
// so the ever_ flags gather events that show for a single frame and would be lost when a step
// draws several.
struct FieldHost {
  std::unique_ptr<gui::HeadlessHost> host;
  Palette p = palette_for(Theme::Bw);
  std::string text;
  ui::TextFieldOptions options{.name = "Search", .hint = "Type to search"};
  ui::TextFieldResponse last;
  bool ever_changed = false, ever_entered = false, ever_left = false;

  FieldHost() {
    auto h = gui::HeadlessHost::create(800, 600);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
  }
  void frame() {
    host->frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      last = ui::text_field(p, text, options);
      ImGui::End();
    });
    ever_changed |= last.changed;
    ever_entered |= last.entered;
    ever_left |= last.left;
  }
  const gui::AccessNode* node() { return host->context().tree().find(Role::TextField, "Search"); }
  // The first frame must come before the request: node() finds the field in the access tree only
  // once it has been drawn. The two frames after it let the request reach the field and the focus
  // show in the tree.
  void activate() {
    frame();
    ASSERT_TRUE(host->context().tree().request_for(*node()));
    frame();
    frame();
  }
  // Press and release get a frame each, so the field sees the key go down and come up.
  void press(int key) {
    host->set_key_down(key, true);
    frame();
    host->set_key_down(key, false);
    frame();
  }
};

TEST(TextField, TypedTextReachesTheStringAndTheTree) {
  FieldHost h;
  h.activate();
  EXPECT_TRUE(h.node()->focused);
  EXPECT_TRUE(ui::text_field_focused() || h.host->context().tree().find(Role::TextField, "Search")->focused);
  h.host->type_text("Gorvix ß");
  h.frame();
  h.frame();
  EXPECT_EQ(h.text, "Gorvix ß");
  EXPECT_TRUE(h.ever_changed);
  EXPECT_EQ(h.node()->value, "Gorvix ß");
  h.press(ImGuiKey_Enter);
  EXPECT_TRUE(h.ever_entered);
  EXPECT_TRUE(h.ever_left);  // a one-line field gives the focus up on Enter
}

TEST(TextField, LimitKeepsWholeCharactersAndDisabledTakesNoFocus) {
  FieldHost h;
  h.options.max_bytes = 5;
  h.activate();
  // "abcd" takes four bytes and é would make six, over the limit of five, so é is dropped whole
  // rather than halved.
  h.host->type_text("abcdé");  // é is two bytes: the sixth would cut it
  h.frame();
  h.frame();
  EXPECT_EQ(h.text, "abcd");

  FieldHost off;
  off.options.enabled = false;
  off.frame();
  EXPECT_FALSE(off.node()->enabled);
  // A disabled field refuses the request, so the text typed next has nowhere to go.
  EXPECT_FALSE(off.host->context().tree().request_for(*off.node()));
  off.host->type_text("x");
  off.frame();
  EXPECT_EQ(off.text, "");
}

TEST(TextField, WheelStepsReachTheToolkit) {
  FieldHost h;
  float seen = 0;
  // The step is queued before the frame and read inside it; the second frame shows that it is not
  // repeated.
  h.host->scroll_wheel(1.5f);
  h.host->frame([&] { seen = ImGui::GetIO().MouseWheel; });
  EXPECT_EQ(seen, 1.5f);
  h.host->frame([&] { seen = ImGui::GetIO().MouseWheel; });
  EXPECT_EQ(seen, 0.0f);  // one frame sees it
}

}  // namespace
