#pragma once
// The shell's side of the widgets' seams: toasts on the application, the
// installer, the system's file dialogs (modal: the frame waits for them) and
// links opened in the browser.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

class ShellServices final : public WidgetServices {
 public:
  explicit ShellServices(LauncherApp& app) : app_(app) {}
  void show_toast(std::string text, Tone tone) override;
  qv::Result<void> run_install_script(std::string_view command) override;
  std::optional<std::filesystem::path> choose_file(std::string_view filter_name,
                                                   std::span<const std::string_view> extensions,
                                                   std::string_view title = {},
                                                   const std::filesystem::path& start = {}) override;
  std::optional<std::filesystem::path> choose_folder(std::string_view title) override;
  std::optional<std::filesystem::path> choose_save_file(std::string_view title,
                                                        std::string_view proposed_name) override;
  void open_url(std::string_view url) override;

 private:
  LauncherApp& app_;
};

// The platform's dialogs behind ShellServices (posix/ and win32/ files). None
// when the dialog was closed without a choice or cannot be shown.
std::optional<std::filesystem::path> system_choose_file(std::string_view filter_name,
                                                        std::span<const std::string_view> extensions,
                                                        std::string_view title = {},
                                                        const std::filesystem::path& start = {});
std::optional<std::filesystem::path> system_choose_folder(std::string_view title);
std::optional<std::filesystem::path> system_choose_save_file(std::string_view title, std::string_view proposed_name);
// Starts the browser on `url`, not waited for; a failure is dropped.
void system_open_url(std::string_view url);

}  // namespace tarnwick
