#pragma once
// NSO0 code modules: header parse and segment decode (plain or LZ4 block).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The NSO0 header as stored, little-endian; 0x08 and 0x60..0x100 are not read.
struct NsoHeader {
  uint32_t version = 0;             // 0x04
  uint32_t flags = 0;               // 0x0C: kNso* bits
  NsoSegmentHeader text;            // 0x10
  uint32_t module_name_offset = 0;  // 0x1C
  NsoSegmentHeader rodata;          // 0x20
  uint32_t module_name_size = 0;    // 0x2C
  NsoSegmentHeader data;            // 0x30
  uint32_t bss_size = 0;            // 0x3C
  std::array<uint8_t, 32> module_id = {};  // 0x40

  // Reads the header at the start of `bytes` (at least kNsoHeaderSize long) after its "NSO0" magic.
  static Result<NsoHeader> read(ByteSpan bytes);
};

// A module, either a view over its file's bytes (the caller keeps them
// alive) or read from the file a segment at a time.
class NsoFile {
 public:
  // Checks the header and every segment's stored range; a segment whose range
  // is invalid fails when it is asked for, the others stay readable.
  static Result<NsoFile> parse(ByteSpan bytes);
  // The same checks over a file, of which only the header and the name are
  // read now: each segment's stored bytes are read when it is asked for and
  // dropped once decoded, so a read holds one segment at a time (an LZ4
  // segment is decoded in place, in its own output buffer).
  static Result<NsoFile> open(const std::filesystem::path& path);

  const std::string& module_id() const { return module_id_; }  // 64 lower-case hex digits
  const std::string& module_name() const { return module_name_; }
  uint32_t version() const { return header_.version; }
  uint32_t flags() const { return header_.flags; }
  const NsoSegmentHeader& text() const { return header_.text; }
  const NsoSegmentHeader& rodata() const { return header_.rodata; }
  const NsoSegmentHeader& data() const { return header_.data; }
  uint32_t module_name_offset() const { return header_.module_name_offset; }
  uint32_t module_name_size() const { return header_.module_name_size; }
  uint32_t bss_size() const { return header_.bss_size; }
  ByteSpan bytes() const { return bytes_; }  // empty when read from a file

  const NsoSegmentHeader& header(NsoSegment s) const;
  bool compressed(NsoSegment s) const { return header_.flags & (1u << static_cast<unsigned>(s)); }
  // The segment's bytes, exactly its declared size long, in a buffer that is
  // not zero-filled first (the decoder writes every byte).
  Result<LargeBytes> segment(NsoSegment s) const;
  // The same bytes decoded into `out`, which must be exactly the declared size:
  // a buffer reused across reads, or the segment's place in a module image.
  // On failure `out` holds whatever the decoder got to.
  Result<void> segment_into(NsoSegment s, std::span<uint8_t> out) const;

 private:
  // Where a segment is stored: from its file offset up to the next one's (the
  // file's end for data), as checked by parse.
  struct StoredRange {
    uint64_t start = 0, end = 0;
    bool valid = false;
  };

  static Result<NsoFile> from_header(ByteSpan head, uint64_t file_size);
  // The segment's stored range, or its refusal.
  Result<StoredRange> stored_range(NsoSegment s) const;
  // The segment's stored bytes (view mode only).
  Result<ByteSpan> stored(NsoSegment s) const;
  // The decoded size a segment's buffer is given.
  uint64_t reachable_size(NsoSegment s, uint64_t stored_size) const;
  Result<LargeBytes> segment_from_file(NsoSegment s) const;
  // Decodes `stored` into `out` (at most the declared size; less when the
  // block cannot reach it, which then fails as a short decode).
  Result<void> decode(NsoSegment s, ByteSpan stored, std::span<uint8_t> out) const;

  NsoHeader header_;
  std::string module_id_;
  std::string module_name_;
  std::array<StoredRange, 3> stored_ = {};  // text, rodata, data
  ByteSpan bytes_;
  std::shared_ptr<const File> file_;  // set when read from a file
};

}  // namespace qv::format
