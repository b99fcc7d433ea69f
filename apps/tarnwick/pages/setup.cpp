/*
 * Draws the setup cards in immediate mode: a call lays out its card from the current state and
 * writes edits straight into the strings and numbers passed by reference. A changed location or a
 * press of "Detect again" travels up as a `changed` flag, which setup_game_data_section hands to
 * its caller. Repair and decode start as tasks from their buttons, and a running detection is read
 * back from `app.tasks` under the slot's mutex. Controls built here directly on ImGui are also
 * recorded in the access tree with their rectangle and id, so that a request from the tree acts
 * like a click.
 */
#include "tarnwick/pages/setup.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <imgui_stdlib.h>

#include "qv-core/utf8.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/pages/failure_note.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/spinner.h"
#include "tarnwick/widgets/text.h"

namespace tarnwick {

namespace {

using ui::Family;

// Every card body opens with its caption and a gap of 8.
void card_start(std::string_view caption, const Palette& p) {
  if (caption.empty()) return;
  section_caption(p.accent, caption);
  ui::space(8);
}

// A copy of what the cards show of the first running task of a kind.
struct RunningTask {
  uint64_t done = 0, total = 0;
  std::string current;
};
// Returns a copy rather than a reference, so the lock is released before the caller draws
// anything. Empty when no unfinished task of the kind is in the list.
std::optional<RunningTask> first_running(const LauncherApp& app, TaskKind kind) {
  for (const auto& slot : app.tasks) {
    if (slot.kind != kind) continue;
    std::lock_guard lock(slot.state->mutex);
    const TaskState& s = slot.state->state;
    // A finished task can still sit in the list, so the search goes on to later slots of the same
    // kind.
    if (s.finished) continue;
    return RunningTask{s.progress_done, s.progress_total, s.current};
  }
  return std::nullopt;
}

Tone check_tone(CheckStatus status) {
  // Indexed by the numeric value of CheckStatus, so the order here must follow the enumerators. A
  // value past the table is clamped to 3 and shows as Error instead of reading out of bounds.
  static constexpr std::array<Tone, 4> kTones = {Tone::Success, Tone::Info, Tone::Warning, Tone::Error};
  return kTones[std::min<size_t>(size_t(status), 3)];
}

std::string display(const std::filesystem::path& path) { return path_display(path); }

// The collapsible "Individual locations": the toolkit keeps it open or closed;
// an access-tree request flips it like a click.
bool locations_header(const Palette& p) {
  constexpr const char* kTitle = "Individual locations";
  // Computed in the same ID scope as the header below, so it is the id the toolkit stores the open
  // state under and the one recorded for the access tree. Pushing an ID between here and the
  // header would break both.
  const ImGuiID id = ImGui::GetID(kTitle);
  const bool was_open = ImGui::GetStateStorage()->GetInt(id, 0) != 0;
  // SetNextItemOpen applies to the next item only, so nothing may be drawn between this and the
  // header. The stored state defaults to 0, so a first request on an untouched header opens it.
  if (gui::GuiContext::current().tree().take_request(id)) ImGui::SetNextItemOpen(!was_open);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(ui::im(p.text_secondary)));
  const bool open = ImGui::CollapsingHeader(kTitle);
  ImGui::PopStyleColor();
  ui::Response r;
  // The item queries describe the last item drawn and must come before another widget is added.
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  ui::record(r, gui::Role::Button, kTitle, gui::Action::Toggle, true, {}, open);
  return open;
}

// One picker row. The pointer to member names the field of Paths that the row edits, so one
// constant table serves whichever Paths object individual_locations is given.
struct LocationRow {
  std::string_view title;
  std::string Paths::*location;
  std::string_view hint;
  PickerMode mode;
};
constexpr std::array<LocationRow, 5> kLocationRows = {{
    {"ExeFS", &Paths::exefs, "folder containing main, sdk, main.npdm", PickerMode::Folder},
    {"RomFS", &Paths::romfs, "folder containing Fs.bin.zst and the asset folders", PickerMode::Folder},
    {"Add-on content", &Paths::dlc, "folder with <title id>/romfs packs (optional)", PickerMode::Folder},
    {"control.nacp", &Paths::nacp, "the title metadata file", PickerMode::NacpFile},
    {"Decoded module", &Paths::decoded, "folder with text.bin, rodata.bin, data.bin", PickerMode::Folder},
}};

// The router's section card, for the two cards of the title row.
void inner_card(const Palette& p, const std::function<void()>& body) { section_card(p, body); }

}  // namespace

// ---------------------------------------------------------------- game data

std::string byte_size_text(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  // The unit is chosen before rounding, so one byte below 1 GiB prints "1024 MB" and the next byte
  // "1.0 GB". 1610612736 bytes give "1.5 GB".
  if (bytes < kGiB) return fmt::format("{:.0f} MB", double(bytes) / 1048576.0);
  return fmt::format("{:.1f} GB", double(bytes) / double(kGiB));
}

// Gathers `changed` from the main picker, the detect button and, while the header is open, the
// individual locations. It starts no detection itself; acting on the result is the caller's part.
bool setup_game_data_section(std::string_view caption, const Palette& p, LauncherApp& app, WidgetServices& services) {
  bool changed = false;
  card_start(caption, p);
  changed |= path_picker_row(p, "Game data", app.config.paths.game_root,
                             "your .nx archive, .nup dump, .nsp package, .xci game card, or a folder with exefs and romfs",
                             PickerMode::PackageOrFolder, services);
  {
    // The row lives only in this block, so it has ended before the progress bar is laid out.
    ui::Row row(false);
    detect_controls_row(p, app, changed);
  }
  // Looks the task up afresh, so it can have finished since the row above was drawn. The test for
  // a total above 0 also guards the division: 50 of 200 fills the bar to 0.25, while a total of 0
  // draws no bar.
  if (auto detect = first_running(app, TaskKind::Detect); detect && detect->total > 0) {
    ui::space(4);
    progress_bar(p.control, p.accent, float(detect->done) / float(detect->total));
    ui::label(detect->current, {Family::Proportional, 12.5f, p.text_secondary});
    ui::space(4);
  }
  if (locations_header(p)) individual_locations(p, changed, app.config.paths, services);
  return changed;
}

// Only ever sets `changed` to true and never clears it, so an edit noted earlier in the frame
// survives. The one copy taken at the top decides all the controls, which keeps them consistent
// within the row.
void detect_controls_row(const Palette& p, LauncherApp& app, bool& changed) {
  const std::optional<RunningTask> detect = first_running(app, TaskKind::Detect);
  if (action_button(p, "Detect again", !detect, false).clicked) changed = true;
  if (!detect) return;
  // Nothing is cancelled before the confirm modal has its answer.
  if (action_button(p, "Cancel##detect", true, false).clicked)
    app.pending_confirm = PendingConfirm{ConfirmAction::StopTask, TaskKind::Detect};
  // A total of 0 means there is no amount to show yet, so the spinner stands in for the text. With
  // 268435456 done of 1073741824 the label reads "256 MB of 1.0 GB".
  if (detect->total > 0) {
    ui::label(fmt::format("{} of {}", byte_size_text(detect->done), byte_size_text(detect->total)),
              {Family::Proportional, 12.5f, p.text_secondary, ui::Wrap::None});
  } else {
    spinner(ImGui::GetFontSize(), p.text_secondary);
  }
}

void individual_locations(const Palette& p, bool& changed, Paths& paths, WidgetServices& services) {
  ui::label("Leave empty to detect from the game folder.", {Family::Proportional, 12.5f, p.text_muted});
  // The compound assignment runs every picker even after one has reported a change. A
  // short-circuiting `||` would leave the later rows undrawn for that frame.
  for (const LocationRow& row : kLocationRows)
    changed |= path_picker_row(p, row.title, paths.*row.location, row.hint, row.mode, services);
}

// ---------------------------------------------------------------- check and title

void validation_card(std::string_view caption, const Palette& p, std::span<const GameCheck> checks) {
  card_start(caption, p);
  if (checks.empty()) {
    ui::label("No game folder chosen yet.", {Family::Proportional, 13.0f, p.text_muted});
    return;
  }
  for (const GameCheck& check : checks) status_row(p, check_tone(check.status), check.label, check.detail);
}

void game_folder_check_card(std::string_view caption, const Palette& p, LauncherApp& app) {
  card_start(caption, p);
  ui::label("Reads the package and writes out the files it cannot serve in place, then points the game at them. "
            "Nothing is rebuilt and the package itself is only read. Do this once after updating, or if Play says "
            "the game was built against a packed package.",
            {Family::Proportional, 13.0f, p.text_secondary});
  ui::space(8);
  // Disabled while a repair task runs, so this button cannot start a second one beside it.
  const ui::Response check = action_button(p, "Check my game folder", !task_running(app, TaskKind::Repair), false);
  ui::tooltip(check, "Writes the packed files into the engine's work folder and records them in ravk.ini. Nothing is "
                     "compiled.");
  if (check.clicked) start_app_task(app, TaskKind::Repair);
}

void title_and_decode_row(const Palette& p, LauncherApp& app) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Rounded down so that both columns and the gap fit the width: 805 available with a gap of 8
  // gives 398 each, 804 in all.
  const float column = std::floor((ui::avail_width() - gap) / 2.0f);
  ui::Row row(false, gap);
  const GameDataReport& r = app.game_report;
  {
    ui::Column left(column);
    inner_card(p, [&] { title_card("Title", p, r.romfs, r.addon_folder, r.addon_packs, r.title); });
  }
  {
    ui::Column right(column);
    inner_card(p, [&] { decode_module_card("Decoded module", p, app); });
  }
}

// Each part is optional and an absent one simply leaves out its rows. The pack count hangs on the
// folder: packs passed without `addon_folder` are not shown.
void title_card(std::string_view caption, const Palette& p, const std::optional<std::filesystem::path>& romfs,
                const std::optional<std::filesystem::path>& addon_folder, std::span<const std::string> addon_packs,
                const std::optional<GameTitle>& title) {
  card_start(caption, p);
  if (title) {
    key_value_row(p, "Name", title->name);
    key_value_row(p, "Display version", title->display_version);
  }
  if (romfs) key_value_row(p, "RomFS", display(*romfs));
  if (addon_folder)
    key_value_row(p, "Add-on content", fmt::format("{} pack(s) \u2014 {}", addon_packs.size(), display(*addon_folder)));
}

// ---------------------------------------------------------------- decoding and modules

void decode_module_card(std::string_view caption, const Palette& p, LauncherApp& app) {
  card_start(caption, p);
  const GameDataReport& report = app.game_report;
  if (report.segment_checks.empty())
    ui::label("The main module has not been decoded.", {Family::Proportional, 13.0f, p.text_secondary});
  for (const SegmentCheck& s : report.segment_checks) {
    std::string detail;
    // Starts as Error and turns to Success only when both sizes are known and equal. A segment
    // without a header size to compare therefore keeps the Error tone as well.
    Tone tone = Tone::Error;
    // The order of the tests matters: each optional is ruled out as empty before a later branch
    // dereferences it. An actual size of 4096 against an expected 8192 reaches the last branch,
    // which prints both.
    if (!s.actual_size) {
      detail = "missing";
    } else if (!s.expected_size) {
      detail = fmt::format("{} bytes, no header to compare", format_thousands(*s.actual_size));
    } else if (*s.actual_size == *s.expected_size) {
      detail = fmt::format("{} bytes, matches the header", format_thousands(*s.actual_size));
      tone = Tone::Success;
    } else {
      detail = fmt::format("{} bytes, header declares {}", format_thousands(*s.actual_size),
                           format_thousands(*s.expected_size));
    }
    status_row(p, tone, s.segment, detail);
  }
  ui::space(8);
  // Decoding needs a known ExeFS folder and no decode already running.
  const bool enabled = report.exefs && !task_running(app, TaskKind::Decode);
  const ui::Response decode =
      action_button(p, report.decoded ? "Decode again" : "Decode main module", enabled, false);
  // The output goes where the decode task writes it: the data folder's work
  // folder, wherever that is (portable copy, per-user folder, this system).
  const std::string work = app.data_dir ? display(*app.data_dir / "work") : std::string("the launcher's work folder");
  ui::tooltip(decode, fmt::format("Runs the RUDE bridge, which is built into the launcher and needs Python's rude "
                                  "package. Output goes to {}; your dump is only read.",
                                  work));
  if (decode.clicked) start_app_task(app, TaskKind::Decode);
  last_failure_note(p, app, TaskKind::Decode);
}

void executable_modules_card(std::string_view caption, const Palette& p,
                             const std::optional<qv::format::ExefsDir>& exefs_dir) {
  card_start(caption, p);
  if (exefs_dir) module_table(p, *exefs_dir);
}

void module_table(const Palette& p, const qv::format::ExefsDir& dir) {
  // Pushed before BeginTable so that the table picks up the padding. It has to be popped on both
  // ways out, whereas EndTable may be called only when BeginTable returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
  if (!ImGui::BeginTable("##exefs-modules", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return;
  }
  // The first TableNextColumn opens the header row by itself. The five heads fill exactly the 5
  // columns declared above, so a new column needs the count, a head and a cell in the loop below.
  for (std::string_view head : {"File", "Module", "Compression", "Image size", "Status"}) {
    ImGui::TableNextColumn();
    ui::label(head, {Family::Semibold, 12.0f, p.text_muted, ui::Wrap::None});
  }
  for (const qv::format::ExefsModule& m : dir.modules) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ui::label(m.file_name, {Family::Monospace, 12.5f, p.text, ui::Wrap::None});
    ImGui::TableNextColumn();
    ui::label(m.module_name, {Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
    ImGui::TableNextColumn();
    // Codecs are joined in order with repeats kept, so two segments with "rude" read "rude +
    // rude". A module with no codecs gets an empty cell.
    ui::label(fmt::format("{}", fmt::join(m.segment_codecs, " + ")),
              {Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
    ImGui::TableNextColumn();
    // Widening the first operand carries the whole sum out in 64 bits, even where the size fields
    // are narrower. The bss counts too, as it takes memory when loaded: 3 + 1 + 0.5 + 1.5 MiB
    // shows "6.0 MiB".
    const uint64_t image = uint64_t(m.text_size) + m.rodata_size + m.data_size + m.bss_size;
    ui::label(fmt::format("{:.1f} MiB", double(image) / 1048576.0), {Family::Monospace, 12.5f, p.text, ui::Wrap::None});
    ImGui::TableNextColumn();
    // One segment with this codec is enough, and the match is exact and case-sensitive. The file
    // name is tested first below, so "main" is badged as game code even when it uses the codec.
    const bool rude = std::ranges::find(m.segment_codecs, std::string("rude")) != m.segment_codecs.end();
    if (m.file_name == "main") tone_badge(p, "game code", Tone::Info);
    else if (rude) tone_badge(p, "RUDE", Tone::Warning);
    else tone_badge(p, "SDK / library", Tone::Plain);
  }
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// ---------------------------------------------------------------- settings rows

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

namespace {

// The divider under a settings row: the border colour at alpha 120.
void row_divider(const Palette& p) {
  ui::space(4);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ui::line(ui::painter(), at, ImVec2(at.x + ui::avail_width(), at.y), 1.0f, with_alpha(p.border, 120));
  ui::space(8);
}

// The left column of a settings row: half the width, at least 220 points.
void setting_label(std::string_view name, const Palette& p, std::string_view description, float width) {
  ui::Column col(width);
  ui::label(name, {Family::Semibold, 14.0f, p.text});
  if (!description.empty()) ui::label(description, {Family::Proportional, 12.5f, p.text_muted});
}

}  // namespace

void setting_row(std::string_view name, const Palette& p, std::string_view description,
                 const std::function<void()>& control) {
  constexpr float kControlWidth = 220.0f, kControlHeight = 26.0f;
  // The name is passed as a begin and end pointer because a string_view need not be
  // null-terminated. It scopes the ids of the row's control, so rows in the same scope need
  // different names.
  ImGui::PushID(name.data(), name.data() + name.size());
  ui::Row row(false);
  // 600 available gives a label column of 300, while 400 would give 200 and is raised to 220.
  setting_label(name, p, description, std::max(ui::avail_width() / 2.0f, 220.0f));
  // Must directly follow the label, because the query reports the last item and the control would
  // replace it.
  const float label_h = ImGui::GetItemRectSize().y;
  row.align_right(kControlWidth);
  {
    ui::Column col(kControlWidth);
    // Centres the control on the label's height: a label 46 high pushes it down by 10. One of 20
    // would give -3, which is clamped to 0 so that the control never moves up.
    ui::space(std::max(0.0f, std::floor((label_h - kControlHeight) / 2.0f)));
    control();
  }
  ImGui::PopID();
}

void language_combo(std::string& language) {
  // Searches by code. An unknown code shows as "Custom" and stays in `language` unchanged until a
  // choice is picked.
  auto row = std::ranges::find(language_table, std::string_view(language), &LanguageRow::code);
  // Taken before the choices are drawn, so a pick made in this frame appears in the box and the
  // access tree from the next one.
  const std::string shown(row == language_table.end() ? std::string_view("Custom") : row->label);
  ImGui::SetNextItemWidth(220.0f);
  constexpr const char* kId = "##language";
  const bool open = ImGui::BeginCombo(kId, shown.c_str());
  ui::Response box;
  // Read before language_choices runs, since its entries would become the last item.
  box.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  box.id = ImGui::GetItemID();
  if (open) {
    language_choices(language);
    ImGui::EndCombo();
  }
  // The toolkit names a combo's popup after the combo's own id.
  if (gui::GuiContext::current().tree().take_request(box.id))
    ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, box.id));
  ui::record(box, gui::Role::Button, "Language", gui::Action::Click, true, shown);
}

// Called between BeginCombo and EndCombo. A pick does not end the loop, so the remaining entries
// are still drawn and recorded in that frame.
void language_choices(std::string& language) {
  for (const LanguageRow& row : language_table) {
    const bool selected = row.code == language;
    // Doubles as the entry's ImGui id, for example "Deutsch  (de)". The code in brackets keeps
    // entries apart even if two labels were alike.
    const std::string text = fmt::format("{}  ({})", row.label, row.code);
    bool picked = ImGui::Selectable(text.c_str(), selected);
    ui::Response r;
    r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    r.id = ImGui::GetItemID();
    picked |= gui::GuiContext::current().tree().take_request(r.id);
    ui::record(r, gui::Role::Option, text, gui::Action::Click, true, {}, selected);
    if (picked) {
      language.assign(row.code);
      // A mouse click on a Selectable closes the popup by default, but a pick from the access tree
      // does not, so it is closed here for both.
      ImGui::CloseCurrentPopup();
    }
  }
}

void user_name_field(std::string& user_name) {
  ImGui::SetNextItemWidth(220.0f);
  // The std::string overload resizes the caller's string as needed, so typing edits `user_name`
  // directly, without a fixed buffer.
  ImGui::InputText("##user-name", &user_name);
  ui::Response r;
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  r.focused = ImGui::IsItemFocused();
  ui::record(r, gui::Role::TextField, "Profile name", gui::Action::Edit, true, user_name);
}

// The two strings share a type, so swapping them at a call would compile and put the profile name
// in the language setting.
void profile_and_region_card(std::string_view caption, const Palette& p, std::string& language,
                             std::string& user_name) {
  card_start(caption, p);
  setting_row("Language", p, "Reported to the game through nn::oe; selects the game's text and voice language.",
              [&] { language_combo(language); });
  row_divider(p);
  setting_row("Profile name", p, "The local user. Its account identifier, and so the save data, derive from it.",
              [&] { user_name_field(user_name); });
  row_divider(p);
}

uint64_t slider_count(float value) {
  // Halves round away from zero: 2.5 gives 3, while 0.4 gives 0.
  const float rounded = std::round(value);
  // Written as a negated comparison because comparisons with NaN are false; `rounded <= 0` would
  // let NaN through to the cast.
  if (!(rounded > 0.0f)) return 0;  // negative, zero or not a number
  // The constant is 2^64, which a float holds exactly. Converting a float that large to uint64_t
  // is undefined, so this test has to come before the cast.
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return uint64_t(rounded);
}

void instruction_budget_slider(uint64_t& max_steps, const Palette& p) {
  // The slider works in whole millions and the division truncates, so 2500000 steps show as 2.
  float millions = float(max_steps / 1000000);
  SliderOptions s{millions, 1, 2000, 0, " M", true, true, "Instruction budget"};
  // Writes back only on a reported change. Merely drawing the slider therefore leaves a stored
  // 2500000 exact, as well as a value outside the slider's range.
  if (labelled_slider(s, p).changed) {
    const uint64_t m = slider_count(millions);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Checks before multiplying so that the product cannot wrap: 250 gives 250000000, and anything
    // above 18446744073709 millions becomes the maximum.
    max_steps = m > kMax / 1000000 ? kMax : m * 1000000;
  }
}

void guest_heap_slider(uint64_t& heap_mib, const Palette& p) {
  float mib = float(heap_mib);
  SliderOptions s{mib, 256, 8192, 0, " MiB", true, true, "Guest heap"};
  // As with the budget, the stored size is replaced only on a change. No scaling is needed,
  // because the setting is already in MiB.
  if (labelled_slider(s, p).changed) heap_mib = slider_count(mib);
}

// Both values are uint64_t references, so the compiler will not notice if steps and MiB are
// swapped at a call.
void runtime_card(std::string_view caption, const Palette& p, uint64_t& max_steps, uint64_t& heap_mib) {
  card_start(caption, p);
  setting_row("Instruction budget", p, "A boot test stops after this many guest instructions.",
              [&] { instruction_budget_slider(max_steps, p); });
  row_divider(p);
  setting_row("Guest heap", p, "Memory reserved for the game's heap. Committed by the OS only as used.",
              [&] { guest_heap_slider(heap_mib, p); });
  row_divider(p);
}

void save_data_note(std::string_view caption, const Palette& p) {
  card_start(caption, p);
  ui::label("Importing, save profiles and the save editor are on the Saves page.",
            {Family::Proportional, 13.0f, p.text});
}

// ---------------------------------------------------------------- engine folder

void engine_folder_card(std::string_view caption, const Palette& p, LauncherApp& app, WidgetServices& services) {
  card_start(caption, p);
  // Looked up on every draw and before the buttons, so a folder chosen below can show here on a
  // later frame at the earliest.
  const std::optional<std::filesystem::path> engine = locate_engine();
  key_value_row(p, "Engine", engine ? display(*engine) : std::string("not found"));
  ui::label("The engine folder holds the built game and its build cache. Keeping one anywhere on disk is what spares "
            "a full rebuild when a new launcher version arrives: point the new copy here instead of unzipping a whole "
            "engine beside it.",
            {Family::Proportional, 12.5f, p.text_muted});
  ui::Row row(false);
  engine_folder_row(p, app, engine, services);
}

void engine_folder_row(const Palette& p, LauncherApp& app, const std::optional<std::filesystem::path>& engine,
                       WidgetServices& services) {
  const ui::Response choose = action_button(p, "Use another engine folder\u2026", true, false);
  ui::tooltip(choose, "Choose the checkout (\u2026\\engine\\ravk-recomp) or a folder that holds it, such as an older "
                      "Tarnwick copy");
  if (choose.clicked) {
    // An empty result skips the whole step: no setting changes and no toast appears.
    if (auto chosen = services.choose_folder("Choose an engine folder (engine\\ravk-recomp)")) {
      auto set = set_engine_folder(*chosen);
      // Names the path that set_engine_folder returned, not the one picked, since the user may
      // choose a folder that merely holds the engine.
      if (set) show_toast(app, fmt::format("Using the engine in {}", display(*set)), Tone::Success);
      else show_toast(app, set.error().text(), Tone::Error);
    }
  }
  // The test on `engine` comes first, so without an engine the button is not drawn at all and the
  // dereference below is never reached.
  if (engine && action_button(p, "Open folder##engine", true, false).clicked)
    open_folder_or_say(*engine);
}

}  // namespace tarnwick
