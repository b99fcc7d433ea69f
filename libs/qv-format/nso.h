#pragma once
// NSO0 code modules: header parse and segment decode (plain or LZ4 block).

#include <cstdint>
#include <span>
#include <string>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/large_buffer.h"

namespace qv::format {

inline constexpr size_t kNsoHeaderSize = 0x100;

// Flag bits of the header's flags word.
inline constexpr uint32_t kNsoTextCompressed = 1u << 0;
inline constexpr uint32_t kNsoRodataCompressed = 1u << 1;
inline constexpr uint32_t kNsoDataCompressed = 1u << 2;
inline constexpr uint32_t kNsoRude = 1u << 7;

struct NsoSegmentHeader {
  uint32_t file_offset = 0;
  uint32_t memory_offset = 0;
  uint32_t size = 0;  // decoded size
};

enum class NsoSegment : uint8_t { Text = 0, Rodata = 1, Data = 2 };

const char* segment_name(NsoSegment s);

// A view over a module file's bytes; the caller keeps the bytes alive.
struct NsoFile {
  std::string module_id;  // 64 lower-case hex digits
  std::string module_name;
  uint32_t version = 0;
  uint32_t flags = 0;
  NsoSegmentHeader text, rodata, data;
  uint32_t module_name_offset = 0;
  uint32_t module_name_size = 0;
  uint32_t bss_size = 0;
  ByteSpan bytes;

  static Result<NsoFile> parse(ByteSpan bytes);

  const NsoSegmentHeader& header(NsoSegment s) const;
  bool compressed(NsoSegment s) const { return flags & (1u << static_cast<unsigned>(s)); }
  // The segment's bytes, exactly its declared size long, in a buffer that is
  // not zero-filled first (the decoder writes every byte).
  Result<LargeBytes> segment(NsoSegment s) const;
  // The same bytes decoded into `out`, which must be exactly the declared size:
  // a buffer reused across reads, or the segment's place in a module image.
  // On failure `out` holds whatever the decoder got to.
  Result<void> segment_into(NsoSegment s, std::span<uint8_t> out) const;

 private:
  // The segment's stored bytes, checked against the file.
  Result<ByteSpan> stored(NsoSegment s) const;
  // Decodes `stored` into `out` (at most the declared size; less when the
  // block cannot reach it, which then fails as a short decode).
  Result<void> decode(NsoSegment s, ByteSpan stored, std::span<uint8_t> out) const;
};

}  // namespace qv::format
