/*
 * Implements ShellServices as a thin layer that hands each request on to a free function: toasts
 * go to the app it holds, while scripts, file dialogs and links go to the system helpers.
 */
#include "tarnwick/app/services.h"

#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick {

// The namespace must be spelled out, because the member's own name hides the free function.
void ShellServices::show_toast(std::string text, Tone tone) { tarnwick::show_toast(app_, std::move(text), tone); }

qv::Result<void> ShellServices::run_install_script(std::string_view command) {
  // The span below points at this string, so it needs a named local that lives through the call.
  const std::string line(command);
  QV_TRY(start_install_script(std::span(&line, 1)));
  return {};
}

std::optional<std::filesystem::path> ShellServices::choose_file(std::string_view filter_name,
                                                                std::span<const std::string_view> extensions,
                                                                std::string_view title,
                                                                const std::filesystem::path& start) {
  return system_choose_file(filter_name, extensions, title, start);
}

std::optional<std::filesystem::path> ShellServices::choose_folder(std::string_view title) {
  return system_choose_folder(title);
}

std::optional<std::filesystem::path> ShellServices::choose_save_file(std::string_view title,
                                                                    std::string_view proposed_name) {
  return system_choose_save_file(title, proposed_name);
}

void ShellServices::open_url(std::string_view url) { system_open_url(url); }

}  // namespace tarnwick
