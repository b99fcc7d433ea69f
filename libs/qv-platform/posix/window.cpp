// The window on an X server through XCB. Each window has a connection of its
// own, so a window closed or failed never disturbs the next one.

#include "qv-platform/window.h"

#include <xcb/xcb.h>
#define VK_USE_PLATFORM_XCB_KHR
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string_view>
#include <utility>

namespace qv::platform {

namespace {

// The codes come from xcb_connection_has_error, but open also passes the invalid-screen code
// itself when the server has fewer screens than the display name asks for.
const char* connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection to the X server failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks a needed extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long for the X server";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return "the X server could not be reached";
  }
}

// The 0 lets the server create an atom that does not exist yet. Waiting for the reply is a round
// trip, and no reply gives XCB_ATOM_NONE, which open checks before it sets the UTF-8 title.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Owns the connection as well as the window, and the destructor ends both. Events are read only in
// pump, which records them in closed_ and resized_; closed and take_resized report just those
// flags, so they show nothing new until pump has run.
class XcbWindow final : public NativeWindow {
 public:
  XcbWindow(xcb_connection_t* c, xcb_window_t w, xcb_atom_t protocols, xcb_atom_t delete_window, WindowSize size)
      : c_(c), window_(w), protocols_(protocols), delete_window_(delete_window), known_size_(size) {}

  ~XcbWindow() override {
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
    xcb_disconnect(c_);
  }

  void pump() override {
    // The poll does not block. Each event is allocated by XCB and has to be freed here, so the
    // cases leave the switch with break and not with return.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      // The top bit marks an event sent by another client. A window manager's message arrives as
      // 161, and masking gives 33, which is XCB_CLIENT_MESSAGE.
      switch (event->response_type & 0x7F) {
        case XCB_CLIENT_MESSAGE: {
          const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
          // This is the manager's request to close, which it sends because open listed
          // WM_DELETE_WINDOW in the window's WM_PROTOCOLS.
          if (message->type == protocols_ && message->format == 32 && message->data.data32[0] == delete_window_)
            close();
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
          const WindowSize size{configure->width, configure->height};
          // Configure events also come when a window only moves, so the size is compared with the
          // last one seen before a resize is reported.
          if (configure->window == window_ && size != known_size_) {
            known_size_ = size;
            resized_ = true;
          }
          break;
        }
        case XCB_DESTROY_NOTIFY: closed_ = true; break;
        default: break;
      }
      std::free(event);
    }
    // A broken connection cannot show anything again.
    if (xcb_connection_has_error(c_)) closed_ = true;
  }

  bool closed() const override { return closed_; }
  // Reading clears the flag: several size changes within one pump are reported as a single resize.
  bool take_resized() override { return std::exchange(resized_, false); }

  // Asks the server and waits for its answer, so the size can be newer than known_size_, which
  // changes only in pump. Empty when the server gives no geometry, for example once the window is
  // gone.
  std::optional<WindowSize> client_size() const override {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
    if (!g) return std::nullopt;
    const WindowSize size{g->width, g->height};
    std::free(g);
    return size;
  }

  // known_size_ is left alone, so the configure event that follows a real change still makes
  // take_resized return true.
  Result<void> resize(uint32_t width, uint32_t height) override {
    const uint32_t values[] = {width, height};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    // A round trip, so the server has applied it before anyone asks.
    if (!client_size()) return fail("the window could not be resized");
    return {};
  }

  Result<WindowPixels> capture() const override {
    const auto size = client_size();
    if (!size) return fail("the window's size could not be read");
    xcb_generic_error_t* error = nullptr;
    // The plane mask ~0u asks for all bits of each pixel. The server refuses the request when the
    // window is not visible on the screen, for instance after close has unmapped it.
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, static_cast<uint16_t>(size->width),
                                static_cast<uint16_t>(size->height), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(c_, cookie, &error);
    if (!reply) {
      const int code = error ? error->error_code : 0;
      std::free(error);
      return fail("the window could not be captured (X error {})", code);
    }
    WindowPixels pixels{size->width, size->height, {}};
    const uint8_t* data = xcb_get_image_data(reply);
    const size_t length = static_cast<size_t>(xcb_get_image_data_length(reply));
    // Four bytes a pixel with no padding between rows: 640 by 480 must give 1228800 bytes. Any
    // other layout is refused rather than misread.
    const size_t expected = static_cast<size_t>(size->width) * size->height * 4;
    if (reply->depth != 24 || length != expected) {
      std::free(reply);
      return fail("the window's pixels are not 32-bit (depth {}, {} bytes)", reply->depth, length);
    }
    // The pixel data lies inside the reply, so it is copied before the reply is freed.
    pixels.bytes.assign(data, data + length);
    std::free(reply);
    // The server keeps no alpha for a depth-24 window: it shows opaque.
    for (size_t i = 3; i < pixels.bytes.size(); i += 4) pixels.bytes[i] = 0xFF;
    return pixels;
  }

  // The loader's entry point is passed in because VK_NO_PROTOTYPES leaves no Vulkan function to
  // link against. The surface refers to this connection and window, so it must be destroyed before
  // this object. When the create function is missing, the surface argument stays as it was.
  int32_t create_vulkan_surface(void* instance, void* get_instance_proc, uint64_t& surface) const override {
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(get_instance_proc);
    auto create = reinterpret_cast<PFN_vkCreateXcbSurfaceKHR>(
        gipa(static_cast<VkInstance>(instance), "vkCreateXcbSurfaceKHR"));
    if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkXcbSurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
    info.connection = c_;
    info.window = window_;
    VkSurfaceKHR made = VK_NULL_HANDLE;
    const VkResult r = create(static_cast<VkInstance>(instance), &info, nullptr, &made);
    surface = reinterpret_cast<uint64_t>(made);
    return r;
  }
  uint64_t native_id() const override { return window_; }

 private:
  // Only hides the window. The window and connection live on until the destructor, so a Vulkan
  // surface made from them still has something to refer to.
  void close() {
    closed_ = true;
    xcb_unmap_window(c_, window_);
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_atom_t protocols_, delete_window_;
  WindowSize known_size_;  // as the last configure event gave it
  bool resized_ = false;
  // Once true it stays true; a closed window is not opened again.
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<NativeWindow>> NativeWindow::open(const std::string& title, uint32_t width, uint32_t height) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // A server whose last client just left resets and refuses connections for
  // a moment: try again briefly before giving up.
  for (int attempt = 0; attempt < 20 && xcb_connection_has_error(c) == XCB_CONN_ERROR; ++attempt) {
    // xcb_connect returns an object even when it fails, and that object too has to be released,
    // here and on the error path below. Twenty waits of 50 ms make the retries last about one
    // second, and only for a plain connection error.
    xcb_disconnect(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c = xcb_connect(nullptr, &screen_number);
  }
  if (const int code = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    const char* display = std::getenv("DISPLAY");
    return fail("the game's window could not be created: {} (DISPLAY {})", connection_error_text(code),
                display && *display ? display : "is not set");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // A display name such as ":0.1" gives screen number 1 and so one step. When the number is too
  // high, rem reaches 0 and the check below reports it.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return fail("the game's window could not be created: {}", connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  }
  const xcb_screen_t* screen = screens.data;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  // The values must follow the order of the mask's bits, back pixel before event mask.
  // STRUCTURE_NOTIFY is what brings the configure and destroy events to pump.
  const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  // X sizes have 16 bits and may not be zero: 0 becomes 1 and 70000 becomes 65535, where a bare
  // cast would leave 4464.
  const auto w = static_cast<uint16_t>(std::min<uint32_t>(std::max<uint32_t>(width, 1), 0xFFFF));
  const auto h = static_cast<uint16_t>(std::min<uint32_t>(std::max<uint32_t>(height, 1), 0xFFFF));
  // The checked form waits for the server's verdict, so a refusal is reported here and does not
  // turn up later as an error among the events.
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0,
                                   XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values));
  if (error) {
    const int code = error->error_code;
    std::free(error);
    xcb_disconnect(c);
    return fail("the game's window could not be created: the X server refused it (X error {})", code);
  }
  const xcb_atom_t protocols = intern(c, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = intern(c, "WM_DELETE_WINDOW");
  // From here the window is owned, so every later failure destroys it.
  auto made = std::make_unique<XcbWindow>(c, window, protocols, delete_window, WindowSize{w, h});
  // Without this entry a window manager would typically cut the connection on a close, and pump
  // would never see the request.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &delete_window);
  // The STRING type means Latin-1, so the title is also set as UTF-8 below, which managers that
  // know _NET_WM_NAME prefer.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  if (const xcb_atom_t net_name = intern(c, "_NET_WM_NAME"), utf8 = intern(c, "UTF8_STRING");
      net_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, net_name, utf8, 8, static_cast<uint32_t>(title.size()),
                        title.data());
  xcb_map_window(c, window);
  // Asking for the size sends the buffered requests and proves that the connection still answers.
  // On failure, made destroys the window and closes the connection.
  if (!made->client_size()) return fail("the game's window could not be created: the X server did not answer");
  return std::unique_ptr<NativeWindow>(std::move(made));
}

const char* window_surface_extension() { return "VK_KHR_xcb_surface"; }

}  // namespace qv::platform
