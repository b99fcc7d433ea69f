#pragma once
// How a handler talks to the guest: its arguments where AAPCS64 puts them,
// its results where the caller looks for them, guest memory through the
// checked accessors (whose texts stop the run), its family's host state and
// the tag words that mark guest objects.
//
// Sections: arguments; results; failures and the handler adapter; guest
// memory; family state; tag words.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

// ---- Arguments ------------------------------------------------------------------
// Integer and pointer arguments are x0..x7 in prototype order, floating-point
// ones v0..v7. A narrower C type is the low bits of its register.

inline uint64_t arg_u64(const lift::Interpreter& interp, unsigned n) { return interp.cpu.x[n]; }
inline uint32_t arg_u32(const lift::Interpreter& interp, unsigned n) { return static_cast<uint32_t>(interp.cpu.x[n]); }
inline int32_t arg_i32(const lift::Interpreter& interp, unsigned n) { return static_cast<int32_t>(interp.cpu.x[n]); }
// The byte argument of memset, memchr, strchr...: the low 8 bits.
inline uint8_t arg_u8(const lift::Interpreter& interp, unsigned n) { return static_cast<uint8_t>(interp.cpu.x[n]); }
// s<n> and d<n>: the low 32 or 64 bits of v<n>.
inline float arg_float(const lift::Interpreter& interp, unsigned n) {
  return std::bit_cast<float>(static_cast<uint32_t>(interp.cpu.v[n][0]));
}
inline double arg_double(const lift::Interpreter& interp, unsigned n) {
  return std::bit_cast<double>(interp.cpu.v[n][0]);
}

// ---- Results ----------------------------------------------------------------------

// A C int: its 32-bit two's-complement pattern, zero-extended into x0.
inline HleResult::Ok c_int_result(int32_t value) { return {static_cast<uint32_t>(value)}; }
// A value the handler computes on 64 bits: -1 is all ones in x0.
inline HleResult::Ok signed_result(int64_t value) { return {static_cast<uint64_t>(value)}; }

// A float or double result goes to v0 with every other bit of v0 cleared; x0
// keeps its value, since the run driver writes the result value to x0.
inline HleResult::Ok float_result(lift::Interpreter& interp, float value) {
  interp.cpu.v[0] = {std::bit_cast<uint32_t>(value), 0};
  return {interp.cpu.x[0]};
}
inline HleResult::Ok double_result(lift::Interpreter& interp, double value) {
  interp.cpu.v[0] = {std::bit_cast<uint64_t>(value), 0};
  return {interp.cpu.x[0]};
}

// ---- Failures and the handler adapter ---------------------------------------------

// The text that stops the run: the error's lines, outermost first.
inline HleResult::Err hle_error(const Error& error) { return {error.text()}; }

// A handler body written with QV_TRY: it returns the x0 value (Result<uint64_t>)
// or any result form (Result<HleResult>), and its error becomes the stop text.
// Registered as `hle_handler<body>`.
template <auto Body>
  requires std::invocable<decltype(Body), lift::Interpreter&>
void hle_handler(HleResult& result, lift::Interpreter& interp) {
  auto answer = Body(interp);
  if (!answer) [[unlikely]] {
    result = hle_error(answer.error());
    return;
  }
  using Value = typename std::remove_cvref_t<decltype(answer)>::value_type;
  if constexpr (std::is_same_v<Value, HleResult>) result = std::move(*answer);
  else if constexpr (std::is_same_v<Value, HleResult::Ok>) result = *answer;
  else result = HleResult::Ok{static_cast<uint64_t>(*answer)};
}

// ---- Guest memory -------------------------------------------------------------------
// Every range is [address, address + length) with an end that does not wrap;
// failures carry the "host read/write of {} bytes at 0x{}" texts.

// Bounds on read_guest_cstr: the C library's strings and a failed assertion's texts.
inline constexpr uint64_t kCStringBound = 0x100000;
inline constexpr uint64_t kAssertTextBound = 512;

using lift::guest_read_view;
using lift::guest_write_view;
using lift::read_guest_cstr;
using lift::read_guest_u64;
using lift::read_guest_word;
using lift::write_guest_bytes;

// Little-endian stores of one word, whole or not at all.
inline Result<void> write_guest_u32(lift::GuestMemory& memory, uint64_t address, uint32_t value) {
  auto bytes = std::bit_cast<std::array<uint8_t, 4>>(value);
  return write_guest_bytes(memory, address, bytes);
}
inline Result<void> write_guest_u64(lift::GuestMemory& memory, uint64_t address, uint64_t value) {
  auto bytes = std::bit_cast<std::array<uint8_t, 8>>(value);
  return write_guest_bytes(memory, address, bytes);
}

// ---- Family state ---------------------------------------------------------------------

// Runs `work(State&)` on the run's one State record of the family, made empty on
// first use, under the extension lock. `work` must not take another family's record.
template <typename State, typename Work>
decltype(auto) with_family_state(lift::Interpreter& interp, Work&& work) {
  return interp.hooks.extensions->with<State>(std::forward<Work>(work));
}

// ---- Tag words ---------------------------------------------------------------------------

// The 32-bit word at offset 0 of an initialised guest object: four ASCII
// letters in memory order ("QVEV" reads back as the bytes Q, V, E, V).
consteval uint32_t tag_word(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[3])) << 24;
}

}  // namespace qv::boot
