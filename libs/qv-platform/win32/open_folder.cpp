#include "qv-platform/open_folder.h"

#include <windows.h>

#include <string>

namespace qv::platform {

std::wstring explorer_command_line(const std::filesystem::path& folder) {
  // Windows paths hold no double quote. A root (C:\) keeps its backslash,
  // which would escape the closing quote: doubled, as the C runtime reads it.
  std::wstring text = folder_argument(folder).wstring();
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == L'\\') ++trailing;
  text.append(trailing, L'\\');
  return L"explorer.exe \"" + text + L"\"";
}

std::wstring explorer_select_command_line(const std::filesystem::path& file) {
  return L"explorer.exe \"/select," + folder_argument(file).wstring() + L"\"";
}

std::wstring notepad_command_line(const std::filesystem::path& file) {
  return L"notepad.exe \"" + folder_argument(file).wstring() + L"\"";
}

namespace {

// A program by its full path in a system folder: a bare name would be looked
// up beside the launcher and in the working folder first.
Result<void> start_system_program(bool system32, const wchar_t* name, std::wstring command) {
  wchar_t folder[MAX_PATH];
  const UINT n = system32 ? GetSystemDirectoryW(folder, MAX_PATH) : GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(Error::os(static_cast<int>(GetLastError())));
  const std::wstring program = std::wstring(folder, n) + L"\\" + name;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return fail(Error::os(static_cast<int>(GetLastError())));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace

Result<void> open_folder(const std::filesystem::path& folder) {
  return start_system_program(false, L"explorer.exe", explorer_command_line(folder));
}

Result<void> reveal_file(const std::filesystem::path& file) {
  return start_system_program(false, L"explorer.exe", explorer_select_command_line(file));
}

Result<void> open_file(const std::filesystem::path& file) {
  return start_system_program(true, L"notepad.exe", notepad_command_line(file));
}

}  // namespace qv::platform
