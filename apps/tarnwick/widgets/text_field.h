#pragma once
// The one-line text field every page edits names, searches and numbers with.
// It is a TextField node in the access tree: a request focuses it, so a test
// (or the accessibility bridge) can activate it and type.

#include <cstddef>
#include <string>
#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

struct TextFieldOptions {
  std::string_view name;  // the access tree's name; also the field's identity
  std::string_view hint;  // shown while the text is empty
  float width = 0;        // 0: the available width
  bool enabled = true;
  bool monospace = false;
  size_t max_bytes = 0;  // 0: no limit; typing past it is dropped whole characters at a time
};

struct TextFieldResponse : Response {
  bool entered = false;  // Enter was pressed in the field this frame
  bool left = false;     // the field lost the keyboard focus this frame (edited or not)
};

// Edits `text` in place; `changed` is set in the frame the text changed.
TextFieldResponse text_field(const Palette& p, std::string& text, const TextFieldOptions& options);

// Whether any text field holds the keyboard focus: pages keep their own keys
// (arrows, Escape) away from a field being typed into.
bool text_field_focused();
// Whether any widget holds the keyboard: a field being typed into, or a
// control that Tab or the arrows moved the shown focus to.
bool keyboard_focus_taken();
// Enter (either key) pressed in this frame while no control but a text field
// holds the shown focus: the default action of a modal or guide takes it.
bool default_action_key();
// A page that acts on this frame's arrow keys itself keeps the toolkit from
// also moving its focus with them.
void take_arrow_keys();

}  // namespace tarnwick::ui
