#pragma once
// Fonts by family: named font files registered from candidate lists, family
// lists whose later fonts fill the glyphs the first one lacks, and every
// family baked at the sizes the widgets use.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

struct ImFont;
struct ImFontAtlas;

namespace tarnwick::gui {

enum class Family : uint8_t { Proportional, Monospace, Display, DisplayBold, Semibold };
inline constexpr int kFamilyCount = 5;

struct FontDefinitions {
  std::map<std::string, std::vector<uint8_t>, std::less<>> fonts;  // name -> the font file's bytes
  std::array<std::vector<std::string>, kFamilyCount> families;     // font names, first choice first
};

// Reads the candidate files in order and keeps the first that can be read
// whole as the font `name` (replacing an earlier one). A bare file name stands
// for a file of the system's fonts folder. None when no candidate was read.
std::optional<std::string> register_first_font(FontDefinitions& defs, std::string_view name,
                                               std::span<const std::string_view> candidates);

// The launcher's fonts: the system's own faces where present, DejaVu on Linux.
FontDefinitions standard_font_definitions();

// The sizes each family is baked at, in points.
using BakeSizes = std::array<std::vector<float>, kFamilyCount>;
const BakeSizes& widget_font_sizes();

// The characters the launcher's texts need (Latin, the typographic
// punctuation of its messages, ×, arrows, ticks, the pipeline's step glyphs
// and the characters of the language names); zero-terminated pairs.
std::span<const uint16_t> text_glyph_ranges();

// The toolkit's characters are 16 bits wide: a symbol beyond that plane (the
// menu's camera, U+1F4F7; the filter box's magnifier, U+1F50D) is baked under
// a private-use stand-in, and text is drawn through this mapping. Other text
// comes back unchanged.
struct WideGlyph {
  char32_t glyph, stand_in;
  std::string_view utf8, stand_in_utf8;
};
inline constexpr WideGlyph kWideGlyphs[] = {{0x1F4F7, 0xE0F7, "\U0001F4F7", "\uE0F7"},
                                            {0x1F50D, 0xE10D, "\U0001F50D", "\uE10D"}};
std::string_view drawable_text(std::string_view text, std::string& storage);

class FontTable {
 public:
  // Bakes every family at its sizes into `atlas` (the atlas is built here).
  // `defs` must outlive the atlas: the font bytes are not copied.
  static qv::Result<FontTable> build(ImFontAtlas& atlas, const FontDefinitions& defs, const BakeSizes& sizes);

  // The font of `family` baked nearest to `size` (draw it at `size`).
  ImFont* get(Family family, float size) const;
  ImFont* default_font() const { return default_; }

 private:
  struct Baked {
    float size;
    ImFont* font;
  };
  std::array<std::vector<Baked>, kFamilyCount> baked_;
  ImFont* default_ = nullptr;
};

}  // namespace tarnwick::gui
