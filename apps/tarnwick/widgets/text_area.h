#pragma once
// A multi-line text field (pasted cheat codes and the like): a TextArea node
// in the access tree whose request focuses it, as the one-line field does.

#include <string>
#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

struct TextAreaOptions {
  std::string_view name;  // the access tree's name; also the field's identity
  std::string_view hint;  // shown while the text is empty; may hold line feeds
  float rows = 6;         // the height in lines of its font
  float width = 0;        // 0: the available width
  bool monospace = false;
};

// Edits `text` in place; `changed` is set in the frame the text changed.
Response text_area(const Palette& p, std::string& text, const TextAreaOptions& options);

}  // namespace tarnwick::ui
