#include "qv-format/nso.h"

#include <lz4.h>

#include <algorithm>
#include <limits>
#include <new>

#include "qv-core/format.h"
#include "qv-format/package_text.h"

namespace qv::format {

const char* segment_name(NsoSegment s) {
  switch (s) {
    case NsoSegment::Text: return "text";
    case NsoSegment::Rodata: return "rodata";
    case NsoSegment::Data: return "data";
  }
  return "?";
}

namespace {

NsoSegmentHeader read_segment_header(const uint8_t* p) {
  return {load_le<uint32_t>(p), load_le<uint32_t>(p + 4), load_le<uint32_t>(p + 8)};
}

}  // namespace

Result<NsoFile> NsoFile::parse(ByteSpan bytes) {
  if (bytes.size() < kNsoHeaderSize) return fail("file is smaller than an NSO header ({} bytes)", bytes.size());
  const uint8_t* h = bytes.data();
  if (std::memcmp(h, "NSO0", 4) != 0)
    return fail("not an NSO0 module (magic [{:02x}, {:02x}, {:02x}, {:02x}])", h[0], h[1], h[2], h[3]);

  NsoFile f;
  f.bytes = bytes;
  f.version = load_le<uint32_t>(h + 0x04);
  f.flags = load_le<uint32_t>(h + 0x0C);
  f.text = read_segment_header(h + 0x10);
  f.module_name_offset = load_le<uint32_t>(h + 0x1C);
  f.rodata = read_segment_header(h + 0x20);
  f.module_name_size = load_le<uint32_t>(h + 0x2C);
  f.data = read_segment_header(h + 0x30);
  f.bss_size = load_le<uint32_t>(h + 0x3C);
  f.module_id = hex_string(bytes.subspan(0x40, 32));

  // The name is the bytes just before the text segment; the offset field is not trusted.
  const uint64_t end = f.text.file_offset;
  const uint64_t start = f.module_name_size > end ? 0 : end - f.module_name_size;
  if (start < end && bytes.size() >= end) {
    f.module_name = nul_padded_text(bytes.subspan(start, end - start));
  }
  return f;
}

const NsoSegmentHeader& NsoFile::header(NsoSegment s) const {
  switch (s) {
    case NsoSegment::Text: return text;
    case NsoSegment::Rodata: return rodata;
    case NsoSegment::Data: break;
  }
  return data;
}

Result<ByteSpan> NsoFile::stored(NsoSegment s) const {
  const uint64_t len = bytes.size();
  uint64_t start = header(s).file_offset, end = len;
  if (s == NsoSegment::Text) end = rodata.file_offset;
  if (s == NsoSegment::Rodata) end = data.file_offset;
  if (start > end || end > len)
    return fail("{} segment range 0x{:x}..0x{:x} is invalid", segment_name(s), start, end);
  return bytes.subspan(start, end - start);
}

Result<void> NsoFile::decode(NsoSegment s, ByteSpan stored, std::span<uint8_t> out) const {
  const char* name = segment_name(s);
  const uint32_t size = header(s).size;
  if (!compressed(s)) {
    if (stored.size() < size)
      return fail("{} segment stores fewer bytes than declared ({} < {})", name, stored.size(), size);
    std::copy_n(stored.begin(), out.size(), out.begin());
    return {};
  }
  if (flags & kNsoRude)
    return fail(
        "{} segment uses RUDE (Nintendo Zstandard variant); decoding requires a BIC-based FSE table reader that "
        "is not implemented",
        name);
  // LZ4's API takes int sizes.
  if (stored.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      out.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return fail(Error("the block is larger than the LZ4 decoder accepts").context("LZ4 decode of {} segment failed", name));
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(stored.size()), static_cast<int>(out.size()));
  if (got < 0)
    return fail(Error("the block is malformed or decodes past its declared size")
                    .context("LZ4 decode of {} segment failed", name));
  if (static_cast<uint32_t>(got) < size)
    return fail("{} segment decoded to {} bytes, header declares {}", name, got, size);
  return {};
}

Result<LargeBytes> NsoFile::segment(NsoSegment s) const {
  const ByteSpan in = QV_TRY(stored(s));
  const uint32_t size = header(s).size;
  // An LZ4 block expands at most 255-fold, so a declared size beyond that is
  // never reached and must not size the buffer; nor may a plain segment's
  // size before its stored bytes are known to hold it.
  const uint64_t reachable = compressed(s) ? in.size() * 255 + 16 : in.size();
  LargeBytes out;
  try {
    out.resize(std::min<uint64_t>(size, reachable));
  } catch (const std::bad_alloc&) {
    return fail("{} segment of {} bytes does not fit in memory", segment_name(s), size);
  }
  QV_TRY(decode(s, in, out));
  return out;
}

Result<void> NsoFile::segment_into(NsoSegment s, std::span<uint8_t> out) const {
  const ByteSpan in = QV_TRY(stored(s));
  if (out.size() != header(s).size)
    return fail("{} segment is {} bytes, its buffer {}", segment_name(s), header(s).size, out.size());
  return decode(s, in, out);
}

}  // namespace qv::format
