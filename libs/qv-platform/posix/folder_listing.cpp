/*
 * Lists a folder's entries in one pass, and keeps a folder open for later questions about its
 * files and its own times. Both ask relative to an open descriptor and never follow a link at the
 * entry itself. OpenFolder owns its descriptor, with -1 marking one that holds none.
 */
#include "qv-platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qv::platform {

namespace {

// Closes the stream on every way out of list_folder, the error returns included.
struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, ListSizes sizes) {
  Dir dir{::opendir(folder.c_str())};
  if (!dir.d) return fail(Error::os(errno));
  const int fd = ::dirfd(dir.d);
  std::vector<FolderEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.d);
    if (!e) {
      if (errno != 0) return fail(Error::os(errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry{e->d_name, EntryKind::Other, 0};
    switch (e->d_type) {
      case DT_DIR: entry.kind = EntryKind::Folder; break;
      case DT_LNK: entry.kind = EntryKind::Link; break;
      case DT_REG:
        // The directory record already gives the type, so a stat is needed only for the size.
        if (sizes == ListSizes::Skip) {
          entry.kind = EntryKind::File;
          break;
        }
        [[fallthrough]];
      // Some file systems report no type, so the entry is looked up even when sizes are skipped.
      case DT_UNKNOWN: {
        // Relative to the open folder: no path walk per entry.
        struct stat st {};
        // An entry that cannot be looked up, for instance one removed since it was read, is left
        // out without failing the listing.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entry.kind = kind_of(st.st_mode);
        if (entry.kind == EntryKind::File) entry.size = static_cast<uint64_t>(st.st_size);
        break;
      }
      default: break;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
  OpenFolder out;
  // O_DIRECTORY makes opening anything but a folder fail.
  out.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd_ < 0) return fail(Error::os(errno));
  return out;
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> OpenFolder::regular_file_size(const std::filesystem::path& name) const {
  struct stat st {};
  // A link gives none even when it points to a regular file.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<FolderStamp> OpenFolder::stamp() const {
  struct stat st {};
  // A removed folder still answers through the open descriptor, but its link count is 0.
  if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) return std::nullopt;
  // 2 s and 5 ns become 2'000'000'005.
  const auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FolderStamp{ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace qv::platform
