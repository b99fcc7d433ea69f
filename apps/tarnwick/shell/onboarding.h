#pragma once
// The first-run guide: a modal that walks a new player through choosing the
// game files, installing the build tools and building, its step derived
// every frame from the stored progress and the launcher's live state.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// The live facts the guide's step follows, gathered once a frame.
struct GuideFacts {
  bool found = false;     // ExeFS main module, and RomFS or a package read in place
  bool checking = false;  // a detect task is unfinished
  bool building = false;  // an engine task is unfinished
  bool built = false;
  bool snapshot = false;  // a dependency check has finished
  size_t problems = 0;    // needed requirements missing or too old
};
GuideFacts guide_facts(const LauncherApp& app);
// The step shown for a stored step: never above it, back to the first one
// whose requirement is missing.
uint8_t displayed_guide_step(uint8_t stored, const GuideFacts& f);
// Whether the guide is drawn this frame.
bool guide_visible(const LauncherApp& app, const GuideFacts& f);

// More than 74 characters: "…" and the last 58.
std::string ellipsize_front(std::string_view text);
// "{} build tool{} still need{} attention. ..." for a count.
std::string problems_card_text(size_t count);

// The folder picker the guide opens, by title; none when cancelled. The
// default is the system's dialog; tests install their own.
using FolderPicker = std::function<std::optional<std::filesystem::path>(std::string_view title)>;
void set_guide_folder_picker(FolderPicker picker);

// Drawn by draw_overlays after the confirm modal; `escape_taken` is an Escape
// the modal already used this frame.
void first_run_guide(LauncherApp& app, const Palette& p, bool escape_taken);

// A detached re-check of the build tools; wakes the window when done.
void onboarding_recheck_thread();

}  // namespace tarnwick
