#pragma once
// How programs and the folders the system's own tools live in are named on
// this platform: the launcher's texts name Windows files ("curl.exe",
// "tools\.venv\Scripts\python.exe"); these give the native form.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// The character between the folders of a search path (PATH's syntax).
#if defined(_WIN32)
inline constexpr char kSearchPathSeparator = ';';
#else
inline constexpr char kSearchPathSeparator = ':';
#endif

// The file name of a program: "ravk" -> "ravk.exe" on Windows, "ravk" elsewhere.
std::string program_file_name(std::string_view stem);

// The file names a lookup by `name` tries in each folder, in order: on
// Windows the name, then, when its last component has no extension, the name
// with ".exe", ".cmd" and ".bat"; elsewhere the name alone.
std::vector<std::string> program_name_candidates(std::string_view name);

// The interpreter of a Python virtual environment: Scripts\python.exe on
// Windows, bin/python elsewhere.
std::filesystem::path venv_python(const std::filesystem::path& venv);

// A relative path written in the Windows form ("tools\.venv") with this
// system's separators; "/" counts as a separator too.
std::filesystem::path native_relative(std::string_view windows_form);

// The program that stands for a tool the launcher names by its Windows file
// name: on Windows the name itself; elsewhere the counterpart this system has
// ("curl.exe" -> "curl", "tar.exe" -> "bsdtar", whose options match the
// Windows tar), else the name without ".exe".
std::string system_tool_name(std::string_view windows_name);

// Where a tool of the Windows system folder is run from: <SystemRoot>\System32\<tool>
// (SystemRoot unset: C:\Windows) when that is a regular file, not a link; else
// system_tool_name(tool), which a Process looks up in PATH only.
std::filesystem::path system32_tool_path(std::string_view tool);

}  // namespace qv::platform
