#include "qv-lift/runtime_header.h"

#include <array>
#include <cstddef>

namespace qv::lift {
namespace {

// The C text lives in two readable files: the scalar part and the Advanced SIMD section.
constexpr char kScalar[] =
#include "qv-lift/runtime_header_scalar.inc"
    ;
constexpr char kSimd[] =
#include "qv-lift/runtime_header_simd.inc"
    ;

// Adjacent string literals cannot span #include, so the two parts join here once.
constexpr auto kText = [] {
  std::array<char, sizeof kScalar + sizeof kSimd - 1> text{};
  for (std::size_t i = 0; i + 1 < sizeof kScalar; ++i) text[i] = kScalar[i];
  for (std::size_t i = 0; i < sizeof kSimd; ++i) text[sizeof kScalar - 1 + i] = kSimd[i];
  return text;
}();

}  // namespace

std::string_view runtime_header_text() { return {kText.data(), kText.size() - 1}; }

}  // namespace qv::lift
