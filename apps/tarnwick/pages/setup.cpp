#include "tarnwick/pages/setup.h"

namespace tarnwick {

const std::array<LanguageRow, 12> language_table = {{
    {"en-US", "English (US)"},
    {"en-GB", "English (UK)"},
    {"ja", "\u65e5\u672c\u8a9e"},
    {"fr", "Fran\u00e7ais"},
    {"fr-CA", "Fran\u00e7ais (Canada)"},
    {"de", "Deutsch"},
    {"es", "Espa\u00f1ol"},
    {"es-419", "Espa\u00f1ol (Latinoam\u00e9rica)"},
    {"it", "Italiano"},
    {"ko", "\ud55c\uad6d\uc5b4"},
    {"zh-Hans", "\u7b80\u4f53\u4e2d\u6587"},
    {"zh-Hant", "\u7e41\u9ad4\u4e2d\u6587"},
}};

bool setup_game_data_section(std::string_view, const Palette&, LauncherApp&, WidgetServices&) { return false; }
void detect_controls_row(const Palette&, LauncherApp&, bool&) {}
void individual_locations(const Palette&, bool&, Paths&, WidgetServices&) {}
std::string byte_size_text(uint64_t) { return {}; }
void validation_card(std::string_view, const Palette&, std::span<const GameCheck>) {}
void game_folder_check_card(std::string_view, const Palette&, LauncherApp&) {}
void title_and_decode_row(const Palette&, LauncherApp&) {}
void title_card(std::string_view, const Palette&, const std::optional<std::filesystem::path>&,
                const std::optional<std::filesystem::path>&, std::span<const std::string>,
                const std::optional<GameTitle>&) {}
void decode_module_card(std::string_view, const Palette&, LauncherApp&) {}
void executable_modules_card(std::string_view, const Palette&, const std::optional<qv::format::ExefsDir>&) {}
void module_table(const Palette&, const qv::format::ExefsDir&) {}
void profile_and_region_card(std::string_view, const Palette&, std::string&, std::string&) {}
void setting_row(std::string_view, const Palette&, std::string_view, const std::function<void()>&) {}
void language_combo(std::string&) {}
void language_choices(std::string&) {}
void user_name_field(std::string&) {}
void runtime_card(std::string_view, const Palette&, uint64_t&, uint64_t&) {}
void instruction_budget_slider(uint64_t&, const Palette&) {}
void guest_heap_slider(uint64_t&, const Palette&) {}
uint64_t slider_count(float) { return 0; }
void save_data_note(std::string_view, const Palette&) {}
void engine_folder_card(std::string_view, const Palette&, LauncherApp&, WidgetServices&) {}
void engine_folder_row(const Palette&, LauncherApp&, const std::optional<std::filesystem::path>&, WidgetServices&) {}

}  // namespace tarnwick
