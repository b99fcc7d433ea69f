// The game window of a boot run on lavapipe under an X server: guest code
// writes its textures with nvnTextureWriteTexels and presents them, and the
// window read back through the server shows each one, scaled to 1280x720.
// Closing it from a second X client ends the display and the run goes on; a
// second run in the same process opens a window of its own.

#include <xcb/xcb.h>

#include <cstring>

#include <fmt/ranges.h>

#include "libs/qv-boot/nvn/tests/posix/nvn_win_guest.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot {
namespace {

using Lines = std::vector<std::string>;

// An X server resets when its last client leaves and refuses connections
// meanwhile; one idle client keeps it up between one run's window and the next.
class ServerKeeper : public ::testing::Environment {
 public:
  void SetUp() override { c_ = xcb_connect(nullptr, nullptr); }
  void TearDown() override {
    xcb_disconnect(c_);
    c_ = nullptr;
  }
  // A death test's child exits without TearDown; its connection goes with it.
  ~ServerKeeper() override {
    if (c_) xcb_disconnect(c_);
  }

 private:
  xcb_connection_t* c_ = nullptr;
};
const auto* const kKeeper = ::testing::AddGlobalTestEnvironment(new ServerKeeper);

// What a window manager sends when the user closes the window, from a client of its own.
void send_delete_window(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: the server has it
  xcb_disconnect(c);
}

// The first pixel where the window does not show the guest's RGBA picture
// scaled by nearest neighbour, as blue, green, red; "" when none.
std::string first_difference(const platform::WindowPixels& shown, const uint8_t* rgba, uint64_t width, uint64_t height) {
  for (uint32_t y = 0; y < shown.height; ++y)
    for (uint32_t x = 0; x < shown.width; ++x) {
      const uint8_t* want = rgba + ((y * height / shown.height) * width + x * width / shown.width) * 4;
      const uint8_t* got = &shown.bytes[(size_t{y} * shown.width + x) * 4];
      if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0])
        return fmt::format("({}, {}) shows {:02x}{:02x}{:02x}", x, y, got[2], got[1], got[0]);
    }
  return "";
}

class NvnWinWindowGuest : public testing::WindowGuest {
 protected:
  void SetUp() override {
    WindowGuest::SetUp();
    registry_add(registry_, "qv_check_screen", check_screen, "compares the game window with a picture");
    registry_add(registry_, "qv_close_window", close_window, "closes the game window from another X client");
    registry_add(registry_, "qv_report_window_open", report_window_open, "logs whether the game window is open");
  }

  static void check_screen(HleResult& r, lift::Interpreter& interp) {
    const uint64_t width = arg_u64(interp, 1), height = arg_u64(interp, 2);
    const uint8_t* picture = interp.machine.memory.data() + arg_u64(interp, 0);
    const std::string line = with_family_state<GameWindowState>(interp, [&](GameWindowState& game) -> std::string {
      if (!game.presenter) return "screen: no window";
      const auto shown = game.presenter->window().capture();
      if (!shown) return "screen: " + shown.error().text();
      const std::string difference = first_difference(*shown, picture, width, height);
      return fmt::format("screen {}x{}{}", shown->width, shown->height, difference.empty() ? "" : " differs at " + difference);
    });
    host(interp).host_log.push_back(line);
    r = HleResult::Ok{0};
  }

  static void close_window(HleResult& r, lift::Interpreter& interp) {
    const auto id = with_family_state<GameWindowState>(interp, [](GameWindowState& game) -> std::optional<uint64_t> {
      if (!game.presenter) return std::nullopt;
      return game.presenter->window().native_id();
    });
    if (id) send_delete_window(static_cast<uint32_t>(*id));
    r = HleResult::Ok{0};
  }

  static void report_window_open(HleResult& r, lift::Interpreter& interp) {
    const bool open = with_family_state<GameWindowState>(interp, [](GameWindowState& game) { return game.presenter.has_value(); });
    host(interp).host_log.push_back(open ? "window open" : "no window");
    r = HleResult::Ok{0};
  }
};

TEST_F(NvnWinWindowGuest, PresentedTexturesAreOnScreenUntilTheWindowIsClosedAndASecondRunShowsItsOwn) {
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(fmt::format("run {}", run_number + 1));
    const auto got = run("show", 0, "Tarnwick boot test");
    EXPECT_EQ(got.stop, "returned");
    EXPECT_EQ(got.log, Lines({"report 0x0", "screen 1280x720", "report 0x1", "screen 1280x720", "report 0x2",
                              "screen 1280x720", "report 0x0", "screen 1280x720", "no window", "frames 6"}));
    ASSERT_EQ(got.gfx.size(), 4u) << fmt::format("{}", fmt::join(got.gfx, "\n"));
    EXPECT_TRUE(got.gfx[0].ends_with(": 3 textures of 64x36, format 0x25, present interval 1")) << got.gfx[0];
    EXPECT_EQ(got.gfx[1], "gfx: first frame on screen (64x36)");
    EXPECT_TRUE(got.gfx[2].starts_with("gfx: first frame presented on window 0x") && got.gfx[2].ends_with(" (texture 0)"))
        << got.gfx[2];
    EXPECT_EQ(got.gfx[3], "gfx: the window was closed; frames are counted only from here");
  }
}

TEST_F(NvnWinWindowGuest, AfterADisplayFailureTheOpenWindowIsStillPumpedAndCanClose) {
  const auto got = run("show_then_fail", 0, "Tarnwick boot test");
  EXPECT_EQ(got.stop, "returned");
  EXPECT_EQ(got.log, Lines({"screen 1280x720", "window open", "no window", "frames 4"}));
  ASSERT_EQ(got.gfx.size(), 4u) << fmt::format("{}", fmt::join(got.gfx, "\n"));
  EXPECT_EQ(got.gfx[1], "gfx: first frame on screen (64x36)");
  EXPECT_EQ(got.gfx[3], "gfx: the game's frames cannot be shown: a 0x1 swap texture cannot be shown yet");
}

}  // namespace
}  // namespace qv::boot
