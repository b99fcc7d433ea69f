// The game process on Windows: Toolhelp snapshots, SuspendThread and
// ResumeThread, EnumWindows, TerminateProcess with exit code 0.

#include "qv-platform/game_process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <system_error>
#include <vector>

#include "qv-core/utf8.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

struct Snapshot {
  HANDLE h;
  explicit Snapshot(DWORD flags) : h(CreateToolhelp32Snapshot(flags, 0)) {}
  ~Snapshot() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

std::string narrow(const wchar_t* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n]) ++n;
  return qv::wide_to_utf8(std::wstring_view(text, n));
}

// The folder of the process's executable, or none when it cannot be opened.
std::optional<fs::path> exe_folder(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  std::vector<wchar_t> buffer(32768);
  DWORD size = DWORD(buffer.size());
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buffer.data(), &size);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return fs::path(std::wstring(buffer.data(), size)).parent_path();
}

}  // namespace

std::optional<uint32_t> find_game_process(const fs::path& game_folder) {
  Snapshot snap(TH32CS_SNAPPROCESS);
  if (!snap.ok()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.h, &entry); more; more = Process32NextW(snap.h, &entry)) {
    if (!is_game_process_name(narrow(entry.szExeFile, MAX_PATH))) continue;
    const auto folder = exe_folder(entry.th32ProcessID);
    std::error_code ec;
    if (folder && fs::equivalent(*folder, game_folder, ec) && !ec) return uint32_t(entry.th32ProcessID);
  }
  return std::nullopt;
}

uint32_t suspend_process(uint32_t pid, bool suspend) {
  std::vector<DWORD> threads;
  {
    Snapshot snap(TH32CS_SNAPTHREAD);
    if (!snap.ok()) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snap.h, &entry); more; more = Thread32Next(snap.h, &entry))
      if (entry.th32OwnerProcessID == pid) threads.push_back(entry.th32ThreadID);
  }
  uint32_t count = 0;
  for (DWORD id : threads) {
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    if (!t) continue;
    const DWORD previous = suspend ? SuspendThread(t) : ResumeThread(t);
    CloseHandle(t);
    if (previous != DWORD(-1)) ++count;
  }
  return count;
}

namespace {

BOOL CALLBACK enum_window(HWND w, LPARAM search_ptr) {
  auto& search = *reinterpret_cast<WindowSearch*>(search_ptr);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  RECT r{};
  if (owner != search.pid || !GetWindowRect(w, &r)) return TRUE;
  pick_largest_window({WindowId(reinterpret_cast<uintptr_t>(w)), owner, IsWindowVisible(w) != FALSE, r.left, r.top,
                       r.right, r.bottom},
                      search);
  return TRUE;
}

}  // namespace

std::optional<WindowId> find_game_window(uint32_t pid) {
  WindowSearch search{std::nullopt, 0, pid};
  EnumWindows(enum_window, reinterpret_cast<LPARAM>(&search));
  return search.best;
}

bool raise_window(WindowId window) {
  HWND w = reinterpret_cast<HWND>(uintptr_t(window));
  if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
  return SetForegroundWindow(w) != FALSE;
}

bool stop_game_process(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) return false;
  const BOOL ok = TerminateProcess(h, 0);
  CloseHandle(h);
  return ok != FALSE;
}

// TerminateProcess(0) already ends the game with code 0.
bool take_stopped_on_purpose(uint32_t) { return false; }

}  // namespace qv::platform
