#pragma once
// The Controls page's pad cards: "Controller" (the live pad and the vibration
// test) and "Pad tuning" (the [pad] keys of controls.ini, written at once).
//
// Index: Controller | vibration test | Pad tuning

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-platform/pad.h"
#include "tarnwick/pages/controls.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// ---------------------------------------------------------------- Controller

// "+0.12, -1.00": x then y, signed, two decimals.
std::string stick_text(float x, float y);
void stick_readout(const Palette& p, float left_x, float left_y, float right_x, float right_y);
// "37 %": the travel times 100, no decimals.
std::string trigger_percent(float travel);
void trigger_travel_row(const Palette& p, std::string_view label, float travel);
void pad_test_section(std::string_view caption, const PadSnapshot& pad, const Palette& p, LauncherApp& app);

// ---------------------------------------------------------------- vibration test

inline constexpr uint16_t kTestLowMotor = 48000, kTestHighMotor = 38000;
inline constexpr std::chrono::milliseconds kVibrationTestLength{450};
// How the stop is started: the platform's detached thread unless a test says otherwise.
using StopThreadStarter = std::function<qv::Result<void>(std::function<void()> body)>;
// Finds the pad, starts its motors and a thread that stops them 450 ms later.
void run_vibration_test(LauncherApp& app, const StopThreadStarter& start = {});
// The stop thread's body: sleeps, then sets both motors of `slot` to 0.
void stop_vibration_thread(std::shared_ptr<qv::platform::PadSource> source, uint32_t slot);
// Stops the motors of every test still running (the launcher is closing).
void stop_vibration_tests();

// ---------------------------------------------------------------- Pad tuning

// What the rows changed this frame.
struct PadTuningChange {
  std::optional<std::pair<std::string, float>> slider;  // [pad] key and its new fraction
  std::optional<bool> rumble;
};
// The value text a slider change writes: a whole percentage for haptic_strength, else two decimals.
std::string pad_value_text(std::string_view key, float fraction);
// The face of the vibration backend list for a mode.
std::string_view vibration_backend_face(std::string_view mode);
void pad_tuning_section(std::string_view caption, LauncherApp& app, const Palette& p);

}  // namespace tarnwick
