#pragma once
// The guest C library's error messages (strerror, printf's %m): musl's texts
// for the Linux error numbers.

#include <cstdint>
#include <string_view>

namespace qv::boot::libc {

// The message for `code`; "No error information" for 0 and unknown numbers.
std::string_view error_message(uint32_t code);

}  // namespace qv::boot::libc
