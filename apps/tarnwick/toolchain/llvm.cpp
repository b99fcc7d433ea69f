/*
 * Finds the clang-cl to build with and reads its version. llvm_candidate_folders lists the
 * folders, from the explicit overrides down to PATH; find_llvm takes the first one that holds the
 * program, runs it with --version and lets clang_version_in pick the version out of the printed
 * text. lld_link_beside looks only in the folder of a given clang-cl, which keeps compiler and
 * linker from one install. Nothing is remembered here: each find_llvm call searches again.
 */
#include "tarnwick/toolchain/llvm.h"

#include "qv-core/format.h"
#include "qv-platform/environment.h"
#include "qv-platform/known_folders.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/toolchain/toolchain.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The word after `marker` in `line`: none when the marker is not there, an
// empty word when nothing follows it.
std::optional<std::string_view> word_after(std::string_view line, const std::string& lowered, std::string_view marker) {
  // `lowered` must be `line` in lower case with the same length, because an offset found in one is
  // used in the other. In "Clang version 23.1.5 (x)" the 14-character marker is found at 0, and
  // the word runs from 14 up to 20.
  const size_t at = lowered.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + marker.size();
  while (start < line.size() && is_space(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  return line.substr(start, end - start);
}

}  // namespace

std::vector<fs::path> llvm_candidate_folders() {
  namespace plat = qv::platform;
  // An empty override would name the working folder: it names nothing.
  auto named = [](const char* variable) -> std::optional<fs::path> {
    auto value = plat::env_text(variable);
    if (!value || value->empty()) return std::nullopt;
    return text_path(*value);
  };
  // Folders are neither checked for existence nor freed of duplicates; find_llvm tests each for
  // the file.
  std::vector<fs::path> folders;
  if (auto v = named("NX_LLVM")) folders.push_back(*v);
  if (auto v = named("NX_LLVM_BIN")) folders.push_back(*v);
  if (auto v = named("NX_TOOLCHAIN")) folders.push_back(*v / "llvm" / "bin");
  if (auto engine = locate_engine()) folders.push_back(*engine / "tools" / "bin");
  folders.push_back(*plat::known_folder(plat::KnownFolder::ProgramFiles) / "LLVM" / "bin");
  if (auto path = plat::env_text("PATH"))
    for (auto& folder : qv::platform::search_path_folders(*path)) folders.push_back(std::move(folder));
  return folders;
}

std::string clang_version_in(std::string_view output) {
  static constexpr std::string_view kMarkers[] = {"clang version ", "llvm version "};
  for (std::string_view line : text_lines(output)) {
    const std::string lowered = qv::ascii_lowercase(line);
    for (std::string_view marker : kMarkers) {
      const auto word = word_after(line, lowered, marker);
      if (!word) continue;
      // A marker with nothing after it ends the whole search, while a word that does not read as a
      // version only moves on to the next marker or line.
      if (word->empty()) return {};
      if (parse_tool_version(*word)) return std::string(*word);
    }
  }
  return {};
}

std::optional<LlvmInfo> find_llvm() {
  for (const auto& folder : llvm_candidate_folders()) {
    fs::path clang_cl = folder / qv::platform::program_file_name("clang-cl");
    if (!is_existing_file(clang_cl)) continue;
    // From here on this folder is the answer, even if the program cannot be run or its version
    // cannot be read: the version then stays empty, the major number stays 0, and later folders
    // are not tried.
    LlvmInfo info{std::move(clang_cl), {}, 0};
    if (auto printed = run_tool({path_text(info.clang_cl), "--version"})) info.version = clang_version_in(printed->out);
    if (auto numbers = parse_tool_version(info.version)) info.major = numbers->front();
    return info;
  }
  return std::nullopt;
}

std::optional<fs::path> lld_link_beside(const fs::path& clang_cl) {
  // A bare file name has no folder; going on would look for lld-link in the working folder.
  if (!clang_cl.has_parent_path()) return std::nullopt;
  fs::path lld = clang_cl.parent_path() / qv::platform::program_file_name("lld-link");
  if (!is_existing_file(lld)) return std::nullopt;
  return lld;
}

}  // namespace tarnwick
