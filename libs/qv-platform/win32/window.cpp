// The window on Windows. The class is registered once per process; each
// window keeps its own closed flag (reached through GWLP_USERDATA), so a
// second window of the process opens as an open window.

#include "qv-platform/window.h"

#include <mutex>
#include <utility>

#include "win32_util.h"
#define VK_USE_PLATFORM_WIN32_KHR
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace qv::platform {

namespace {

constexpr wchar_t kClassName[] = L"TarnwickFrame";

class Win32Window;

LRESULT CALLBACK present_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The system window keeps a raw pointer to this object, so it must stay at one address while the
// window exists. The window procedure sets resized_ and closed_ directly.
class Win32Window final : public NativeWindow {
 public:
  explicit Win32Window(HINSTANCE instance) : instance_(instance) {}
  ~Win32Window() override {
    if (hwnd_ && IsWindow(hwnd_)) {
      // Cleared first: DestroyWindow sends WM_DESTROY at once, and the procedure must not reach an
      // object already being destroyed.
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }

  // Takes what is queued and returns without waiting. The queue belongs to the calling thread, so
  // this must run on the thread that opened the window, and it serves that thread's other windows
  // too.
  void pump() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  bool closed() const override { return closed_; }
  // Reading clears the flag, so several size changes between two calls are reported once.
  bool take_resized() override { return std::exchange(resized_, false); }

  // Gives nothing once the window is destroyed; a minimised window can report 0 by 0.
  std::optional<WindowSize> client_size() const override {
    RECT r{};
    if (!hwnd_ || !GetClientRect(hwnd_, &r)) return std::nullopt;
    return WindowSize{static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top)};
  }

  Result<void> resize(uint32_t width, uint32_t height) override {
    RECT r{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
    // Grows the wanted client area to the outer size, which SetWindowPos expects; left and top go
    // negative, hence the subtractions. With borders of 8 and a top of 31, 1280x720 becomes -8,
    // -31, 1288, 728, so 1296x759.
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    if (!SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER))
      return fail("the window could not be resized: {}", win32::last_error().text());
    return {};
  }

  Result<WindowPixels> capture() const override {
    const auto size = client_size();
    if (!size || size->width == 0 || size->height == 0) return fail("the window's size could not be read");
    HDC window_dc = GetDC(hwnd_);
    if (!window_dc) return fail("the window could not be captured: {}", win32::last_error().text());
    HDC memory_dc = CreateCompatibleDC(window_dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(size->width);
    info.bmiHeader.biHeight = -static_cast<LONG>(size->height);  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Starts as a failure and is replaced only after a successful copy, so every outcome passes
    // through the same cleanup below.
    Result<WindowPixels> result = fail("the window could not be captured");
    if (memory_dc && bitmap) {
      HGDIOBJ old = SelectObject(memory_dc, bitmap);
      if (BitBlt(memory_dc, 0, 0, static_cast<int>(size->width), static_cast<int>(size->height), window_dc, 0, 0,
                 SRCCOPY)) {
        WindowPixels pixels{size->width, size->height, {}};
        const auto* begin = static_cast<const uint8_t*>(bits);
        // Rows of 32-bit pixels have no padding, so the size is exact: 1280x720 takes 3,686,400
        // bytes. Each pixel is blue, green, red and one spare byte.
        pixels.bytes.assign(begin, begin + static_cast<size_t>(size->width) * size->height * 4);
        // GDI gives the spare byte no meaning; 0xFF makes the pixel opaque if it is read as alpha.
        for (size_t i = 3; i < pixels.bytes.size(); i += 4) pixels.bytes[i] = 0xFF;
        result = std::move(pixels);
      }
      // The bitmap must be out of the device context before it can be deleted.
      SelectObject(memory_dc, old);
    }
    if (bitmap) DeleteObject(bitmap);
    if (memory_dc) DeleteDC(memory_dc);
    ReleaseDC(hwnd_, window_dc);
    return result;
  }

  // Returns a VkResult as a plain number. The entry point is looked up through the caller's loader
  // function, as the Vulkan header is included without prototypes. If it is missing, surface is
  // left untouched; if creation fails, surface takes whatever made holds, which starts as the null
  // handle.
  int32_t create_vulkan_surface(void* instance, void* get_instance_proc, uint64_t& surface) const override {
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(get_instance_proc);
    auto create = reinterpret_cast<PFN_vkCreateWin32SurfaceKHR>(
        gipa(static_cast<VkInstance>(instance), "vkCreateWin32SurfaceKHR"));
    if (!create) return VK_ERROR_EXTENSION_NOT_PRESENT;
    VkWin32SurfaceCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR;
    info.hinstance = instance_;
    info.hwnd = hwnd_;
    VkSurfaceKHR made = VK_NULL_HANDLE;
    const VkResult r = create(static_cast<VkInstance>(instance), &info, nullptr, &made);
    surface = reinterpret_cast<uint64_t>(made);
    return r;
  }
  uint64_t native_id() const override { return reinterpret_cast<uint64_t>(hwnd_); }

  HINSTANCE instance_;
  // Not reset when the user closes the window, which is why the destructor also asks IsWindow.
  HWND hwnd_ = nullptr;
  bool resized_ = false;  // a WM_SIZE came since the last take_resized
  bool closed_ = false;
};

LRESULT CALLBACK present_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    // The pointer is the last argument that open gives to CreateWindowExW. Messages that arrive
    // before this one find no window, hence the null checks below. WM_NCCREATE still goes on to
    // DefWindowProcW, whose result lets creation continue.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_SIZE:
      if (window) window->resized_ = true;
      return 0;
    // Sends WM_DESTROY before it returns, so closed_ is set by the time the close has been
    // handled.
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_DESTROY:
      if (window) window->closed_ = true;
      return 0;
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Registered once: a second registration of the name fails.
Result<void> register_class(HINSTANCE instance) {
  // The lock covers both the test and the registration, so two threads opening windows cannot both
  // register.
  static std::mutex mutex;
  static bool registered = false;
  std::lock_guard lock(mutex);
  if (registered) return {};
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = present_window_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = kClassName;
  // A class that already exists counts as success. Any other failure leaves the flag false, so the
  // next open tries again.
  if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("the window class could not be registered: {}", win32::last_error().text());
  registered = true;
  return {};
}

}  // namespace

Result<std::unique_ptr<NativeWindow>> NativeWindow::open(const std::string& title, uint32_t width, uint32_t height) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  QV_TRY(register_class(instance));
  // Made before the system window, because its address is passed to the window procedure during
  // creation. If creation fails, hwnd_ is null and the destructor has nothing to destroy.
  auto window = std::make_unique<Win32Window>(instance);
  const std::wstring wide_title = utf8_to_wide(title);
  // A fixed allowance for the frame and the caption.
  window->hwnd_ = CreateWindowExW(0, kClassName, wide_title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                                  CW_USEDEFAULT, static_cast<int>(width + 16), static_cast<int>(height + 39), nullptr,
                                  nullptr, instance, window.get());
  if (!window->hwnd_) return fail("the game's window could not be created: {}", win32::last_error().text());
  ShowWindow(window->hwnd_, SW_SHOW);
  return std::unique_ptr<NativeWindow>(std::move(window));
}

// The Vulkan instance must be created with this extension enabled for create_vulkan_surface to
// find its entry point.
const char* window_surface_extension() { return "VK_KHR_win32_surface"; }

}  // namespace qv::platform
