#pragma once
// Little helpers the test writers build their images with.

#include <cstddef>
#include <cstdint>

#include "qv-core/bytes.h"

namespace qv::test {

inline void put_u16(Bytes& b, size_t at, uint16_t v) { store_le<uint16_t>(b.data() + at, v); }
inline void put_u32(Bytes& b, size_t at, uint32_t v) { store_le<uint32_t>(b.data() + at, v); }
inline void put_u64(Bytes& b, size_t at, uint64_t v) { store_le<uint64_t>(b.data() + at, v); }
inline void append(Bytes& b, ByteSpan data) { b.insert(b.end(), data.begin(), data.end()); }
// Zero bytes up to the next multiple of `alignment`.
inline void pad_to(Bytes& b, size_t alignment) { b.resize((b.size() + alignment - 1) / alignment * alignment, 0); }

}  // namespace qv::test
