#pragma once
// Small text helpers for numbers and guest symbol names: a thousands
// separator, and a demangler of the few Itanium C++ shapes that run reports,
// traces and logs show. They never fail: what they do not understand comes
// back as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// 1234567 -> "1,234,567".
std::string format_thousands(uint64_t n);

// Every word of `text` that is a mangled name, demangled; spaces kept as they were.
std::string demangle_text(std::string_view text);
// Nested names ("_ZN3foo3barEv" -> "foo::bar") with constructors and
// destructors, and plain names ("_Z3barv" -> "bar"); any other text unchanged.
std::string demangle_symbol(std::string_view symbol);
// A decimal byte count and that many bytes at `cursor`; the cursor moves past
// them. None when there are no digits, the count overflows, or the part runs
// past the end or splits a UTF-8 character.
std::optional<std::string> read_counted_str(std::string_view text, size_t& cursor);

}  // namespace tarnwick
