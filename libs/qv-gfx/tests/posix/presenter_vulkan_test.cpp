// The game window on lavapipe under an X server: frames read back through the
// server (xcb_get_image) pixel for pixel, resizing, closing from another X
// client, and a second window in the same process.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv-gfx/presenter.h"

namespace qv::gfx {
namespace {

// A frame whose every pixel differs from its neighbours: 4 bytes B, G, R, A.
std::vector<uint8_t> frame_of(uint32_t width, uint32_t height, uint8_t seed) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &bytes[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x + seed);
      p[1] = static_cast<uint8_t>(y * 3 + seed);
      p[2] = static_cast<uint8_t>((x >> 8) * 16 + (y >> 8) * 64 + x * y);
      p[3] = 0x80;
    }
  return bytes;
}

// The first pixel where the window does not show source pixel (x * fw / w, y * fh / h), opaque.
std::string first_difference(const platform::WindowPixels& shown, const std::vector<uint8_t>& frame, uint32_t fw,
                             uint32_t fh) {
  for (uint32_t y = 0; y < shown.height; ++y)
    for (uint32_t x = 0; x < shown.width; ++x) {
      const uint64_t sx = uint64_t{x} * fw / shown.width, sy = uint64_t{y} * fh / shown.height;
      const uint8_t* want = &frame[(sy * fw + sx) * 4];
      const uint8_t* got = &shown.bytes[(size_t{y} * shown.width + x) * 4];
      if (std::memcmp(want, got, 3) != 0 || got[3] != 0xFF)
        return fmt::format("({}, {}) shows {:02x}{:02x}{:02x} for {:02x}{:02x}{:02x}", x, y, got[0], got[1], got[2],
                           want[0], want[1], want[2]);
    }
  return "";
}

Presenter open(uint32_t width = 1280, uint32_t height = 720) {
  auto made = Presenter::open_window("Tarnwick test", width, height);
  if (!made) {
    ADD_FAILURE() << made.error().text();
    std::abort();
  }
  return std::move(*made);
}

// An X server resets when its last client leaves, and refuses connections
// meanwhile; one idle client for the whole program keeps the server up
// between one window and the next, as the launcher's own window does.
class ServerKeeper : public ::testing::Environment {
 public:
  void SetUp() override { c_ = xcb_connect(nullptr, nullptr); }
  void TearDown() override { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_ = nullptr;
};
const auto* const kKeeper = ::testing::AddGlobalTestEnvironment(new ServerKeeper);

TEST(PresenterWindow, FramesReachTheScreenExactlyFittedToTheWindow) {
  struct Case {
    uint32_t window_width, window_height, frame_width, frame_height;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720},  // same size: one copy
      {1280, 720, 640, 360},   // every source pixel a 2x2 block
      {1000, 700, 1280, 720},  // source column x * 1280 / 1000
      {320, 200, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} frame in {}x{}", c.frame_width, c.frame_height, c.window_width, c.window_height));
    Presenter presenter = open(c.window_width, c.window_height);
    ASSERT_EQ(presenter.extent(), (Extent{c.window_width, c.window_height}));
    const auto frame = frame_of(c.frame_width, c.frame_height, 1);
    ASSERT_EQ(presenter.present(frame, c.frame_width, c.frame_height), true);
    const auto shown = presenter.window().capture();
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_EQ(shown->width, c.window_width);
    ASSERT_EQ(shown->height, c.window_height);
    EXPECT_EQ(first_difference(*shown, frame, c.frame_width, c.frame_height), "");
  }
}

TEST(PresenterWindow, ShortFramesFailExtraBytesAreIgnored) {
  Presenter presenter = open(64, 64);
  const auto result = presenter.present(std::vector<uint8_t>(15), 2, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "a 2x2 frame needs 16 bytes, but 15 were given");
  auto frame = frame_of(2, 2, 9);
  frame.resize(20, 0xFF);
  ASSERT_EQ(presenter.present(frame, 2, 2), true);
  EXPECT_EQ(first_difference(*presenter.window().capture(), frame, 2, 2), "");
}

TEST(PresenterWindow, AResizeBetweenPresentsShowsTheNextFrameAtTheNewExtent) {
  Presenter presenter = open();
  const auto first = frame_of(1280, 720, 3);
  ASSERT_EQ(presenter.present(first, 1280, 720), true);
  ASSERT_TRUE(presenter.window().resize(800, 500));
  const auto second = frame_of(1280, 720, 77);
  ASSERT_EQ(presenter.present(second, 1280, 720), true);
  EXPECT_EQ(presenter.extent(), (Extent{800, 500}));
  const auto shown = presenter.window().capture();
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width, 800u);
  EXPECT_EQ(first_difference(*shown, second, 1280, 720), "");

  // And back up, to a size of its own.
  ASSERT_TRUE(presenter.window().resize(1100, 650));
  ASSERT_EQ(presenter.present(first, 1280, 720), true);
  EXPECT_EQ(presenter.extent(), (Extent{1100, 650}));
  EXPECT_EQ(first_difference(*presenter.window().capture(), first, 1280, 720), "");
}

// What a window manager sends when the user closes the window, from a client of its own.
void send_delete_window(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply->atom;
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

TEST(PresenterWindow, ClosedFromAnotherClientTheNextPresentIsFalseAndASecondWindowShowsFrames) {
  const auto frame = frame_of(320, 200, 5);
  {
    Presenter first = open(320, 200);
    ASSERT_EQ(first.present(frame, 320, 200), true);
    send_delete_window(static_cast<uint32_t>(first.window().native_id()));
    EXPECT_EQ(first.present(frame, 320, 200), false);
    EXPECT_EQ(first.present(frame, 320, 200), false);
    EXPECT_FALSE(first.pump());
  }
  Presenter second = open(320, 200);
  const auto other = frame_of(320, 200, 200);
  ASSERT_EQ(second.present(other, 320, 200), true);
  EXPECT_TRUE(second.pump());
  EXPECT_EQ(first_difference(*second.window().capture(), other, 320, 200), "");
}

TEST(PresenterWindow, ManyFramesInARowEachShown) {
  Presenter presenter = open(256, 128);
  for (uint8_t seed = 0; seed < 12; ++seed) {
    const auto frame = frame_of(256, 128, static_cast<uint8_t>(seed * 17));
    ASSERT_EQ(presenter.present(frame, 256, 128), true) << int{seed};
    ASSERT_EQ(first_difference(*presenter.window().capture(), frame, 256, 128), "") << int{seed};
  }
}

// The top-level windows of the X server whose WM_NAME is `title`.
size_t windows_titled(const std::string& title) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  size_t found = 0;
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* name = xcb_get_property_reply(
          c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr);
      if (name) {
        const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                               static_cast<size_t>(xcb_get_property_value_length(name)));
        found += text == title;
        std::free(name);
      }
    }
    std::free(tree);
  }
  xcb_disconnect(c);
  return found;
}

// Last in the file: the loader is left without drivers while it runs.
TEST(PresenterWindow, AFailedOpenDestroysTheWindowItMade) {
  {
    Presenter open_one = open(64, 64);
    ASSERT_EQ(windows_titled("Tarnwick test"), 1u);  // the check sees a live window
  }
  ASSERT_EQ(setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1), 0);
  auto failed = Presenter::open_window("Tarnwick failing window", 64, 64);
  unsetenv("VK_ICD_FILENAMES");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("the window's Vulkan instance failed: ")) << failed.error().text();
  EXPECT_EQ(windows_titled("Tarnwick failing window"), 0u);
}

}  // namespace
}  // namespace qv::gfx
