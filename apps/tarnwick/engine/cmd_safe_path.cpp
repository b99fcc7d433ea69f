#include "tarnwick/engine/cmd_safe_path.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/digest.h"
#include "qv-core/utf8.h"
#include "qv-platform/dir_links.h"
#include "qv-platform/system.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpecial = "%&()<>^|";
constexpr int kTries = 4;

// The path as UTF-8 text; what is not valid becomes U+FFFD.
std::string path_text(const fs::path& path) {
#if defined(_WIN32)
  return qv::wide_to_utf8(path.native());
#else
  return qv::utf8_lossy(path.native());
#endif
}

// Where the folder finally leads (in the extended-length form on Windows), or
// the folder as given when the system cannot resolve it.
fs::path link_target(const fs::path& folder) {
  auto resolved = qv::platform::resolved_path(folder);
  if (!resolved) return folder;
#if defined(_WIN32)
  const std::wstring text = resolved->native();
  if (text.starts_with(L"\\\\")) return fs::path(L"\\\\?\\UNC\\" + text.substr(2));
  return fs::path(L"\\\\?\\" + text);
#else
  return *resolved;
#endif
}

qv::Error failure(const fs::path& folder, char32_t special) {
  std::string ch;
  qv::utf8_append(ch, special);
  return qv::Error::format(
      "the project is in a folder whose path contains '{}':\n\n{}\n\n"
      "cmd.exe splits its command line at & | < > ^ ( ) %, even inside quotes, so the linker and lift steps CMake "
      "generates for the lifted code would be cut in half and ninja would report a path that does not exist "
      "(\"CMakeFiles\\G_\\Games\\\n         PC_Ports_\").\n\n"
      "Tarnwick builds such a folder through a temporary junction, but one could not be made here (the temporary "
      "folder is unavailable, or creating the junction was refused). Move Tarnwick to a folder whose path has none "
      "of & | < > ^ ( ) %, for example C:\\Tarnwick, then press Build the game again. An existing game folder can "
      "be moved as it is; only paths outside it are written into its ini.",
      ch, path_text(folder));
}

}  // namespace

std::optional<char32_t> cmd_special_char(const fs::path& path) {
  // Every special character is ASCII, and no ASCII byte occurs inside a
  // longer UTF-8 sequence: a byte search finds the first one.
  const std::string text = path_text(path);
  const size_t at = text.find_first_of(kSpecial);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<char32_t>(text[at]);
}

CmdSafePath::~CmdSafePath() {
  if (junction_) (void)qv::platform::remove_dir_link(*junction_);
}

std::string cmd_junction_name(const fs::path& target, int attempt) {
  // The lower-casing is our own table, so both builds and every locale give
  // one folder one name.
  const std::string lowered = qv::utf8_lower(path_text(target));
  const uint64_t hash = qv::fnv1a_64(std::span(reinterpret_cast<const uint8_t*>(lowered.data()), lowered.size()));
  std::string name = fmt::format("tarnwick-build-{:016x}", hash);
  if (attempt > 0) name += fmt::format("-{}", attempt);
  return name;
}

qv::Result<CmdSafePath> cmd_safe_path(const fs::path& folder) {
  const auto special = cmd_special_char(folder);
  if (!special) return CmdSafePath(folder);
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec || !fs::is_directory(temp, ec) || cmd_special_char(temp)) return qv::fail(failure(folder, *special));

  const fs::path target = link_target(folder);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const fs::path junction = temp / cmd_junction_name(target, attempt);
    // A leftover of an earlier run (or anything we cannot examine) holds this name.
    const auto kind = qv::platform::entry_kind(junction);
    if (!kind || *kind != qv::platform::PathKind::Missing) continue;
    // The link is made by the file system call itself, not by mklink through
    // cmd, which would split the target at the very characters it holds.
    if (!qv::platform::create_dir_link(target, junction)) continue;
    if (fs::is_directory(junction, ec)) return CmdSafePath(junction, junction);
    (void)qv::platform::remove_dir_link(junction);  // ours, and it leads nowhere
  }
  return qv::fail(failure(folder, *special));
}

}  // namespace tarnwick
