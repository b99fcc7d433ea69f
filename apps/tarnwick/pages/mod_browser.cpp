/*
 * Finds mods on the mod site and starts their download, with the slow work on workers that are
 * polled once a frame. An address or an Install button starts a details fetch; poll_mod_details
 * takes the answer and either downloads the single file or parks the mod in pending_files, from
 * which mod_files_card lets the user choose. The online list goes through feed_slot and
 * poll_mod_feed in the same way. Everything meets in ModsPageState, where a filled slot means that
 * its answer has not been collected.
 */
#include "tarnwick/pages/mod_browser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/grid.h"
#include "tarnwick/widgets/spinner.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {

namespace fs = std::filesystem;
using ui::Family;

namespace {

// The whole text must be a number that fits 64 bits: from_chars reports 99999999999999999999 as
// out of range, and a stop before the end also gives nothing.
std::optional<uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

void start_details_fetch(ModsPageState& state, uint64_t id) {
  DetailsSlot slot;
  mod_details_thread(id, slot);
  state.details_slot = std::move(slot);
}

// The worker gets its own copy of the details without the file list, since the one chosen file
// travels beside it. The job keeps the mod's name as its label for the progress line and the
// result message.
void start_download(ModsPageState& state, const ModDetails& details, const ModFile& file, const fs::path& mods) {
  InstallSlot slot;
  ModDetails bare = details;
  bare.files.clear();
  download_mod_thread(std::move(bare), file, mods, slot);
  state.install_job = InstallJob{details.name, std::move(slot)};
}

}  // namespace

// "123" and "+123" are read as bare ids. For an address the digits right after the first "/mods/"
// count: ".../mods/123/" and ".../mods/123?tab=x" give 123, while ".../mods/games/7" has no digit
// there and gives nothing.
std::optional<uint64_t> mod_id_from_text(std::string_view text) {
  text = qv::trim_whitespace(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view number = text;
  if (number.starts_with('+')) number.remove_prefix(1);
  if (all_digits(number)) return parse_digits(number);
  const size_t at = text.find("/mods/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 6);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  return parse_digits(rest.substr(0, n));
}

std::string mod_file_size_text(uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// The answer has two layers: an empty `got` means the worker is still busy, and a filled one holds
// either the list or an error.
void poll_mod_feed(ModsPageState& state, PendingMessage& message) {
  if (!state.feed_slot) return;
  auto got = state.feed_slot->take();
  if (!got) return;
  // Emptied before the error check, so a failed fetch also enables the Refresh and More buttons
  // again. The old list stays on screen in that case.
  state.feed_slot.reset();
  if (!*got) {
    message = PageMessage{fmt::format("GameBanana: {}", got->error().text()), Tone::Error};
    return;
  }
  // Page 1 is a fresh list and replaces the old one; later pages are added to its end.
  if (state.feed_page >= 2) {
    for (auto& m : (*got)->mods) state.feed.push_back(std::move(m));
  } else {
    state.feed = std::move((*got)->mods);
  }
  state.feed_more = (*got)->more;
}

// Like poll_mod_feed, it empties the slot before looking at the result. One file needs no
// question, several wait in pending_files, and a mod without files ends in a warning.
void poll_mod_details(ModsPageState& state, const fs::path& mods, PendingMessage& message) {
  if (!state.details_slot) return;
  auto got = state.details_slot->take();
  if (!got) return;
  state.details_slot.reset();
  if (!*got) {
    message = PageMessage{fmt::format("GameBanana: {}", got->error().text()), Tone::Error};
    return;
  }
  ModDetails& d = **got;
  if (d.files.empty()) {
    message = PageMessage{fmt::format("{} has no files to download", d.name), Tone::Warning};
  } else if (d.files.size() == 1) {
    start_download(state, d, d.files.front(), mods);
  } else {
    state.pending_files = std::move(d);
  }
}

void link_text(const Palette& p, std::string_view text, std::string_view url, float size, Family family,
               WidgetServices& services) {
  const ImVec2 extent = ui::text_size(family, size, text);
  // The address is part of the id because the same text, such as "Page", can stand in several
  // rows.
  ui::Response r = ui::allocate(extent, ui::Sense::Click, ui::make_id(fmt::format("link:{}:{}", text, url)));
  const Color c = r.hovered ? p.accent_hover : tone_color(p, Tone::Info);
  ImDrawList* dl = ui::painter();
  ui::paint_text(dl, ImVec2(r.rect.Min.x, r.rect.GetCenter().y), family, size, c, text);
  if (r.hovered) ui::line(dl, ImVec2(r.rect.Min.x, r.rect.Max.y), r.rect.Max, 1.0f, c);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Link, text, gui::Action::Click, true, std::string(url));
  if (r.clicked) services.open_url(url);
}

void mod_id_row(const Palette& p, ModsPageState& state, bool busy) {
  ui::Row row;
  const std::string hint = fmt::format("https://{}/mods/\u2026", mod_site().host);
  ui::text_field(p, state.mod_id_text, {.name = "GameBanana mod address", .hint = hint, .width = 320});
  const auto id = mod_id_from_text(state.mod_id_text);
  // `id` is tested again after the click, so the dereference does not depend on how the button
  // treats its enabled flag.
  if (action_button(p, "Install from GameBanana", id && !busy, false).clicked && id) start_details_fetch(state, *id);
}

// Needs state.pending_files to be set; the caller draws the card only then.
void mod_files_card(std::string_view heading, const Palette& p, ModsPageState& state, const fs::path& mods,
                    bool busy) {
  section_caption(p.accent, heading);
  ui::space(8);
  // The click is only noted in the loop: `d` refers into pending_files, and resetting that here
  // would destroy the list being walked.
  std::optional<size_t> chosen;
  const ModDetails& d = *state.pending_files;
  for (size_t i = 0; i < d.files.size(); ++i) {
    const ModFile& f = d.files[i];
    ImGui::PushID(static_cast<int>(i));
    ui::Row row;
    ui::label(f.file, {Family::Proportional, 13.0f, p.text, ui::Wrap::None});
    ui::label(mod_file_size_text(f.size), {Family::Proportional, 13.0f, p.text_muted, ui::Wrap::None});
    if (!f.description.empty()) ui::label(f.description, {Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
    if (action_button(p, "Install", !busy, false).clicked) chosen = i;
    ImGui::PopID();
  }
  const bool close = action_button(p, "Close", true, false).clicked;
  if (chosen) {
    // Moved out before the reset, so the chosen file outlives the state it came from.
    ModDetails taken = std::move(*state.pending_files);
    state.pending_files.reset();
    start_download(state, taken, taken.files[*chosen], mods);
  } else if (close) {
    state.pending_files.reset();
  }
}

void mod_site_card(std::string_view heading, const Palette& p, ModsPageState& state,
                   std::span<const InstalledMod> installed, bool busy, WidgetServices& services) {
  section_caption(p.accent, heading);
  ui::space(8);
  {
    ui::Row row;
    ui::label("Brasswind: Harrowmere mods, newest first.", {Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
    if (action_button(p, state.feed.empty() ? "Load list" : "Refresh", !state.feed_slot, false).clicked)
      start_feed_fetch(state, 1);
    const ModSite site = mod_site();
    link_text(p, fmt::format("Open on {}", site.host), fmt::format("https://{}/mods/games/{}", site.host, site.game_id),
              13.0f, Family::Proportional, services);
  }
  if (state.feed_slot) spinner(18, p.accent);
  std::set<uint64_t> installed_ids;
  for (const auto& m : installed)
    if (m.info.gamebanana_id) installed_ids.insert(*m.info.gamebanana_id);
  // One request at most leaves the grid, and it is started after the rows are drawn.
  std::optional<uint64_t> asked;
  if (!state.feed.empty()) {
    // One grid: the likes, badges and buttons line up, and it is as tall as its rows.
    ui::Grid grid(p, {.identity = "Mods on the site", .columns = 4, .spacing = ImVec2(14, 6)});
    for (size_t i = 0; i < state.feed.size(); ++i) {
      const FeedMod& m = state.feed[i];
      // The buttons of all rows carry the same text, so the row's index keeps their ids apart.
      ImGui::PushID(static_cast<int>(i));
      const std::string by =
          fmt::format("{} by {}{}", m.model_name, m.submitter, m.version.empty() ? "" : ", " + m.version);
      grid.next_cell();
      {
        const float natural = std::max(ui::text_size(Family::Semibold, 13.5f, m.name).x,
                                       ui::text_size(Family::Proportional, 12.0f, by).x);
        // The column is as wide as the longer of the two lines, rounded up with one pixel to spare
        // and capped at 460: a width of 212.3 gives 214.
        ui::Column title(std::min(std::ceil(natural) + 1.0f, 460.0f));
        link_text(p, m.name, m.profile_url, 13.5f, Family::Semibold, services);
        ui::label(by, {Family::Proportional, 12.0f, p.text_muted});
      }
      grid.next_cell();
      ui::label(fmt::format("\u2665 {}", m.likes), {Family::Proportional, 13.0f, p.text_muted, ui::Wrap::None});
      grid.next_cell();
      if (installed_ids.contains(m.id)) tone_badge(p, "Installed", Tone::Success);
      grid.next_cell();
      if (m.model_name == "Mod") {
        if (action_button(p, "Install", !busy, false).clicked) asked = m.id;
      } else {
        ui::label("a tool, not a mod", {Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None});
      }
      ImGui::PopID();
    }
  }
  if (asked) start_details_fetch(state, *asked);
  // Disabled while a fetch runs, so the same page is not asked for twice.
  if (state.feed_more && action_button(p, "More", !state.feed_slot, false).clicked)
    start_feed_fetch(state, state.feed_page + 1);
  ui::space(4);
  ui::label("Mods are made by their authors and installed as they are. Code mods made for this engine (a DLL in "
            "exefs) load at start; ExeFS .ips, .ips32 and .pchtxt patches are applied to the launcher's uncompressed "
            "main before the game is rebuilt, never to your game dump.",
            {Family::Proportional, 12.5f, p.text_muted});
}

}  // namespace tarnwick
