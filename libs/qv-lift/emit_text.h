#pragma once
// The emitter's shared pieces: the line writer and the C text every instruction family writes.
// Register and memory access go through the runtime header's macros and functions (QV_R, QV_W,
// qv_load, qv_vget ...), so these helpers only spell their calls.

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qv-lift/decoder.h"
#include "qv-lift/jump_table.h"
#include "qv-lift/scan.h"

namespace qv::lift::emit_detail {

// Writes the indented lines of one instruction, each comment tagged with its guest address.
class Writer {
 public:
  Writer(std::string& out, uint64_t pc) : out_(out), pc_(pc) {}
  template <typename... Args>
  void comment(fmt::format_string<Args...> f, Args&&... args) {
    std::string text = fmt::format(f, std::forward<Args>(args)...);
    for (size_t at; (at = text.find("*/")) != std::string::npos;) text.replace(at, 2, "* /");
    fmt::format_to(std::back_inserter(out_), "    /* 0x{:x}: {} */\n", pc_, text);
  }
  void line(std::string_view text) {
    out_ += "    ";
    out_ += text;
    out_ += '\n';
  }
  template <typename... Args>
  void linef(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string& out_;
  uint64_t pc_;
};

// X register `n` read (31 the zero register) and read where 31 is sp.
inline std::string read_x(unsigned n) { return fmt::format("QV_R(cpu, {}, 0)", n); }
inline std::string read_x_or_sp(unsigned n) { return fmt::format("QV_R(cpu, {}, 1)", n); }
// The statement writing `value` to X register `n` (31 drops it), and the one where 31 is sp.
inline std::string write_x(unsigned n, std::string_view value) { return fmt::format("QV_W(cpu, {}, 0, {});", n, value); }
inline std::string write_x_or_sp(unsigned n, std::string_view value) {
  return fmt::format("QV_W(cpu, {}, 1, {});", n, value);
}
// `e` cut to 32 bits unless the 64-bit form is in use.
inline std::string cut_to_width(bool is64, std::string_view e) {
  return is64 ? std::string(e) : fmt::format("QV_M32({})", e);
}
inline std::string u64_text(uint64_t v) { return fmt::format("0x{:x}ULL", v); }  // a C qv_u64 literal
inline std::string flag_text(bool v) { return v ? "1" : "0"; }
inline std::string bool_text(bool v) { return v ? "true" : "false"; }
// The mask of the low `bytes` bytes as a C literal.
inline std::string low_bytes_mask(unsigned bytes) {
  return bytes >= 8 ? "~0ULL" : u64_text((uint64_t{1} << (bytes * 8)) - 1);
}
template <typename E>
unsigned enum_value(E e) {
  return static_cast<unsigned>(e);
}

// One function per instruction family, each taking the kinds of its family only.
void emit_integer(Writer& w, const Instruction& i);
void emit_memory(Writer& w, const Instruction& i);
void emit_fp(Writer& w, const Instruction& i);
void emit_simd(Writer& w, const Instruction& i);  // Simd and SimdMem
// The call of the variant's generic executor for an AdvSIMD record, which every form has; the
// emitter prefers a lane executor of the operation where the header has one.
std::string simd_generic_call(const SimdOp& op);

}  // namespace qv::lift::emit_detail
