#pragma once
// The static building blocks of every page: tinted cards, dots, badges,
// chips, label-and-value rows, the page header, letter-spaced captions,
// monospace text, and the ready-made rows of the requirements list, the setup
// checklist, a modal's file list, the download links and the path picker.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/widgets/services.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// ---------------------------------------------------------------- cards
ui::Response hint_card(const Palette& p, std::string_view title, std::string_view body);
ui::Response error_card(const Palette& p, std::string_view text);
void warning_card(const Palette& p, std::string_view text);
ui::Response tone_badge(const Palette& p, std::string_view text, Tone tone);

// ---------------------------------------------------------------- dots and rows
void status_dot(const Palette& p, Tone tone);
ui::Response status_row(const Palette& p, Tone tone, std::string_view label, std::string_view detail);
// The key column is `key_column` wide (170 unless the rows of one block share a wider one).
ui::Response key_value_row(const Palette& p, std::string_view key, std::string_view value, float key_column = 170);
// The key column that holds each of `keys` on one line, so their values start at one x.
float key_column_for(std::initializer_list<std::string_view> keys);
ui::Response status_chip(const Palette& p, std::string_view caption, std::string_view value, Tone tone);

// ---------------------------------------------------------------- headings and text
void page_header(const Palette& p, std::string_view title, std::string_view subtitle);
ui::Response spaced_label(std::string_view text, float size, Color color, float spacing);
void section_caption(Color color, std::string_view text);
ui::Response mono_text(std::string_view text, Color color);

// ---------------------------------------------------------------- composite rows
void requirement_row(const Palette& p, const RequirementView& check, WidgetServices& services);
bool checklist_row(const Palette& p, Tone tone, std::string_view title, std::string_view detail,
                   std::string_view button_label, bool enabled = true);
struct Link {
  std::string_view label;
  std::string_view url;
};
void file_list_card(std::string_view title, Color title_color, std::span<const std::string> files, Color text_color,
                    std::optional<Link> link, WidgetServices& services);
// With a download link, `link.label` is the button's label.
void download_link_row(const Palette& p, Tone tone, std::string_view name, std::string_view detail,
                       std::optional<Link> download, WidgetServices& services);

// What a location row chooses: a folder, a control.nacp file, or a game package or a folder.
enum class PickerMode : uint8_t { Folder = 0, NacpFile = 1, PackageOrFolder = 2 };
// The title, then the field and its browse buttons. Typing edits `location` at
// once; true only in the frame the field loses the focus (edited or not) or a
// dialog replaced the text, so a check starts when the user is done.
bool path_picker_row(const Palette& p, std::string_view title, std::string& location, std::string_view hint,
                     PickerMode mode, WidgetServices& services);
// The field and the buttons alone; sets `changed` as above. `name` names the
// field in the access tree (the hint when empty).
void game_path_picker(PickerMode mode, bool& changed, std::string& location, std::string_view hint, const Palette& p,
                      WidgetServices& services, std::string_view name = {});

}  // namespace tarnwick
