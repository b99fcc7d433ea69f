#pragma once
// What the C library's string functions share with the rest of crt/.

#include <cstdint>
#include <string_view>

#include "qv-core/error.h"
#include "qv-lift/guest_memory.h"

namespace qv::boot::libc {

// The bytes at `address` up to its terminator or `limit` bytes, whichever
// comes first (strncmp's bound, printf's precision: the guest may pass an
// unterminated array); a missing terminator is no error, a byte outside
// memory is, named by the read's text.
Result<std::string_view> bounded_prefix(const lift::GuestMemory& memory, uint64_t address, uint64_t limit);

}  // namespace qv::boot::libc
