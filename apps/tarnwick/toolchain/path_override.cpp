/*
 * Builds the search path on which build tools are looked up: known tool folders first, then the
 * process's own PATH. find_tool_path_sources asks the machine for the engine, clang-cl and the
 * Visual Studio installs; build_tool_path_override joins them with the fixed table rows and keeps
 * the folders that exist. tool_path_override remembers the text until tool_path_fact is told to
 * forget it, and put_tool_path_first sets such a text in front of the PATH of an environment
 * listing.
 */
#include "tarnwick/toolchain/path_override.h"

#include <span>
#include <system_error>

#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/llvm.h"
#include "tarnwick/toolchain/visual_studio.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A candidate made by text concatenation: an environment value, then a tail
// in the Windows form. `unset_is_empty` keeps the candidate with an empty
// value in place of an unset variable; otherwise it is left out.
struct ToolFolderRow {
  const char* variable;  // null: `tail` is the whole, fixed path
  const char* tail;
  bool unset_is_empty;
};

// Fixed folders of a Windows system; nothing here has them.
#if defined(_WIN32)
constexpr ToolFolderRow kLlvmAndCMake[] = {
    {nullptr, "C:\\Program Files\\LLVM\\bin", false},
    {nullptr, "C:\\Program Files\\CMake\\bin", false},
};
#endif
// The order is the search order: a program in an earlier folder hides one of the same name in a
// later folder.
constexpr ToolFolderRow kShimFolders[] = {
    {"ProgramFiles(x86)", "\\CMake\\bin", false},
    {"ProgramData", "\\chocolatey\\bin", false},
    {"USERPROFILE", "\\scoop\\shims", false},
#if defined(_WIN32)
    {nullptr, "C:\\Program Files\\dotnet", false},
#endif
    {"LOCALAPPDATA", "\\Microsoft\\WinGet\\Links", true},
    {"LOCALAPPDATA", "\\bin\\NASM", true},
    {"USERPROFILE", "\\.local\\bin", false},
};

// Goes through u8string so that the bytes are read as UTF-8; on Windows a path made from a plain
// string would be read in the system's code page.
fs::path from_text(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string text_of(const fs::path& p) {
  const std::u8string t = p.u8string();
  return std::string(t.begin(), t.end());
}

std::optional<fs::path> row_folder(const ToolFolderRow& row) {
  std::string tail = row.tail;
#if !defined(_WIN32)
  // Only the tail is changed, "\scoop\shims" to "/scoop/shims"; the value of the variable is used
  // as it stands.
  for (char& c : tail)
    if (c == '\\') c = '/';
#endif
  if (!row.variable) return from_text(tail);
  auto value = qv::platform::env_text(row.variable);
  // With both variables unset, the LOCALAPPDATA row for NASM still gives "\bin\NASM", while the
  // USERPROFILE rows give nothing. A variable that is set but empty keeps its row in either case.
  if (!value && !row.unset_is_empty) return std::nullopt;
  return from_text(value.value_or("") + tail);
}

void add_rows(std::vector<fs::path>& out, std::span<const ToolFolderRow> rows) {
  for (const auto& row : rows)
    if (auto folder = row_folder(row)) out.push_back(std::move(*folder));
}

bool is_folder(const fs::path& p) {
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

ToolPathSources find_tool_path_sources() {
  ToolPathSources sources;
  sources.engine = locate_engine();
  if (auto llvm = find_llvm()) sources.clang_cl = llvm->clang_cl;
  for (const auto& install : find_vs_installs()) sources.vs_installs.push_back(install.path);
  return sources;
}

std::string build_tool_path_override(const ToolPathSources& sources) {
  std::vector<fs::path> candidates;
  if (sources.engine) candidates.push_back(engine_tools_bin(*sources.engine));
  if (sources.clang_cl) candidates.push_back(sources.clang_cl->parent_path());
#if defined(_WIN32)
  add_rows(candidates, kLlvmAndCMake);
#endif
  for (const auto& vs : sources.vs_installs)
    candidates.push_back(vs / qv::platform::native_relative("Common7\\IDE\\CommonExtensions\\Microsoft\\CMake\\CMake\\bin"));
  add_rows(candidates, kShimFolders);

  std::string text;
  // Duplicates are kept, since a repeated folder does not change which program is found first. On
  // Windows, folders A and B with a PATH of P give "A;B;P".
  for (const auto& c : candidates) {
    if (!is_folder(c)) continue;
    text += text_of(c);
    text += qv::platform::kSearchPathSeparator;
  }
  text += qv::platform::env_text("PATH").value_or("");
  return text;
}

RememberedFact<std::string>& tool_path_fact() {
  // Never destroyed: a detached dependency re-check may still read it while the process exits.
  static auto& fact = *new RememberedFact<std::string>([] { return build_tool_path_override(find_tool_path_sources()); });
  return fact;
}

const std::string& tool_path_override() { return tool_path_fact().get(); }

void put_tool_path_first(qv::platform::EnvPairs& listing, std::string_view override_text) {
  // An entry that is found keeps its name and its place in the listing, and its old value follows
  // the override: "X" put before "A" gives "X;A" on Windows.
  auto* path = qv::platform::find_env_pair(listing, "PATH");
  std::string value = std::string(override_text) + qv::platform::kSearchPathSeparator;
  if (path) {
    path->second = value + path->second;
  } else {
    listing.emplace_back("PATH", std::move(value));
  }
}

}  // namespace tarnwick
