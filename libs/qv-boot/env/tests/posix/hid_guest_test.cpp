// nn::hid under guest code: one table of host pad states and the
// NpadFullKeyState the guest reads for each, served once by a scripted pad
// source and once through SDL by a virtual game controller that is plugged in
// and pulled out as the table goes; the other players, forms and the mouse;
// the stops for an unreadable npad id and an out address outside guest memory.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/qv-platform/tests/posix/virtual_pad.h"
#include "qv-boot/env/hid.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

namespace pb = platform::pad_button;
using platform::PadState;

// nnMain takes the mode in x0. Modes 1 and 2 each make one call with a single bad pointer; mode 0
// walks the table and then logs three more states, two style sets and one mouse value, in the
// order that expect_table builds its list. Each FullKey is filled with 0xab before the call, so a
// field the handler leaves unwritten is logged as a wrong number instead of a lucky zero. The
// volatile pointer keeps the compiler from dropping that fill. The 64 mouse bytes are ORed
// together, so the result is 0 only if every one of them was cleared.
constexpr std::string_view kHidSource = R"(
typedef unsigned long u64;
typedef struct { long sampling; u64 buttons; int lx, ly, rx, ry; unsigned attributes, reserved; } FullKey;
typedef void Get(FullKey*, const unsigned*);
extern Get get_full __asm__("_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj");
extern Get get_handheld __asm__("_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj");
extern Get get_dual __asm__("_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj");
extern unsigned style_set(const unsigned*) __asm__("_ZN2nn3hid15GetNpadStyleSetERKj");
extern void get_mouse(void*, u64) __asm__("_ZN2nn3hid14GetNmouseStateEPNS0_11NmouseStateENS0_12NmouseHandleE");
extern long host_pad_cases(void);
extern void host_set_pad(long);
extern void host_state(long, u64, long, long, long, long, long, long);
extern void host_record(long);

static const unsigned player1 = 0, player2 = 1;
static volatile unsigned char mouse[64];

static void report(Get* get, const unsigned* id) {
  FullKey s;
  for (volatile unsigned char* p = (volatile unsigned char*)&s; p < (unsigned char*)(&s + 1); ++p) *p = 0xab;
  get(&s, id);
  host_state(s.sampling, s.buttons, s.lx, s.ly, s.rx, s.ry, s.attributes, s.reserved);
}

__attribute__((section(".text.qv_entry"))) long nnMain(long mode) {
  FullKey s;
  if (mode == 1) get_full(&s, (const unsigned*)0xfffffffffff00000ul);
  if (mode == 2) get_full((FullKey*)0xfffffffffff00000ul, &player1);
  if (mode != 0) return 0;
  long n = host_pad_cases();
  for (long i = 0; i < n; ++i) {
    host_set_pad(i);
    report(get_full, &player1);
  }
  host_set_pad(-1);  /* every button held: the other players and forms still read nothing */
  report(get_full, &player2);
  report(get_handheld, &player1);
  report(get_dual, &player1);
  host_record(style_set(&player1));
  host_record(style_set(&player2));
  for (int i = 0; i < 64; ++i) mouse[i] = 0xab;
  get_mouse((void*)mouse, 0);
  unsigned any = 0;
  for (int i = 0; i < 64; ++i) any |= mouse[i];
  host_record(any);
  return 0;
}
)";

// One row pairs what the host pad shows with what the guest must read. The rows in kCases fill the
// members by position, so a new member belongs at the end. Sticks left out of a row are expected
// at 0.
struct HidCase {
  const char* name;
  std::optional<PadState> pad;  // none: no controller
  // This is the guest's button mask, not the host's: pb::kA in pad is expected here as bit 1.
  uint64_t buttons;
  int32_t lx = 0, ly = 0, rx = 0, ry = 0;
};

// The triggers are separate fields of PadState, so they are not part of this mask. That is why the
// row "every button" expects 0xfcff, with bits 8 and 9 (ZL and ZR) clear.
constexpr uint16_t kEveryButton = pb::kDpadUp | pb::kDpadDown | pb::kDpadLeft | pb::kDpadRight | pb::kStart | pb::kBack |
                                  pb::kLeftThumb | pb::kRightThumb | pb::kLeftShoulder | pb::kRightShoulder | pb::kA |
                                  pb::kB | pb::kX | pb::kY;

// The order of the rows matters: "unplugged with every button held" follows "every button", so the
// pad vanishes while its buttons are down and nothing may stay pressed. The stick rows sit on both
// sides of the limit where a stick also counts as a direction button: 10922 sets no bit, 10923
// does. Bits 16 to 19 are left, up, right and down of the left stick, and 20 to 23 the same for
// the right one. With both sticks at their lowest, bits 16, 19, 20 and 23 give 0x990000.
const HidCase kCases[] = {
    {"no controller", std::nullopt, 0},
    {"a controller at rest", PadState{}, 0},
    {"XInput A is the guest's B", PadState{.buttons = pb::kA}, 1u << 1},
    {"B is A", PadState{.buttons = pb::kB}, 1u << 0},
    {"Y is X", PadState{.buttons = pb::kY}, 1u << 2},
    {"X is Y", PadState{.buttons = pb::kX}, 1u << 3},
    {"sticks, shoulders, Start, Back",
     PadState{.buttons = pb::kLeftThumb | pb::kRightThumb | pb::kLeftShoulder | pb::kRightShoulder | pb::kStart | pb::kBack},
     0xcf0},
    {"d-pad left, up, right, down", PadState{.buttons = pb::kDpadLeft | pb::kDpadUp | pb::kDpadRight | pb::kDpadDown},
     0xf000},
    {"every button", PadState{.buttons = kEveryButton}, 0xfcff},
    {"unplugged with every button held", std::nullopt, 0},
    {"triggers at 64", PadState{.left_trigger = 64, .right_trigger = 64}, 0},
    {"left trigger at 65 is ZL", PadState{.left_trigger = 65}, 1u << 8},
    {"right trigger at 255 is ZR", PadState{.right_trigger = 255}, 1u << 9},
    {"left stick just inside", PadState{.left_x = 10922, .left_y = -10922}, 0, 10922, -10922},
    {"left stick right and down", PadState{.left_x = 10923, .left_y = -10923}, (1u << 18) | (1u << 19), 10923, -10923},
    {"left stick left and up", PadState{.left_x = -10923, .left_y = 10923}, (1u << 16) | (1u << 17), -10923, 10923},
    {"right stick just inside", PadState{.right_x = -10922, .right_y = 10922}, 0, 0, 0, -10922, 10922},
    {"right stick left and up", PadState{.right_x = -10923, .right_y = 10923}, (1u << 20) | (1u << 21), 0, 0, -10923,
     10923},
    {"right stick right and down", PadState{.right_x = 10923, .right_y = -10923}, (1u << 22) | (1u << 23), 0, 0, 10923,
     -10923},
    {"-32768 is raised to -32767", PadState{.left_x = -32768, .left_y = -32768, .right_x = -32768, .right_y = -32768},
     0x990000, -32767, -32767, -32767, -32767},
    {"32767 everywhere", PadState{.left_x = 32767, .left_y = 32767, .right_x = 32767, .right_y = 32767}, 0x660000, 32767,
     32767, 32767, 32767},
    {"all at once",
     PadState{.buttons = kEveryButton, .left_trigger = 255, .right_trigger = 255, .left_x = -32768, .left_y = 32767,
              .right_x = 32767, .right_y = -32768},
     0xc3ffff, -32767, 32767, 32767, -32767},
};

// Builds the text that state() logs after its bar, so the two formats have to change together. The
// closing 0 is the reserved field, which must be cleared in each state.
std::string line(uint64_t buttons, int32_t lx, int32_t ly, int32_t rx, int32_t ry, uint32_t attributes) {
  return fmt::format("{:#x} {} {} {} {} {} 0", buttons, lx, ly, rx, ry, attributes);
}

// What the guest's calls reach: the case to show next, and the test's rows.
std::function<void(long)> g_set_pad;

// The guest takes its loop bound from here, so a new row in kCases needs no change in the guest
// program.
void pad_cases(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{std::size(kCases)}; }
// The cast to a signed long matters, as the guest passes -1 for the step after the table. The test
// must fill g_set_pad before the run, because calling an empty std::function throws.
void set_pad(HleResult& r, lift::Interpreter& interp) {
  g_set_pad(static_cast<long>(interp.cpu.x[0]));
  r = HleResult::Ok{0};
}
// The eight fields arrive in x0 to x7. The guest widens its int sticks to long, so the signed
// casts print -32767 as such and not as a huge unsigned number. The sampling number differs from
// run to run, so it goes before a bar where expect_table can split it off and check it by range.
void state(HleResult& r, lift::Interpreter& interp) {
  const auto& x = interp.cpu.x;
  host(interp).host_log.push_back(fmt::format("{}|{:#x} {} {} {} {} {} {}", static_cast<int64_t>(x[0]), x[1],
                                             static_cast<int64_t>(x[2]), static_cast<int64_t>(x[3]),
                                             static_cast<int64_t>(x[4]), static_cast<int64_t>(x[5]), x[6], x[7]));
  r = HleResult::Ok{0};
}

struct HidRun {
  RunReport report;
  std::string stop;
  uint64_t first_sample = 0, last_sample = 0;  // the sampling numbers around the run
};

// Loads the guest program, serves its four host calls and runs it once in the given mode. An error
// from loading or running goes back to the caller through QV_TRY, while a guest that stops early
// is still a success here, with the reason in stop.
Result<HidRun> run_hid_guest(uint64_t mode, std::shared_ptr<platform::PadSource> pad) {
  auto program = QV_TRY(testing::GuestProgram::load("hid", kHidSource));
  program.serve("host_pad_cases", pad_cases, "the number of table cases");
  program.serve("host_set_pad", set_pad, "shows a case's pad");
  program.serve("host_state", state, "logs a state's fields");
  program.serve("host_record", testing::log_value, "logs the value");
  RunOptions run = testing::module_entry_options();
  run.initial_x0 = mode;
  run.step_budget = 10'000'000;
  run.pad = std::move(pad);
  HidRun out;
  // Taken right before the run and again right after it, so the sampling numbers the guest reads
  // must lie between the two, both ends included.
  out.first_sample = system_tick() / kTicksPerHidSample;
  out.report = QV_TRY(program.run(run));
  out.last_sample = system_tick() / kTicksPerHidSample;
  out.stop = testing::stop_text(out.report);
  return out;
}

// Checks the run's log against the table; the sampling numbers lie within the run and never go back.
void expect_table(const HidRun& run) {
  // A failed ASSERT leaves only this function, not the test that called it, so the calls to
  // expect_table come last in their tests.
  ASSERT_EQ(run.stop, "");
  std::vector<std::string> want;
  // The attributes are expected to be 3 in each row, also in those without a controller.
  for (const auto& c : kCases) want.push_back(line(c.buttons, c.lx, c.ly, c.rx, c.ry, 3));
  // Here the attributes are 0 too, although a pad with every button held is showing at that
  // moment.
  for (int i = 0; i < 3; ++i) want.push_back(line(0, 0, 0, 0, 0, 0));  // player 2, handheld, dual Joy-Con
  want.insert(want.end(), {"1", "0", "0"});                            // style sets of players 1 and 2; the mouse

  const auto& log = run.report.host_log;
  // The loop below indexes want by the log's position, so the sizes must agree before it starts.
  ASSERT_EQ(log.size(), want.size());
  uint64_t previous = run.first_sample;
  for (size_t i = 0; i < log.size(); ++i) {
    const char* name = i < std::size(kCases) ? kCases[i].name : "after the table";
    std::string_view got = log[i];
    // Lines from host_record have no bar and are compared whole.
    if (const size_t bar = got.find('|'); bar != std::string_view::npos) {
      // A negative number does not slip through: std::stoull turns "-1" into 18446744073709551615,
      // which fails the upper bound.
      const uint64_t sample = std::stoull(std::string(got.substr(0, bar)));
      // Equal numbers are allowed, since two reads may fall into the same sampling period.
      EXPECT_GE(sample, previous) << name;
      EXPECT_LE(sample, run.last_sample) << name;
      previous = sample;
      got.remove_prefix(bar + 1);
    }
    EXPECT_EQ(got, want[i]) << name;
  }
}

// Holds one state that stays until the test changes it; the test keeps a shared pointer to the
// same object that the run reads from.
class TablePad final : public platform::PadSource {
 public:
  std::optional<PadState> read() override { return showing; }
  std::optional<PadState> showing;
};

TEST(HidGuest, PadStatesAsTheGuestReadsThem) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto pad = std::make_shared<TablePad>();
  // Runs when the guest calls host_set_pad, before its next read, so each read sees exactly the
  // row just chosen.
  g_set_pad = [&](long i) { pad->showing = i < 0 ? PadState{.buttons = kEveryButton} : kCases[i].pad; };
  auto run = run_hid_guest(0, pad);
  ASSERT_TRUE(run) << run.error().text();
  expect_table(*run);
}

// SDL's terms for a table state: y grows downwards (so XInput's -32768 is SDL's
// 32767) and triggers run to 32767, at the rounding boundaries of the cases.
platform::testing::SdlAxes sdl_axes(const PadState& pad) {
  const auto down = [](int16_t y) { return static_cast<int16_t>(y == INT16_MIN ? INT16_MAX : -y); };
  // Only the trigger values used in kCases have an SDL value. A row with another value fails the
  // test at ADD_FAILURE until it gets an entry here.
  const auto trigger = [](uint8_t t) -> int16_t {
    switch (t) {
      case 0: return 0;
      case 64: return 8288;   // 64.497 of 255
      case 65: return 8289;   // 64.505
      case 255: return 32767;
    }
    ADD_FAILURE() << "no SDL value for trigger " << int{t};
    return 0;
  };
  return {pad.left_x, down(pad.left_y), pad.right_x, down(pad.right_y), trigger(pad.left_trigger),
          trigger(pad.right_trigger)};
}

// The table has one entry for each of the 14 bits in kEveryButton. A bit without an entry would be
// dropped silently, and the case would then miss a button it expects. Letters map to the same
// letters; the swap of A with B and X with Y must come from the code under test.
std::vector<SDL_GameControllerButton> sdl_buttons(uint16_t buttons) {
  constexpr std::pair<uint16_t, SDL_GameControllerButton> kMap[] = {
      {pb::kA, SDL_CONTROLLER_BUTTON_A},
      {pb::kB, SDL_CONTROLLER_BUTTON_B},
      {pb::kX, SDL_CONTROLLER_BUTTON_X},
      {pb::kY, SDL_CONTROLLER_BUTTON_Y},
      {pb::kBack, SDL_CONTROLLER_BUTTON_BACK},
      {pb::kStart, SDL_CONTROLLER_BUTTON_START},
      {pb::kLeftThumb, SDL_CONTROLLER_BUTTON_LEFTSTICK},
      {pb::kRightThumb, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
      {pb::kLeftShoulder, SDL_CONTROLLER_BUTTON_LEFTSHOULDER},
      {pb::kRightShoulder, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
      {pb::kDpadUp, SDL_CONTROLLER_BUTTON_DPAD_UP},
      {pb::kDpadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
      {pb::kDpadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT},
      {pb::kDpadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
  };
  std::vector<SDL_GameControllerButton> pressed;
  for (const auto& [bit, sdl] : kMap)
    if (buttons & bit) pressed.push_back(sdl);
  return pressed;
}

TEST(HidGuest, SdlVirtualControllerReachesTheGuest) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  platform::testing::VirtualPad controller;
  // With a real controller present, the guest's reads might come from that one instead of the
  // virtual pad.
  if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller";
  std::string failure;
  g_set_pad = [&](long i) {
    const std::optional<PadState> pad = i < 0 ? PadState{.buttons = kEveryButton} : kCases[i].pad;
    if (!pad) return controller.detach();
    // This runs in the middle of the guest's run, where an ASSERT would leave only the lambda, so
    // the error text is kept and checked after the run.
    if (const std::string attached = controller.attach(); !attached.empty()) failure = attached;
    controller.set(sdl_buttons(pad->buttons), sdl_axes(*pad));
  };
  auto run = run_hid_guest(0, nullptr);  // the host's own source
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(failure, "");
  expect_table(*run);
}

TEST(HidGuest, UnreadableIdAndOutsideOutStop) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  // The sizes tell which access stopped the run: 4 bytes is the npad id, 40 bytes the whole
  // FullKey (two 8-byte fields and six of 4). In each mode the other pointer is valid.
  const struct {
    uint64_t mode;
    const char* text;
  } cases[] = {
      {1, "host read of 4 bytes at 0xfffffffffff00000 is outside guest memory"},
      {2, "host write of 40 bytes at 0xfffffffffff00000 is outside guest memory"},
  };
  for (const auto& c : cases) {
    auto run = run_hid_guest(c.mode, std::make_shared<TablePad>());
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_NE(run->stop.find(c.text), std::string::npos) << run->stop;
  }
}

}  // namespace
}  // namespace qv::boot
