// The widgets in a toolkit context with no painter: scripted mouse and keys,
// answers read from responses, the accessibility tree and the painter's lists.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "qv-core/format.h"

#include "tarnwick/gui/headless.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/gallery/gallery.h"
#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/option_list.h"
#include "tarnwick/widgets/quick_access.h"
#include "tarnwick/widgets/text_field.h"

namespace {

using namespace tarnwick;
using gui::Role;

// One headless host serves the whole suite, so toolkit state lives on from test to test, and SetUp
// restores only the size, the pointer and the button. A test passes a draw closure to host_->frame
// and then reads the access tree that frame left behind.
class Widgets : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function at once, so an error result is never dereferenced
  // on the last line.
  static void SetUpTestSuite() {
    auto h = gui::HeadlessHost::create(1440, 900);
    ASSERT_TRUE(h) << h.error().text();
    host_ = std::move(*h);
  }
  // Ends the host while the test program is still running, rather than leaving it to static
  // destruction.
  static void TearDownTestSuite() { host_.reset(); }
  void SetUp() override {
    // The pointer is parked at negative coordinates so that no widget starts out hovered. The
    // empty frame at the end takes in the size, pointer and button before the test draws anything.
    host_->resize(1440, 900);
    host_->move_mouse(-100, -100);
    host_->set_mouse_down(false);
    host_->frame([] {});
  }

  // Draws `body` inside a plain window over the whole screen.
  static std::function<void()> in_window(std::function<void()> body) {
    // The returned closure owns a copy of `body`, but what `body` captured by reference must still
    // outlive every frame drawn with it.
    return [body] {
      // Position and size apply to the next Begin, so they are set before it. Reading DisplaySize
      // in each frame lets the window follow a resize.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      body();
      ImGui::End();
    };
  }
  static const gui::AccessNode* find(Role role, std::string_view name) {
    return host_->context().tree().find(role, name);
  }
  // A frame drawn with `draw` must come first, or the first lookup finds nothing. A failed ASSERT
  // here leaves only this helper, and the calling test goes on to its own checks.
  static void click_node(Role role, std::string_view name, const std::function<void()>& draw) {
    const gui::AccessNode* n = find(role, name);
    ASSERT_NE(n, nullptr) << name;
    host_->frame(draw);  // the pointer comes to rest first, as a player's does
    // Looked up again so that the click uses the place the node has in the frame just drawn.
    n = find(role, name);
    ASSERT_NE(n, nullptr) << name;
    ASSERT_TRUE(host_->click(*n, draw)) << name;
  }

  static std::unique_ptr<gui::HeadlessHost> host_;
  Palette p = palette_for(Theme::Velkin);
};
std::unique_ptr<gui::HeadlessHost> Widgets::host_;

TEST_F(Widgets, EnabledButtonClicksAndDisabledNeverDoes) {
  int play = 0, build = 0;
  auto draw = in_window([&] {
    // The counters rise once per frame that reports a click, so a press reported twice would show
    // up as 2.
    if (action_button(p, "Play", true, true).clicked) ++play;
    if (action_button(p, "Build", false, true).clicked) ++build;
  });
  host_->frame(draw);
  click_node(Role::Button, "Play", draw);
  EXPECT_EQ(play, 1);
  // click_node also asserts that click returned true, and that holds for the disabled button. The
  // result tells that the press was delivered, not that a widget accepted it.
  click_node(Role::Button, "Build", draw);
  EXPECT_EQ(build, 0);
  // Nor through the accessibility tree, nor with the keyboard.
  const gui::AccessNode* b = find(Role::Button, "Build");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->enabled);
  EXPECT_FALSE(host_->context().tree().request_for(*b));
  // A request takes effect when its widget is next drawn, so a frame must pass before the count
  // can show that none got through.
  host_->frame(draw);
  EXPECT_EQ(build, 0);
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Arrow);  // the pointer stays an arrow over it
  // The tree activates the enabled one without the mouse.
  ASSERT_TRUE(host_->context().tree().request_for(*find(Role::Button, "Play")));
  // The button picks the request up while this frame draws it, taking the count from 1 to 2 with
  // the mouse still over Build.
  host_->frame(draw);
  EXPECT_EQ(play, 2);
}

// Two buttons of one label in one id scope are one toolkit id: the frame's
// check names both, and a click on the second reaches neither. A scope per
// card gives each its own id, and each takes its own click.
TEST_F(Widgets, RepeatedLabelsShareAnIdUnlessEachHasAScope) {
  int upper = 0, lower = 0;
  bool scoped = false;
  auto draw = in_window([&] {
    {
      // The optional leaves this inner block before the second card is drawn, so the two scopes
      // are siblings and not nested. Left empty, it opens no scope and both buttons fall into the
      // window's own.
      std::optional<ui::IdScope> card;
      if (scoped) card.emplace("Current save");
      if (action_button(p, "Open folder", true, false).clicked) ++upper;
    }
    // The gap sets the buttons apart vertically, which the comparison of their tops below relies
    // on.
    ui::space(40);
    std::optional<ui::IdScope> card;
    if (scoped) card.emplace("Save data");
    if (action_button(p, "Open folder", true, false).clicked) ++lower;
  });
  // The frame's own check raises a test failure on the clash. This macro absorbs it, and itself
  // fails unless exactly one non-fatal failure containing this text is raised.
  EXPECT_NONFATAL_FAILURE(host_->frame(draw), "button \"Open folder\" at (");
  const auto& clashes = host_->context().tree().clashes();
  ASSERT_EQ(clashes.size(), 1u);
  EXPECT_LT(clashes[0].first.rect.top, clashes[0].second.rect.top);
  EXPECT_EQ(clashes[0].first.id, clashes[0].second.id);
  // Copied out of the list, because the click draws further frames.
  const gui::AccessNode second = clashes[0].second;
  EXPECT_TRUE(host_->click(second, draw));
  EXPECT_EQ(upper + lower, 0) << "the first of the id ends the press the second took";

  scoped = true;
  host_->frame(draw);
  EXPECT_TRUE(host_->context().tree().clashes().empty());
  // find returns a single node, so both of the same name are gathered from the full list. The
  // clicks below show the order: buttons[1] is the lower one and buttons[0] the upper.
  std::vector<gui::AccessNode> buttons;
  for (const auto& n : host_->context().tree().nodes())
    if (n.role == Role::Button && n.name == "Open folder") buttons.push_back(n);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_TRUE(host_->click(buttons[1], draw));
  EXPECT_EQ(lower, 1);
  EXPECT_TRUE(host_->click(buttons[0], draw));
  EXPECT_EQ(upper, 1);
  gui::AccessNode beyond;
  // The left edge at 2000 lies beyond the screen's width of 1440, so click refuses it and returns
  // false.
  beyond.rect = {2000, 10, 2100, 40};
  EXPECT_FALSE(host_->click(beyond, draw)) << "off the screen";
}

// Tab after a click moves the focus and shows it with the ring; Enter then
// presses the focused button, and a modal's default action waits while a
// control holds the focus.
TEST_F(Widgets, TabShowsTheFocusAndEnterPressesIt) {
  int first = 0, second = 0;
  bool default_key = false;
  auto draw = in_window([&] {
    if (action_button(p, "First", true, false).clicked) ++first;
    if (action_button(p, "Second", true, false).clicked) ++second;
    // Asked inside the window, since the answer depends on whether the shown focus belongs to the
    // window being drawn.
    default_key = ui::default_action_key();
  });
  // Sends a key both ways: as an event to the context and as a held key to ImGui. A negative
  // imgui_key leaves out the second. One frame sees the key down, and two more see it released
  // before anything is checked.
  auto press = [&](int glfw_key, int imgui_key) {
    host_->context().push_key({glfw_key, 0, false});
    if (imgui_key >= 0) host_->set_key_down(imgui_key, true);
    host_->frame(draw);
    if (imgui_key >= 0) host_->set_key_down(imgui_key, false);
    host_->frame(draw);
    host_->frame(draw);
  };
  host_->frame(draw);
  click_node(Role::Button, "First", draw);
  ASSERT_EQ(first, 1);
  EXPECT_FALSE(find(Role::Button, "First")->focused) << "a click shows no focus ring";
  host_->context().push_key({gui::kKeyEnter, 0, false});
  host_->frame(draw);
  EXPECT_TRUE(default_key) << "no control shows the focus: Enter is the default action's";
  // A frame without the Enter event, so that the key is over before Tab is sent.
  host_->frame(draw);
  press(gui::kKeyTab, ImGuiKey_Tab);
  const gui::AccessNode* focused = find(Role::Button, "Second");
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(focused->focused) << "Tab moved the focus and shows it";
  EXPECT_FALSE(find(Role::Button, "First")->focused);
  // Enter is sent only as a context event here, and that alone is enough to press Second. The
  // count of First stays at 1 from the mouse click.
  host_->context().push_key({gui::kKeyEnter, 0, false});
  host_->frame(draw);
  EXPECT_FALSE(default_key) << "the focused button takes Enter";
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 1);
}

TEST_F(Widgets, ButtonSizesFollowTheLabel) {
  float plain = 0, primary = 0;
  host_->frame(in_window([&] {
    // ImGui hides what follows "##" but counts it in the id. Both buttons therefore show the same
    // text without clashing, and the difference in width comes from the primary flag alone.
    plain = action_button(p, "Check again", true, false).rect.GetWidth();
    primary = action_button(p, "Check again##2", true, true).rect.GetWidth();
  }));
  EXPECT_FLOAT_EQ(primary - plain, 10.0f);
  EXPECT_FLOAT_EQ(find(Role::Button, "Check again")->rect.height(), 34.0f);
}

TEST_F(Widgets, SwitchFlipsAndSliderReachesTheMaximum) {
  bool on = false;
  float value = 2.0f;
  bool changed = false;
  auto draw = in_window([&] {
    // Gathered with |= because a click spans several frames and the response reports the change
    // only in the frame where it happens.
    changed |= toggle_switch(p, on, "Vibration").changed;
    changed |= labelled_slider({value, 1, 64, 1, " MiB", true, true, "Cache"}, p).changed;
  });
  host_->frame(draw);
  click_node(Role::Switch, "Vibration", draw);
  EXPECT_TRUE(on);
  EXPECT_EQ(find(Role::Switch, "Vibration")->value, "on");
  // Cleared so that the switch's change cannot stand in for the slider's.
  changed = false;
  const gui::AccessNode* s = find(Role::Slider, "Cache");
  ASSERT_NE(s, nullptr);
  // Pressed on the track, dragged past its end, released there.
  float y = (s->rect.top + s->rect.bottom) / 2;
  // A frame is drawn with the pointer resting on the track before the button goes down, and each
  // later step gets its own frame so that the press, drag and release are seen in turn.
  host_->move_mouse(s->rect.left + 20, y);
  host_->frame(draw);
  host_->set_mouse_down(true);
  host_->frame(draw);
  // The pointer ends 50 past the right edge, yet the value must stop at the range's end, 64.
  host_->move_mouse(s->rect.right + 50, y);
  host_->frame(draw);
  host_->set_mouse_down(false);
  host_->frame(draw);
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, 64.0f);
  EXPECT_EQ(find(Role::Slider, "Cache")->value, "64.0 MiB");
}

TEST_F(Widgets, PercentSliderHandsBackItsKeyOnlyOnAChange) {
  std::optional<std::pair<std::string, float>> change;
  auto draw = in_window([&] {
    // The value passed in is a constant, so every frame starts from 0.125 again. `change` is
    // assigned only when a result comes back, so a later frame without one does not erase it.
    if (auto c = percent_slider(p, "left_deadzone", 0.125f, "Deadzone")) change = c;
  });
  host_->frame(draw);
  EXPECT_EQ(find(Role::Slider, "Deadzone")->value, "13 %");  // 12.5 rounds away from zero
  EXPECT_FALSE(change);
  const gui::AccessNode* s = find(Role::Slider, "Deadzone");
  // A click on the very left edge stands for the bottom of the range, hence the exact 0 below.
  host_->click(s->rect.left, (s->rect.top + s->rect.bottom) / 2, draw);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first, "left_deadzone");
  EXPECT_EQ(change->second, 0.0f);
}

TEST_F(Widgets, ProgressWithoutAFractionKeepsFramesComing) {
  // A known fraction is a still picture and asks for no further frame. Without a fraction the bar
  // moves, so it must leave a repaint deadline or it would freeze until the next input.
  host_->frame(in_window([&] { progress_bar(p.control, p.accent, 0.5f); }));
  EXPECT_FALSE(host_->context().repaint_deadline());
  host_->frame(in_window([&] { progress_bar(p.control, p.accent, std::nullopt); }));
  EXPECT_TRUE(host_->context().repaint_deadline());
}

TEST_F(Widgets, OptionListMarksAndReplacesAnUnlistedValue) {
  static constexpr std::array<std::string_view, 2> kOptions = {"A", "B"};
  std::string current = "Custom";
  bool changed = false;
  auto draw = in_window([&] { changed |= option_list(current, kOptions).changed; });
  host_->frame(draw);
  // Lists the option nodes in tree order and marks a selected one with a star, so one comparison
  // checks order, presence and selection.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& n : host_->context().tree().nodes())
      if (n.role == Role::Option) out.push_back(n.name + (n.selected ? "*" : ""));
    return out;
  };
  // A current value outside the options gets a row of its own at the top. Clicking it is no
  // change, as it is already selected.
  EXPECT_EQ(names(), (std::vector<std::string>{"Custom*", "A", "B"}));
  click_node(Role::Option, "Custom", draw);
  EXPECT_FALSE(changed);
  click_node(Role::Option, "A", draw);
  EXPECT_TRUE(changed);
  EXPECT_EQ(current, "A");
  host_->frame(draw);
  // Once "A" is chosen the value is a listed one, so the extra row is gone and two rows remain.
  EXPECT_EQ(names(), (std::vector<std::string>{"A*", "B"}));
  changed = false;
  click_node(Role::Option, "A", draw);
  EXPECT_FALSE(changed);
  // An empty value counts as nothing chosen: it adds no row and marks none.
  current.clear();
  host_->frame(draw);
  host_->frame(draw);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Widgets, QuickAccessHidesAdvancedPagesInStandardMode) {
  QuickAccessItems items;
  const Page pages[] = {Page::GameSetup, Page::Saves,         Page::Mods,        Page::Cheats,
                        Page::Graphics,  Page::Recompilation, Page::Requirements};
  // Fills seven entries and leaves the rest of the array empty, which the panel must take as the
  // end.
  for (size_t i = 0; i < std::size(pages); ++i) items[i] = QuickAccessItem{"ready", pages[i], Tone::Success};
  Page current = Page::Overview;
  InterfaceMode mode = InterfaceMode::Standard;
  auto draw = in_window([&] {
    ui::Row row(true);
    quick_access_panel(items, p, mode, current);
  });
  auto chips = [&] {
    return std::ranges::count_if(host_->context().tree().nodes(), [](const auto& n) { return n.role == Role::Button; });
  };
  host_->frame(draw);
  host_->frame(draw);
  EXPECT_EQ(chips(), 6);  // seven items, Recompilation hidden; the row ends at the empty eighth
  EXPECT_EQ(find(Role::Button, "Recompilation"), nullptr);
  EXPECT_GT(find(Role::Button, "Requirements")->rect.width(), find(Role::Button, "Saves")->rect.width());
  // The closure holds `mode` by reference, so the next frame draws the panel in the new mode.
  mode = InterfaceMode::Advanced;
  host_->frame(draw);
  host_->frame(draw);
  EXPECT_EQ(chips(), 7);
  click_node(Role::Button, "Mods", draw);
  // The panel writes the clicked chip's page straight into `current`.
  EXPECT_EQ(current, Page::Mods);
}

TEST_F(Widgets, ModalClosesOnTheVeilAndTheCloseButtonOnly) {
  // A window 320 wide leaves the panel 300, while one 1200 wide gives it the full 480 it asks for.
  // The body may take 150 of a height of 400 but 700 of 1000, so its limit is not a fixed share.
  EXPECT_EQ(modal_panel_width(320, 480), 300);
  EXPECT_EQ(modal_panel_width(1200, 480), 480);
  EXPECT_EQ(modal_body_max_height(400), 150);
  EXPECT_EQ(modal_body_max_height(1000), 700);
  bool close = false;
  auto draw = [&] {
    // The footer closure drops the button's response, so a click on Stop leaves `close` alone.
    // Only the modal itself sets the flag, and it never clears it, which is why the test resets it
    // between clicks.
    show_modal(p, {"confirm-action", 480, "Stop the build?", ""}, [&] { ui::label("Body", {}); },
               [&] { action_button(p, "Stop", true, true); }, close);
  };
  host_->frame(draw);
  host_->frame(draw);
  const gui::AccessNode* dialog = find(Role::Dialog, "Stop the build?");
  ASSERT_NE(dialog, nullptr);
  EXPECT_FLOAT_EQ(dialog->rect.width(), 480);
  host_->click((dialog->rect.left + dialog->rect.right) / 2, dialog->rect.top + 30, draw);  // inside the panel
  EXPECT_FALSE(close);
  click_node(Role::Button, "Stop", draw);
  EXPECT_FALSE(close);
  host_->click(20, 20, draw);  // the darkened area
  EXPECT_TRUE(close);
  close = false;
  click_node(Role::Button, "Close", draw);
  EXPECT_TRUE(close);
}

TEST_F(Widgets, SpacedLabelIsCutNeverWrapped) {
  float width = 0, height = 0;
  host_->frame(in_window([&] {
    // The child window limits the available width to 60, too little for the spaced text on one
    // line.
    ImGui::BeginChild("narrow", ImVec2(60, 100));
    ui::Response r = spaced_label("QUICK ACCESS", 8.5f, p.text_muted, 2.0f);
    width = r.rect.GetWidth();
    height = r.rect.GetHeight();
    ImGui::EndChild();
  }));
  EXPECT_LE(width, 60.0f);
  // 1.7 * 8.5 = 14.45 is the height of a single line, so a wrapped label would fail here.
  EXPECT_FLOAT_EQ(height, 1.7f * 8.5f);
  // Only ASCII letters change. The two bytes of the accented letter pass through as they are, so
  // the text stays valid UTF-8.
  EXPECT_EQ(qv::ascii_uppercase("Caf\xC3\xA9 mode"), "CAF\xC3\xA9 MODE");
}

TEST_F(Widgets, PathPickerButtonsByKind) {
  // These services note each call in a list instead of opening a real dialog, and the test
  // compares that list.
  GalleryServices services;
  std::string package, folder;
  bool changed = false;
  auto draw = in_window([&] {
    changed |= path_picker_row(p, "Game", package, {}, PickerMode::PackageOrFolder, services);
    changed |= path_picker_row(p, "Engine", folder, {}, PickerMode::Folder, services);
  });
  host_->frame(draw);
  EXPECT_NE(find(Role::Button, "Choose package\u2026"), nullptr);
  EXPECT_NE(find(Role::Button, "Folder\u2026"), nullptr);
  // Both rows have the same width to fill, so the narrower Game field shows that its buttons take
  // more of it.
  EXPECT_LT(find(Role::TextField, "Game")->rect.width(), find(Role::TextField, "Engine")->rect.width());
  click_node(Role::Button, "Choose package\u2026", draw);
  EXPECT_FALSE(changed);  // the dialog was cancelled
  EXPECT_EQ(services.calls, (std::vector<std::string>{"choose file: Game package (.nx, .nup, .nsp, .xci)"}));
}

TEST_F(Widgets, RequirementInstallReportsThroughToasts) {
  GalleryServices services;
  RequirementView ninja{2, "Ninja", std::nullopt, "runs the build", RequirementView::Hint::Command,
                        "winget install Ninja", true, "Missing", "not found", ""};
  auto draw = in_window([&] { requirement_row(p, ninja, services); });
  host_->frame(draw);
  EXPECT_EQ(find(Role::Label, "needs"), nullptr);
  EXPECT_NE(find(Role::Badge, "Missing"), nullptr);
  click_node(Role::Button, "Install", draw);
  // Comparing the whole list checks the order as well: the install starts before the toast speaks
  // of it, and nothing else is called.
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{
                "install: winget install Ninja",
                "toast: Installing in a new window. Accept the Windows prompt, then press Check again."}));
}

TEST_F(Widgets, ABadPictureIsDecodedOnceAndShowsNothing) {
  // Static, so the bytes outlive the frames drawn from them and keep one address for the cache
  // lookup below.
  static const uint8_t kBroken[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  Palette broken = p;
  broken.header_art = kBroken;
  float height = 0;
  host_->frame(in_window([&] { height = show_image(922, broken).rect.GetHeight(); }));
  // The image keeps its place in the layout even when there is nothing to show, so the content
  // below does not move.
  EXPECT_FLOAT_EQ(height, 439.0f);
  EXPECT_FALSE(cached_texture(kBroken));
  size_t made = host_->textures().made.size();
  host_->frame(in_window([&] { show_image(461, p); }));
  host_->frame(in_window([&] { show_image(461, p); }));
  // The limit is an upper bound because the host is shared: an earlier test may already have had
  // the good picture made, and then none is added.
  EXPECT_LE(host_->textures().made.size(), made + 1);  // the good picture once, the bad one never
  EXPECT_EQ(image_halo(ImVec2(0, 0), ImVec2(100, 50), p.highlight).vertices.size(), 401u);
}

TEST_F(Widgets, TheTreeListsEveryWidgetOfTheGallery) {
  GalleryState state;
  // With the modal open, the tree must hold the dialog's nodes together with those of the page
  // beneath it.
  state.show_modal = true;
  GalleryServices services;
  auto draw = [&] { draw_gallery(state, services); };
  host_->frame(draw);
  host_->frame(draw);
  struct Expect {
    Role role;
    std::string_view name;
    bool enabled;
  };
  const Expect expected[] = {
      {Role::Button, "Play", true},           {Role::Button, "Disabled", false},
      {Role::Button, "Close", true},          {Role::Switch, "Show frame rate", true},
      {Role::Slider, "Master volume", true},  {Role::Slider, "Fixed", false},
      {Role::Slider, "Right deadzone", true}, {Role::ProgressBar, "Progress", true},
      {Role::Button, "Game", true},           {Role::Badge, "Installed", true},
      {Role::Card, "Tip", true},              {Role::Row, "Game data", true},
      {Role::Row, "Title", true},             {Role::Heading, "Widget gallery", true},
      {Role::Button, "Install", true},        {Role::Button, "Open Game Setup", true},
      {Role::Link, "How to dump", true},      {Role::TextField, "Game package or folder", true},
      {Role::Image, "Header art", true},      {Role::Option, "Custom", true},
      {Role::Button, "Saves", true},          {Role::Button, "Upscaling", true},
      {Role::Dialog, "Stop the build?", true}, {Role::Button, "Keep building", true},
  };
  for (const auto& e : expected) {
    const gui::AccessNode* n = find(e.role, e.name);
    // Fatal, because the checks that follow dereference the node.
    ASSERT_NE(n, nullptr) << gui::role_name(e.role) << " " << e.name;
    EXPECT_EQ(n->enabled, e.enabled) << e.name;
    EXPECT_GT(n->rect.width(), 0) << e.name;
    // An action must be present exactly when the widget is enabled and its role is one a player
    // can operate. The "Disabled" button fails the first condition and the "Installed" badge the
    // second, so both must report None.
    EXPECT_EQ(n->action != gui::Action::None, e.enabled && (e.role == Role::Button || e.role == Role::Switch ||
                                                            e.role == Role::Slider || e.role == Role::Link ||
                                                            e.role == Role::TextField || e.role == Role::Option))
        << e.name;
  }
  const gui::AccessNode* overview = find(Role::Button, "Overview");
  ASSERT_NE(overview, nullptr);
  EXPECT_TRUE(overview->selected);
  EXPECT_EQ(find(Role::Switch, "Vibration")->value, "off");
}

TEST_F(Widgets, IconsKeepTheirSizeInAnyBox) {
  for (int k = 0; k < kPageCount; ++k) {
    ImVec2 size[2];
    for (int b = 0; b < 2; ++b) {
      // The same icon is measured in a box of 16 and in one of 40, and both must give the same
      // extent.
      float box = b ? 40.0f : 16.0f;
      host_->frame(in_window([&] {
        ImDrawList* dl = ui::painter();
        // Remembers where the vertex buffer ended, so that only what the icon adds is measured and
        // not the window drawn before it.
        int start = dl->VtxBuffer.Size;
        paint_icon(Page(k), dl, ImRect(100, 100, 100 + box, 100 + box), kWhite);
        // The corners start inside out, so the first vertex replaces both and later ones can only
        // widen the extent.
        ImVec2 lo(1e9f, 1e9f), hi(-1e9f, -1e9f);
        for (int v = start; v < dl->VtxBuffer.Size; ++v) {
          lo = ImMin(lo, dl->VtxBuffer[v].pos);
          hi = ImMax(hi, dl->VtxBuffer[v].pos);
        }
        size[b] = ImVec2(hi.x - lo.x, hi.y - lo.y);
      }));
    }
    EXPECT_NEAR(size[0].x, size[1].x, 0.01f) << k;
    EXPECT_NEAR(size[0].y, size[1].y, 0.01f) << k;
    EXPECT_LT(size[0].x, 18.0f) << k;
  }
}

}  // namespace
