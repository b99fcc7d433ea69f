/*
 * Draws one screen that shows the toolkit's widgets with sample data in a chosen theme.
 * draw_gallery picks the palette, applies the toolkit style, opens a window over the whole
 * viewport and fills it with four child columns, the rail at the left. Values that the widgets
 * edit live in GalleryState and last between frames. GalleryServices takes the place of the real
 * services: it writes each request to `calls` and chooses, opens and installs nothing. Captions
 * reach the palette through a pointer that is set for the length of one draw.
 */
#include "tarnwick/widgets/gallery/gallery.h"

#include <array>

#include <fmt/format.h>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/option_list.h"
#include "tarnwick/widgets/option_rows.h"
#include "tarnwick/widgets/quick_access.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/text.h"

namespace tarnwick {

// The tone is dropped; the log holds just the text.
void GalleryServices::show_toast(std::string text, Tone) { calls.push_back("toast: " + text); }
// Reports success without running the command. A click on Install therefore logs the command and
// then the success toast that requirement_row raises.
qv::Result<void> GalleryServices::run_install_script(std::string_view command) {
  calls.push_back(fmt::format("install: {}", command));
  return {};
}
// An empty result is what a cancelled dialog gives, so a picker logs the request and keeps its
// text.
std::optional<std::filesystem::path> GalleryServices::choose_file(std::string_view filter,
                                                                  std::span<const std::string_view>, std::string_view,
                                                                  const std::filesystem::path&) {
  calls.push_back(fmt::format("choose file: {}", filter));
  return std::nullopt;
}
std::optional<std::filesystem::path> GalleryServices::choose_folder(std::string_view title) {
  calls.push_back(title.empty() ? std::string("choose folder") : fmt::format("choose folder: {}", title));
  return std::nullopt;
}
std::optional<std::filesystem::path> GalleryServices::choose_save_file(std::string_view title,
                                                                     std::string_view proposed_name) {
  calls.push_back(fmt::format("save file: {} ({})", title, proposed_name));
  return std::nullopt;
}
void GalleryServices::open_url(std::string_view url) { calls.push_back(fmt::format("open: {}", url)); }

// Sets the colours and sizes for the widgets ImGui draws itself, such as text fields, combos and
// scrollbars; hand-painted ones take the palette directly. It writes to the global style, so it
// has to run before the window is opened, and it runs each frame so that a changed theme shows at
// once.
void apply_toolkit_style(const Palette& p) {
  ImGuiStyle& s = ImGui::GetStyle();
  s.FrameRounding = 8;
  s.PopupRounding = 8;
  s.FramePadding = ImVec2(8, 6);
  s.ItemSpacing = ImVec2(8, 6);
  s.WindowBorderSize = 0;
  s.FrameBorderSize = 1;
  s.ScrollbarSize = 10;
  auto set = [&](ImGuiCol c, Color col) { s.Colors[c] = ImGui::ColorConvertU32ToFloat4(ui::im(col)); };
  set(ImGuiCol_Text, p.text);
  set(ImGuiCol_TextDisabled, p.text_muted);
  set(ImGuiCol_WindowBg, p.background);
  set(ImGuiCol_PopupBg, p.surface);
  set(ImGuiCol_Border, p.border_strong);
  set(ImGuiCol_FrameBg, p.raised);
  set(ImGuiCol_FrameBgHovered, p.raised);
  set(ImGuiCol_FrameBgActive, p.control);
  set(ImGuiCol_Header, with_alpha(p.accent, 120));
  set(ImGuiCol_HeaderHovered, with_alpha(p.accent, 80));
  set(ImGuiCol_HeaderActive, p.accent);
  set(ImGuiCol_Button, p.control);
  set(ImGuiCol_ButtonHovered, p.raised);
  set(ImGuiCol_Separator, p.border);
  set(ImGuiCol_TextSelectedBg, with_alpha(p.accent, 110));
  set(ImGuiCol_ScrollbarBg, kTransparent);
  set(ImGuiCol_ScrollbarGrab, p.control);
  set(ImGuiCol_NavHighlight, p.highlight);
}

namespace {

// Points at the palette local to draw_gallery, set near its start and cleared at its end, so it
// must not be read outside that call.
const Palette* g_p = nullptr;

void caption(std::string_view text) {
  ui::space(6);
  section_caption(g_p->text_muted, text);
}

// A column of the gallery: a child window from x, `width` wide.
template <typename F>
void column(const char* id, float x, float width, F&& draw) {
  // The x is relative to the parent window, and 16 is the top margin. The height is what is left
  // below the cursor, so it has to be read after SetCursorPos. `draw` runs before column returns,
  // so the lambdas may capture locals by reference.
  ImGui::SetCursorPos(ImVec2(x, 16));
  ImGui::BeginChild(id, ImVec2(width, ImGui::GetContentRegionAvail().y), false, ImGuiWindowFlags_NoScrollbar);
  draw();
  ImGui::EndChild();
}

void controls(GalleryState& s, const Palette& p) {
  page_header(p, "Widget gallery", fmt::format("Every widget in the {} theme", theme_name(s.theme)));
  caption("Buttons");
  {
    ui::Row row(true);
    if (action_button(p, "Play", true, true).clicked) ++s.clicks;
    action_button(p, "Check again", true, false);
    action_button(p, "Disabled", false, false);
    action_button(p, "Build first", false, true);
    close_button(p.text_muted, p.text);
  }
  caption("Switches");
  {
    ui::Row row(false);
    toggle_switch(p, s.switch_on, "Show frame rate");
    ui::label("Show frame rate", {ui::Family::Proportional, 13.0f, p.text, ui::Wrap::None});
    toggle_switch(p, s.switch_off, "Vibration");
    ui::label("Vibration", {ui::Family::Proportional, 13.0f, p.text, ui::Wrap::None});
  }
  caption("Sliders");
  labelled_slider({s.linear, 0, 1, 2, "", false, true, "Master volume"}, p);
  labelled_slider({s.logarithmic, 1, 64, 0, " MiB", true, true, "Cache"}, p);
  labelled_slider({s.fixed, 0, 1, 2, "\u00d7", false, false, "Fixed"}, p);
  // percent_slider hands back a change instead of writing to its argument; `second` holds the new
  // value, and an empty result leaves the old one.
  if (auto change = percent_slider(p, "right_deadzone", s.deadzone, "Right deadzone")) s.deadzone = change->second;
  caption("Progress");
  progress_bar(p.control, p.accent, 0.35f);
  ui::space(4);
  // 1.7 lies beyond a full bar and shows how the widget treats such a fraction.
  progress_bar(p.control, p.accent, 1.7f);
  ui::space(4);
  progress_bar(p.control, p.accent, std::nullopt);
  caption("Icons");
  {
    ui::Row row(true, 4);
    // Counts on the Page values running from 0 to kPageCount - 1 without gaps, as each number is
    // cast to a Page.
    for (int k = 0; k < kPageCount; ++k) {
      ui::Response r = ui::allocate(ImVec2(22, 22), ui::Sense::Hover);
      ui::fill_rect(ui::painter(), r.rect, 5, p.raised);
      paint_icon(Page(k), ui::painter(), r.rect, p.accent_light);
    }
  }
  caption("Chips, badges and dots");
  {
    ui::Row row(true);
    status_chip(p, "Game", "Ready", Tone::Success);
    status_chip(p, "Build", "Not built", Tone::Warning);
    status_chip(p, "Tools", "Missing", Tone::Error);
  }
  {
    ui::Row row(true);
    for (auto [text, tone] : std::array<std::pair<const char*, Tone>, 5>{
             {{"Plain", Tone::Plain}, {"Info", Tone::Info}, {"Installed", Tone::Success},
              {"Too old", Tone::Warning}, {"Missing", Tone::Error}}})
      tone_badge(p, text, tone);
  }
  {
    ui::Row row(false);
    for (Tone t : {Tone::Plain, Tone::Info, Tone::Success, Tone::Warning, Tone::Error}) status_dot(p, t);
  }
  caption("Settings combo");
  static constexpr std::array<std::string_view, 3> kUpscaling = {"Off", "FSR 1.0", "DLSS"};
  // Holds for the next widget alone, so it must stay directly ahead of the combo.
  ImGui::SetNextItemWidth(220);
  option_combo("Upscaling", s.upscaling, kUpscaling);
}

void cards(const Palette& p, WidgetServices& services) {
  caption("Cards");
  hint_card(p, "Tip", "Point Game Setup at your own dump; nothing is downloaded.");
  ui::space(6);
  error_card(p, "The package is encrypted and cannot be read.");
  ui::space(6);
  warning_card(p, "The build is older than the game data \u2014 rebuild before playing.");
  caption("Rows");
  status_row(p, Tone::Success, "Game data", "Checked \u00b7 1.0.2");
  status_row(p, Tone::Warning, "Build", "Needs a rebuild");
  key_value_row(p, "Title", "Brasswind: Harrowmere");
  // When the column is too narrow for this path, key_value_row cuts it and shows the whole in the
  // tooltip.
  key_value_row(p, "Main module", "/games/harrowmere/exefs/main \u2014 a rather long path that is cut off at the end");
  key_value_row(p, "Functions", format_thousands(1234567));
  spaced_label("LETTER SPACED", 10.5f, p.accent_light, 2.4f);
  mono_text(demangle_text("stopped in _ZN2nn2os11SleepThreadEl), called from _ZN4game4MainC2Ev"), p.text_secondary);
  caption("Requirements");
  // The three samples cover the branches of requirement_row: status 0 with no hint shows text
  // alone, status 2 with a command gets the Install button, and status 1 with a manual hint gets a
  // "Manual step" label with the advice as its tooltip.
  RequirementView cmake{0, "CMake", "3.25", "generates the engine's build files", RequirementView::Hint::None, "",
                        true, "Installed", "found in /usr/bin, version 3.25.1", ""};
  RequirementView ninja{2, "Ninja", std::nullopt, "runs the engine's build", RequirementView::Hint::Command,
                        "winget install Ninja-build.Ninja", true, "Missing", "not found", ""};
  RequirementView dotnet{1, ".NET SDK", "8.0", "builds the shader translator", RequirementView::Hint::Manual,
                         "Install the .NET 8 SDK from the official site.", false, "Too old", "found 6.0.4", ""};
  requirement_row(p, cmake, services);
  requirement_row(p, ninja, services);
  requirement_row(p, dotnet, services);
  caption("Checklist");
  checklist_row(p, Tone::Warning, "Choose the game files", "No dump is set yet", "Open Game Setup");
  checklist_row(p, Tone::Success, "Build tools", "All found", "Review");
}

void more(GalleryState& s, const Palette& p, WidgetServices& services) {
  caption("Header art");
  show_image(ui::avail_width(), p);
  caption("Card backdrop");
  {
    ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 60), ui::Sense::Hover);
    // Fill, shapes, outline and text are painted in this order because later calls land on top,
    // which keeps the outline and text clear of the backdrop.
    ui::fill_rect(ui::painter(), r.rect, 16, mix(p.surface, p.chrome, 0.1f));
    for (const auto& shape : card_backdrop(r.rect, p.accent)) ui::paint(ui::painter(), shape);
    ui::stroke_inside(ui::painter(), r.rect, 16, 1.0f, p.border);
    ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x + 16, r.rect.GetCenter().y), ui::Family::Semibold, 13.0f,
                   p.text, "A page card");
  }
  caption("Paths");
  // The returned flag is ignored: typed text already lands in the state, and nothing here checks
  // the path.
  path_picker_row(p, "Game package or folder", s.package_path, {}, PickerMode::PackageOrFolder, services);
  path_picker_row(p, "Engine folder", s.folder_path, {}, PickerMode::Folder, services);
  caption("Files and links");
  static const std::vector<std::string> kFiles = {"exefs/main", "exefs/main.npdm", "romfs/"};
  file_list_card("Files found", p.text, kFiles, p.text_secondary, Link{"How to dump", "https://example.org/dump"},
                 services);
  download_link_row(p, Tone::Info, "Vendor upscaler", "Place the DLL beside the game",
                    Link{"Download", "https://example.org/upscaler"}, services);
  caption("Option list");
  static constexpr std::array<std::string_view, 2> kOptions = {"A", "B"};
  static std::string custom = "Custom";
  option_list(custom, kOptions);
}

void rail(GalleryState& s, const Palette& p) {
  // The background goes first, or it would cover the buttons. It is 200 wide, like the column, and
  // reaches down to y 900.
  ui::fill_rect(ui::painter(), ImRect(ImGui::GetCursorScreenPos(), ImVec2(ImGui::GetCursorScreenPos().x + 200, 900)),
                0, p.chrome);
  rail_group_header(p, "Home", false, s.page == Page::Overview, true);
  // The button is drawn with the old selection and the page changes after it, so its highlight
  // follows in the next frame. Buttons lower down already compare with the new page.
  if (rail_button(p, Page::Overview, s.page == Page::Overview, false).clicked) s.page = Page::Overview;
  rail_group_header(p, "", true, false, false);
  rail_group_header(p, "Library", false, false, true);
  for (Page pg : {Page::Saves, Page::Mods, Page::Cheats})
    if (rail_button(p, pg, s.page == pg, false).clicked) s.page = pg;
  rail_group_header(p, "Runtime", false, false, false);
  for (Page pg : {Page::Graphics, Page::Requirements})
    if (rail_button(p, pg, s.page == pg, true).clicked) s.page = pg;
  ui::space(10);
  QuickAccessItems items;
  const std::array<std::pair<Page, Tone>, 8> pages = {{{Page::GameSetup, Tone::Success},
                                                       {Page::Saves, Tone::Plain},
                                                       {Page::Mods, Tone::Info},
                                                       {Page::Cheats, Tone::Plain},
                                                       {Page::Graphics, Tone::Plain},
                                                       {Page::Controls, Tone::Plain},
                                                       {Page::Recompilation, Tone::Warning},
                                                       {Page::Requirements, Tone::Error}}};
  for (size_t i = 0; i < pages.size(); ++i) items[i] = QuickAccessItem{"state", pages[i].first, pages[i].second};
  ui::Row row(true);
  quick_access_panel(items, p, s.mode, s.page);
}

}  // namespace

void draw_gallery(GalleryState& s, WidgetServices& services) {
  Palette p = palette_for(s.theme);
  g_p = &p;
  apply_toolkit_style(p);
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  // The zero padding has to be in force when Begin runs and is popped straight after, so that the
  // columns and the modal keep the normal padding.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##gallery", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar();
  float w = vp->Size.x;
  column("##rail", 0, 200, [&] { rail(s, p); });
  // The rail takes 200 and four gaps of 24 lie around the three columns. A viewport 1496 wide
  // leaves 1200, so each is 400 and they start at 224, 648 and 1072, with 24 free after the last.
  float col_w = (w - 200 - 4 * 24) / 3;
  column("##controls", 200 + 24, col_w, [&] { controls(s, p); });
  column("##cards", 200 + 48 + col_w, col_w, [&] { cards(p, services); });
  column("##more", 200 + 72 + 2 * col_w, col_w, [&] { more(s, p, services); });
  ImGui::End();
  // Drawn after the gallery's End, so the modal is not submitted inside its window. Both callbacks
  // capture locals by reference and so must run before draw_gallery returns.
  if (s.show_modal) {
    show_modal(
        p, {"confirm-action", 480, "Stop the build?", "The engine build is still running."},
        [&] { ui::label("Stopping now leaves the build folder as it is; the next build starts over.",
                        {ui::Family::Proportional, 12.5f, p.text_secondary}); },
        [&] {
          action_button(p, "Keep building", true, false);
          action_button(p, "Stop", true, true);
        },
        s.modal_close);
  }
  g_p = nullptr;
}

}  // namespace tarnwick
