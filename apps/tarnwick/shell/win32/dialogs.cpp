#include "tarnwick/shell/services.h"

namespace tarnwick {

std::optional<std::filesystem::path> system_choose_file(std::string_view, std::span<const std::string_view>) {
  return std::nullopt;
}
std::optional<std::filesystem::path> system_choose_folder(std::string_view) { return std::nullopt; }
void system_open_url(std::string_view) {}

}  // namespace tarnwick
