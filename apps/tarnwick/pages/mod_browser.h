#pragma once
// The Mods page's side of the mod site: the address row, the file choice of
// a mod with several files, the online list, and the polls of their workers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/pages/mods.h"
#include "tarnwick/widgets/services.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// A bare id or a mod page's address ("…/mods/123", trailing "/" or more after the digits).
std::optional<uint64_t> mod_id_from_text(std::string_view text);
// Decimal megabytes with one digit: 1,234,567 bytes read "1.2 MB".
std::string mod_file_size_text(uint64_t bytes);

// Run before the install-job poll, in this order.
void poll_mod_feed(ModsPageState& state, PendingMessage& message);
void poll_mod_details(ModsPageState& state, const std::filesystem::path& mods, PendingMessage& message);

void mod_id_row(const Palette& p, ModsPageState& state, bool busy);
// "Files of {}": Close drops the pending mod, a chosen file starts its download.
void mod_files_card(std::string_view heading, const Palette& p, ModsPageState& state,
                    const std::filesystem::path& mods, bool busy);
void mod_site_card(std::string_view heading, const Palette& p, ModsPageState& state,
                   std::span<const InstalledMod> installed, bool busy, WidgetServices& services);

// A text that opens `url` in the browser when clicked.
void link_text(const Palette& p, std::string_view text, std::string_view url, float size, ui::Family family,
               WidgetServices& services);

}  // namespace tarnwick
