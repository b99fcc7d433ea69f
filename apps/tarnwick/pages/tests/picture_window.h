#pragma once
// A real window for the page picture tests: any size down to 100 x 100, and
// no vsync, so frames come as fast as a test draws them.

#include <memory>
#include <string>

#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/window.h"

namespace tarnwick::test {

inline qv::Result<std::unique_ptr<gui::Window>> open_picture_window(std::string title, int width, int height) {
  gui::WindowOptions opts;
  opts.title = std::move(title);
  opts.width = width;
  opts.height = height;
  opts.min_width = opts.min_height = 100;
  opts.vsync = false;
  return gui::Window::open(opts, gui::standard_font_definitions());
}

}  // namespace tarnwick::test
