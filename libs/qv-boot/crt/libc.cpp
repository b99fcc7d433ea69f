// The guest C library's memory and string functions on the host, registered
// under the names they serve (memcpy also serves memmove, memcmp also bcmp).
// Arguments are x0..x2 in prototype order; ranges are checked before any byte
// is touched, the first bad one in the prototype named; C strings are read
// with the 1 MiB bound. The handlers work on views of guest memory taken
// after the range checks, so no host buffer is ever sized by a
// guest length, and a call touches each byte it needs once. Copies go
// through memmove, which gives overlapping ranges the result of reading the
// source whole before writing.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "qv-boot/crt/libc.h"
#include "qv-boot/hle/abi.h"

namespace qv::boot::libc {
namespace {

using lift::GuestMemory;
using lift::Interpreter;

uint64_t sign_of(int difference) { return static_cast<uint64_t>(difference < 0 ? -1 : difference > 0 ? 1 : 0); }

// Unsigned byte-wise order, then length: the strcmp result.
uint64_t compare_strings(std::string_view a, std::string_view b) {
  const int common = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (common != 0) return sign_of(common);
  return sign_of(a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
}

// A C string on the fast path: one range check, then the host's memchr up to the bound or the
// end of memory. Nothing when it reaches either; guest_cstr_view then gives the error text.
[[gnu::always_inline]] inline std::optional<std::string_view> ended_in_memory(const GuestMemory& memory,
                                                                              uint64_t address) {
  if (address >= memory.size()) [[unlikely]]
    return std::nullopt;
  const char* start = reinterpret_cast<const char*>(memory.data() + address);
  const uint64_t span = std::min(kCStringBound, memory.size() - address);
  const void* end = std::memchr(start, 0, span);
  if (!end) [[unlikely]]
    return std::nullopt;
  return std::string_view(start, static_cast<const char*>(end) - start);
}

Result<std::string_view> c_string(const GuestMemory& memory, uint64_t address) {
  if (auto text = ended_in_memory(memory, address)) [[likely]]
    return *text;
  return guest_cstr_view(memory, address, kCStringBound);
}

// Writes `bytes` and a terminator at `address`, whole or not at all.
Result<void> write_terminated(GuestMemory& memory, uint64_t address, std::string_view bytes) {
  auto out = QV_TRY(guest_write_view(memory, address, uint64_t{bytes.size()} + 1));
  std::memmove(out.data(), bytes.data(), bytes.size());
  out[bytes.size()] = 0;
  return {};
}

// ---- Blocks -----------------------------------------------------------------------

Result<uint64_t> copy_block(Interpreter& interp) {
  auto& memory = interp.machine.memory;
  const uint64_t dst = arg_u64(interp, 0), src = arg_u64(interp, 1), n = arg_u64(interp, 2);
  auto out = QV_TRY(guest_write_view(memory, dst, n));
  auto in = QV_TRY(guest_read_view(memory, src, n));
  if (n) std::memmove(out.data(), in.data(), n);
  return dst;
}

Result<uint64_t> fill_block(Interpreter& interp) {
  const uint64_t dst = arg_u64(interp, 0), n = arg_u64(interp, 2);
  auto out = QV_TRY(guest_write_view(interp.machine.memory, dst, n));
  if (n) std::memset(out.data(), arg_u8(interp, 1), n);
  return dst;
}

Result<uint64_t> compare_blocks(Interpreter& interp) {
  const auto& memory = interp.machine.memory;
  const uint64_t n = arg_u64(interp, 2);
  auto a = QV_TRY(guest_read_view(memory, arg_u64(interp, 0), n));
  auto b = QV_TRY(guest_read_view(memory, arg_u64(interp, 1), n));
  return n ? sign_of(std::memcmp(a.data(), b.data(), n)) : 0;
}

Result<uint64_t> find_byte(Interpreter& interp) {
  const uint64_t s = arg_u64(interp, 0), n = arg_u64(interp, 2);
  auto bytes = QV_TRY(guest_read_view(interp.machine.memory, s, n));
  if (!n) return 0;
  const void* hit = std::memchr(bytes.data(), arg_u8(interp, 1), n);
  return hit ? s + (static_cast<const uint8_t*>(hit) - bytes.data()) : 0;
}

// One element at a time: the element after the n-th is never read, and the
// first one outside memory stops the run after those before it were compared.
Result<uint64_t> find_wide(Interpreter& interp) {
  const uint64_t s = arg_u64(interp, 0), n = arg_u64(interp, 2);
  const uint32_t c = arg_u32(interp, 1);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = s + 4 * i;
    if (QV_TRY(read_guest_word(interp.machine.memory, at)) == c) return at;
  }
  return 0;
}

// ---- Strings ------------------------------------------------------------------------

Result<uint64_t> checked_string_length(Interpreter& interp) {
  return QV_TRY(c_string(interp.machine.memory, arg_u64(interp, 0))).size();
}

// The most called string function, without a Result on its fast path.
void string_length(HleResult& result, Interpreter& interp) {
  if (auto text = ended_in_memory(interp.machine.memory, arg_u64(interp, 0))) [[likely]] {
    result = HleResult::Ok{text->size()};
    return;
  }
  hle_handler<checked_string_length>(result, interp);
}

Result<uint64_t> bounded_length(Interpreter& interp) {
  const uint64_t maxlen = arg_u64(interp, 1);
  auto s = guest_cstr_view(interp.machine.memory, arg_u64(interp, 0), std::max<uint64_t>(maxlen, 1));
  return s ? std::min<uint64_t>(s->size(), maxlen) : maxlen;
}

Result<uint64_t> compare_c_strings(Interpreter& interp) {
  const auto& memory = interp.machine.memory;
  auto a = QV_TRY(c_string(memory, arg_u64(interp, 0)));
  auto b = QV_TRY(c_string(memory, arg_u64(interp, 1)));
  return compare_strings(a, b);
}

Result<uint64_t> compare_c_prefixes(Interpreter& interp) {
  const auto& memory = interp.machine.memory;
  const uint64_t n = arg_u64(interp, 2);
  if (!n) return 0;
  const uint64_t limit = std::min(n, kCStringBound);
  auto a = QV_TRY(bounded_prefix(memory, arg_u64(interp, 0), limit));
  auto b = QV_TRY(bounded_prefix(memory, arg_u64(interp, 1), limit));
  return compare_strings(a, b);
}

Result<HleResult::Ok> compare_ignoring_case(Interpreter& interp) {
  const auto& memory = interp.machine.memory;
  auto a = QV_TRY(c_string(memory, arg_u64(interp, 0)));
  auto b = QV_TRY(c_string(memory, arg_u64(interp, 1)));
  const auto lower = [](std::string_view s, size_t i) -> int {
    const int c = i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  };
  size_t i = 0;
  while (lower(a, i) != 0 && lower(a, i) == lower(b, i)) ++i;
  return c_int_result(lower(a, i) - lower(b, i));
}

Result<uint64_t> find_first(Interpreter& interp) {
  const uint64_t s = arg_u64(interp, 0);
  auto text = QV_TRY(c_string(interp.machine.memory, s));
  const uint8_t c = arg_u8(interp, 1);
  if (c == 0) return s + text.size();
  const size_t at = text.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : s + at;
}

Result<uint64_t> find_last(Interpreter& interp) {
  const uint64_t s = arg_u64(interp, 0);
  auto text = QV_TRY(c_string(interp.machine.memory, s));
  const uint8_t c = arg_u8(interp, 1);
  if (c == 0) return s + text.size();
  const size_t at = text.rfind(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : s + at;
}

Result<uint64_t> find_substring(Interpreter& interp) {
  const auto& memory = interp.machine.memory;
  const uint64_t h = arg_u64(interp, 0);
  auto haystack = QV_TRY(c_string(memory, h));
  auto needle = QV_TRY(c_string(memory, arg_u64(interp, 1)));
  const size_t at = haystack.find(needle);  // an empty needle is found at 0
  return at == std::string_view::npos ? 0 : h + at;
}

Result<uint64_t> copy_string(Interpreter& interp) {
  const uint64_t dst = arg_u64(interp, 0);
  auto src = QV_TRY(c_string(interp.machine.memory, arg_u64(interp, 1)));
  QV_TRY(write_terminated(interp.machine.memory, dst, src));
  return dst;
}

// Exactly n bytes at dst: the string, its terminator and zero padding, cut at n.
Result<uint64_t> copy_string_padded(Interpreter& interp) {
  auto& memory = interp.machine.memory;
  const uint64_t dst = arg_u64(interp, 0), n = arg_u64(interp, 2);
  auto out = QV_TRY(guest_write_view(memory, dst, n));
  auto src = QV_TRY(c_string(memory, arg_u64(interp, 1)));
  const size_t kept = std::min<uint64_t>(src.size(), n);
  std::memmove(out.data(), src.data(), kept);
  std::memset(out.data() + kept, 0, n - kept);
  return dst;
}

Result<uint64_t> append_string(Interpreter& interp) {
  auto& memory = interp.machine.memory;
  const uint64_t dst = arg_u64(interp, 0);
  const uint64_t d = QV_TRY(c_string(memory, dst)).size();
  auto src = QV_TRY(c_string(memory, arg_u64(interp, 1)));
  QV_TRY(write_terminated(memory, dst + d, src));
  return dst;
}

// At most n bytes of src, up to its first zero byte. src need not be
// terminated within them: then all n bytes are appended, and they must lie
// in guest memory (the read text names all n).
Result<uint64_t> append_string_bounded(Interpreter& interp) {
  auto& memory = interp.machine.memory;
  const uint64_t dst = arg_u64(interp, 0), src = arg_u64(interp, 1), n = arg_u64(interp, 2);
  const uint64_t d = QV_TRY(c_string(memory, dst)).size();
  const uint64_t available = src < memory.size() ? memory.size() - src : 0;
  const char* start = reinterpret_cast<const char*>(memory.data()) + (available ? src : 0);
  const void* zero = std::memchr(start, 0, std::min(n, available));
  std::string_view kept;
  if (zero) kept = std::string_view(start, static_cast<const char*>(zero) - start);
  else kept = std::string_view(start, QV_TRY(guest_read_view(memory, src, n)).size());
  QV_TRY(write_terminated(memory, dst + d, kept));
  return dst;
}

// ---- Rows ---------------------------------------------------------------------------

constexpr std::string_view kStandardC = "standard C";
constexpr std::string_view kNoTracer = "no tracer installed";
constexpr HleTableRow kCStringRows[] = {
    {"memcpy", hle_handler<copy_block>, "standard C memcpy semantics"},
    {"memmove", hle_handler<copy_block>, "standard C memmove semantics"},
    {"memset", hle_handler<fill_block>, "standard C memset semantics"},
    {"memcmp", hle_handler<compare_blocks>, "standard C memcmp semantics"},
    {"bcmp", hle_handler<compare_blocks>, "memcmp semantics, boolean result unused"},
    {"memchr", hle_handler<find_byte>, "standard C memchr semantics"},
    {"strlen", string_length, "standard C strlen semantics"},
    {"strnlen", hle_handler<bounded_length>, "standard C strnlen semantics"},
    {"strcmp", hle_handler<compare_c_strings>, "standard C strcmp semantics"},
    {"strncmp", hle_handler<compare_c_prefixes>, "standard C strncmp semantics"},
    {"strcpy", hle_handler<copy_string>, "standard C strcpy semantics"},
    {"strncpy", hle_handler<copy_string_padded>, "standard C strncpy semantics"},
    {"strchr", hle_handler<find_first>, "standard C strchr semantics"},
    {"strrchr", hle_handler<find_last>, "standard C strrchr semantics"},
    {"strstr", hle_handler<find_substring>, "standard C strstr semantics"},
    {"__nnmusl_init_dso", hle_return_zero,
     "assumption: registers TLS and atexit for a shared object, which this module is not"},
    {"__nnmusl_fini_dso", hle_return_zero, "assumption: paired teardown of the initialiser above"},
    {"strcat", hle_handler<append_string>, kStandardC},
    {"strncat", hle_handler<append_string_bounded>, kStandardC},
    {"strcasecmp", hle_handler<compare_ignoring_case>, "C locale"},
    {"wmemchr", hle_handler<find_wide>, "32-bit wchar_t"},
    {"ZSTD_trace_compress_begin", hle_return_zero, kNoTracer},
    {"ZSTD_trace_compress_end", hle_return_zero, kNoTracer},
    {"ZSTD_trace_decompress_begin", hle_return_zero, kNoTracer},
    {"ZSTD_trace_decompress_end", hle_return_zero, kNoTracer},
};

}  // namespace

Result<std::string_view> bounded_prefix(const GuestMemory& memory, uint64_t address, uint64_t limit) {
  const uint64_t available = address < memory.size() ? memory.size() - address : 0;
  const uint64_t span = std::min(limit, available);
  const char* start = reinterpret_cast<const char*>(memory.data()) + (span ? address : 0);
  if (span) {
    if (const void* zero = std::memchr(start, 0, span))
      return std::string_view(start, static_cast<const char*>(zero) - start);
  }
  if (span == limit) return std::string_view(start, span);
  // The string runs out of memory: the read text names its first byte outside.
  return fail(guest_read_view(memory, address + span, 1).error());
}

}  // namespace qv::boot::libc

namespace qv::boot {

void register_c_strings(HleRegistry& registry) { registry_add_rows(registry, libc::kCStringRows); }

}  // namespace qv::boot
