/*
 * Reads and sets environment variables as UTF-8 text, derives the settings folder from them, and
 * recovers the program's arguments from the kernel's record of the command line.
 */
#include "qv-platform/environment.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "qv-core/utf8.h"

namespace qv::platform {

std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 reads the same as an unset one.
  if (!value || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

void set_env_text(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  // An empty string still sets the variable; only nullopt removes it.
  if (value)
    ::setenv(key.c_str(), value->c_str(), 1);
  else
    ::unsetenv(key.c_str());
}

std::optional<std::filesystem::path> user_settings_folder() {
  auto named = [](std::string_view var) -> std::optional<std::filesystem::path> {
    auto v = env_text(var);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
  };
  // APPDATA wins over the other two and is taken even when relative.
  if (auto appdata = named("APPDATA")) return appdata;
  // Relative values are ignored, as the XDG base directory rules ask.
  if (auto xdg = named("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = named("HOME"); home && home->is_absolute()) return *home / ".config";
  return std::nullopt;
}

std::vector<std::string> program_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL: "qv\0-a\0" gives "qv" and "-a", and an empty argument between two
  // NULs is kept.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(utf8_lossy(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  // The first entry is the program's own name; the list is empty when the file could not be read.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace qv::platform
