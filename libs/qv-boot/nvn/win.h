#pragma once
// NVN windows: swap chains over the game's own textures, handed out in turn,
// and the presented frames, counted always and, when the run asked for a game
// window, read back out of guest memory and shown through the presenter. A
// display failure is logged once and never stops the run.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv-boot/hle/registry.h"
#include "qv-gfx/presenter.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

struct NvnCrop {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// One initialized window; everything but the cursor and counters is stored
// and reported only.
struct NvnWindow {
  std::vector<uint64_t> textures;  // 1 to 16 texture objects, in the game's order
  uint64_t acquire_timeout = UINT64_MAX;
  NvnCrop crop;  // presentation always shows the whole texture
  uint64_t native_window = 0;
  uint64_t presents = 0;
  uint32_t active_textures = 0;  // how many take part in acquisition
  uint32_t acquire_cursor = 0;
  uint32_t present_interval = 1;
};

struct NvnWindowState {
  std::map<uint64_t, NvnWindow> windows;  // by window object address
  uint64_t presented = 0;                 // nvnQueuePresentTexture calls in the run, failed ones included
};

// The run's game window.
struct GameWindowState {
  std::string title;
  bool wanted = false;  // asked for by the run; false again once the user closed the window
  std::optional<gfx::Presenter> presenter;
  std::optional<std::string> failure;  // the first reason frames cannot be shown; kept for the run
  uint64_t on_screen = 0;
};

// The run wants a game window with this title; it opens at the first frame
// that can be shown.
void enable_game_window(lift::Interpreter& interp, const std::string& title);

// nvnQueuePresentTexture calls so far in the run.
uint64_t presented_frame_count(lift::Interpreter& interp);

}  // namespace qv::boot
