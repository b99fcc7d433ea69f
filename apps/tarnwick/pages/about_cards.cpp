/*
 * Draws the two launcher settings cards of the About page and turns their results into notes and
 * toasts. The Discord section edits the config's fields in place through references, and the
 * storage section works out the data folder and the portable state again at each call. The wording
 * that depends on state comes from discord_note and portable_mode_toast, which draw nothing and
 * work from their arguments alone.
 */
#include "tarnwick/pages/about_cards.h"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "tarnwick/data/data_folder.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text_field.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;

namespace {

constexpr std::string_view kDeveloperPortal = "https://discord.com/developers/applications";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void link_text(const Palette& p, std::string_view text, std::string_view url, WidgetServices& services) {
  const ImVec2 size = ui::text_size(Family::Proportional, 12.5f, text);
  // Sizes are rounded up to whole points, so 70.3 becomes 71 and the text is not wider than its
  // click area. The id is built from the address, so two links to one address would share it.
  const ui::Response r = ui::allocate(ImVec2(std::ceil(size.x), std::ceil(size.y)), ui::Sense::Click,
                                      ui::make_id(fmt::format("link-{}", url)));
  const Color c = lighten(p.accent_light, r.hovered ? 0.3f : 0.0f);
  ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Proportional, 12.5f, c, text);
  if (r.hovered) ui::line(ui::painter(), ImVec2(r.rect.Min.x, r.rect.Max.y), r.rect.Max, 1.0f, c);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Link, text, gui::Action::Click, true, std::string(url));
  if (r.clicked) services.open_url(url);
}

}  // namespace

std::string_view discord_note(bool enabled, std::string_view client_id) {
  if (enabled && blank(client_id))
    return "Paste the Application ID from Discord's Developer Portal. It is public; the launcher stores no token. "
           "Presence appears after the next game start.";
  return "The ID comes from your own Discord application; Rich Presence is not a bot and needs no token. The game's "
         "name is shown only while it runs.";
}

void discord_settings_section(std::string_view caption, const Palette& p, bool& enabled, std::string& client_id,
                              WidgetServices& services) {
  section_caption(p.accent, caption);
  ui::space(8);
  {
    ui::Row row(false);
    // The switch works on a copy, and `enabled` is written only when it reports a change.
    bool copy = enabled;
    if (toggle_switch(p, copy, "Discord Rich Presence").changed) enabled = copy;
    ui::label("Show \"Playing Brasswind: Harrowmere\" in Discord while the game runs",
              {Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
  }
  ui::space(8);
  {
    ui::Row row(false);
    ui::label("Application ID", {Family::Proportional, 12.5f, p.text_muted, ui::Wrap::None});
    ui::text_field(p, client_id,
                   {.name = "Application ID", .hint = "e.g. 123456789012345678", .width = 230, .monospace = true});
    link_text(p, "Create one", kDeveloperPortal, services);
  }
  ui::space(2);
  // Worked out after the switch and the text field, so the note and its colour follow an edit made
  // in this frame. The test matches the one in discord_note; if they differed, the warning colour
  // could land on the plain note.
  const bool warn = enabled && blank(client_id);
  ui::label(discord_note(enabled, client_id), {Family::Proportional, 11.5f, warn ? p.warning : p.text_muted});
}

// `tone` is set on every path. The result has three outcomes: an error, success with a path, and
// success with an empty optional; only the second says that saves were copied.
std::string portable_mode_toast(const qv::Result<std::optional<std::filesystem::path>>& result, Tone& tone) {
  if (!result) {
    tone = Tone::Error;
    return fmt::format("Portable mode could not be turned on: {}", result.error().text());
  }
  tone = Tone::Success;
  return fmt::format("Portable mode is on. Restart Tarnwick to use it; the game is built into this folder on the next "
                     "build.{}",
                     *result ? " Your saves, settings and installed mods were copied across."
                             : " Your settings and installed mods were copied across.");
}

void portable_mode_section(const Palette& p, const std::optional<std::filesystem::path>& launcher, LauncherApp& app) {
  if (!action_button(p, "Keep everything in this folder", true, false).clicked) return;
  if (!launcher) {
    show_toast_str(app, "The folder this copy runs from could not be found", Tone::Error);
    return;
  }
  Tone tone = Tone::Plain;
  // Built in its own statement because it sets `tone` by reference: within the show_toast call,
  // the order in which arguments are evaluated is not fixed, so the old tone could be passed.
  std::string text = portable_mode_toast(set_portable_mode(*launcher, true), tone);
  show_toast(app, std::move(text), tone);
}

void storage_section(std::string_view caption, const Palette& p, LauncherApp& app) {
  section_caption(p.accent, caption);
  ui::space(8);
  const std::optional<std::filesystem::path> launcher = exe_dir();
  // The && keeps an unknown launcher folder from being dereferenced; it then counts as not
  // portable.
  const bool portable = launcher && portable_data_dir(*launcher);
  const std::optional<std::filesystem::path> data = data_dir();
  key_value_row(p, "Folder", data ? data->string() : std::string("APPDATA is not set"));
  // `portable` was settled before the button is drawn, so after a click this branch is still shown
  // to its end for the current frame.
  if (!portable) {
    key_value_row(p, "Portable", "no, in your profile folder");
    ui::space(8);
    portable_mode_section(p, launcher, app);
    ui::label("Everything then lives in a `data` folder beside the program, so the whole thing can be moved, copied or "
              "kept on a stick, and no other copy on this PC sees its saves. The game folder that is already built "
              "stays where it was, and is built again inside this folder on the next build; nothing in the old "
              "profile is deleted. An unpacked release zip is portable from the start, with no button to press.",
              {Family::Proportional, 13.0f, p.text_muted});
  } else {
    key_value_row(p, "Portable", "yes, everything is in this folder");
    ui::space(8);
    ui::label("Move or copy this whole folder to take the saves and the game with it.",
              {Family::Proportional, 13.0f, p.text_muted});
  }
}

void launcher_settings_cards(LauncherApp& app, const Palette& p) {
  // Declared before the cards because the first one's body holds a reference to it.
  ShellServices services(app);
  settings_card(p, [&] {
    discord_settings_section("Discord Rich Presence", p, app.config.discord.enabled, app.config.discord.client_id,
                             services);
  });
  settings_card(p, [&] { storage_section("Storage", p, app); });
}

}  // namespace tarnwick
