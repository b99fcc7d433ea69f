#pragma once
// The small text pieces the patch and site readers share: words split at
// Unicode white space and hex digits.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The words of `text`, split at Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);
// Where the first Unicode white space character of `text` starts; npos when there is none.
size_t first_whitespace(std::string_view text);
// 0 to 15 for a hex digit of either case, -1 otherwise.
int hex_digit_value(char c);

}  // namespace tarnwick
