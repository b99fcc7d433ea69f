// The themes' header art, drawn at build time and linked in as read-only data.
#include <cstdint>

#include "tarnwick/data/embedded_png.h"
#include "tarnwick/widgets/palette.h"

#define TW_ART(name) TW_EMBED_PNG(tw_art, TW_ART_DIR, name)
TW_ART(velkin)
TW_ART(arcade)
TW_ART(bw)
TW_ART(ember)
TW_ART(verdant)
TW_ART(frost)

extern "C" {
// The second symbol marks one past the picture's last byte, so the two addresses bound the span
// without a stored length. C linkage keeps both names unmangled for the linker.
#define TW_DECL(name) extern const uint8_t tw_art_##name[], tw_art_##name##_end[];
TW_DECL(velkin)
TW_DECL(arcade)
TW_DECL(bw)
TW_DECL(ember)
TW_DECL(verdant)
TW_DECL(frost)
}

namespace tarnwick {

// A new theme needs its name in both lists above as well as a case here.
std::span<const uint8_t> header_art_png(Theme theme) {
  switch (theme) {
    case Theme::Velkin: return {tw_art_velkin, tw_art_velkin_end};
    case Theme::Arcade: return {tw_art_arcade, tw_art_arcade_end};
    case Theme::Bw: return {tw_art_bw, tw_art_bw_end};
    case Theme::Ember: return {tw_art_ember, tw_art_ember_end};
    case Theme::Verdant: return {tw_art_verdant, tw_art_verdant_end};
    case Theme::Frost: return {tw_art_frost, tw_art_frost_end};
  }
  // Reached only by a value outside the six cases, which gets an empty span.
  return {};
}

}  // namespace tarnwick
