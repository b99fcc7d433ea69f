/*
 * Holds the portrait table and the embedded images, and finds a portrait for a text in two ways.
 * match_portrait wants a whole key and also returns the image, while portrait_for_name accepts a
 * keyword anywhere in the text and returns just the key. portrait_for_profile tries the first on
 * the stored choice, then falls back to the second. The table, the two macro lists and the switch
 * in portrait_png must change together.
 */
#include "tarnwick/saves/portraits.h"

#include "qv-core/utf8.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/data/embedded_png.h"

#define TW_PORTRAIT(name) TW_EMBED_PNG(tw_portrait, TW_PORTRAIT_DIR, name)
TW_PORTRAIT(brannock)
TW_PORTRAIT(gorvix)
TW_PORTRAIT(mirquel)
TW_PORTRAIT(ulvareth)
TW_PORTRAIT(zelph)

extern "C" {
// The second symbol marks the end of the image's bytes, so the pair gives a span without a stored
// length.
#define TW_DECL(name) extern const uint8_t tw_portrait_##name[], tw_portrait_##name##_end[];
TW_DECL(brannock)
TW_DECL(gorvix)
TW_DECL(mirquel)
TW_DECL(ulvareth)
TW_DECL(zelph)
}

namespace tarnwick {

const std::array<PortraitRow, 5> kPortraits = {{
    {"brannock", "Brannock", {"brannock", "ブラノック"}},
    {"gorvix", "Gorvix", {"gorvix", "ゴルヴィクス"}},
    {"mirquel", "Mirquel", {"mirquel", "ミルケル"}},
    {"ulvareth", "Ulvareth", {"ulvareth", "ウルヴァレス"}},
    {"zelph", "Zelph", {"zelph", "ゼルフ"}},
}};

namespace {

// In kPortraits' order.
std::span<const uint8_t> portrait_png(size_t i) {
  switch (i) {
    case 0: return {tw_portrait_brannock, tw_portrait_brannock_end};
    case 1: return {tw_portrait_gorvix, tw_portrait_gorvix_end};
    case 2: return {tw_portrait_mirquel, tw_portrait_mirquel_end};
    case 3: return {tw_portrait_ulvareth, tw_portrait_ulvareth_end};
    case 4: return {tw_portrait_zelph, tw_portrait_zelph_end};
  }
  return {};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::optional<std::string> portrait_for_name(std::string_view text) {
  // Folding the text alone is enough: the Latin keywords are lower case already and katakana has
  // no case.
  const std::string lower = qv::utf8_lower(qv::utf8_lossy(text));
  for (const auto& row : kPortraits)
    for (std::string_view word : row.keywords)
      if (lower.find(word) != std::string::npos) return std::string(row.key);
  return std::nullopt;
}

std::optional<Portrait> match_portrait(std::string_view text) {
  for (size_t i = 0; i < kPortraits.size(); ++i) {
    const std::string_view key = kPortraits[i].key;
    // Equal lengths also keep text[j] in range below.
    if (key.size() != text.size()) continue;
    bool same = true;
    for (size_t j = 0; j < key.size() && same; ++j) same = ascii_lower(text[j]) == key[j];
    if (same) return Portrait{key, kPortraits[i].display_name, portrait_png(i)};
  }
  return std::nullopt;
}

std::optional<std::string> portrait_for_profile(const std::map<std::string, std::string, std::less<>>& choices,
                                                const ProfileCard& card) {
  // A stored choice that matches no key is ignored, and the guesses follow.
  if (auto it = choices.find(card.profile.name); it != choices.end())
    if (auto chosen = match_portrait(it->second)) return std::string(chosen->key);
  if (card.slots.character)
    if (auto guess = portrait_for_name(*card.slots.character)) return guess;
  return portrait_for_name(card.profile.name);
}

}  // namespace tarnwick
