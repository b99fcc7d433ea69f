#pragma once
// The guest's sprintf, snprintf, vsnprintf and sscanf on the host, with
// musl's conversions. Variadic arguments are read where AAPCS64 puts them:
// x and v registers past the fixed ones, then the caller's stack, or through
// a guest va_list record (read through a copy, so the caller's is unchanged).

#include <cstdint>
#include <string>
#include <string_view>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::libc {

// The variadic-argument reader: registers and stack, or a guest va_list.
struct VarArgs {
  enum class Form { Registers, List, Positions };
  Form form = Form::Registers;
  unsigned next_general = 0;  // register form: next x register
  unsigned next_vector = 0;   // register form: next v register
  uint64_t stack = 0;         // register form: the next stack slot
  uint64_t list = 0;          // list form: the va_list record's guest address
  // Positions form (%n$): the arguments already read, by position; `pick`
  // names the one the next read gives.
  const unsigned __int128* positions = nullptr;
  unsigned pick = 0;

  static VarArgs registers(const lift::Interpreter& interp, unsigned first_general);
  static VarArgs va_list(uint64_t record) { return {Form::List, 0, 0, 0, record}; }
};

enum class ArgKind { Integer, Floating };
// The next argument's 64 bits; a float argument arrives as its double.
Result<uint64_t> next_vararg(lift::Interpreter& interp, VarArgs& args, ArgKind kind);

// printf's output: the bytes the guest can receive (at most `keep` of them)
// and the count of every byte produced, kept or not.
struct FormatOutput {
  std::string bytes;
  uint64_t count = 0;
  uint64_t keep = UINT64_MAX;
  bool overflow = false;  // a width, a precision or the count passed INT_MAX
  uint32_t refused = 0;   // the errno of a conversion musl refuses (EINVAL, EILSEQ)

  void append(std::string_view text);
  void fill(char c, uint64_t n);
};

// Formats `format` with arguments from `args`; stops at the first conversion
// that is not implemented (the error), at an overflow (out.overflow) or at a
// conversion musl refuses (out.refused).
Result<void> printf_core(lift::Interpreter& interp, std::string_view format, VarArgs& args, FormatOutput& out);

}  // namespace qv::boot::libc
