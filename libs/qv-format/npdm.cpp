/*
 * Checks the size and magic of an NPDM, then copies out its name and the fields around its kind
 * code.
 */
#include "qv-format/npdm.h"

#include <array>

#include "qv-format/package_text.h"

namespace qv::format {

const char* npdm_kind_text(uint32_t kind_code) {
  static constexpr std::array<const char*, 4> kKinds = {"Regular", "System", "Application", "Applet"};
  return kind_code < kKinds.size() ? kKinds[kind_code] : "Unknown";
}

Result<Npdm> Npdm::parse(ByteSpan bytes) {
  // This bound comes first so that the magic can be compared, and it covers the later reads: the
  // name, the furthest field, ends at 0x20 + 48 = 80 bytes.
  if (bytes.size() < kNpdmMinimumSize) return fail("NPDM too small");
  if (std::memcmp(bytes.data(), "META", 4) != 0) return fail("NPDM magic mismatch");
  ByteReader r(bytes, 0x08);
  Npdm n;
  n.raw_08 = QV_TRY(r.u32());
  n.kind_code = QV_TRY(r.u32());
  n.raw_10 = QV_TRY(r.u16());
  QV_TRY(r.seek(0x20));
  n.name = nul_padded_text(QV_TRY(r.bytes(48)));
  n.kind = npdm_kind_text(n.kind_code);
  return n;
}

}  // namespace qv::format
