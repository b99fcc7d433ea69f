/*
 * Lays out a striped ImGui table and reports its rectangle and row count when it closes. The
 * constructor pushes the styles and opens the table, next_cell walks through it, and the
 * destructor ends it and pops the styles. A file-wide pointer names the innermost grid; each grid
 * remembers the one before it, so nested grids must close in reverse order.
 */
#include "tarnwick/widgets/grid.h"

#include <string>

namespace tarnwick::ui {
namespace {
Grid* g_grid = nullptr;  // UI thread only
}  // namespace

Grid* current_grid() { return g_grid; }

Grid::Grid(const Palette& p, const GridOptions& options) : options_(options), outer_(g_grid) {
  g_grid = this;
  start_ = ImGui::GetCursorScreenPos();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(options.spacing.x / 2, options.spacing.y / 2));
  ImGui::PushStyleColor(ImGuiCol_TableRowBg, im(Color{}));
  ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, im(with_alpha(p.text, 10)));
  const std::string id(options.identity);
  // As wide as the region our frames leave: the toolkit's own would run
  // past a card's right margin.
  open_ = ImGui::BeginTable(id.c_str(), std::max(options.columns, 1),
                            ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoSavedSettings,
                            ImVec2(avail_width(), 0));
}

Grid::~Grid() {
  g_grid = outer_;
  if (open_) ImGui::EndTable();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  Response r;
  r.rect = ImRect(start_, ImVec2(std::max(ImGui::GetItemRectMax().x, start_.x), ImGui::GetCursorScreenPos().y));
  // options_ holds only a view of the identity, so the caller's text must outlive the grid.
  record(r, gui::Role::Grid, options_.identity, gui::Action::None, true, std::to_string(rows_));
}

void Grid::next_cell() {
  if (!open_) return;
  // With three columns, the fourth call finds column_ at 2 and starts a new row, as it does after
  // end_row.
  if (column_ < 0 || column_ + 1 >= options_.columns) {
    ImGui::TableNextRow();
    ++rows_;
    column_ = 0;
  } else {
    ++column_;
  }
  ImGui::TableSetColumnIndex(column_);
}

void Grid::end_row() { column_ = -1; }

}  // namespace tarnwick::ui
