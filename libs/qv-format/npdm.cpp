#include "qv-format/npdm.h"

#include <array>

#include "qv-format/package_text.h"

namespace qv::format {

const char* npdm_kind_text(uint32_t kind_code) {
  static constexpr std::array<const char*, 4> kKinds = {"Regular", "System", "Application", "Applet"};
  return kind_code < kKinds.size() ? kKinds[kind_code] : "Unknown";
}

Result<Npdm> Npdm::parse(ByteSpan bytes) {
  if (bytes.size() < 128) return fail("NPDM too small");
  if (std::memcmp(bytes.data(), "META", 4) != 0) return fail("NPDM magic mismatch");
  Npdm n;
  n.name = nul_padded_text(bytes.subspan(0x20, 48));
  n.raw_08 = load_le<uint32_t>(bytes.data() + 0x08);
  n.kind_code = load_le<uint32_t>(bytes.data() + 0x0C);
  n.raw_10 = load_le<uint16_t>(bytes.data() + 0x10);
  n.kind = npdm_kind_text(n.kind_code);
  return n;
}

}  // namespace qv::format
