#include "qv-platform/folder_watch.h"

#include <windows.h>

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

// Names, sizes, times and attributes: what a listing of the tree shows.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

}  // namespace

struct FolderWatch::Impl {
  fs::path root;
  HANDLE handle = INVALID_HANDLE_VALUE;

  ~Impl() { disarm(); }

  void disarm() {
    if (handle != INVALID_HANDLE_VALUE) FindCloseChangeNotification(handle);
    handle = INVALID_HANDLE_VALUE;
  }
};

bool FolderWatch::changed() {
  Impl& w = *impl_;
  if (w.handle == INVALID_HANDLE_VALUE) {
    w.handle = FindFirstChangeNotificationW(w.root.c_str(), TRUE, kNotifyFilter);
    return true;
  }
  const DWORD waited = WaitForSingleObject(w.handle, 0);
  if (waited == WAIT_TIMEOUT) return false;
  // Signalled: re-armed for the next look; changes meanwhile stay queued by the system.
  if (waited == WAIT_OBJECT_0 && FindNextChangeNotification(w.handle)) return true;
  w.disarm();
  return true;
}

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::FolderWatch(fs::path root) : impl_(std::make_unique<Impl>()) { impl_->root = std::move(root); }
FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

const fs::path& FolderWatch::root() const { return impl_->root; }

}  // namespace qv::platform
