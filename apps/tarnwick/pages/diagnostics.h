#pragma once
// The Diagnostics page (page 10): its tab row and the cards of the chosen tab,
// header included; the frame-times card's body; the text export.

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

void diagnostics_page(LauncherApp& app, const Palette& p);

// Whether `entry` passes the filter: an empty filter, or `entry` lower-cased
// (full Unicode) containing `lowered_filter`, which the caller lower-cased once.
bool matches_filter(std::string_view entry, std::string_view lowered_filter);

// The "Restore" of a snapshot row: config.json, play/controls.ini and
// play/ravk.ini, each through a temporary and a rename; a restored
// config.json becomes the running settings, so no autosave writes the old
// ones over it. Ends in one toast.
void restore_snapshot(LauncherApp& app, const std::filesystem::path& snapshot);

// The body of the "Frame times" card: the top-bar switch, the graph and the badges.
void frame_times_section(const Palette& p, bool& show_fps, const std::deque<float>& ring);

// "{}:{} UTC" and the label of a snapshot folder named "{seconds}-{label}".
std::string snapshot_time_text(std::string_view folder_name);
std::string snapshot_label(std::string_view folder_name);

// The text file of "Export report…", whole and unfiltered.
std::string diagnostics_export_text(const LauncherApp& app);
// The button and, to its left, the page's filter box; a click asks where to
// save and writes the file.
void export_diagnostics_text(LauncherApp& app, const Palette& p, WidgetServices& services);

}  // namespace tarnwick
