/*
 * Draws the Diagnostics page in immediate mode, so every card is rebuilt from the LauncherApp each
 * frame, and a click acts on the application or the disk during the frame that sees it. The page
 * handles its tab row and filter box first, lower-cases the filter once into a PageText, then
 * hands that to the selected tab, whose log and list cards keep only matching entries. Beside the
 * drawing, the same application state feeds two outputs: the facts for a report bundle and a plain
 * text export. Restoring a snapshot also works the other way, replacing the settings files and the
 * running config.
 */
#include "tarnwick/pages/diagnostics.h"

// Index: filter and names | the bundle's inputs | frame times | restore |
// Runtime tab | Recompilation tab | Activity log tab | export | the page

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/diagnostics/frame_stats.h"
#include "tarnwick/diagnostics/report.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gamedata/lift_report.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/cpu_variant.h"
#include "tarnwick/data/snapshots.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text.h"
#include "tarnwick/widgets/text_field.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;
using ui::Family;
using ui::Wrap;

// ---------------------------------------------------------------- filter and names

bool matches_filter(std::string_view entry, std::string_view lowered_filter) {
  // Only the entry is lowered here, so the caller must pass a filter that is already lower case:
  // "Heap" would never match, "heap" finds "HeapAlloc". An empty filter lets everything through,
  // which is how the lists show in full before the user types.
  if (lowered_filter.empty()) return true;
  return qv::utf8_lower(entry).find(lowered_filter) != std::string::npos;
}

namespace {

// Only the switch starts a boot test: the page says how.
constexpr std::string_view kNoBootTestText =
    "No boot test has run this session. Start the launcher with --boot-test to run one once the main module is "
    "decoded.";


// Reads the Unix seconds that lead a snapshot folder's name, up to the first dash, or the whole
// name if it has none. Anything that is not entirely a number gives 0, so a folder with a foreign
// name is still listed, with the time 00:00.
uint64_t snapshot_seconds(std::string_view name) {
  std::string_view stamp = name.substr(0, name.find('-'));
  // from_chars does not accept a leading plus, so one is taken off first.
  if (stamp.starts_with('+')) stamp.remove_prefix(1);
  uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), seconds);
  // All three tests are needed: an empty stamp, a number that does not fit 64 bits, and digits
  // followed by other characters ("12ab" parses as 12 but stops early) each count as no stamp.
  return stamp.empty() || ec != std::errc() || end != stamp.data() + stamp.size() ? 0 : seconds;
}

}  // namespace

// Gives the time of day only, without the date. For "1700000000-manual" the seconds past midnight
// are 1700000000 % 86400 = 80000; 80000 / 3600 is hour 22, and the 800 seconds left over make
// minute 13, so the text is "22:13 UTC".
std::string snapshot_time_text(std::string_view folder_name) {
  const uint64_t s = snapshot_seconds(folder_name);
  return fmt::format("{:02}:{:02} UTC", s % 86400 / 3600, s % 3600 / 60);
}

// Takes what follows the first dash and turns the other dashes into spaces:
// "1700000000-before-update" becomes "before update". A name without a dash is returned whole, so
// the row is not left blank.
std::string snapshot_label(std::string_view folder_name) {
  const size_t dash = folder_name.find('-');
  if (dash == std::string_view::npos) return std::string(folder_name);
  std::string label(folder_name.substr(dash + 1));
  std::ranges::replace(label, '-', ' ');
  return label;
}

// ---------------------------------------------------------------- the bundle's inputs

// The bundle's inputs live in the application object, which the core library
// does not see; the shell's pages hand them over from here.
ReportFacts report_facts(const LauncherApp& app) {
  // The config, boot report and lift report are handed over as pointers into the application
  // object. The facts must therefore be used before those members are replaced or the application
  // goes away. The last two stay null when there was no run to report.
  ReportFacts facts;
  facts.config = &app.config;
  facts.activity = app.activity;
  facts.checks = app.game_report.checks;
  facts.boot_report = app.boot_report ? &*app.boot_report : nullptr;
  facts.boot_ms = app.last_run_ms;
  if (app.pipeline_report && app.pipeline_report->lift_report) facts.lift_report = &*app.pipeline_report->lift_report;
  return facts;
}

// Forwards to the overload that takes ReportFacts, with the current time as the report's time.
qv::Result<fs::path> create_report(const LauncherApp& app, std::string_view note) {
  return create_report(report_facts(app), note, std::chrono::system_clock::now());
}

// ---------------------------------------------------------------- frame times

namespace {

// The graph spans its card, and its reference lines lie over the bars with
// their labels on a plate of the card's colour: under the bars, or in a small
// type, they could not be read where the bars are tall.
void frame_graph(const Palette& p, const std::deque<float>& ring, const FrameStats& stats) {
  // The graph takes one fixed block 130 points high; the empty state in frame_times_section
  // reserves the same height, so the two numbers must change together.
  const ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 130), ui::Sense::Hover);
  ImDrawList* dl = ui::painter();
  const float left = r.rect.Min.x, right = r.rect.Max.x, top = r.rect.Min.y, bottom = r.rect.Max.y;
  ui::fill_rect(dl, r.rect, 6, with_alpha(p.control, 90));
  // The top of the graph is one and a half times the 99th percentile, held between 20 and 100 ms.
  // A p99 of 16 ms gives a 24 ms scale, so one extreme frame does not flatten the rest; bars
  // beyond the scale are cut off at the top edge.
  const float scale_ms = std::clamp(1.5f * stats.p99_ms, 20.0f, 100.0f);
  // Screen y grows downwards, so a time is measured up from the bottom. On a 24 ms scale a 12 ms
  // frame is half the height, 65 of the 130 points.
  auto y_of = [&](float ms) { return bottom - std::clamp(ms / scale_ms, 0.0f, 1.0f) * (bottom - top); };
  // The floor of 1 keeps the division valid for an empty ring.
  const float step = (right - left) / float(std::max<size_t>(ring.size(), 1));
  // With more samples than points across, the step falls below 1 while the bars stay one point
  // wide and overlap, so none becomes too thin to see.
  const float bar = std::max(step, 1.0f);
  const Color fill = with_alpha(p.accent, 150);
  size_t i = 0;
  for (const float sample : ring) {
    const float x = left + float(i++) * step;
    // The ring holds seconds, while the scale and the statistics used here are in milliseconds.
    ui::fill_rect(dl, ImRect(x, y_of(sample * 1000.0f), x + bar, bottom), 0, fill);
  }
  struct Reference {
    float ms;
    std::string_view label;
  };
  for (const Reference& ref : {Reference{16.666666f, "60 fps"}, Reference{33.333332f, "30 fps"}}) {
    // A line that would fall on or above the top edge is left out. The scale is at least 20 ms, so
    // the 60 fps line at 16.7 ms has room, while the 30 fps line appears only once p99 passes
    // about 22.2 ms.
    if (!(ref.ms < scale_ms)) continue;
    const float y = y_of(ref.ms);
    ui::line(dl, ImVec2(left, y), ImVec2(right, y), 1.0f, with_alpha(p.text, 110));
    const ImVec2 size = ui::text_size(Family::Semibold, 11.0f, ref.label);
    // The plate sits just above its line and leaves 3 points on either side of the label: the text
    // ends at right - 7 and the plate at right - 4.
    const ImRect plate(ImVec2(right - 10 - size.x, y - 4 - size.y - 4), ImVec2(right - 4, y - 3));
    ui::fill_rect(dl, plate, 4, with_alpha(p.surface, 230));
    ui::paint_text(dl, ImVec2(right - 7, plate.GetCenter().y), Family::Semibold, 11.0f, p.text_secondary, ref.label,
                   ui::Align::Right);
  }
  // The bars are only painted, so the graph is recorded as one image whose value is the number of
  // samples.
  ui::record(r, gui::Role::Image, "Frame time graph", gui::Action::None, true, std::to_string(ring.size()));
}

}  // namespace

// The switch edits show_fps in place; the Runtime tab passes the config's own field, so no
// separate step applies the choice.
void frame_times_section(const Palette& p, bool& show_fps, const std::deque<float>& ring) {
  {
    ui::Row row(false);
    toggle_switch(p, show_fps, "Show the frame rate in the top bar");
    ui::label("Show the frame rate in the top bar", {Family::Proportional, 13.0f, p.text_secondary, Wrap::None});
  }
  ui::space(8);
  // Until the first frame is measured the card keeps the height it will have
  // then (the graph's place holds the note, the badges wait with dashes), so
  // nothing below it moves under the pointer when the figures arrive.
  const bool measured = !ring.empty();
  const FrameStats stats = frame_stats(ring);
  if (measured) {
    frame_graph(p, ring, stats);
  } else {
    const ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 130), ui::Sense::Hover);
    ui::fill_rect(ui::painter(), r.rect, 6, with_alpha(p.control, 90));
    constexpr std::string_view kNone = "No frames measured yet.";
    ui::paint_text(ui::painter(), r.rect.GetCenter(), Family::Proportional, 13.0f, p.text_muted, kNone,
                   ui::Align::Center);
    ui::record(r, gui::Role::Label, kNone, gui::Action::None);
  }
  ui::space(8);
  {
    // Replaces a figure with a dash while nothing is measured. The frame count does not go through
    // it, because its number is meaningful even before the first frame.
    const auto figure = [&](std::string_view text) { return measured ? std::string(text) : std::string("\u2014"); };
    ui::Row row(true);
    tone_badge(p, fmt::format("Frames  {}", stats.frames), Tone::Plain);
    tone_badge(p, fmt::format("Average  {} fps  ({} ms)", figure(fmt::format("{:.1f}", stats.average_fps)),
                              figure(fmt::format("{:.1f}", stats.average_ms))),
               Tone::Plain);
    tone_badge(p, fmt::format("1 % low  {} fps", figure(fmt::format("{:.0f}", stats.low_1_fps))), Tone::Plain);
    tone_badge(p, fmt::format("0.1 % low  {} fps", figure(fmt::format("{:.0f}", stats.low_01_fps))), Tone::Plain);
    tone_badge(p, fmt::format("Worst frame  {} ms", figure(fmt::format("{:.1f}", stats.worst_ms))), Tone::Plain);
  }
  ui::space(4);
  ui::label("Measured on the launcher's window, not the game's: the game draws in its own process.",
            {Family::Proportional, 12.0f, p.text_muted});
}

// ---------------------------------------------------------------- restore

void restore_snapshot(LauncherApp& app, const fs::path& snapshot) {
  // Every destination lies under the data folder, so without it nothing is touched.
  const auto data = data_dir();
  if (!data) return show_toast(app, "APPDATA is not set", Tone::Error);
  struct Target {
    std::string_view name;
    fs::path destination;
  };
  // A snapshot folder is flat, while two of the files live in the play subfolder, so each name is
  // paired with its destination. The name also serves as the text in the messages.
  const Target targets[] = {{"config.json", *data / "config.json"},
                            {"controls.ini", *data / "play" / "controls.ini"},
                            {"ravk.ini", *data / "play" / "ravk.ini"}};
  std::vector<std::string_view> restored;
  for (const Target& t : targets) {
    std::error_code ec;
    // A snapshot need not hold all three files: a missing one is passed over and its present
    // counterpart stays as it is. The error code overload makes an unreadable path count as
    // missing instead of throwing.
    if (!fs::is_regular_file(snapshot / t.name, ec)) continue;
    // The play folder may not exist yet. A folder that is already there is not an error for
    // create_directories, so ec is set only on a real failure.
    fs::create_directories(t.destination.parent_path(), ec);
    if (ec)
      return show_toast(app, fmt::format("creating {}: {}", path_display(t.destination.parent_path()), ec.message()),
                        Tone::Error);
    // Through a temporary and a rename: a failed copy never leaves half a file
    // where the launcher or the game reads its settings.
    auto bytes = qv::read_file(snapshot / t.name);
    // A failed read is carried into the same result as a failed write, so the one check below
    // reports either. It also guarantees that bytes holds a value in the config step further down.
    auto written = bytes ? qv::write_file_atomic(t.destination, *bytes) : qv::Result<void>(std::unexpected(bytes.error()));
    if (!written)
      return show_toast(app, fmt::format("restoring {}: {}", t.name, written.error().text()), Tone::Error);
    // Recorded only after the write succeeded, so the closing message names just the files that
    // were replaced. An error return leaves files handled earlier in the loop in their restored
    // state.
    restored.push_back(t.name);
    if (t.name == "config.json") {
      // The running settings become the restored ones, or the next autosave
      // would write the old ones over the file.
      const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto config = config_from_json(text)) {
        app.config = std::move(*config);
        // The saved text is produced from the parsed config rather than taken from the file, so it
        // has the form config_to_json gives and does not depend on the file's own spacing or key
        // order.
        app.saved_config_text = config_to_json(app.config).value_or(std::string());
      }
    }
  }
  if (restored.empty()) return show_toast(app, "that snapshot holds no files the launcher writes", Tone::Error);
  show_toast(app, fmt::format("Restored {}", fmt::join(restored, ", ")), Tone::Success);
}

// ---------------------------------------------------------------- Runtime tab

namespace {

// What the tabs share for one frame: a copy of the palette and the filter in the lower case that
// matches_filter requires. diagnostics_page builds a new one each frame, so it is not a place to
// keep state.
struct PageText {
  Palette p;
  std::string filter;  // lower-cased once a frame
};

// Returns the label's response so that a caller can hang a tooltip on it, as the crash reports
// card does.
ui::Response dim_label(const Palette& p, std::string_view text, float size = 12.5f) {
  return ui::label(text, {Family::Proportional, size, p.text_muted});
}

// The common frame of the page's cards. An empty title draws no caption and no gap, which suits
// the cards that hold a single note. The bodies capture their surroundings by reference, so they
// must run before the calling function returns.
void card(const Palette& p, std::string_view title, const std::function<void()>& body) {
  section_card(p, title, [&](std::string_view heading) {
    if (!heading.empty()) {
      section_caption(p.accent, heading);
      ui::space(8);
    }
    body();
  });
}

// When no build suits the processor, the error's text takes the place of the build row, so the
// card states the reason instead of just lacking a line.
void this_pc_card(const Palette& p) {
  card(p, "This PC", [&] {
    const CpuInfo cpu = detect_cpu();
    key_value_row(p, "Processor", cpu.brand.empty() ? std::string("unknown") : cpu.brand);
    auto yes = [](bool on) { return on ? "yes" : "no"; };
    key_value_row(p, "Instruction sets",
                  fmt::format("SSE4.2 {} \u00b7 POPCNT {} \u00b7 CMPXCHG16B {} \u00b7 AVX {} \u00b7 FMA3 {}",
                              yes(cpu.sse42), yes(cpu.popcnt), yes(cpu.cmpxchg16b), yes(cpu.avx), yes(cpu.fma3)));
    const auto variant = pick_cpu_variant(cpu);
    if (variant)
      key_value_row(p, "Build for this CPU",
                    fmt::format("{} ({})", cpu_variant_name(*variant), cpu_variant_description(*variant)));
    else
      mono_text(demangle_text(variant.error().text()), p.warning);
  });
}

void snapshots_card(LauncherApp& app, const Palette& p) {
  // The list is read before the card is drawn, so a snapshot taken with the button below shows up,
  // and is counted, from the next frame on.
  const std::vector<SettingsSnapshot> snapshots = list_snapshots();
  card(p, "Settings snapshots", [&] {
    {
      ui::Row row(false);
      if (action_button(p, "Snap settings now", true, false).clicked) {
        if (const auto folder = take_snapshot("manual"))
          show_toast(app, fmt::format("Settings saved to {}", path_display(*folder)), Tone::Success);
        else
          show_toast(app, "There are no settings files to copy yet", Tone::Warning);
      }
      dim_label(p, fmt::format("{}, newest first, taken before the launcher changes a game setting.", snapshots.size()));
    }
    if (snapshots.empty()) {
      dim_label(p, "None yet.");
      return;
    }
    // Only the first six get a row, while the count above covers them all: with 9 snapshots the
    // line says 9 and six can be restored from here.
    for (size_t i = 0; i < std::min<size_t>(snapshots.size(), 6); ++i) {
      const SettingsSnapshot& s = snapshots[i];
      // Every row has a button with the same "Restore" label; the row's index in the ID stack
      // keeps their ImGui identities apart.
      ImGui::PushID(int(i));
      ui::Row row(false);
      ui::label(snapshot_time_text(s.name), {Family::Monospace, 12.0f, p.text_muted, Wrap::None});
      ui::label(snapshot_label(s.name), {Family::Proportional, 13.0f, p.text_secondary, Wrap::None});
      ui::label(fmt::format("{}", fmt::join(s.files, ", ")), {Family::Proportional, 11.5f, p.text_muted, Wrap::None});
      // The width must be known before the button is drawn, since align_right moves the row's
      // cursor so that an item this wide ends at the right edge.
      const float width = ui::text_size(Family::Semibold, 13.0f, "Restore").x + 28;
      row.align_right(width);
      if (action_button(p, "Restore", true, false).clicked) restore_snapshot(app, s.path);
      ImGui::PopID();
    }
  });
}

// The report by the time it was saved: its folder's Unix stamp means nothing to a reader.
std::string saved_report_text(const fs::path& folder) {
  if (const auto stamped = stamped_name(qv::utf8_lossy(folder.filename().string())))
    return fmt::format("Report of {} written to {}", stamped->when, path_display(folder));
  return fmt::format("Report written to {}", path_display(folder));
}

// Lists the saved reports and can write one on request. As with the snapshots, the list is read
// first, so a new report is counted from the next frame.
void crash_reports_card(LauncherApp& app, const Palette& p) {
  const std::vector<fs::path> reports = list_crash_reports();
  card(p, "Crash reports", [&] {
    ui::Row row(false);
    ui::Response save = action_button(p, "Save a report now", true, false);
    ui::tooltip(save, "Writes this build, its settings and the recent activity to the crashes folder");
    if (save.clicked) {
      const auto data = data_dir();
      // A missing data folder and a failed write both end as an empty optional, so a single
      // message covers them.
      const auto folder = data ? write_crash_report(*data, "saved on request", report_header_text()) : std::nullopt;
      if (folder)
        show_toast(app, saved_report_text(*folder), Tone::Success);
      else
        show_toast(app, "The report could not be written", Tone::Error);
    }
    if (reports.empty()) {
      dim_label(p, "No crashes recorded.");
      return;
    }
    if (action_button(p, "Open folder", true, false).clicked)
      if (const auto data = data_dir()) open_folder_or_say(*data / "crashes");
    // Takes the first entry as the newest, so this relies on list_crash_reports returning the
    // newest first. The list is known not to be empty here because of the return above.
    const std::string newest = qv::utf8_lossy(reports.front().filename().string());
    const ui::Response line = dim_label(p, fmt::format("{} recorded; the newest is {}", reports.size(), newest));
    if (const auto stamped = stamped_name(newest)) ui::tooltip(line, fmt::format("Saved {}", stamped->when));
  });
}

// Rows of one height in a scroll area at most `max_height` high; only the rows
// in view are laid out.
void scrolled_rows(std::string_view id, float row_height, size_t count, float max_height, bool to_bottom,
                   const std::function<void(size_t)>& row) {
  // ImGui puts the item spacing after each row, so a row really takes row_height + spacing. At a
  // spacing of 4, ten rows of 16 need 200 points; a limit of 180 would then make the area scroll.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float content = float(count) * (row_height + spacing);
  const float height = std::min(content, max_height);
  // Nothing is opened for an empty list: ImGui reads a child height of 0 as "all the space that is
  // left", which would be a large blank area.
  if (count == 0) return;
  ImGui::BeginChild(ImGui::GetID(id.data(), id.data() + id.size()), ImVec2(ui::avail_width(), height), false,
                    ImGuiWindowFlags_NoBackground);
  ImGuiListClipper clipper;
  // The clipper works out the visible range from this one height, so each row callback must lay
  // out exactly row_height points. A taller row would make the positions drift from the scroll
  // bar.
  clipper.Begin(int(count), row_height + spacing);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) row(size_t(i));
  // After its last step the clipper has moved the cursor past all the rows, including those it
  // skipped, so this scrolls to the true end of the list. It must stay after the loop and before
  // EndChild.
  if (to_bottom) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

// The window's content height, edges on 1/32 point, for the scroll areas' limits.
float window_height() {
  const ImGuiViewport* v = ImGui::GetMainViewport();
  const float top = std::round(v->WorkPos.y * 32) / 32, bottom = std::round((v->WorkPos.y + v->WorkSize.y) * 32) / 32;
  return bottom - top;
}

// One line of text 16 points high, the row height the event list gives to scrolled_rows. The width
// is at least 1, so an empty line still takes up its row.
void mono_row(std::string_view text, Color color) {
  const float width = ui::text_size(Family::Monospace, 12.0f, text).x;
  ui::Response r = ui::allocate(ImVec2(std::max(width, 1.0f), 16), ui::Sense::Hover);
  ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Monospace, 12.0f, color, text);
  ui::record(r, gui::Role::Label, text, gui::Action::None);
}

// Needs app.boot_report to be set, which runtime_tab checks first. The filter narrows the threads,
// host events, imports and last events; the stop summary and the hottest functions are shown
// whatever it says.
void run_report_cards(LauncherApp& app, const PageText& t) {
  const Palette& p = t.p;
  const qv::boot::RunReport& run = *app.boot_report;
  card(p, "Stop", [&] {
    mono_text(demangle_text(qv::boot::stop_reason_text(run.stop)), p.warning);
    ui::space(8);
    key_value_row(p, "Phase", run.phase);
    key_value_row(p, "Completed phases", fmt::format("{}", fmt::join(run.phases, " \u2192 ")));
    key_value_row(p, "Instructions", format_thousands(run.steps));
    key_value_row(p, "Distinct functions", format_thousands(run.distinct_functions));
    key_value_row(p, "Host calls",
                  fmt::format("{} ({} services available)", format_thousands(run.host_calls), run.host_implemented));
    key_value_row(p, "Threads / switches", fmt::format("{} / {}", run.threads, format_thousands(run.switches)));
    key_value_row(p, "Wall time", fmt::format("{:.2f}s", float(app.last_run_ms) / 1000.0f));
  });
  card(p, "Guest threads", [&] {
    for (const std::string& state : run.thread_states) {
      if (!matches_filter(state, t.filter)) continue;
      ui::Row row(false);
      // The first word found decides the badge, so a state that mentions both "running" and
      // "waiting" is shown as running. Any state with neither word counts as ready.
      if (state.find("running") != std::string::npos)
        tone_badge(p, "running", Tone::Info);
      else if (state.find("waiting") != std::string::npos)
        tone_badge(p, "waiting", Tone::Plain);
      else
        tone_badge(p, "ready", Tone::Warning);
      mono_text(demangle_text(state), p.text_secondary);
    }
  });
  card(p, "Host events", [&] {
    for (const std::string& event : run.host_log)
      if (matches_filter(event, t.filter)) mono_text(event, p.text_secondary);
  });
  const float h = window_height();
  card(p, "Imports reached", [&] {
    // Pairs an import with its readable name, so that the name is worked out once for both the
    // filter and the row. The pointer goes into the run report's own list, which must not change
    // while the card is drawn.
    struct Shown {
      const qv::boot::ImportCallCount* import;
      std::string readable;
    };
    std::vector<Shown> shown;
    for (const auto& import : run.import_calls) {
      std::string readable = demangle_symbol(import.name);
      // Either spelling may match, so a symbol can be found by the raw name copied from a log as
      // well as by the name on screen.
      if (matches_filter(import.name, t.filter) || matches_filter(readable, t.filter))
        shown.push_back({&import, std::move(readable)});
    }
    // The list gets 26 % of the window height, within 180 to 420 points: a 1000 point window gives
    // 260, a 500 point one would give 130 and is raised to 180. The matches are collected first
    // because the clipper needs their number.
    scrolled_rows("import_rows", 16, shown.size(), std::clamp(0.26f * h, 180.0f, 420.0f), false, [&](size_t i) {
      ui::Row row(false);
      // A fixed column of 70 points for the count lets the names start at the same x in every row.
      const ui::Response count = ui::allocate(ImVec2(70, 16), ui::Sense::Hover);
      ui::paint_text(ui::painter(), count.rect.GetCenter(), Family::Monospace, 12.0f, tone_color(p, Tone::Info),
                     format_thousands(shown[i].import->calls), ui::Align::Center);
      const float width = ui::text_size(Family::Monospace, 12.0f, shown[i].readable).x;
      const ui::Response name = ui::allocate(ImVec2(std::max(width, 1.0f), 16), ui::Sense::Hover);
      ui::paint_text(ui::painter(), ImVec2(name.rect.Min.x, name.rect.GetCenter().y), Family::Monospace, 12.0f,
                     p.text_secondary, shown[i].readable);
      // The row shows the readable name; the tooltip gives the raw one.
      ui::tooltip(name, shown[i].import->name);
      ui::record(name, gui::Role::Label, shown[i].readable, gui::Action::None, true,
                 format_thousands(shown[i].import->calls));
    });
  });
  card(p, "Last events before the stop", [&] {
    std::vector<std::string> shown;
    // The filter sees the event as it was logged, before its symbols are made readable, unlike the
    // imports, where both forms are tried.
    for (const std::string& event : run.recent)
      if (matches_filter(event, t.filter)) shown.push_back(demangle_text(event));
    scrolled_rows("last_events", 16, shown.size(), std::clamp(0.3f * h, 180.0f, 420.0f), true,
                  [&](size_t i) { mono_row(shown[i], p.text_secondary); });
  });
  card(p, "Hottest functions", [&] {
    for (const auto& hot : run.hot)
      key_value_row(p, fmt::format("0x{:x}", hot.addr),
                    fmt::format("{} entries, {} instructions", format_thousands(hot.entries),
                                format_thousands(hot.instructions)));
  });
}

// The machine, frame time, snapshot and crash cards need no boot test, so they come first and are
// drawn in any case. Without a run report a note closes the tab.
void runtime_tab(LauncherApp& app, const PageText& t) {
  const Palette& p = t.p;
  this_pc_card(p);
  card(p, "Frame times", [&] { frame_times_section(p, app.config.hud.fps, app.frame_times); });
  snapshots_card(app, p);
  crash_reports_card(app, p);
  if (!app.boot_report) {
    card(p, {}, [&] {
      ui::label(kNoBootTestText,
                {Family::Proportional, 13.0f, p.text_secondary});
    });
    return;
  }
  run_report_cards(app, t);
}

// ---------------------------------------------------------------- Recompilation tab

std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text passed in, so that text must outlive them. "a\r\nb\n" gives
  // "a" and "b": the final line break adds no empty line, but blank lines in the middle are kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line has no break after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Null both when the pipeline has not run and when it ran without producing a lift report, so
// callers need a single test.
const qv::lift::LiftReport* lift_report_of(const LauncherApp& app) {
  return app.pipeline_report && app.pipeline_report->lift_report ? &*app.pipeline_report->lift_report : nullptr;
}

void recompilation_tab(LauncherApp& app, const PageText& t) {
  const Palette& p = t.p;
  const qv::lift::LiftReport* lift = lift_report_of(app);
  if (!lift) {
    card(p, {}, [&] {
      ui::label("The pipeline has not run this session.", {Family::Proportional, 13.0f, p.text_secondary});
    });
    return;
  }
  card(p, "Lift report", [&] {
    // The JSON is written anew each frame and must stay in this local, since the lines below point
    // into it. If writing fails, the text is empty and so is the card.
    const std::string json = write_lift_report(*lift).value_or(std::string());
    for (std::string_view line : split_lines(json))
      if (matches_filter(line, t.filter)) mono_row(line, p.text_secondary);
  });
}

// ---------------------------------------------------------------- Activity log tab

void activity_tab(LauncherApp& app, const PageText& t) {
  const Palette& p = t.p;
  card(p, "Log files", [&] {
    const fs::path folder = logs_dir();
    key_value_row(p, "Folder", path_display(folder));
    if (app.last_task_log) key_value_row(p, "Last task", path_display(*app.last_task_log));
    if (action_button(p, "Open the log folder", true, false).clicked) open_folder_or_say(folder);
    dim_label(p, "Every task writes its own file there: what it ran, the whole output of the tools it called, and why "
                 "it stopped.");
  });
  card(p, "Activity", [&] {
    // Goes through the entries from the back, so the last one added is on top. The text export
    // below keeps the stored order instead.
    for (auto it = app.activity.rbegin(); it != app.activity.rend(); ++it) {
      if (!matches_filter(it->text, t.filter)) continue;
      ui::Row row(false);
      ui::label(it->time, {Family::Monospace, 11.5f, p.text_muted, Wrap::None});
      ui::label(it->text, {Family::Proportional, 13.0f, tone_color(p, it->tone)});
    }
  });
  card(p, "Last task log", [&] {
    if (app.last_task_lines_log) key_value_row(p, "Written to", path_display(*app.last_task_lines_log));
    for (const std::string& line : app.last_task_lines)
      if (matches_filter(line, t.filter)) mono_row(line, p.text_secondary);
  });
}

}  // namespace

// ---------------------------------------------------------------- export

std::string diagnostics_export_text(const LauncherApp& app) {
  // Builds the whole export as one string. The page's filter plays no part, so the file is
  // complete whatever is on screen, and names are written raw rather than in their readable form.
  std::string out = fmt::format("Tarnwick {} ({})\n\n== game data ==\n", qv::kVersion, qv::build_id());
  for (const GameCheck& c : app.game_report.checks)
    out += fmt::format("{} {}: {}\n", check_status_word(c.status), c.label, c.detail);
  // Runtime and lift sections are left out altogether when there is no report for them, while the
  // game data and activity headings are written even with nothing below them.
  if (app.boot_report) {
    const qv::boot::RunReport& run = *app.boot_report;
    out += fmt::format("\n== runtime ({} ms) ==\n{}\n", app.last_run_ms, qv::boot::run_report_line(run));
    for (const auto& s : run.thread_states) out += s + '\n';
    for (const auto& h : run.host_log) out += fmt::format("host: {}\n", h);
    for (const auto& i : run.import_calls) out += fmt::format("import {} x{}\n", i.name, i.calls);
    for (const auto& e : run.recent) out += fmt::format("event {}\n", e);
  }
  if (const qv::lift::LiftReport* lift = lift_report_of(app))
    out += fmt::format("\n== lift ==\n{}\n", write_lift_report(*lift).value_or(std::string()));
  out += "\n== activity ==\n";
  for (const ActivityEntry& a : app.activity) out += fmt::format("{} {}\n", a.time, a.text);
  out += append_build_tools_report();
  return out;
}

// Draws the filter box as well as the export button, since the two share the right end of the tab
// row.
void export_diagnostics_text(LauncherApp& app, const Palette& p, WidgetServices& services) {
  constexpr std::string_view kExport = "Export report\u2026";
  constexpr float kFilterWidth = 220;
  const float button = ui::text_size(Family::Semibold, 13.0f, kExport).x + 28;
  // Filter, gap and button are pushed to the right as one block, so their total width is needed up
  // front. Outside a row there is nothing to align, and they are drawn where the cursor stands.
  if (ui::Row* row = ui::current_row()) row->align_right(kFilterWidth + ImGui::GetStyle().ItemSpacing.x + button);
  ui::text_field(p, app.diagnostics_filter, {.name = "Filter", .hint = "\U0001F50D Filter", .width = kFilterWidth});
  if (!action_button(p, kExport, true, false).clicked) return;
  const auto path = services.choose_save_file("", "tarnwick-diagnostics.txt");
  // No path means that no file was chosen, so it ends without a message.
  if (!path) return;
  if (auto written = qv::write_file_atomic(*path, diagnostics_export_text(app)); !written)
    show_toast(app, fmt::format("Could not write the report: {}", written.error().text()), Tone::Error);
  else
    show_toast(app, fmt::format("Diagnostics written to {}", path_display(*path)), Tone::Success);
}

// ---------------------------------------------------------------- the page

namespace {

// Draws one tab and tells whether it was clicked; changing the selection is left to the caller.
// The 18 points added to the text's width are 9 on each side, matching where the text starts.
bool tab_label(const Palette& p, std::string_view text, bool selected) {
  const ImVec2 size = ui::text_size(Family::Semibold, 14.0f, text);
  // The ID is made from the label, so tab labels must differ from one another.
  ui::Response r = ui::allocate(ImVec2(size.x + 18, 30), ui::Sense::Click, ui::make_id(fmt::format("tab-{}", text)));
  ImDrawList* dl = ui::painter();
  if (selected || r.hovered)
    ui::fill_rect(dl, r.rect, 8, selected ? with_alpha(p.accent, 90) : with_alpha(p.control, 160));
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 9, r.rect.GetCenter().y), Family::Semibold, 14.0f,
                 selected ? p.text : p.text_secondary, text);
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 10, 1.5f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, text, gui::Action::Click, true, {}, selected);
  return r.clicked;
}

}  // namespace

void diagnostics_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Diagnostics", "Measurements from the runtime and the recompiler, for troubleshooting and bug reports.");
  {
    ui::Row row(false);
    struct Tab {
      DiagnosticsTab tab;
      std::string_view label;
    };
    for (const Tab& tab : {Tab{DiagnosticsTab::Runtime, "Runtime"}, Tab{DiagnosticsTab::Recompilation, "Recompilation"},
                           Tab{DiagnosticsTab::ActivityLog, "Activity log"}})
      if (tab_label(p, tab.label, app.diagnostics_tab == tab.tab)) app.diagnostics_tab = tab.tab;
    ShellServices services(app);
    export_diagnostics_text(app, p, services);
  }
  // Built after the filter box has been drawn, so a key typed in this frame already narrows the
  // lists below.
  const PageText text{p, qv::utf8_lower(app.diagnostics_filter)};
  ui::space(14);
  switch (app.diagnostics_tab) {
    case DiagnosticsTab::Runtime: runtime_tab(app, text); break;
    case DiagnosticsTab::Recompilation: recompilation_tab(app, text); break;
    case DiagnosticsTab::ActivityLog: activity_tab(app, text); break;
  }
}

}  // namespace tarnwick
