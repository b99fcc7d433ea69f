// Another process's window through user32 and gdi32.

#include "qv-platform/foreign_window.h"

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

namespace {

HWND hwnd_of(WindowId window) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window)); }

}  // namespace

bool set_window_title(WindowId window, std::string_view title) {
  // The wide copy also supplies the terminating null that SetWindowTextW needs and a string_view
  // does not promise.
  const std::wstring wide = utf8_to_wide(title);
  return SetWindowTextW(hwnd_of(window), wide.c_str()) != 0;
}

WindowIconsSet set_window_icons(WindowId window, const std::filesystem::path& ico) {
  WindowIconsSet set;
  const struct {
    int size;
    WPARAM which;
    bool WindowIconsSet::*flag;
  } kSizes[] = {{32, ICON_BIG, &WindowIconsSet::big}, {16, ICON_SMALL, &WindowIconsSet::small}};
  // Each size stands alone: if only the 32-pixel image loads, big is true and small stays false. A
  // flag means the image loaded and the message was sent; the window's reply is not looked at.
  for (const auto& s : kSizes) {
    // Shared with nobody and never freed: the window keeps showing it.
    HANDLE icon = LoadImageW(nullptr, ico.c_str(), IMAGE_ICON, s.size, s.size, LR_LOADFROMFILE);
    if (!icon) continue;
    SendMessageW(hwnd_of(window), WM_SETICON, s.which, reinterpret_cast<LPARAM>(icon));
    set.*s.flag = true;
  }
  return set;
}

Result<WindowPixels> capture_client_area(WindowId window) {
  const HWND w = hwnd_of(window);
  RECT client{};
  if (!GetClientRect(w, &client)) return fail(win32::last_error());
  const int width = client.right - client.left, height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return fail("the window has no client area");
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  // Made from the screen DC, because a new memory DC holds a monochrome bitmap and would yield
  // another one.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  constexpr UINT kClientOnly = 0x1, kRenderFullContent = 0x2;  // PW_CLIENTONLY | PW_RENDERFULLCONTENT
  const bool drawn = PrintWindow(w, memory, kClientOnly | kRenderFullContent) != 0;
  // GetDIBits requires that the bitmap is not selected into a DC, so it comes out before the read.
  SelectObject(memory, old);
  WindowPixels out{uint32_t(width), uint32_t(height), std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // GetDIBits returns the number of rows copied, so fewer than height counts as failure. The
  // result is kept until the GDI objects are released, so both outcomes free them.
  const bool read = drawn && GetDIBits(memory, bitmap, 0, UINT(height), out.bytes.data(), &info, DIB_RGB_COLORS) == height;
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!read) return fail("the window could not be drawn into a bitmap");
  return out;
}

// The high bit means down at this moment; the mask drops the low bit, which concerns earlier
// presses.
bool f10_key_held() { return (GetAsyncKeyState(VK_F10) & 0x8000) != 0; }

}  // namespace qv::platform
