/*
 * Shows the connected pad's live values, runs a short vibration test and edits the pad settings in
 * the game's controls.ini. The readout draws from the page's snapshot, while the test looks for a
 * pad itself and leaves the stopping to a second thread, with a locked list of running tests
 * shared between them. The tuning section works on a copy of cached settings: the rows change the
 * copy and note what changed, then the changed key is written to the file. The copy becomes the
 * cache unless that write fails. Re-reading the file comes last, so its result replaces the
 * frame's edits.
 */
#include "tarnwick/pages/controls_pad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "qv-core/bytes.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/option_rows.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;

// ---------------------------------------------------------------- Controller

std::string stick_text(float x, float y) { return fmt::format("{:+.2f}, {:+.2f}", x, y); }

// The name column takes the width of "Right stick", the longer of the two names, so both values
// start at the same x. Another row with a longer name would need that measurement changed.
void stick_readout(const Palette& p, float left_x, float left_y, float right_x, float right_y) {
  const float name_w = std::ceil(ui::text_size(Family::Proportional, 13.0f, "Right stick").x);
  const std::pair<std::string_view, std::string> rows[] = {{"Left stick", stick_text(left_x, left_y)},
                                                           {"Right stick", stick_text(right_x, right_y)}};
  for (size_t i = 0; i < 2; ++i) {
    if (i) ui::space(6);
    ui::Row row(false, 24);
    {
      ui::Column col(name_w);
      ui::label(rows[i].first, {Family::Proportional, 13.0f, p.text_muted, ui::Wrap::None});
    }
    mono_text(rows[i].second, p.text);
  }
}

// Rounded to whole percent: a trigger byte of 128 is a travel of about 0.502 and reads "50 %".
std::string trigger_percent(float travel) { return fmt::format("{:.0f} %", travel * 100.0f); }

void trigger_travel_row(const Palette& p, std::string_view label, float travel) {
  ui::Row row(false);
  ui::label(label, {Family::Proportional, 12.5f, p.text_muted, ui::Wrap::None});
  const std::string value = trigger_percent(travel);
  // Measured with the same family and size as the label drawn below; if the two differed, the
  // value would no longer end at the right edge.
  const float w = std::ceil(ui::text_size(Family::Proportional, 12.0f, value).x);
  row.align_right(w);
  ui::label(value, {Family::Proportional, 12.0f, p.text, ui::Wrap::None});
}

void pad_test_section(std::string_view caption, const PadSnapshot& pad, const Palette& p, LauncherApp& app) {
  section_caption(p.accent, caption);
  ui::space(8);
  // Everything below needs a pad, the vibration button included, so the section ends here without
  // one.
  if (!pad.connected) {
    status_row(p, Tone::Plain, "No controller connected",
               "Plug one in and it is picked up on the next frame: the game reads player 1 from the first XInput "
               "pad. Keyboard bindings work meanwhile.");
    return;
  }
  // Slots count from 0 and the text from 1: slot 0 reads "Controller 1".
  status_row(p, Tone::Success, fmt::format("Controller {} connected \u2014 listening", pad.index + 1),
             "Press a button or move a stick and the map below follows it. The game uses this pad as player 1.");
  ui::space(10);
  stick_readout(p, pad.left_x, pad.left_y, pad.right_x, pad.right_y);
  ui::space(10);
  for (auto [label, travel] : {std::pair{"ZL travel", pad.left_trigger}, {"ZR travel", pad.right_trigger}}) {
    trigger_travel_row(p, label, travel);
    progress_bar(with_alpha(p.accent, 40), p.accent, travel);
    ui::space(6);
  }
  ui::space(4);
  const ui::Response test = action_button(p, "Test vibration", true, false);
  ui::tooltip(test, "Runs both motors for about half a second through XInput, without starting the game. If this "
                    "buzzes but play does not, set Vibration backend below to Standard.");
  // The test gets no slot from this snapshot. It probes again, since the pad may have gone in the
  // meantime.
  if (test.clicked) run_vibration_test(app);
}

// ---------------------------------------------------------------- vibration test

namespace {

// The tests whose motors still run, so that closing the launcher can stop them.
struct RunningTest {
  // Shared ownership keeps the source alive for as long as a test is listed, even if the
  // application replaces or drops its own.
  std::shared_ptr<qv::platform::PadSource> source;
  uint32_t slot;
};
// Never destroyed: a test's detached stop thread may end while the process exits.
struct Running {
  // Guards `tests`, which is touched by the thread that draws and by the stop threads.
  std::mutex mutex;
  std::vector<RunningTest> tests;
};
Running& running_tests() {
  static Running* const r = new Running();
  return *r;
}

// Takes out one entry at most. Two tests on the same pad and slot are listed twice, and each stop
// thread removes one. Finding none is normal: stop_vibration_tests may have emptied the list
// already.
void forget_test(const qv::platform::PadSource* source, uint32_t slot) {
  auto& r = running_tests();
  std::lock_guard lock(r.mutex);
  auto it = std::ranges::find_if(r.tests, [&](const RunningTest& t) { return t.source.get() == source && t.slot == slot; });
  if (it != r.tests.end()) r.tests.erase(it);
}

}  // namespace

// Runs on the test's own thread and blocks it for the length of the test. The source is taken by
// value so that it outlives the wait. The motors are stopped before the entry is dropped; the
// other way round, a launcher closing in between would find nothing to stop.
void stop_vibration_thread(std::shared_ptr<qv::platform::PadSource> source, uint32_t slot) {
  std::this_thread::sleep_for(kVibrationTestLength);
  (void)source->set_motors(slot, 0, 0);
  forget_test(source.get(), slot);
}

// Empties the list under the lock and stops the motors after releasing it, so a slow driver call
// does not hold up a stop thread waiting in forget_test. Such a thread may still wake later; it
// then sends zeros once more and finds no entry.
void stop_vibration_tests() {
  std::vector<RunningTest> running;
  {
    std::lock_guard lock(running_tests().mutex);
    running.swap(running_tests().tests);
  }
  for (const RunningTest& t : running) (void)t.source->set_motors(t.slot, 0, 0);
}

// Starts the motors, lists the test, then hands the stopping to a thread. `start` can replace the
// real thread starter; when it is empty, the platform's is used. The outcome, good or bad, is told
// in a toast.
void run_vibration_test(LauncherApp& app, const StopThreadStarter& start) {
  // Called for its effect: it fills app.pad_source, which is copied on the next line so that the
  // stop thread shares ownership.
  controls_pad_source(app);
  const std::shared_ptr<qv::platform::PadSource> source = app.pad_source;
  std::optional<uint32_t> slot;
  // The first slot that answers wins, in the same order as probe_pads. The `!slot` test ends the
  // loop there.
  for (uint32_t s = 0; s < qv::platform::kPadSlots && !slot; ++s)
    if (source->read_slot(s)) slot = s;
  if (!slot) {
    show_toast_str(app,
                   "No XInput controller is connected. Plug one in; Windows' Xbox and most third-party pads use XInput.",
                   Tone::Error);
    return;
  }
  // A refusal returns before anything is listed or started, so there is nothing to undo.
  if (!source->set_motors(*slot, kTestLowMotor, kTestHighMotor)) {
    show_toast_str(app, "Windows refused to start the controller's motors", Tone::Error);
    return;
  }
  {
    // Listed before the thread starts. If the body ran first, its forget_test would find nothing
    // and the entry added afterwards would stay in the list.
    std::lock_guard lock(running_tests().mutex);
    running_tests().tests.push_back({source, *slot});
  }
  // Copies the source and the slot, because the body runs after this function has returned and its
  // locals are gone.
  auto body = [source, s = *slot] { stop_vibration_thread(source, s); };
  auto started = start ? start(body) : qv::platform::start_thread("vibration-stop", 64u << 10, body);
  if (!started) {
    // Nothing would stop them later: stopped now.
    (void)source->set_motors(*slot, 0, 0);
    forget_test(source.get(), *slot);
    show_toast(app, fmt::format("The vibration test could not be timed, so the motors were stopped: {}",
                                started.error().text()),
               Tone::Error);
    return;
  }
  show_toast_str(app, "Vibration test sent to the controller", Tone::Success);
}

// ---------------------------------------------------------------- Pad tuning

std::string pad_value_text(std::string_view key, float fraction) {
  // The strength is written as a whole percentage and the other keys as a fraction with two
  // decimals: 0.75 becomes "75" for haptic_strength, while 0.12 stays "0.12" for a dead zone.
  if (key == "haptic_strength") return fmt::format("{}", std::lround(std::clamp(fraction, 0.0f, 1.0f) * 100.0f));
  return fmt::format("{:.2f}", fraction);
}

// Anything unknown, an empty mode included, reads as Automatic, in line with the write below,
// which turns such a mode into "auto".
std::string_view vibration_backend_face(std::string_view mode) {
  if (mode == "dualsense") return "DualSense haptics";
  if (mode == "rumble") return "Standard (most compatible)";
  if (mode == "off") return "Off";
  return "Automatic";
}

namespace {

// A file that is missing or cannot be read counts as an empty one, so callers see no keys and fall
// back to their defaults.
std::string read_text_or_empty(const std::filesystem::path& path) {
  auto text = qv::read_text_file(path);
  return text ? std::move(*text) : std::string();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

struct PercentRow {
  std::string_view label, help;
  float PadSettings::*field;
  float minimum, maximum;
  std::string_view key;
};
// Full tilt starts at 50 and the trigger threshold at 5, so neither slider can be brought down to
// zero.
constexpr PercentRow kPercentRows[] = {
    {"Left stick dead zone", "Movement below this is ignored.", &PadSettings::deadzone, 0, 50, "deadzone"},
    {"Right stick dead zone", "Camera movement below this is ignored.", &PadSettings::right_deadzone, 0, 50,
     "right_deadzone"},
    {"Full tilt",
     "How far the stick must travel to count as fully pushed. Lower it for a worn pad that tops out early.",
     &PadSettings::stick_max, 50, 100, "stick_max"},
    {"Trigger threshold", "Trigger travel that counts as ZL or ZR pressed.", &PadSettings::trigger_threshold, 5, 100,
     "trigger_threshold"},
};

// Rows 1 to 4 keep whole percentages; the strength row keeps the slider's value as it is.
RowControl pad_percent_slider(const Palette& p, float& field, const PadTuningChange*, std::string_view key,
                              float minimum, float maximum, PadTuningChange& change, float* vibration) {
  const float width = std::max(kSliderTrackWidth + slider_value_width(minimum, maximum, 0, " %") + 12, 150.0f);
  // The body holds references to the field and to `change`, so it must be drawn while the caller's
  // copies of both still exist.
  return {width, 22, [&p, &field, key, minimum, maximum, &change, vibration] {
            // Rounding affects only what is shown. A stored 0.125 appears as 13 % and stays 0.125
            // until the slider is moved, because the field is written after the `changed` test.
            float shown = float(std::lround(field * 100.0f));
            ImGui::SetNextItemWidth(kSliderTrackWidth);
            const ui::Response r = labelled_slider({shown, minimum, maximum, 0, " %", false, true, key}, p);
            if (!r.changed) return;
            // Given for the strength row only, whose value is also kept in the launcher's own
            // configuration.
            if (vibration) {
              field = shown / 100.0f;
              *vibration = field;
            } else {
              field = float(saturating_u32(shown)) / 100.0f;
            }
            // Names the key that moved, so the section can write that one key and leave the rest
            // of the file's pad settings alone.
            change.slider = {std::string(key), field};
          }};
}

// "off" is not offered here: it is set through the Rumble toggle, although the closed box can
// still show it as its current face.
constexpr std::pair<std::string_view, std::string_view> kBackendChoices[] = {
    {"Automatic", "auto"}, {"Standard (most compatible)", "rumble"}, {"DualSense haptics", "dualsense"}};

// Changes only the caller's string. The section compares it with the file after drawing and does
// the writing.
RowControl vibration_backend_combo(std::string& mode) {
  return {220, ImGui::GetFrameHeight(), [&mode] {
            const ImGuiID combo_id = ImGui::GetID("##vibration-backend");
            const bool requested = gui::GuiContext::current().tree().take_request(combo_id);
            // Opens the list for a request that came through the widget tree, not the mouse. The
            // id has to be computed the way BeginCombo computes its popup's, and this must come
            // before BeginCombo for the list to open in this frame.
            if (requested) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, combo_id));
            const std::string face(vibration_backend_face(mode));
            ImGui::SetNextItemWidth(220);
            if (ImGui::BeginCombo("##vibration-backend", face.c_str())) {
              for (auto [shown, value] : kBackendChoices) {
                const bool selected = mode == value;
                const std::string label(shown);
                bool picked = ImGui::Selectable(label.c_str(), selected);
                ui::Response r;
                r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
                r.id = ImGui::GetItemID();
                // A recorded request for this option counts the same as a click on it.
                picked |= gui::GuiContext::current().tree().take_request(r.id);
                ui::record(r, gui::Role::Option, shown, gui::Action::Click, true, {}, selected);
                if (picked) mode = std::string(value);
              }
              ImGui::EndCombo();
            }
            ui::Response box;
            box.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            // Recorded under the id that take_request looks up above; with another id a request to
            // open the box would not be found.
            box.id = combo_id;
            ui::record(box, gui::Role::Button, "Vibration backend", gui::Action::Click, true, face);
          }};
}

// Stands in when the file cannot be read again. Only the left dead zone comes from the launcher's
// configuration, held to the 0 to 50 % its slider covers; the others are fixed, such as 10 % for
// the right stick and 35 % for the triggers.
PadSettings fallback_pad_settings(float deadzone) {
  PadSettings s;
  s.deadzone = std::clamp(deadzone, 0.0f, 0.5f);
  s.right_deadzone = 0.1f;
  s.stick_max = 1.0f;
  s.trigger_threshold = 0.35f;
  s.haptic_strength = 1.0f;
  s.rumble = true;
  return s;
}

// A click replaces the cache outright, and the rows show the result from the next frame on, when
// the section copies the cache again.
void reread_pad_row(const Palette& p, float deadzone, std::optional<PadSettings>& cache,
                    const std::filesystem::path& path) {
  ui::Row row(false);
  if (action_button(p, "Re-read controls.ini", true, false).clicked) {
    deadzone = std::clamp(deadzone, 0.0f, 0.5f);
    auto text = qv::read_text_file(path);
    cache = text ? read_pad_settings(*text, deadzone) : fallback_pad_settings(deadzone);
  }
  ui::label(path.string(), {Family::Proportional, 11.5f, p.text_muted, ui::Wrap::None});
}

}  // namespace

// One pass a frame: find the file, fill the cache if it is empty, draw the rows on a copy, then
// write what the rows changed.
void pad_tuning_section(std::string_view caption, LauncherApp& app, const Palette& p) {
  section_caption(p.accent, caption);
  ui::space(8);
  const std::optional<std::filesystem::path> path = controls_ini_path();
  if (!path) {
    status_row(p, Tone::Warning, "No settings folder",
               "The launcher's data folder is not set (APPDATA on Windows, XDG_CONFIG_HOME or HOME elsewhere), so it "
               "cannot write the game's controls.ini.");
    return;
  }
  Input& input = app.config.input;
  // Filled when there is no cache yet; later frames start from it and do not parse these settings
  // again.
  if (!app.pad_tuning_cache) {
    const std::string text = read_text_or_empty(*path);
    PadSettings s = read_pad_settings(text, input.deadzone);
    // A file with neither strength key says nothing about strength, so the launcher's own
    // vibration value is shown: 0.6 there gives 60 %.
    if (!pad_ini_value(text, "haptic_strength") && !pad_ini_value(text, "rumble_scale"))
      s.haptic_strength = std::clamp(input.vibration, 0.0f, 1.0f);
    app.pad_tuning_cache = s;
  }
  // A copy, so that a failed write can be dropped: the cache keeps its old values and the rows
  // return to them on the next frame.
  PadSettings edited = *app.pad_tuning_cache;
  PadTuningChange change;

  for (const PercentRow& row : kPercentRows)
    option_section_row(p, row.label, row.help,
                       pad_percent_slider(p, edited.*row.field, nullptr, row.key, row.minimum, row.maximum, change,
                                          nullptr));
  const bool rumble_before = edited.rumble;
  option_section_row(p, "Rumble",
                     "Whether the game may shake the pad. Written to controls.ini as [pad] haptic: automatic uses "
                     "DualSense haptics or HD Rumble, off sends nothing.",
                     toggle_control(p, edited.rumble, "Rumble"));
  // The toggle writes straight into `edited`, so a change shows only by comparing with the value
  // from before it was drawn.
  if (edited.rumble != rumble_before) change.rumble = edited.rumble;
  option_section_row(p, "Rumble strength", "Multiplies the game's own amplitude, 0 to 100 %. [pad] haptic_strength.",
                     pad_percent_slider(p, edited.haptic_strength, nullptr, "haptic_strength", 0, 100, change,
                                        &input.vibration));
  std::string mode(read_haptic_mode(*path));
  option_section_row(p, "Vibration backend",
                     "Automatic uses the best path the pad offers; Standard forces the two-motor rumble every pad "
                     "supports. Written to controls.ini as [pad] haptic.",
                     vibration_backend_combo(mode));

  // `mode` started as the file's value, so a difference means that an option was picked in the
  // list above.
  if (mode != read_haptic_mode(*path)) {
    const std::string_view value = mode == "dualsense" ? "dualsense" : mode == "rumble" ? "rumble"
                                   : mode == "off"     ? "off"
                                                       : "auto";
    if (auto wrote = set_pad_key(*path, "haptic", value)) {
      // The toggle and the backend share the one key `haptic`, so the toggle has to follow: any
      // backend other than off means rumble is on.
      edited.rumble = mode != "off";
      app.pad_tuning_cache = edited;
      show_toast(app, fmt::format("Vibration backend set to {}", mode), Tone::Plain);
    } else {
      show_toast(app, wrote.error().text(), Tone::Error);
    }
  }
  qv::Result<void> wrote;
  // Turning rumble off writes "off" over the backend's name. Turning it on keeps the name the file
  // holds if it is a known one, lower-cased, and otherwise writes "auto". Switching off and on
  // again therefore ends at "auto", whatever backend was set before.
  if (change.rumble) {
    std::string value = "off";
    if (*change.rumble) {
      // Read afresh, not from the cache, which holds no backend name; a backend written a few
      // lines above is seen here too.
      const std::string text = read_text_or_empty(*path);
      const std::string now = ascii_lower(pad_ini_value(text, "haptic").value_or(""));
      constexpr std::string_view kKept[] = {"auto", "rumble", "standard", "haptics", "dualsense"};
      value = std::ranges::find(kKept, now) != std::end(kKept) ? now : "auto";
    }
    wrote = set_pad_key(*path, "haptic", value);
  } else if (change.slider) {
    const auto& [key, fraction] = *change.slider;
    wrote = set_pad_key(*path, key, pad_value_text(key, fraction));
    // The launcher's own dead zone follows only once the file has taken the value. It is what
    // read_pad_settings is handed along with the file's text.
    if (wrote && key == "deadzone") input.deadzone = fraction;
  }
  if (!wrote)
    show_toast(app, wrote.error().text(), Tone::Error);
  else
    app.pad_tuning_cache = edited;

  ui::space(8);
  // Has to stay after the cache is set from `edited` above; placed earlier, the values just read
  // from the file would be overwritten in the same frame.
  reread_pad_row(p, input.deadzone, app.pad_tuning_cache, *path);
  ui::label("Written where the game reads them: it takes them at its next start, and F1 > Controller applies them at "
            "once in-game.",
            {Family::Proportional, 12.0f, p.text_muted});
}

}  // namespace tarnwick
