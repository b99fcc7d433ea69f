#pragma once
// The launcher's page ids with their titles and rail groups, and the colour
// class of toasts, activity lines, dots and badges.

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwick {

enum class Page : uint8_t {
  Overview,
  GameSetup,
  Saves,
  Mods,
  Cheats,
  Recompilation,
  Graphics,
  Audio,
  Controls,
  Appearance,
  Diagnostics,
  Troubleshooter,
  GameLog,
  About,
  Requirements,
};
inline constexpr int kPageCount = 15;

struct PageInfo {
  std::string_view title;
  std::string_view group;  // the navigation rail's group
};

inline constexpr std::array<PageInfo, kPageCount> kPages = {{
    {"Overview", "Home"},
    {"Game Setup", "Game"},
    {"Saves", "Library"},
    {"Mods", "Library"},
    {"Cheats", "Library"},
    {"Recompilation", "Runtime"},
    {"Graphics", "Runtime"},
    {"Audio", "Runtime"},
    {"Controls", "Runtime"},
    {"Appearance", "Settings"},
    {"Diagnostics", "System"},
    {"Troubleshooter", "System"},
    {"Game Log", "System"},
    {"About", "Settings"},
    {"Requirements", "Game"},
}};

constexpr std::string_view page_title(Page p) { return kPages[static_cast<uint8_t>(p)].title; }
constexpr std::string_view page_group(Page p) { return kPages[static_cast<uint8_t>(p)].group; }

enum class Tone : uint8_t { Plain, Info, Success, Warning, Error };

}  // namespace tarnwick
