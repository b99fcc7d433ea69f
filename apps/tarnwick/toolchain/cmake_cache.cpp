/*
 * Decides whether the CMake cache in a build folder still matches the toolchain about to be used,
 * and clears it on request. check_cmake_cache reads CMakeCache.txt, remembers the values of the
 * keys in kComparedKeys and returns the first mismatch as a message, testing the compilers, then
 * the generator, then the toolchain file. Paths on both sides pass through normalize_cache_path,
 * so a difference in slashes, quotes or ASCII case is no mismatch. The check deletes nothing;
 * clear_cmake_cache does that separately.
 */
#include "tarnwick/toolchain/cmake_cache.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/toolchain/llvm.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The order matters: check_cmake_cache reads 0 and 1 as the compilers, 2 as the generator and 3 as
// the toolchain file.
constexpr std::array<std::string_view, 4> kComparedKeys = {"CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER",
                                                            "CMAKE_GENERATOR", "CMAKE_TOOLCHAIN_FILE"};

// A cache this big is not one CMake wrote; reading it whole would only cost memory.
constexpr uint64_t kCacheFileLimit = 64ull << 20;

}  // namespace

std::string normalize_cache_path(std::string_view text) {
  std::string_view t = qv::trim_whitespace(text);
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  std::string s(t);
  for (char& c : s) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These are views into s, so s must stay unchanged until out is built. From
  // "C:/LLVM/./bin/../lib/" the pieces c:, llvm and lib remain, joined as c:\llvm\lib.
  std::vector<std::string_view> kept;
  const std::string_view all = s;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\\', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(start, end - start);
    if (piece == "..") {
      // A ".." with no piece before it is dropped.
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view piece : kept) {
    if (!out.empty()) out += '\\';
    out += piece;
  }
  return out;
}

std::optional<std::string> check_cmake_cache(const fs::path& build_dir, const fs::path& compiler,
                                             std::string_view toolchain_file) {
  auto text = qv::read_small_text_file(build_dir / "CMakeCache.txt", kCacheFileLimit);
  if (!text || !qv::utf8_valid(*text)) return std::nullopt;

  std::array<std::optional<std::string>, kComparedKeys.size()> remembered;
  for (std::string_view line : text_lines(*text)) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The colon is looked for only before the equals sign, because a value such as C:/LLVM has one
    // too. CMAKE_C_COMPILER:FILEPATH=C:/LLVM/bin/clang.exe gives the key CMAKE_C_COMPILER.
    const size_t colon = line.substr(0, equals).find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = qv::trim_whitespace(line.substr(equals + 1));
    // An empty or -NOTFOUND value names nothing to compare, so the key counts as absent and cannot
    // cause a mismatch.
    if (value.empty() || value.ends_with("-NOTFOUND")) continue;
    for (size_t i = 0; i < kComparedKeys.size(); ++i)
      if (key == kComparedKeys[i]) remembered[i] = std::string(value);
  }
  const auto& generator = remembered[2];
  const auto& toolchain = remembered[3];

  const std::string compiler_text = path_text(compiler);
  const std::string expected = normalize_cache_path(compiler_text);
  for (size_t i : {0u, 1u}) {  // CMAKE_C_COMPILER, then CMAKE_CXX_COMPILER
    if (!remembered[i]) continue;
    const std::string cached = normalize_cache_path(*remembered[i]);
    if (cached == expected) continue;
    // Only the bare name passes here; a cached full path has already failed the comparison with
    // the expected one.
    if (cached == "clang-cl" && find_llvm()) continue;
    return fmt::format("{} in the cache is `{}`, and the build now uses `{}`", kComparedKeys[i], *remembered[i],
                       compiler_text);
  }
  if (generator && !qv::equal_ignoring_ascii_case(*generator, "ninja"))
    return fmt::format("the cache was generated for {}, not {}", *generator, "Ninja");
  if (toolchain && !toolchain_file.empty() &&
      normalize_cache_path(*toolchain) != normalize_cache_path(toolchain_file))
    return fmt::format("the cache uses the toolchain file `{}`, not `{}`", *toolchain, toolchain_file);
  return std::nullopt;
}

void clear_cmake_cache(const fs::path& build_dir) {
  std::error_code ec;
  fs::remove(build_dir / "CMakeCache.txt", ec);
  (void)qv::remove_tree(build_dir / "CMakeFiles");
}

}  // namespace tarnwick
