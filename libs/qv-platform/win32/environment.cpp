/*
 * Reads and sets environment variables and reads the command line, turning the system's UTF-16
 * into UTF-8 for callers and back.
 */
#include "qv-platform/environment.h"

#include <string>

#include "qv-platform/win32/win32_util.h"

#include <shellapi.h>

namespace qv::platform {

std::optional<std::string> env_text(std::string_view name) {
  const std::wstring key = utf8_to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A result of 0 means either an empty value or a failure, and only the last error tells them
    // apart, so an old code must not linger.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    // A value of 300 characters returns 301 at first, then 300 into the grown buffer, which ends
    // the loop. It is a loop because the value may grow between two calls.
    value.resize(n);  // n counts the terminator when the buffer was too small
  }
  // Unpaired surrogates cannot become UTF-8: such a value is not text.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), nullptr, 0,
                          nullptr, nullptr) == 0)
    return std::nullopt;
  return wide_to_utf8(value);
}

void set_env_text(std::string_view name, const std::optional<std::string>& value) {
  const std::wstring key = utf8_to_wide(name);
  if (value)
    SetEnvironmentVariableW(key.c_str(), utf8_to_wide(*value).c_str());
  else
    SetEnvironmentVariableW(key.c_str(), nullptr);
}

std::optional<std::filesystem::path> user_settings_folder() {
  auto appdata = env_text("APPDATA");
  if (!appdata || appdata->empty()) return std::nullopt;
  // Built from char8_t so that the path reads the bytes as UTF-8 and not in the process's narrow
  // code page.
  return std::filesystem::path(std::u8string(appdata->begin(), appdata->end()));
}

std::vector<std::string> program_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!argv) return args;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < count; ++i) args.push_back(wide_to_utf8(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace qv::platform
