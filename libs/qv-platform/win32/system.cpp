/*
 * Answers questions about the machine and the running process, and turns system failures into
 * Result errors. The functions are independent and share no state. The two that fetch a path from
 * the system start with a MAX_PATH buffer and retry with a larger one, each reading the returned
 * length by the rule of its own call.
 */
#include "qv-platform/system.h"
#include "qv-platform/system_native.h"

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

Result<std::filesystem::path> private_temp_folder(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec) / std::filesystem::path(name);
  // Checked before anything is created: on failure the temporary path is empty, and the folder
  // would land relative to the current one.
  if (ec) return fail("the temporary folder could not be found: {}", ec.message());
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("creating {}: {}", folder.string(), ec.message());
  return folder;
}

int64_t current_process_id() { return static_cast<int64_t>(GetCurrentProcessId()); }

unsigned processor_count() {
  // Across every processor group: since Windows 11 a process may use them all.
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // The call returns 0 on failure; callers still get at least one.
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  // The final path of an opened handle: junctions and symbolic links followed
  // by the system itself. Backup semantics let a folder be opened too.
  win32::Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // The path must exist, since the handle is made with OPEN_EXISTING. Access 0 is enough to ask
  // for the name.
  if (!file) return fail(win32::last_error().context("resolving {}", path.string()));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return fail(win32::last_error().context("resolving {}", path.string()));
    // On success n leaves out the terminator; when the buffer is short, n is the size needed
    // including it. A 300-character result first gives 301 against 260, then 300 against 301,
    // which fits.
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  // "\\?\C:\x" is C:\x; "\\?\UNC\server\share" is \\server\share.
  if (out.starts_with(L"\\\\?\\UNC\\")) out = L"\\" + out.substr(7);
  else if (out.starts_with(L"\\\\?\\")) out = out.substr(4);
  return std::filesystem::path(out);
}

Result<MemoryStatus> physical_memory() {
  MEMORYSTATUSEX status{};
  // Must be set before the call, which fails without it.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return fail(win32::last_error().context("reading the memory status"));
  return MemoryStatus{.total_bytes = status.ullTotalPhys, .available_bytes = status.ullAvailPhys};
}

Result<std::filesystem::path> native_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(win32::last_error().context("finding the path of the running program"));
    // Here a short buffer returns its own size, not the size needed, so the buffer is doubled:
    // 260, 520 and so on to 33280, the last one tried.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail("the path of the running program is longer than 32767 characters");
    buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
  }
}

}  // namespace qv::platform
