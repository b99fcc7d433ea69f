#include "tarnwick/engine/translator.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "tarnwick/engine/engine_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> prebuilt_translator_path(const fs::path& engine) {
  fs::path p = engine_path(engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe");
  if (!is_file(p)) return std::nullopt;
  return p;
}

fs::path built_translator_path(const fs::path& engine) {
  return engine_path(engine, "tools\\shaders\\build\\bin\\Release\\net10.0\\spirv_harness.dll");
}

}  // namespace tarnwick
