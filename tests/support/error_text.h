#pragma once
// The text of a failed Result, or "<ok>" when it succeeded: lets a table of
// cases compare error texts in one expression.

#include <string>

namespace qv::test {

template <typename R>
std::string error_text(const R& result) {
  return result ? std::string("<ok>") : result.error().text();
}

}  // namespace qv::test
