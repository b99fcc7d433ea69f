#include "tarnwick/engine/build.h"

#include <algorithm>

#include <fmt/format.h>

#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

namespace fs = std::filesystem;

// --- Shared texts -------------------------------------------------------------

std::string creating_error(const fs::path& path, std::string_view error) {
  return fmt::format("creating {}: {}", shown(path), error);
}
std::string writing_error(const fs::path& path, std::string_view error) {
  return fmt::format("writing {}: {}", shown(path), error);
}
std::string copying_error(const fs::path& path, std::string_view error) {
  return fmt::format("copying {}: {}", shown(path), error);
}
std::string reading_error(const fs::path& path, std::string_view error) {
  return fmt::format("reading {}: {}", shown(path), error);
}
std::string starting_error(std::string_view program, std::string_view error) {
  return fmt::format("starting {}: {}", program, error);
}
std::string reading_from_error(std::string_view member, const fs::path& package, std::string_view error) {
  return fmt::format("reading {} from {}: {}", member, shown(package), error);
}
std::string reading_from_error_alt(std::string_view member, const fs::path& package, const qv::Error& error) {
  return fmt::format("reading {} from {}: {}", member, shown(package), error.text());
}

std::string slash_path_text(const fs::path& path) {
  std::string text = shown(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void note_game_files(const TaskCtx& ctx, std::string_view text) {
  task_note(*ctx.state, *ctx.log, fmt::format("game files: {}", text));
}

}  // namespace tarnwick
