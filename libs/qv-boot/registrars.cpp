// Call points of the family registrars that build_registry makes in its fixed
// order. A family that is not built yet registers nothing; when it lands, its
// registrar moves to the family's own file and its line here goes.

#include "qv-boot/hle.h"

namespace qv::boot {

// nn::hid input (hid).
void register_hid(HleRegistry&) {}

}  // namespace qv::boot
