#pragma once
// The generated runtime header `qv_aarch64.h`: a fixed C99 text that every lifted shard,
// the dispatch header and the verification program include. It holds the guest CPU block
// `Cpu` and the static inline routines the emitted instructions call.

#include <string_view>

namespace qv::lift {

// The whole text of qv_aarch64.h.
std::string_view runtime_header_text();

}  // namespace qv::lift
