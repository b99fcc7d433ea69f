#pragma once
// The generated runtime header `qv_aarch64.h`: a fixed C99 text that every lifted shard,
// the dispatch header and the verification program include. It holds the guest CPU block
// `Cpu` and the static inline routines the emitted instructions call.

#include <cstddef>
#include <string_view>

namespace qv::lift {

// The whole text of qv_aarch64.h.
std::string_view runtime_header_text();

// Where each field of the header's Cpu lies, in bytes, for host code that reads a Cpu block
// (the native bridges); LP64 and LLP64 hosts give the same layout. A test compiles these
// against the C compilers' offsetof.
struct CpuFieldOffset {
  std::string_view name;
  size_t offset;
};
inline constexpr CpuFieldOffset kCpuFieldOffsets[] = {
    {"x", 0},            {"v", 248},          {"sp", 760},        {"pc", 768},         {"nzcv", 776},
    {"halted", 780},     {"halt_reason", 784}, {"tpidrro", 912},  {"tpidr", 920},      {"fpcr", 928},
    {"fpsr", 936},       {"counter", 944},    {"svc", 952},       {"excl_addr", 960},  {"excl_valid", 968},
    {"mem_read", 976},   {"mem_write", 984},  {"mem_ctx", 992},   {"mem_base", 1000},  {"mem_size", 1008},
    {"budget", 1016},
};
inline constexpr size_t kCpuBytes = 1024;

}  // namespace qv::lift
