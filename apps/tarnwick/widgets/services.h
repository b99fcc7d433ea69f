#pragma once
// What the widgets take from the application shell and the toolchain, as
// small seams: the shell and the toolchain implement them when they land.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

// The services of the application object, the toolchain and the platform the
// composite rows call on a click.
class WidgetServices {
 public:
  virtual ~WidgetServices() = default;
  // An activity line and a toast that expires 5 s later.
  virtual void show_toast(std::string text, Tone tone) = 0;
  // Writes the install script and starts it in a new console window.
  virtual qv::Result<void> run_install_script(std::string_view command) = 0;
  // The native file dialogs, modal: none when the user closes them without a
  // choice. `title` empty: the system's own; `start` names a file to open the
  // dialog on, chosen until the user picks another.
  virtual std::optional<std::filesystem::path> choose_file(std::string_view filter_name,
                                                           std::span<const std::string_view> extensions,
                                                           std::string_view title = {},
                                                           const std::filesystem::path& start = {}) = 0;
  // `title` empty: the system's own title.
  virtual std::optional<std::filesystem::path> choose_folder(std::string_view title) = 0;
  // The save dialog, which asks before it replaces a file; `proposed_name` fills its name box.
  virtual std::optional<std::filesystem::path> choose_save_file(std::string_view title,
                                                                std::string_view proposed_name) = 0;
  virtual void open_url(std::string_view url) = 0;
};

// One checked requirement as the requirements list shows it (the toolchain's
// `DependencyCheck` with its status word and detail text worked out).
struct RequirementView {
  uint8_t status = 2;  // 0 found, 1 found but too old, 2 missing, 3 not needed
  std::string name;
  std::optional<std::string> min_version;
  std::string needed_for;
  enum class Hint : uint8_t { None, Manual, Command } hint = Hint::None;
  std::string hint_text;  // the manual text or the command
  bool needed = true;
  std::string status_word;  // "Installed", "Carried", "Too old", "Missing" or "Not needed"
  std::string detail;
  // Last, so that rows written in order need not name it.
  std::string install_blocked;  // why "Install" cannot run on this system; empty where it can
};

}  // namespace tarnwick
