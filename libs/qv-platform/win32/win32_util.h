#pragma once
// Small Win32 helpers shared by the backend's files: the last error as an
// Error and an owned HANDLE. Not for use outside win32/. (UTF-8 <-> UTF-16 is
// qv-core's utf8_to_wide / wide_to_utf8.)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

#include "qv-core/error.h"
#include "qv-core/utf8.h"

namespace qv::platform::win32 {

inline Error last_error() { return Error::os(static_cast<int>(GetLastError())); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace qv::platform::win32
