/*
 * Draws a fold-out drawer that explains what an update replaces and what it leaves in place, then
 * lists the data and engine folders in use. Text and drawing are kept apart: one function returns
 * plain strings, the other lays them out under a heading row. Nothing is cached here, so the
 * paragraphs and folder lookups are worked out again on each frame the drawer is open. The open
 * flag belongs to the caller.
 */
#include "tarnwick/pages/update_explainer.h"

#include <filesystem>

#include <fmt/format.h>

#include "tarnwick/app/sections.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/diagnostics/release_check.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace {

using ui::Family;

// Folder names as this system writes them: data\ on Windows, data/ here.
std::string folder(std::string_view name) {
  return fmt::format("{}{}", name, char(std::filesystem::path::preferred_separator));
}

}  // namespace

std::vector<std::string> update_explainer_paragraphs(bool in_place) {
  const std::string data = folder("data"), engine = folder("engine");
  // Only the first paragraph depends on in_place. The numbers are part of the strings, so adding
  // or moving a paragraph means renumbering by hand.
  return {
      in_place ? fmt::format("1. Press Update now on Overview, or Download and install on About > Updates. It writes "
                             "the new launcher, docs and engine sources over this install and restarts once. {}, the "
                             "built game, the fetched tools and the third-party sources are kept, and portable "
                             "storage stays as it is.",
                             data)
               : fmt::format("1. This launcher does not replace itself: About > Updates says when a new release is "
                             "out and opens its release page. {}, the built game, the fetched tools and the "
                             "third-party sources are never touched by an update.",
                             data),
      fmt::format("2. Updating by hand instead? Unzip the new release over this folder, or copy {} and {} into a new "
                  "one. Nothing is moved or deleted.",
                  data, engine),
      "3. A fresh copy with no build finds one already on this PC by itself: Overview opens with A build is already "
      "on this PC and a Use this build button. Not now declines it until you say otherwise.",
      fmt::format("4. If a swap cannot replace the running launcher, the old one starts and the reason is written to "
                  "{}update.log.",
                  folder("logs")),
  };
}

void update_explainer_drawer(bool& open, const Palette& p, std::string_view heading, std::string_view subheading) {
  // The heading row comes before the test because it is drawn in both states and can flip open; a
  // click therefore shows or hides the rest in the same frame.
  drawer_heading_row(p, heading, subheading, open);
  if (!open) return;
  ui::space(8);
  // Reserves a strip one point high so that the layout moves past the rule, which is then painted
  // across the strip's middle.
  const ui::Response rule = ui::allocate(ImVec2(ui::avail_width(), 1), ui::Sense::Hover);
  ui::line(ui::painter(), ImVec2(rule.rect.Min.x, rule.rect.GetCenter().y),
           ImVec2(rule.rect.Max.x, rule.rect.GetCenter().y), 1.0f, p.border);
  ui::space(8);
  const std::vector<std::string> paragraphs = update_explainer_paragraphs(kUpdatesInPlace);
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) ui::space(3);
    ui::label(paragraphs[i], {Family::Proportional, 12.5f, tone_color(p, Tone::Plain)});
  }
  ui::space(4);
  constexpr std::string_view kDataKey = "This copy keeps settings and saves in", kEngineKey = "The engine and its build";
  // One key column for both rows: the longer key widens it, and both values start after it.
  const float column = key_column_for({kDataKey, kEngineKey});
  // A folder that is not found gets no row at all, so with neither found the drawer ends after the
  // paragraphs.
  if (const auto data = data_dir()) key_value_row(p, kDataKey, path_display(*data), column);
  if (const auto engine = locate_engine()) key_value_row(p, kEngineKey, path_display(*engine), column);
}

}  // namespace tarnwick
