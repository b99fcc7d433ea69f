#include "tarnwick/pages/log.h"

#include "tarnwick/pages/placeholder.h"
#include "tarnwick/shell/app.h"

namespace tarnwick {

std::optional<std::filesystem::path> log_view_path(const std::optional<std::filesystem::path>& data_dir,
                                                   bool previous) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "play" / (previous ? "ravk.log.prev" : "ravk.log");
}

void read_log_tail(LogView&, const std::optional<std::filesystem::path>&) {}

void clear_log_view(LogView& view) {
  view.lines.clear();
  view.pending.clear();
  view.undecoded.clear();
  view.offset = 0;
}

LogLevel log_line_level(std::string_view) { return LogLevel::Plain; }

bool log_line_shown(const LogView&, const LogLine&, std::string_view) { return true; }

void log_page(LauncherApp&, const Palette& p, bool) { not_available_section(p, {}, "The game log view"); }

void log_popped_out_notice(const Palette& p, bool&) { not_available_section(p, {}, "The popped-out game log"); }

}  // namespace tarnwick
