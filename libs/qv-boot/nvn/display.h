#pragma once
// nn::vi display setup and nv graphics start-up: one display, one layer and
// one window, owned by the host; SDR output at the launcher's chosen size.

#include <cstdint>
#include <string_view>

namespace qv::boot {

struct OutputSize {
  uint32_t width = 1920;
  uint32_t height = 1080;
  bool operator==(const OutputSize&) const = default;
};

// The "resolution" setting: width and height split at the first "x" or "×",
// each trimmed of white space and read as an unsigned 32-bit decimal with an
// optional "+"; anything else is 1920 x 1080.
OutputSize parse_output_resolution(std::string_view text);

// Handle values the game receives; nothing on the host looks them up.
inline constexpr uint64_t kDefaultDisplayHandle = 0x00000D1500000001;
inline constexpr uint64_t kLayerHandle = 0x000001A700000001;
inline constexpr uint64_t kNativeWindowHandle = 0x000003B000000001;

}  // namespace qv::boot
