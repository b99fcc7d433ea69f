#pragma once
// A striped grid of a fixed number of columns: each row's cells are drawn in
// order, `next_cell` moving on. A Grid node in the access tree over its
// rectangle, with its row count as the value.

#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

struct GridOptions {
  std::string_view identity;  // the toolkit's id and the access tree's name
  int columns = 1;
  ImVec2 spacing{12, 6};  // between cells, horizontal and vertical
};

// Open from construction to destruction; content is drawn cell by cell.
class Grid {
 public:
  Grid(const Palette& p, const GridOptions& options);
  ~Grid();
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  // Moves to the next cell; the first call of a row starts the row.
  void next_cell();
  // Ends the row: the next cell starts a new one.
  void end_row();
  int rows() const { return rows_; }

 private:
  GridOptions options_;
  Grid* outer_;
  bool open_ = false;
  int column_ = -1;  // the cell last drawn in the current row; -1 none
  int rows_ = 0;
  ImVec2 start_;
};

// The innermost grid being drawn; none outside one.
Grid* current_grid();

}  // namespace tarnwick::ui
