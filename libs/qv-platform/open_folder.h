#pragma once
// Shows a folder in the system's file manager (explorer on Windows) and a
// file in its editor (notepad); xdg-open here for both (found on PATH, so
// tests put a recording stand-in there).

#include <filesystem>
#include <string>

#include "qv-core/error.h"

namespace qv::platform {

// Starts the file manager on `folder` and does not wait for it; an error only
// when it cannot be started. The folder is one argument, made absolute first,
// so a folder named like a switch ("-n") is never read as one; no shell.
Result<void> open_folder(const std::filesystem::path& folder);
// The folder as the file manager receives it: absolute, no trailing separator
// beyond a root.
std::filesystem::path folder_argument(const std::filesystem::path& folder);

// Shows the folder that holds `file` with the file picked out where the file
// manager can (explorer's "/select,{}"); here the parent folder is opened.
Result<void> reveal_file(const std::filesystem::path& file);

// Opens `file` in the system's text editor (notepad on Windows, xdg-open
// here), not waited for: one argument, made absolute, no shell.
Result<void> open_file(const std::filesystem::path& file);

#ifdef _WIN32
// What notepad is started with: its name and the file, quoted.
std::wstring notepad_command_line(const std::filesystem::path& file);
// What explorer is started with: its name and the folder argument, quoted.
std::wstring explorer_command_line(const std::filesystem::path& folder);
// The same for reveal_file: explorer.exe "/select,{file}".
std::wstring explorer_select_command_line(const std::filesystem::path& file);
#endif

}  // namespace qv::platform
