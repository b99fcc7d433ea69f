#include "qv-platform/folder_watch.h"

#include <windows.h>

#include <optional>

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

// Names, sizes, times and attributes: what a listing of the tree shows.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// Which folder a path names: the volume and the file index.
struct FolderIdentity {
  DWORD volume = 0, index_high = 0, index_low = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!read) return std::nullopt;
  return FolderIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

// The subtree's notification follows the folder it was opened on: a root
// renamed away and made again would keep reporting the old folder. A second
// notification on the parent's folder names tells when to look whether the
// path still names the same folder.
struct FolderWatch::Impl {
  fs::path root;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE parent = INVALID_HANDLE_VALUE;
  std::optional<FolderIdentity> identity;

  ~Impl() { disarm(); }

  void arm() {
    parent = FindFirstChangeNotificationW(root.parent_path().c_str(), FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
    handle = FindFirstChangeNotificationW(root.c_str(), TRUE, kNotifyFilter);
    identity = folder_identity(root);
  }

  void disarm() {
    if (handle != INVALID_HANDLE_VALUE) FindCloseChangeNotification(handle);
    if (parent != INVALID_HANDLE_VALUE) FindCloseChangeNotification(parent);
    handle = parent = INVALID_HANDLE_VALUE;
  }

  // A folder name changed beside the root: false while the root is still the folder watched.
  bool root_replaced() {
    if (parent == INVALID_HANDLE_VALUE) return false;
    const DWORD waited = WaitForSingleObject(parent, 0);
    if (waited == WAIT_TIMEOUT) return false;
    if (waited != WAIT_OBJECT_0 || !FindNextChangeNotification(parent)) return true;
    const auto now = folder_identity(root);
    return !now || now != identity;
  }
};

bool FolderWatch::changed() {
  Impl& w = *impl_;
  if (w.handle == INVALID_HANDLE_VALUE) {
    w.disarm();
    w.arm();
    return true;
  }
  if (w.root_replaced()) {
    w.disarm();
    w.arm();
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
