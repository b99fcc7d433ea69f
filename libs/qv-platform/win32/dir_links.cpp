// Junctions through FSCTL_SET_REPARSE_POINT: the same link mklink /J makes,
// without starting cmd, so a folder path cmd would split is no obstacle.

#include "qv-platform/dir_links.h"
#include "qv-platform/dir_links_native.h"
#include "qv-platform/win32/win32_util.h"

#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv::platform {

namespace {

// The mount-point form of a reparse buffer: the tag and data length, then the
// offsets and lengths (in bytes) of the two names inside the path buffer.
struct MountPointHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};
constexpr size_t kReparseHeaderBytes = 8;  // tag, data_length, reserved

Error with_path(Error e, std::string_view what, const std::filesystem::path& path) {
  return std::move(e).context("{} {}", what, wide_to_utf8(path.wstring()));
}

}  // namespace

Result<PathKind> entry_kind(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return fail(Error::os(static_cast<int>(code)));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return fail(win32::last_error());
    FindClose(find);
    // Junctions and symbolic links name another place; other reparse points
    // (cloud placeholders, deduplicated files) are what they contain.
    if (IsReparseTagNameSurrogate(data.dwReserved0)) return PathKind::Link;
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::Other;
}

Result<void> create_dir_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  const auto absolute = target.is_absolute() ? target : std::filesystem::absolute(target, ec);
  if (ec) return fail(with_path(Error::os(ec.value()), "linking", link));
  std::wstring print = absolute.wstring();
  std::wstring substitute = print.starts_with(L"\\\\?\\") ? L"\\??\\" + print.substr(4) : L"\\??\\" + print;
  if (print.starts_with(L"\\\\?\\")) print = print.substr(4);

  const size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
  const size_t print_bytes = print.size() * sizeof(wchar_t);
  const size_t names_bytes = substitute_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
  const size_t data_bytes = sizeof(MountPointHeader) - kReparseHeaderBytes + names_bytes;
  if (data_bytes > MAXIMUM_REPARSE_DATA_BUFFER_SIZE - kReparseHeaderBytes)
    return fail("the folder path {} is too long for a junction", wide_to_utf8(print));

  std::vector<unsigned char> buffer(sizeof(MountPointHeader) + names_bytes, 0);
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(data_bytes);
  header.substitute_offset = 0;
  header.substitute_length = static_cast<WORD>(substitute_bytes);
  header.print_offset = static_cast<WORD>(substitute_bytes + sizeof(wchar_t));
  header.print_length = static_cast<WORD>(print_bytes);
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.data(), substitute_bytes);
  std::memcpy(buffer.data() + sizeof header + header.print_offset, print.data(), print_bytes);

  if (!CreateDirectoryW(link.c_str(), nullptr)) return fail(with_path(win32::last_error(), "creating", link));
  win32::Handle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DWORD returned = 0;
  if (!handle || !DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
    Error e = with_path(win32::last_error(), "making a junction of", link);
    handle.reset();
    RemoveDirectoryW(link.c_str());  // the empty folder made above
    return fail(std::move(e));
  }
  return {};
}

namespace detail {

Result<void> remove_link_entry(const std::filesystem::path& link) {
  // A link to a folder is removed as a folder entry; either call deletes the
  // reparse point itself and never what it names.
  const DWORD attrs = GetFileAttributesW(link.c_str());
  const bool folder = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (!(folder ? RemoveDirectoryW(link.c_str()) : DeleteFileW(link.c_str())))
    return fail(with_path(win32::last_error(), "removing the link", link));
  return {};
}

}  // namespace detail
}  // namespace qv::platform
