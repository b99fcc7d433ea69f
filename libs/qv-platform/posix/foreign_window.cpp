// Another client's window through the X server: properties for the title and
// the icons, GetImage for the picture, QueryKeymap for F10.

#include "qv-platform/foreign_window.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <xcb/xcb.h>

namespace qv::platform {

namespace {

// Reads and changes windows that belong to other X clients, and polls the keyboard for F10. The
// title, icon and capture calls each open a connection of their own and drop it on return, so they
// share no state. Changes go through change_property, which waits for the server's verdict.
// f10_key_held instead keeps one connection and the looked-up key codes in a static behind a
// mutex, and connects anew once that connection has broken.
constexpr uint32_t kKeysymF10 = 0xffc7;

// xcb hands out replies and errors from malloc, so they are released with free; a null reply is
// simply an empty pointer.
template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

struct Connection {
  xcb_connection_t* c = nullptr;
  Connection() : c(xcb_connect(nullptr, nullptr)) {}
  ~Connection() { xcb_disconnect(c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // xcb_connect reports failure through the connection object rather than a null pointer, so this
  // must be asked before the first request.
  bool ok() const { return xcb_connection_has_error(c) == 0; }
};

// The 0 asks the server to create a missing atom, so XCB_ATOM_NONE here means that the request
// itself failed.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  XReply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr), std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A property change is not answered: a checked request tells whether the window took it.
bool change_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, uint8_t format,
                     uint32_t count, const void* data) {
  const xcb_void_cookie_t done = xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, w, property, type, format,
                                                             count, data);
  XReply<xcb_generic_error_t> error(xcb_request_check(c, done), std::free);
  return !error;
}

}  // namespace

bool set_window_title(WindowId window, std::string_view title) {
  Connection x;
  if (!x.ok()) return false;
  const auto w = xcb_window_t(window);
  const xcb_atom_t net_name = intern(x.c, "_NET_WM_NAME"), utf8 = intern(x.c, "UTF8_STRING");
  const auto n = uint32_t(title.size());
  bool ok = change_property(x.c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, n, title.data());
  // The call stands left of the &&, so the UTF-8 name is written even if WM_NAME was refused; the
  // result is true only if each attempted write succeeded.
  if (net_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
    ok = change_property(x.c, w, net_name, utf8, 8, n, title.data()) && ok;
  return ok;
}

WindowIconsSet set_window_icons(WindowId window, const std::filesystem::path& ico) {
  WindowIconsSet set;
  auto bytes = read_file(ico);
  if (!bytes) return set;
  // One property holds every size: width, height, then the pixels, for each.
  std::vector<uint32_t> data;
  for (const uint32_t size : {32u, 16u}) {
    auto image = ico_image_argb(*bytes, size);
    if (!image) continue;
    // A size the icon file lacks adds nothing, not even its width and height, so the blocks stay
    // contiguous for whoever reads the property.
    data.push_back(size);
    data.push_back(size);
    data.insert(data.end(), image->begin(), image->end());
    (size == 32 ? set.big : set.small) = true;
  }
  if (data.empty()) return set;
  Connection x;
  const xcb_atom_t icon = x.ok() ? intern(x.c, "_NET_WM_ICON") : xcb_atom_t(XCB_ATOM_NONE);
  // With format 32 the count is in 32-bit values, not bytes. On failure an empty result is
  // returned, because the flags in set were raised before anything reached the window.
  if (icon == XCB_ATOM_NONE ||
      !change_property(x.c, xcb_window_t(window), icon, XCB_ATOM_CARDINAL, 32, uint32_t(data.size()), data.data()))
    return {};
  return set;
}

Result<WindowPixels> capture_client_area(WindowId window) {
  Connection x;
  if (!x.ok()) return fail("no X display to capture from");
  const auto w = xcb_window_t(window);
  XReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, w), nullptr), std::free);
  if (!geo) return fail("the window {:#x} is gone", window);
  if (geo->width == 0 || geo->height == 0) return fail("the window has no client area");
  xcb_generic_error_t* raw_error = nullptr;
  // The window may shrink or vanish after its geometry was read; the server then answers with an
  // error instead of an image, which is reported below. ~0u asks for all planes.
  XReply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(x.c, xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geo->width, geo->height, ~0u),
                          &raw_error),
      std::free);
  // Takes ownership of the error, if there is one. A lost connection can leave both image and
  // error null, which gives code 0 in the message.
  XReply<xcb_generic_error_t> error(raw_error, std::free);
  if (!image) return fail("the window could not be read (X error {})", error ? int(error->error_code) : 0);
  // Only 24 and 32 bit visuals are stored as 4 bytes a pixel, blue first.
  if (image->depth != 24 && image->depth != 32) return fail("a window of depth {} cannot be captured", image->depth);
  // Widened before multiplying, as two 16-bit sides can overflow an int. A 1920 by 1080 window
  // needs 8294400 bytes.
  const size_t bytes = size_t(geo->width) * geo->height * 4;
  if (size_t(xcb_get_image_data_length(image.get())) < bytes) return fail("the window's picture is short");
  WindowPixels out{geo->width, geo->height, {}};
  const uint8_t* data = xcb_get_image_data(image.get());
  // The pixels live inside the reply, which is freed on return, so they are copied out.
  out.bytes.assign(data, data + bytes);
  return out;
}

namespace {

// The keymap is asked every frame while the game runs: one connection kept
// for it, with F10's key codes looked up once.
struct KeyWatch {
  std::unique_ptr<Connection> x;
  std::vector<xcb_keycode_t> f10;
};

bool open_key_watch(KeyWatch& k) {
  k.x = std::make_unique<Connection>();
  if (!k.x->ok()) return false;
  const xcb_setup_t* setup = xcb_get_setup(k.x->c);
  // Both ends of the range count: key codes 8 to 255 give 248.
  const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
  XReply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(k.x->c, xcb_get_keyboard_mapping(k.x->c, xcb_keycode_t(first), uint8_t(count)),
                                     nullptr),
      std::free);
  if (!map || map->keysyms_per_keycode == 0) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
  // The table is flat, with per keysyms for each key code. With first 8 and per 7, key code 76 is
  // row 68 and owns entries 476 to 482. The second condition stops before a row that the reply
  // does not hold in full.
  for (int i = 0; i < count && (i + 1) * per <= total; ++i)
    for (int j = 0; j < per; ++j)
      if (syms[i * per + j] == kKeysymF10) k.f10.push_back(xcb_keycode_t(first + i));
  return true;
}

}  // namespace

bool f10_key_held() {
  static std::mutex mutex;
  static KeyWatch watch;
  std::lock_guard lock(mutex);
  if (!watch.x || !watch.x->ok()) {
    // Clears the old key codes along with the broken connection, since open_key_watch appends to
    // the list.
    watch = {};
    if (!open_key_watch(watch)) return false;
  }
  XReply<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(watch.x->c, xcb_query_keymap(watch.x->c), nullptr),
                                        std::free);
  if (!keys) return false;
  // The keymap is a bit vector with one bit per key code: code 76 is bit 4 of byte 9. Any one of
  // F10's codes being down is enough.
  for (const xcb_keycode_t code : watch.f10)
    if (keys->keys[code / 8] & (1u << (code % 8))) return true;
  return false;
}

}  // namespace qv::platform
