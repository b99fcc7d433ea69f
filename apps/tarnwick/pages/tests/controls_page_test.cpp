// The Controls page as a user meets it, through headless frames and the
// access tree, over a scripted pad source: the probe of the four slots, the
// controller map's lighting and alpha rules, key capture, the vibration test
// and the Pad tuning card's writes into controls.ini (read back by Python's
// own ini reader).

#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/routed_page_host.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/pages/controls.h"
#include "tarnwick/pages/controls_pad.h"
#include "tarnwick/pages/key_bindings.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/widgets/buttons.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::platform::PadState;
namespace pb = qv::platform::pad_button;
namespace fs = std::filesystem;

struct ScriptedPads final : qv::platform::PadSource {
  std::array<std::optional<PadState>, 4> slots;
  int probes = 0;
  bool refuse_motors = false;
  std::mutex mutex;
  std::vector<std::tuple<uint32_t, uint16_t, uint16_t>> motors;

  std::optional<PadState> read() override { return read_slot(0); }
  std::optional<PadState> read_slot(uint32_t slot) override {
    ++probes;
    return slots[slot];
  }
  bool set_motors(uint32_t slot, uint16_t low, uint16_t high) override {
    std::lock_guard lock(mutex);
    motors.emplace_back(slot, low, high);
    return !refuse_motors;
  }
  std::vector<std::tuple<uint32_t, uint16_t, uint16_t>> motor_calls() {
    std::lock_guard lock(mutex);
    return motors;
  }
};

struct ControlsPage : RoutedPage {
  std::shared_ptr<ScriptedPads> pads = std::make_shared<ScriptedPads>();
  ControlsPage() : RoutedPage(Page::Controls) {
    app.pad_source = pads;
    frame();
  }
  fs::path controls_ini() const { return *controls_ini_path(); }
  const gui::AccessNode& map_button(std::string_view glyph) const {
    const gui::AccessNode* n = node(Role::Image, glyph);
    EXPECT_NE(n, nullptr) << glyph;
    return *n;
  }
  // Presses the percent slider `name` where it reads `percent` of `min`..`max`.
  void set_slider(std::string_view name, float min, float max, float percent) {
    const gui::AccessNode* n = node(Role::Slider, name);
    ASSERT_NE(n, nullptr) << name;
    float text_w = 0;
    host->frame([&] {
      // The value column is the range's widest value, or the value's own if wider.
      text_w = std::max(slider_value_width(min, max, 0, " %"), ui::text_size(ui::Family::Monospace, 11.5f, n->value).x);
      draw_page_area(app);
    });
    const float left = n->rect.left + 2, width = n->rect.right - text_w - 12 - left;
    const float x = std::round(left + width * (percent - min) / (max - min));
    host->click(x, std::floor((n->rect.top + n->rect.bottom) / 2), [&] { draw_page_area(app); });
    frame();
  }
  // [pad] as Python's configparser reads controls.ini: "key = value" lines.
  std::string python_pad_values() const {
    return qv::test::command_output(fmt::format(
        "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.read(sys.argv[1]); "
        "[print(k, '=', v) for k, v in c['pad'].items()]\" '{}'",
        controls_ini().string()));
  }
  std::string haptic() const {
    const auto text = qv::read_text_file(controls_ini());
    return text ? std::string(pad_ini_value(*text, "haptic").value_or("")) : std::string();
  }
};

TEST(ControlsPage, WithoutAPadFourProbesThePlainRowAndNoTestButton) {
  ControlsPage c;
  c.pads->probes = 0;
  c.frame();
  EXPECT_EQ(c.pads->probes, 4);
  EXPECT_TRUE(c.has(Role::Row, "No controller connected"));
  EXPECT_FALSE(c.has(Role::Button, "Test vibration"));
  EXPECT_FALSE(c.map_button("X").selected);
  // The trigger pills keep their base fill.
  EXPECT_EQ(c.map_button("ZL").value, "fill 34, stroke 170");
  EXPECT_EQ(c.map_button("ZR").value, "fill 34, stroke 170");
}

TEST(ControlsPage, APadInSlotTwoLightsTheMapByPosition) {
  ControlsPage c;
  c.pads->slots[2] = PadState{.buttons = uint16_t(pb::kY | pb::kB), .left_trigger = 128, .left_x = -32767};
  c.pads->probes = 0;
  c.frame();
  EXPECT_EQ(c.pads->probes, 3) << "slots 0 and 1 are asked first";
  EXPECT_TRUE(c.has(Role::Row, "Controller 3 connected \u2014 listening"));
  EXPECT_TRUE(c.has(Role::Label, "-1.00, +0.00"));
  EXPECT_TRUE(c.has(Role::Label, "+0.00, +0.00"));
  EXPECT_TRUE(c.has(Role::Label, "50 %"));
  EXPECT_TRUE(c.has(Role::Button, "Test vibration"));
  struct Case {
    std::string_view glyph;
    bool lit;
    std::string_view look;
  } cases[] = {
      {"X", true, "fill 150, stroke 220"},   // the top face button is XInput's Y
      {"A", true, "fill 150, stroke 220"},   // the right one is XInput's B
      {"Y", false, "fill 34, stroke 170"},
      {"B", false, "fill 34, stroke 170"},
      {"ZL", false, "fill 94, stroke 170"},  // half the travel adds 60, and lights nothing
      {"ZR", false, "fill 34, stroke 170"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.map_button(k.glyph).selected, k.lit) << k.glyph;
    EXPECT_EQ(c.map_button(k.glyph).value, k.look) << k.glyph;
  }
}

TEST(ControlsPage, MapBindingsByActionIgnoringCase) {
  ControlsPage c;
  EXPECT_EQ(c.map_button("Y").hover, "Unit details  \u00b7  Y / Triangle");
  c.app.config.input.bindings[2].action = "menu";
  std::erase_if(c.app.config.input.bindings, [](const Binding& b) { return b.action == "Map"; });
  c.frame();
  EXPECT_EQ(c.map_button("X").value, "fill 34, stroke 170");
  EXPECT_EQ(c.map_button("X").hover, "menu  \u00b7  X / Square");
  EXPECT_EQ(c.map_button("\u2212").value, "fill 10, stroke 55");
  EXPECT_EQ(c.map_button("\u2212").hover, "");
  // The outline: ten samples per control point, the first of each on its point.
  std::array<ImVec2, kPadOutlinePoints> outline;
  pad_outline(outline);
  for (size_t i = 0; i < kPadOutlineControlPoints; ++i) {
    EXPECT_NEAR(outline[i * 10].x, pad_outline_control_points()[i].x, 1e-6f) << i;
    EXPECT_NEAR(outline[i * 10].y, pad_outline_control_points()[i].y, 1e-6f) << i;
  }
}

TEST(ControlsPage, TheLeftStickLabelStandsBesideItsWell) {
  ControlsPage c;
  const gui::AccessNode* canvas = c.node(Role::Image, "Controller map");
  const gui::AccessNode* label = c.node(Role::Label, "Cursor");
  ASSERT_TRUE(canvas && label);
  const float w = canvas->rect.right - canvas->rect.left, h = canvas->rect.bottom - canvas->rect.top;
  auto x_of = [&](float f) { return canvas->rect.left + f * w; };
  auto y_of = [&](float f) { return canvas->rect.top + f * h; };
  // Right of the well's outer ring, on the well's centre line...
  EXPECT_GE(label->rect.left, x_of(0.235f) + 0.066f * w);
  EXPECT_NEAR((label->rect.top + label->rect.bottom) / 2, y_of(0.30f), 1.0f);
  // ...so nothing of it stands on or next to the line of the d-pad's "Up"
  // label, with which it read as the one action "Cursor up".
  EXPECT_LT(label->rect.bottom, y_of(0.45f) - 0.05f * h);
  EXPECT_LT(label->rect.right, x_of(0.455f) - 0.019f * w) << "clear of the Map button";
  EXPECT_EQ(label->value, "left stick");
  // Bound while any cursor row is left; dim once none is.
  std::erase_if(c.app.config.input.bindings, [](const Binding& b) { return b.action == "Cursor up"; });
  c.frame();
  EXPECT_EQ(c.node(Role::Label, "Cursor")->value, "left stick");
  std::erase_if(c.app.config.input.bindings, [](const Binding& b) { return b.action.starts_with("Cursor"); });
  c.frame();
  EXPECT_EQ(c.node(Role::Label, "Cursor")->value, "left stick, no cursor binding");
}

TEST(ControlsPage, KeyCaptureFromTheKeyCells) {
  ControlsPage c;
  auto key_of = [&](std::string_view action) { return c.node(Role::Button, action)->value; };
  // F5 on Menu.
  c.click(Role::Button, "Menu");
  EXPECT_EQ(key_of("Menu"), kCaptureWaiting);
  EXPECT_TRUE(c.node(Role::Button, "Menu")->selected);
  c.press_key(gui::kKeyF1 + 4);
  c.frame();
  EXPECT_EQ(key_of("Menu"), "F5");
  EXPECT_FALSE(c.app.binding_capture);
  // Escape cancels and keeps the key.
  c.click(Role::Button, "Map");
  c.press_key(gui::kKeyEscape);
  c.frame();
  EXPECT_EQ(key_of("Map"), "M");
  EXPECT_FALSE(c.app.binding_capture);
  // A capture moved to another row: the key goes to the second.
  c.click(Role::Button, "Confirm");
  c.click(Role::Button, "Cancel");
  c.press_key('K');
  c.frame();
  EXPECT_EQ(key_of("Confirm"), "Enter");
  EXPECT_EQ(key_of("Cancel"), "K");
  // Space twice: both rows hold it, and nothing warns.
  for (std::string_view action : {"End turn", "Map"}) {
    c.click(Role::Button, action);
    c.press_key(32);
  }
  c.frame();
  EXPECT_EQ(key_of("End turn"), "Space");
  EXPECT_EQ(key_of("Map"), "Space");
  EXPECT_EQ(key_of("Fast forward"), "Space");
  // Reset, then Cancel: nothing changes; then Reset: the 15 defaults.
  c.click(Role::Button, "Reset to defaults");
  ASSERT_TRUE(c.app.pending_confirm);
  c.click(Role::Button, "Keep");
  EXPECT_FALSE(c.app.pending_confirm);
  EXPECT_EQ(key_of("Menu"), "F5");
  c.app.config.input.bindings.push_back({"Extra", "X", ""});
  c.click(Role::Button, "Reset to defaults");
  c.click(Role::Button, "Reset");
  EXPECT_EQ(c.app.config.input.bindings, default_bindings());
  EXPECT_TRUE(c.toasted("Controls reset to their defaults", Tone::Success));
}

TEST(ControlsPage, TheControllerColumnEditsAsText) {
  ControlsPage c;
  // Clicked, then Ctrl+A: the whole binding is selected and typing replaces it.
  c.click(Role::TextField, "Menu");
  c.host->context().make_current();
  ImGui::GetIO().KeyCtrl = true;
  c.host->set_key_down(ImGuiKey_A, true);
  c.frame();
  c.host->set_key_down(ImGuiKey_A, false);
  c.host->context().make_current();
  ImGui::GetIO().KeyCtrl = false;
  c.frame();
  c.host->type_text("Y / Triangle");
  c.frame();
  c.frame();
  EXPECT_EQ(binding_for(c.app.config.input.bindings, "Menu")->pad, "Y / Triangle");
  EXPECT_EQ(c.node(Role::TextField, "Menu")->value, "Y / Triangle");
  EXPECT_FALSE(c.app.binding_capture) << "typing there starts no key capture";
}

TEST(KeyCapture, StepRules) {
  std::vector<Binding> rows = default_bindings();
  struct Case {
    std::string_view name;
    std::optional<size_t> capture;
    std::vector<gui::KeyPress> presses;
    std::optional<size_t> after;
    std::string_view key0;
  } cases[] = {
      {"nothing waits", std::nullopt, {{'Q'}}, std::nullopt, "Enter"},
      {"no key yet", 0, {}, 0, "Enter"},
      {"a modifier has no name: still waiting", 0, {{340}}, 0, "Enter"},
      // Shift, Ctrl, Alt and Super, left and right: none is among the key names
      // a binding holds, so pressed alone they bind nothing.
      {"every modifier alone: still waiting", 0, {{340}, {341}, {342}, {343}, {344}, {345}, {346}, {347}}, 0, "Enter"},
      {"shift then a letter: the letter", 0, {{340}, {'A'}}, std::nullopt, "A"},
      {"the first named key wins", 0, {{340}, {'J'}, {'L'}}, std::nullopt, "J"},
      {"escape cancels", 0, {{gui::kKeyEscape}}, std::nullopt, "Enter"},
      {"a row that is gone", 99, {{'J'}}, std::nullopt, "Enter"},
      {"the keypad's enter", 0, {{335}}, std::nullopt, "Enter"},
  };
  for (const Case& k : cases) {
    std::vector<Binding> b = rows;
    std::optional<size_t> capture = k.capture;
    key_capture_step(k.presses, capture, b);
    EXPECT_EQ(capture, k.after) << k.name;
    EXPECT_EQ(b[0].key, k.key0) << k.name;
  }
  // Every name capture can give is one of the toolkit's key names, F25 the last.
  std::set<std::string_view> names;
  for (const NamedKey& k : named_keys()) names.insert(k.name);
  EXPECT_EQ(names.size(), 107u - 19u);  // F26..F35 and nine symbols no key reports
  EXPECT_EQ(key_name(314), "F25");
  EXPECT_EQ(key_name(96), "Backtick");
  for (int modifier = 340; modifier <= 347; ++modifier) EXPECT_EQ(key_name(modifier), "") << modifier;
  for (std::string_view name : {"Shift", "Ctrl", "Control", "Alt", "LeftShift", "Super"})
    EXPECT_FALSE(names.contains(name)) << name;
}

// Waits (at most 5 s) until the pads saw `calls` motor settings.
bool wait_for_motors(ScriptedPads& pads, size_t calls) {
  for (int i = 0; i < 500 && pads.motor_calls().size() < calls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pads.motor_calls().size() >= calls;
}

TEST(ControlsPage, VibrationTestRunsAndStopsTheMotors) {
  using Calls = std::vector<std::tuple<uint32_t, uint16_t, uint16_t>>;
  ControlsPage c;
  c.pads->slots[1] = PadState{};
  c.frame();
  EXPECT_TRUE(c.has(Role::Row, "Controller 2 connected — listening"));
  c.click(Role::Button, "Test vibration");
  EXPECT_TRUE(c.toasted("Vibration test sent to the controller", Tone::Success));
  ASSERT_TRUE(wait_for_motors(*c.pads, 2));
  EXPECT_EQ(c.pads->motor_calls(), (Calls{{1, 48000, 38000}, {1, 0, 0}}));

  struct Case {
    std::string_view name;
    bool pad, refuse, thread_fails;
    Calls calls;
    std::string_view toast;
  } cases[] = {
      {"no pad at the press", false, false, false, {},
       "No XInput controller is connected. Plug one in; Windows' Xbox and most third-party pads use XInput."},
      {"motors refused", true, true, false, {{1, 48000, 38000}}, "Windows refused to start the controller's motors"},
      {"no stop thread: stopped at once", true, false, true, {{1, 48000, 38000}, {1, 0, 0}},
       "The vibration test could not be timed, so the motors were stopped: no threads left"},
  };
  for (const Case& k : cases) {
    ControlsPage f;
    if (k.pad) f.pads->slots[1] = PadState{};
    f.pads->refuse_motors = k.refuse;
    run_vibration_test(f.app, [&](std::function<void()>) -> qv::Result<void> {
      if (k.thread_fails) return qv::fail("no threads left");
      ADD_FAILURE() << k.name << ": started a stop thread";
      return {};
    });
    EXPECT_EQ(f.pads->motor_calls(), k.calls) << k.name;
    EXPECT_TRUE(f.toasted(k.toast, Tone::Error)) << k.name;
  }

  // A test whose stop thread has not run yet is stopped when the launcher closes.
  ControlsPage exiting;
  exiting.pads->slots[3] = PadState{};
  run_vibration_test(exiting.app, [](std::function<void()>) -> qv::Result<void> { return {}; });
  app_on_exit(exiting.app);
  EXPECT_EQ(exiting.pads->motor_calls(), (Calls{{3, 48000, 38000}, {3, 0, 0}}));
}

TEST(ControlsPage, PadTuningWritesControlsIni) {
  QV_NEEDS_POSIX_TOOLS();
  ControlsPage c;
  EXPECT_EQ(c.node(Role::Slider, "deadzone")->value, "15 %");
  EXPECT_EQ(c.node(Role::Slider, "right_deadzone")->value, "15 %") << "a missing file: the left one";
  EXPECT_EQ(c.node(Role::Slider, "haptic_strength")->value, "80 %") << "the launcher's vibration";
  c.set_slider("deadzone", 0, 50, 20);
  EXPECT_FLOAT_EQ(c.app.config.input.deadzone, 0.2f);
  c.set_slider("right_deadzone", 0, 50, 30);
  EXPECT_FLOAT_EQ(c.app.config.input.deadzone, 0.2f) << "only the left stick's is the launcher's";
  c.app.config.input.vibration = 0.5f;
  c.set_slider("haptic_strength", 0, 100, 80);
  EXPECT_NEAR(c.app.config.input.vibration, 0.8f, 0.003f);

  // The backend list, and the Rumble switch over what the file holds.
  c.click(Role::Button, "Vibration backend");
  c.click(Role::Option, "DualSense haptics");
  EXPECT_EQ(c.haptic(), "dualsense");
  EXPECT_TRUE(c.toasted("Vibration backend set to dualsense", Tone::Plain));
  c.click(Role::Switch, "Rumble");
  EXPECT_EQ(c.haptic(), "off");
  EXPECT_EQ(c.node(Role::Button, "Vibration backend")->value, "Off");
  c.click(Role::Switch, "Rumble");
  EXPECT_EQ(c.haptic(), "auto") << "the backend before off is not remembered";
  c.click(Role::Button, "Vibration backend");
  c.click(Role::Option, "Standard (most compatible)");
  EXPECT_TRUE(c.toasted("Vibration backend set to rumble", Tone::Plain));
  EXPECT_EQ(c.node(Role::Button, "Vibration backend")->value, "Standard (most compatible)");
  EXPECT_EQ(c.python_pad_values(),
            "deadzone = 0.20\nright_deadzone = 0.30\nhaptic_strength = 80\nhaptic = rumble\n");

  // Re-read: the file's values, 100 % without a strength line... here 80 from the file.
  c.click(Role::Button, "Re-read controls.ini");
  EXPECT_EQ(c.node(Role::Slider, "haptic_strength")->value, "80 %");
  EXPECT_EQ(c.node(Role::Slider, "right_deadzone")->value, "30 %");
}

TEST(ControlsPage, PadTuningReReadAndAFailingWrite) {
  {
    ControlsPage c;
    c.click(Role::Button, "Re-read controls.ini");
    EXPECT_EQ(c.node(Role::Slider, "right_deadzone")->value, "10 %") << "no file: the fixed fallback";
    EXPECT_EQ(c.node(Role::Slider, "haptic_strength")->value, "100 %");
  }
  ControlsPage c;
  // A folder where controls.ini should be: every write fails.
  fs::create_directories(c.controls_ini());
  c.click(Role::Button, "Re-read controls.ini");
  c.set_slider("deadzone", 0, 50, 30);
  ASSERT_FALSE(c.app.toasts.empty());
  EXPECT_EQ(c.app.toasts.back().tone, Tone::Error);
  c.frame();
  EXPECT_EQ(c.node(Role::Slider, "deadzone")->value, "15 %") << "sprung back";
  EXPECT_FLOAT_EQ(c.app.config.input.deadzone, 0.15f);
}

}  // namespace
