#include "tarnwick/saves/portraits.h"

#include "qv-core/utf8.h"

namespace tarnwick {

const std::array<PortraitRow, 5> kPortraits = {{
    {"brannock", "Brannock", {"brannock", "ブラノック"}},
    {"gorvix", "Gorvix", {"gorvix", "ゴルヴィクス"}},
    {"mirquel", "Mirquel", {"mirquel", "ミルケル"}},
    {"ulvareth", "Ulvareth", {"ulvareth", "ウルヴァレス"}},
    {"zelph", "Zelph", {"zelph", "ゼルフ"}},
}};

std::optional<std::string> portrait_for_name(std::string_view text) {
  const std::string lower = qv::utf8_lower(qv::utf8_lossy(text));
  for (const auto& row : kPortraits)
    for (std::string_view word : row.keywords)
      if (lower.find(word) != std::string::npos) return std::string(row.key);
  return std::nullopt;
}

}  // namespace tarnwick
