/*
 * Feeds small controls.ini texts and hand-set pad states through the pad settings code and checks
 * the values, file contents and button bits that come back. The settings tests go from reading
 * text to rewriting a real file, where earlier content must survive in a snapshot. The button
 * tests share one fake pad source whose state is changed between reads. The replaced global new
 * and delete serve the allocation test, but they are in force for the whole test program.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/data/snapshots.h"
#include "tests/support/launcher_env.h"

// Counts this thread's allocations, to show that reading the pad makes none.
// The deletes stay out of line: gcc would otherwise see free meet new and warn.
namespace {
// Per thread, so that allocations made by other threads cannot disturb a comparison. It only
// grows; tests compare two readings rather than reset it.
thread_local size_t g_allocations = 0;
}
// A request for 0 bytes becomes 1, because malloc(0) may return null and that would be taken here
// for a lack of memory.
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer): under the address sanitizer
// it would otherwise come from the sanitizer's new and reach the free below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size ? size : 1);
}
// Memory from both forms of new above comes from malloc, so both deletes must hand it to free. The
// array forms need no replacement, since the standard ones forward to these.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarnwick;
using qv::platform::PadState;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;
namespace pb = qv::platform::pad_button;

TEST(PadSettings, PadSectionCases) {
  struct Case {
    const char* what;
    const char* text;
    float fallback;
    PadSettings want;
  };
  // The expected result when the text changes nothing and the fallback is 0.15. The rows below
  // state just their difference from it.
  const PadSettings d{.deadzone = 0.15f, .right_deadzone = 0.15f};
  // Takes the settings by value, so a row's change never reaches d or another row.
  auto with = [](PadSettings s, auto change) {
    change(s);
    return s;
  };
  // The haptic rows fix which key wins: a haptic value such as standard makes rumble = no count
  // for nothing, while an empty one hands the choice to rumble. Strength works alike: -5 is a
  // number, so it is dropped without rumble_scale being tried and the default stays, but x is no
  // number and the scale of 0.25 is taken. The fallback is clamped (0.8 becomes 0.5), whereas a
  // deadzone of 0.7 in the file is ignored and not clamped.
  const Case cases[] = {
      {"empty file", "", 0.15f, d},
      {"fallback clamped", "", 0.8f, with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.5f; })},
      {"deadzone above range keeps the fallback", "[pad]\ndeadzone = 0.7\n", 0.15f, d},
      {"deadzone at the top is taken", "[pad]\ndeadzone = 0.5\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.5f; })},
      {"right deadzone follows", "[pad]\ndeadzone = 0.2\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.2f; })},
      {"right deadzone of its own", "[pad]\ndeadzone = 0.2\nright_deadzone = 0.1\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = 0.2f, s.right_deadzone = 0.1f; })},
      {"stick_max below range", "[pad]\nstick_max = 0.4\n", 0.15f, d},
      {"stick_max in range", "[pad]\nstick_max = 0.9\n", 0.15f, with(d, [](auto& s) { s.stick_max = 0.9f; })},
      {"trigger at its lowest", "[pad]\ntrigger_threshold = 0.05\n", 0.15f,
       with(d, [](auto& s) { s.trigger_threshold = 0.05f; })},
      {"trigger below range", "[pad]\ntrigger_threshold = 0.04\n", 0.15f, d},
      {"haptic Off", "[pad]\nhaptic = Off\n", 0.15f, with(d, [](auto& s) { s.rumble = false; })},
      {"haptic standard", "[pad]\nhaptic = standard\nrumble = no\n", 0.15f, d},
      {"haptic xyz", "[pad]\nhaptic = xyz\n", 0.15f, d},
      {"rumble no", "[pad]\nrumble = no\n", 0.15f, with(d, [](auto& s) { s.rumble = false; })},
      {"empty haptic reads rumble", "[pad]\nhaptic =\nrumble = no\n", 0.15f, with(d, [](auto& s) { s.rumble = false; })},
      {"rumble maybe", "[pad]\nrumble = maybe\n", 0.15f, d},
      {"strength percent", "[pad]\nhaptic_strength = 80\n", 0.15f, with(d, [](auto& s) { s.haptic_strength = 0.8f; })},
      {"strength below 0", "[pad]\nhaptic_strength = -5\nrumble_scale = 0.25\n", 0.15f, d},
      {"strength above 100", "[pad]\nhaptic_strength = 150\n", 0.15f, d},
      {"strength unreadable, scale", "[pad]\nhaptic_strength = x\nrumble_scale = 0.25\n", 0.15f,
       with(d, [](auto& s) { s.haptic_strength = 0.25f; })},
      {"comment after the value", "[pad]\ndeadzone = 0.3 ; tuned\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.3f; })},
      {"header and key in capitals, CR LF", "[PAD]\r\nDeadzone=0.3\r\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.3f; })},
      {"blanks in the brackets are another section", "[ pad ]\ndeadzone = 0.3\n", 0.15f, d},
      {"the first of two lines counts", "[pad]\ndeadzone = 0.3\ndeadzone = 0.1\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.3f; })},
      {"before any header", "deadzone = 0.3\n[pad]\n", 0.15f, d},
      {"in another section", "[display]\ndeadzone = 0.3\n[pad]\n", 0.15f, d},
      {"commented out", "[pad]\n; deadzone = 0.3\n# deadzone = 0.3\n", 0.15f, d},
      {"exponent and sign", "[pad]\ndeadzone = +2.5e-1\n", 0.15f,
       with(d, [](auto& s) { s.deadzone = s.right_deadzone = 0.25f; })},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pad_settings(c.text, c.fallback), c.want) << c.what;
}

TEST(PadSettings, HapticModeFromTheFile) {
  qv::test::TempDir dir;
  const fs::path ini = dir / "controls.ini";
  // Has to run before the loop, which creates the file.
  EXPECT_EQ(read_haptic_mode(ini), "auto") << "missing file";
  const std::pair<const char*, const char*> cases[] = {
      {"Off", "off"},       {"standard", "rumble"}, {"RUMBLE", "rumble"}, {"DualSense ; pad", "dualsense"},
      {"xyz", "auto"},      {"", "auto"},           {"auto", "auto"},
  };
  // The mode comes back in a fixed lower-case spelling: standard and RUMBLE both give rumble, and
  // "DualSense ; pad" loses its comment first. An unknown or empty value gives auto, the same as a
  // missing file.
  for (const auto& [value, mode] : cases) {
    qv::test::write_file(ini, fmt::format("[pad]\nhaptic = {}\n", value));
    EXPECT_EQ(read_haptic_mode(ini), mode) << value;
  }
}

TEST(PadSettings, SetPadKeyKeepsOtherLinesAfterASnapshot) {
  LauncherEnv env;
  const fs::path ini = *controls_ini_path();
  const std::string before = "[display]\r\nwidth = 1920\r\n[pad]\r\ndeadzone = 0.1\r\n";
  qv::test::write_file(ini, before);

  // The first call replaces a value in its place, the second adds a key that the section lacks.
  // Neither may touch [display], though the CR LF line ends come out as plain LF.
  ASSERT_TRUE(set_pad_key(ini, "deadzone", "0.25"));
  ASSERT_TRUE(set_pad_key(ini, "rumble", "off"));
  EXPECT_EQ(qv::test::read_file_text(ini), "[display]\nwidth = 1920\n[pad]\ndeadzone = 0.25\nrumble = off\n");

  // One automatic snapshot holds the file as it was before the first change.
  const auto snapshots = list_snapshots();
  // Two changes, yet one snapshot: the second call must not add another. The check is fatal
  // because the next lines index the list.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(snapshots[0].name.ends_with("-before-engine-settings")) << snapshots[0].name;
  // The CR LF ends are still there, so the copy was taken before the rewrite.
  EXPECT_EQ(qv::test::read_file_text(snapshots[0].path / "controls.ini"), before);

  // A missing folder is made; one that cannot be is named.
  const fs::path fresh = env.root() / "new" / "controls.ini";
  ASSERT_TRUE(set_pad_key(fresh, "haptic", "off"));
  EXPECT_EQ(qv::test::read_file_text(fresh), "[pad]\nhaptic = off\n");
  // A regular file stands where the parent folder is needed, so creating the folder fails. The
  // error names that folder, not controls.ini.
  qv::test::write_file(env.root() / "file", "x");
  auto r = set_pad_key(env.root() / "file" / "controls.ini", "haptic", "off");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("creating {}: ", (env.root() / "file").string())))
      << r.error().text();
}

TEST(PadSettings, DefaultBindings) {
  const auto rows = default_bindings();
  // Fatal, because the rows are then read by index up to 14, the last one. The order of the rows
  // is part of what is checked.
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0], new_binding("Confirm", "Enter", "A / Cross"));
  EXPECT_EQ(rows[8], new_binding("End turn", "E", "Plus / Options"));
  EXPECT_EQ(rows[11], new_binding("Cursor down", "S", "D-pad down / Left stick"));
  EXPECT_EQ(rows[14], new_binding("Camera", "Mouse drag", "Right stick"));
}

// A pad whose state the test sets.
class FixedPad final : public qv::platform::PadSource {
 public:
  // An empty state stands for no pad connected.
  std::optional<PadState> state;
  std::optional<PadState> read() override { return state; }
};

TEST(PadButtons, EveryBitFromItsXInputSource) {
  // The A/B and X/Y pairs cross over: the XInput B button sets kA, and A sets kB. The remaining
  // buttons map straight across.
  constexpr std::pair<uint16_t, PadButtons> kRows[] = {
      {pb::kB, pad_bits::kA},          {pb::kA, pad_bits::kB},           {pb::kY, pad_bits::kX},
      {pb::kX, pad_bits::kY},          {pb::kLeftThumb, pad_bits::kLeftStick}, {pb::kRightThumb, pad_bits::kRightStick},
      {pb::kLeftShoulder, pad_bits::kL}, {pb::kRightShoulder, pad_bits::kR}, {pb::kStart, pad_bits::kPlus},
      {pb::kBack, pad_bits::kMinus},   {pb::kDpadLeft, pad_bits::kLeft}, {pb::kDpadUp, pad_bits::kUp},
      {pb::kDpadRight, pad_bits::kRight}, {pb::kDpadDown, pad_bits::kDown},
  };
  auto pad = std::make_shared<FixedPad>();
  PadButtons all = 0;
  for (const auto& [xinput, bit] : kRows) {
    pad->state = PadState{.buttons = xinput};
    EXPECT_EQ(read_pad_buttons(pad), bit) << std::hex << xinput;
    all |= bit;
  }
  pad->state = PadState{.buttons = 0x0c00};  // two bits of the word no button uses
  EXPECT_EQ(read_pad_buttons(pad), 0);

  // The trigger limit lies between 128, which is not yet a press, and 129, which is. The sticks
  // are pushed to their ends in each row to show that they set no bits.
  const std::tuple<uint8_t, uint8_t, PadButtons> kTriggers[] = {
      {128, 128, 0}, {129, 0, pad_bits::kZL}, {0, 129, pad_bits::kZR}, {255, 255, pad_bits::kZL | pad_bits::kZR}};
  for (const auto& [left, right, want] : kTriggers) {
    pad->state = PadState{.left_trigger = left, .right_trigger = right, .left_x = 32767, .right_y = -32768};
    EXPECT_EQ(read_pad_buttons(pad), want) << int(left) << " " << int(right);
  }
  all |= pad_bits::kZL | pad_bits::kZR;
  // Fourteen buttons and two triggers fill the 16-bit word, so no bit is left without a source.
  EXPECT_EQ(all, 0xffff);
  // 0xf3ff is each bit of the word except the two unused ones in 0x0c00; with both triggers pulled
  // the result must be full.
  pad->state = PadState{.buttons = 0xf3ff, .left_trigger = 255, .right_trigger = 255};
  EXPECT_EQ(read_pad_buttons(pad), 0xffff);

  pad->state.reset();
  EXPECT_EQ(read_pad_buttons(pad), 0) << "no pad";
}

TEST(PadButtons, ReadingAllocatesNothing) {
  auto pad = std::make_shared<FixedPad>();
  pad->state = PadState{.buttons = pb::kBack | pb::kRightShoulder};
  (void)read_pad_buttons();  // the host's source is made at its first use
  {
    // The volatile pointer keeps the compiler from dropping the new and delete pair, which it may
    // otherwise do. The counter would then stand still and this control check would fail.
    static std::vector<int>* volatile kept = nullptr;
    const size_t n = g_allocations;
    kept = new std::vector<int>(64);
    ASSERT_GT(g_allocations, n) << "the counter counts";
    delete kept;
  }
  // Read after the control block, so that its allocations are not counted against the loop.
  const size_t before = g_allocations;
  PadButtons seen = 0;
  for (int i = 0; i < 100; ++i) seen |= read_pad_buttons(pad) | read_pad_buttons();
  EXPECT_EQ(g_allocations, before);
  // The test pad holds kBack, which reads as kMinus. Finding the bit shows that the loop really
  // took in the pad.
  EXPECT_NE(seen & pad_bits::kMinus, 0);
}

TEST(PadButtons, HostWithoutAPadReadsZero) {
  // A connected pad may have a button held, so zero can be expected only where the host reports
  // none.
  if (qv::platform::host_pad_source()->read()) GTEST_SKIP() << "this machine has a pad";
  EXPECT_EQ(read_pad_buttons(), 0);
  EXPECT_EQ(read_pad_buttons(nullptr), 0);
}

}  // namespace
