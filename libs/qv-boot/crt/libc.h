#pragma once
// The guest C library's memory and string functions on the host. Each
// handler is named after the function it serves (memcpy also serves memmove,
// memcmp also bcmp). Arguments are x0..x2 in prototype order; ranges are
// checked before any byte is touched, the first bad one in the prototype
// named; C strings are read with the 1 MiB bound.

#include "qv-boot/hle/registry.h"

namespace qv::boot::libc {

// Blocks.
void memcpy(HleResult& result, lift::Interpreter& interp);
void memset(HleResult& result, lift::Interpreter& interp);
void memcmp(HleResult& result, lift::Interpreter& interp);
void memchr(HleResult& result, lift::Interpreter& interp);
void wmemchr(HleResult& result, lift::Interpreter& interp);

// Strings.
void strlen(HleResult& result, lift::Interpreter& interp);
void strnlen(HleResult& result, lift::Interpreter& interp);
void strcmp(HleResult& result, lift::Interpreter& interp);
void strncmp(HleResult& result, lift::Interpreter& interp);
void strcasecmp(HleResult& result, lift::Interpreter& interp);
void strchr(HleResult& result, lift::Interpreter& interp);
void strrchr(HleResult& result, lift::Interpreter& interp);
void strstr(HleResult& result, lift::Interpreter& interp);
void strcpy(HleResult& result, lift::Interpreter& interp);
void strncpy(HleResult& result, lift::Interpreter& interp);
void strcat(HleResult& result, lift::Interpreter& interp);
void strncat(HleResult& result, lift::Interpreter& interp);

// The bytes at `address` up to its terminator or `limit` bytes, whichever
// comes first (strncmp's bound, printf's precision: the guest may pass an
// unterminated array); a missing terminator is no error, a byte outside
// memory is, named by the read's text.
Result<std::string_view> bounded_prefix(const lift::GuestMemory& memory, uint64_t address, uint64_t limit);

}  // namespace qv::boot::libc
