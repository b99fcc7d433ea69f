#pragma once
// The code page the command interpreter reads a script in: the OEM code page
// on Windows; here code page 437, its usual value.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// `utf8` in that code page; none when a character has no place in it.
std::optional<std::string> to_script_code_page(std::string_view utf8);

}  // namespace tarnwick
