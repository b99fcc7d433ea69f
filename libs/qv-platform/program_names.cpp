/*
 * Maps tool and program names, mostly written the Windows way, to what this platform uses, with
 * the platform's branch picked at compile time. The functions share no mutable state, and only
 * system32_tool_path looks at the environment and the disk; when it finds no usable file there, it
 * falls back to the bare name from system_tool_name.
 */
#include "qv-platform/program_names.h"

#include <system_error>

#include "qv-platform/environment.h"

namespace qv::platform {

namespace {

#if !defined(_WIN32)
struct ToolCounterpart {
  std::string_view windows_name;
  std::string_view here;
};
// Windows' tar.exe is libarchive's bsdtar; GNU tar reads other options.
constexpr ToolCounterpart kToolCounterparts[] = {
    {"curl.exe", "curl"},
    {"tar.exe", "bsdtar"},
};

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  // Setting bit 0x20 folds ASCII capitals to lower case, so "FOO.EXE" matches as well.
  return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}
#endif

}  // namespace

std::string program_file_name(std::string_view stem) {
#if defined(_WIN32)
  return std::string(stem) + ".exe";
#else
  return std::string(stem);
#endif
}

std::filesystem::path venv_python(const std::filesystem::path& venv) {
#if defined(_WIN32)
  return venv / "Scripts" / "python.exe";
#else
  return venv / "bin" / "python";
#endif
}

std::filesystem::path native_relative(std::string_view windows_form) {
  std::filesystem::path out;
  while (!windows_form.empty()) {
    const size_t cut = windows_form.find_first_of("\\/");
    const std::string_view piece = windows_form.substr(0, cut);
    // Empty pieces are skipped, so a leading or doubled separator adds nothing: "\tools\\x" gives
    // tools/x, still relative. The u8string makes the bytes count as UTF-8 on every system.
    if (!piece.empty()) out /= std::filesystem::path(std::u8string(piece.begin(), piece.end()));
    if (cut == std::string_view::npos) break;
    windows_form.remove_prefix(cut + 1);
  }
  return out;
}

std::string system_tool_name(std::string_view windows_name) {
#if defined(_WIN32)
  return std::string(windows_name);
#else
  // The table goes first: cutting the suffix alone would turn "tar.exe" into "tar", not "bsdtar".
  for (const auto& row : kToolCounterparts)
    if (row.windows_name == windows_name) return std::string(row.here);
  if (ends_with_exe(windows_name)) windows_name.remove_suffix(4);
  return std::string(windows_name);
#endif
}

std::filesystem::path system32_tool_path(std::string_view tool) {
  namespace fs = std::filesystem;
  const auto root_text = env_text("SystemRoot");
#if defined(_WIN32)
  const fs::path root = fs::path(std::u8string(u8"C:\\Windows"));
  const fs::path chosen = root_text ? fs::path(std::u8string(root_text->begin(), root_text->end())) : root;
#else
  // No default here: "C:\Windows" would name a file in the working folder.
  if (!root_text) return system_tool_name(tool);
  const fs::path chosen(*root_text);
  if (!chosen.is_absolute()) return system_tool_name(tool);
#endif
  const fs::path candidate = chosen / "System32" / fs::path(std::u8string(tool.begin(), tool.end()));
  std::error_code ec;
  // symlink_status does not follow a link in the last component, so a link is not taken for a
  // regular file. With ec an error does not throw; it ends in the fallback too.
  if (fs::symlink_status(candidate, ec).type() == fs::file_type::regular) return candidate;
  return system_tool_name(tool);
}

}  // namespace qv::platform

namespace qv::platform {

std::vector<std::string> program_name_candidates(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
#if defined(_WIN32)
  // An extension is a "." in the last component anywhere but at its start.
  const size_t last = name.find_last_of("\\/");
  const std::string_view leaf = last == std::string_view::npos ? name : name.substr(last + 1);
  const size_t dot = leaf.rfind('.');
  // ".tool" counts as having no extension and gets all four names; "ravk.cmd" stays alone.
  if (dot == std::string_view::npos || dot == 0)
    for (std::string_view ext : {".exe", ".cmd", ".bat"}) names.push_back(std::string(name) + std::string(ext));
#endif
  return names;
}

}  // namespace qv::platform
