/*
 * Lists a folder's direct entries and answers questions about one folder and the files in it,
 * taking links as they are and not as what they name. list_folder reads everything in one pass of
 * a find handle. OpenFolder keeps only the path, not a system handle, so each later question looks
 * the path up again and sees whatever stands there by then.
 */
#include "qv-platform/folder_listing.h"

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

// The ListSizes argument has no effect here: the find data carries each file's size anyway. Links
// and folders keep size 0.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, ListSizes) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = (folder / L"*").native();
  // FindExInfoBasic leaves out the short 8.3 names, which nothing here reads, and the large fetch
  // asks for bigger batches per query.
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<FolderEntry>{};  // a folder with no entries at all
    return fail(Error::os(static_cast<int>(code)));
  }
  std::vector<FolderEntry> out;
  DWORD failure = ERROR_NO_MORE_FILES;
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      FolderEntry entry{std::filesystem::path(name), EntryKind::File, 0};
      // A reparse point (symbolic link, junction) is never followed.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) entry.kind = EntryKind::Link;
      else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) entry.kind = EntryKind::Folder;
      else entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      out.push_back(std::move(entry));
    }
    if (!FindNextFileW(find, &data)) {
      // Saved before FindClose, which may change the last error.
      failure = GetLastError();
      break;
    }
  }
  FindClose(find);
  // An enumeration that broke off midway is an error, so a caller never takes a partial list for
  // the whole folder.
  if (failure != ERROR_NO_MORE_FILES) return fail(Error::os(static_cast<int>(failure)));
  return out;
}

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win32::last_error());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(Error::os(ERROR_DIRECTORY));
  OpenFolder out;
  out.path_ = folder;
  return out;
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept = default;
OpenFolder::~OpenFolder() = default;

// Gives no size for a missing name, a folder or a link, without saying which of them it was.
std::optional<uint64_t> OpenFolder::regular_file_size(const std::filesystem::path& name) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW((path_ / name).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<FolderStamp> OpenFolder::stamp() const {
  // By path: a folder put in another's place has its own creation time.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  const auto ns = [](const FILETIME& t) {
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    // Moves the epoch from 1601 to 1970 and turns ticks into nanoseconds: 116444736010000000
    // leaves 10000000 ticks, which is 1000000000 ns, one second after 1970 began. Earlier times
    // come out negative, hence the signed type.
    return (ticks - 116444736000000000LL) * 100;  // 100 ns ticks since 1601
  };
  return FolderStamp{ns(data.ftLastWriteTime), ns(data.ftCreationTime)};
}

}  // namespace qv::platform
