#include "tarnwick/gui/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <imgui.h>

#include "qv-core/bytes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>
#pragma GCC diagnostic pop

namespace tarnwick::gui {

namespace {

constexpr std::string_view kSymbolsFont = "symbols";

std::filesystem::path system_fonts_folder() {
#ifdef _WIN32
  if (const char* root = std::getenv("SystemRoot")) return std::filesystem::path(root) / "Fonts";
  return "C:/Windows/Fonts";
#else
  return "/usr/share/fonts/truetype";
#endif
}

// An empty file counts as unreadable, so the caller moves on to its next candidate instead of
// registering a font with no data.
std::optional<std::vector<uint8_t>> read_whole(const std::filesystem::path& p) {
  auto bytes = qv::read_file(p);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> register_first_font(FontDefinitions& defs, std::string_view name,
                                               std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::filesystem::path p(c);
    // Only a bare name is looked up in the system folder: on Linux seguisb.ttf becomes
    // /usr/share/fonts/truetype/seguisb.ttf, while a path with a folder is used as it stands.
    if (!p.has_parent_path()) p = system_fonts_folder() / p;
    if (auto bytes = read_whole(p)) {
      defs.fonts.insert_or_assign(std::string(name), std::move(*bytes));
      return std::string(name);
    }
  }
  return std::nullopt;
}

FontDefinitions standard_font_definitions() {
  FontDefinitions d;
  constexpr std::string_view kBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  constexpr std::array<std::string_view, 4> display_semi = {"seguisb.ttf", "segoeuib.ttf", "segoeui.ttf", kBold};
  constexpr std::array<std::string_view, 4> display_bold = {"segoeuib.ttf", "seguisb.ttf", "segoeui.ttf", kBold};
  constexpr std::array<std::string_view, 2> sans = {"segoeui.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  // DejaVu has no semi-bold face; its condensed bold stands closest on Linux.
  constexpr std::array<std::string_view, 3> sans_semi = {
      "seguisb.ttf", "segoeuib.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"};
  constexpr std::array<std::string_view, 3> mono = {"CascadiaMono.ttf", "consola.ttf",
                                                    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"};
  constexpr std::array<std::string_view, 5> cjk = {"NotoSansJP-Regular.otf", "YuGothM.ttc", "meiryo.ttc", "msgothic.ttc",
                                                   "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"};
  auto f_display = register_first_font(d, "display_semi", display_semi);
  auto f_bold = register_first_font(d, "display_bold_face", display_bold);
  auto f_sans = register_first_font(d, "sans", sans);
  auto f_semi = register_first_font(d, "sans_semi", sans_semi);
  auto f_mono = register_first_font(d, "mono", mono);
  auto f_cjk = register_first_font(d, "cjk", cjk);
  // The in-game menu's ⏸ ▶ 📷 ⟲ ⏹, which the text faces lack.
  constexpr std::array<std::string_view, 3> symbols = {"seguisym.ttf", "seguiemj.ttf",
                                                       "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"};
  auto f_symbols = register_first_font(d, kSymbolsFont, symbols);

  // Names whose file was not found drop out, so the lists hold registered fonts only. The order
  // matters: for a character that several fonts have, the first one in the list supplies the
  // glyph.
  auto list = [](std::initializer_list<const std::optional<std::string>*> names, const std::vector<std::string>& tail) {
    std::vector<std::string> out;
    for (auto* n : names)
      if (*n) out.push_back(**n);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  auto& fam = d.families;
  fam[int(Family::Proportional)] = list({&f_sans, &f_cjk, &f_symbols}, {});
  fam[int(Family::Monospace)] = list({&f_mono, &f_cjk, &f_symbols}, {});
  // The proportional list must be filled before this point, since the remaining families copy it
  // as their tail. Without a display face the list is simply the proportional one.
  fam[int(Family::Display)] = list({&f_display}, fam[int(Family::Proportional)]);
  fam[int(Family::DisplayBold)] = list({&f_bold}, fam[int(Family::Proportional)]);
  fam[int(Family::Semibold)] = list({f_semi ? &f_semi : &f_sans}, fam[int(Family::Proportional)]);
  return d;
}

// Rows are in the order of the Family enum, because build indexes them by its value; a new family
// needs a row here and a larger kFamilyCount.
const BakeSizes& widget_font_sizes() {
  static const BakeSizes kSizes = {{
      {9.5f, 10.0f, 10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 14.0f, 15.0f},  // proportional
      {11.5f, 12.0f, 12.5f},                                     // monospace
      {20.0f, 24.0f},                                            // display
      {20.0f},                                                   // display bold
      {8.5f, 9.0f, 10.0f, 10.5f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 15.0f},  // semibold
  }};
  return kSizes;
}

// The atlas config stores only a pointer to these ranges and reads it when the atlas is built, so
// they live in a static that outlasts the call.
std::span<const uint16_t> text_glyph_ranges() {
  static constexpr uint16_t kBase[] = {
      0x0020, 0x017F,  // Latin, Latin-1 (× and ·), Latin Extended-A
      0x2010, 0x2044,  // dashes, quotes, bullets, the ellipsis
      0x20AC, 0x20AC,  // euro
      0x2122, 0x2122,  // trade mark
      0x2190, 0x2199,  // arrows
      0x2212, 0x2212,  // minus
      0x2713, 0x2717,  // ticks and crosses
      0x23F8, 0x23F9,  // pause, stop
      0x27F2, 0x27F2,  // the anticlockwise circle of Restart
      0,
  };
  // Single characters, not whole blocks: a CJK block would make the atlas
  // tens of megabytes. The pipeline's step glyphs and the language names
  // that the Game Setup page shows in their own scripts.
  static constexpr std::string_view kTexts[] = {
      "\u25B6\u25C6\u25CB\u25CC\u25CF",  // and the About page's diamond
      "\u2665",                              // the mod browser's likes
      "\u65e5\u672c\u8a9e",
      "\ud55c\uad6d\uc5b4",
      "\u7b80\u4f53\u4e2d\u6587",
      "\u7e41\u9ad4\u4e2d\u6587",
  };
  static const ImVector<ImWchar> kRanges = [] {
    // The builder marks single characters and joins neighbours into pairs: U+25CB and U+25CC
    // become one range, while U+25CF gets its own. BuildRanges adds the closing zero, which the
    // returned span includes.
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(kBase);
    for (std::string_view text : kTexts) builder.AddText(text.data(), text.data() + text.size());
    ImVector<ImWchar> out;
    builder.BuildRanges(&out);
    return out;
  }();
  return std::span<const uint16_t>(kRanges.Data, size_t(kRanges.Size));
}

qv::Result<FontTable> FontTable::build(ImFontAtlas& atlas, const FontDefinitions& defs, const BakeSizes& sizes) {
  FontTable t;
  atlas.Clear();
  // Proportional 13 first: the toolkit's own widgets draw with the atlas's first font.
  auto add = [&](Family fam, float size) -> ImFont* {
    ImFont* first = nullptr;
    // ImGui merges into the font added last, so one family's fonts at one size must be added back
    // to back: the first opens a new ImFont and the later ones fill its gaps.
    bool merge = false;
    for (const auto& name : defs.families[int(fam)]) {
      auto it = defs.fonts.find(name);
      if (it == defs.fonts.end()) continue;
      ImFontConfig cfg;
      // Owned, so the atlas takes the bytes without copying them (a copy per
      // size of a 20 MB CJK face is half a gigabyte); disowned again below
      // so that it never frees what `defs` holds.
      cfg.FontDataOwnedByAtlas = true;
      cfg.MergeMode = merge;
      cfg.OversampleH = 2;
      cfg.PixelSnapH = false;
      snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name.c_str(), size);
      ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(it->second.data()), int(it->second.size()), size,
                                             &cfg, text_glyph_ranges().data());
      if (f) atlas.ConfigData.back().FontDataOwnedByAtlas = false;
      if (!first) first = f;
      merge = true;
    }
    return first;
  };
  t.default_ = add(Family::Proportional, 13.0f);
  if (!t.default_) return qv::fail("no font of the proportional family could be read; install fonts-dejavu-core");
  t.baked_[int(Family::Proportional)].push_back({13.0f, t.default_});
  for (int fam = 0; fam < kFamilyCount; ++fam) {
    for (float size : sizes[fam]) {
      if (fam == int(Family::Proportional) && size == 13.0f) continue;
      ImFont* f = add(Family(fam), size);
      if (f) t.baked_[fam].push_back({size, f});
    }
    // get reads the front of the list without checking, so no list may stay empty.
    if (t.baked_[fam].empty()) t.baked_[fam].push_back({13.0f, t.default_});  // a family with no file of its own
    std::ranges::sort(t.baked_[fam], {}, &Baked::size);
  }
  // The wide symbols, drawn from the symbols face into rectangles of their own in every baked font.
  struct WideRect {
    // A rectangle can be painted only after Build has placed it, so its id, size and glyph index
    // are kept from the registration loop for the painting loop.
    int id;
    float size;
    int glyph;
  };
  std::vector<WideRect> wide;
  stbtt_fontinfo symbols{};
  const auto sym = defs.fonts.find(kSymbolsFont);
  const bool have_symbols = sym != defs.fonts.end() &&
                            stbtt_InitFont(&symbols, sym->second.data(), stbtt_GetFontOffsetForIndex(sym->second.data(), 0));
  for (const WideGlyph& g : kWideGlyphs) {
    // Index 0 means the face has no such glyph; the symbol is then skipped, as it is when there is
    // no symbols face at all.
    const int glyph = have_symbols ? stbtt_FindGlyphIndex(&symbols, int(g.glyph)) : 0;
    if (!glyph) continue;
    for (int fam = 0; fam < kFamilyCount; ++fam)
      for (const Baked& b : t.baked_[fam]) {
        const float scale = stbtt_ScaleForPixelHeight(&symbols, b.size);
        int x0, y0, x1, y1, advance, bearing, ascent, descent, gap;
        stbtt_GetGlyphBitmapBox(&symbols, glyph, scale, scale, &x0, &y0, &x1, &y1);
        stbtt_GetGlyphHMetrics(&symbols, glyph, &advance, &bearing);
        stbtt_GetFontVMetrics(&symbols, &ascent, &descent, &gap);
        // y0 counts down from the baseline and is negative above it, while the glyph offset is
        // measured from the top of the line. With a scaled ascent of 14.3 and y0 of -12 the offset
        // is 14 - 12 = 2 pixels.
        const int id = atlas.AddCustomRectFontGlyph(b.font, ImWchar(g.stand_in), x1 - x0, y1 - y0,
                                                    std::round(float(advance) * scale),
                                                    ImVec2(float(x0), std::round(float(ascent) * scale) + float(y0)));
        wide.push_back({id, b.size, glyph});
      }
  }
  if (!atlas.Build()) return qv::fail("the font atlas could not be built");
  // The symbols go into the alpha plane, from which ImGui makes its RGBA pixels on request, so
  // they must be in place before a caller asks for those.
  if (atlas.TexPixelsAlpha8) {
    for (const WideRect& c : wide) {
      const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(c.id);
      if (!r || !r->IsPacked()) continue;
      const float scale = stbtt_ScaleForPixelHeight(&symbols, c.size);
      // Rows lie TexWidth bytes apart, which is also the stride: in a 512-wide atlas a rectangle
      // at X 10, Y 3 starts at byte 3 * 512 + 10 = 1546.
      stbtt_MakeGlyphBitmap(&symbols, atlas.TexPixelsAlpha8 + size_t(r->Y) * size_t(atlas.TexWidth) + r->X, r->Width,
                            r->Height, atlas.TexWidth, scale, scale, c.glyph);
    }
  }
  return t;
}

// The result may point into `storage`, which must then stay alive and unchanged while the result
// is used. Text with no wide symbol needs no copy and leaves `storage` untouched.
std::string_view drawable_text(std::string_view text, std::string& storage) {
  bool found = false;
  for (const WideGlyph& g : kWideGlyphs) found = found || text.find(g.utf8) != std::string_view::npos;
  if (!found) return text;
  storage.assign(text);
  for (const WideGlyph& g : kWideGlyphs)
    for (size_t at; (at = storage.find(g.utf8)) != std::string::npos;) storage.replace(at, g.utf8.size(), g.stand_in_utf8);
  return storage;
}

// Ties go to the smaller size, since build sorts the list ascending and only a strictly nearer
// entry replaces the best: 13.5 asked of sizes 13 and 14 gives 13.
ImFont* FontTable::get(Family family, float size) const {
  const auto& list = baked_[int(family)];
  const Baked* best = &list.front();
  for (const auto& b : list)
    if (std::abs(b.size - size) < std::abs(best->size - size)) best = &b;
  return best->font;
}

}  // namespace tarnwick::gui
