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

Result<NsoSegmentHeader> read_segment_header(ByteReader& r) {
  NsoSegmentHeader h;
  h.file_offset = QV_TRY(r.u32());
  h.memory_offset = QV_TRY(r.u32());
  h.size = QV_TRY(r.u32());
  return h;
}

// The name is the bytes just before the text segment; the offset field is not trusted.
std::string module_name_before_text(ByteSpan bytes, const NsoHeader& h) {
  const uint64_t end = h.text.file_offset;
  const uint64_t start = h.module_name_size > end ? 0 : end - h.module_name_size;
  if (start >= end || bytes.size() < end) return {};
  return nul_padded_text(bytes.subspan(start, end - start));
}

}  // namespace

Result<NsoHeader> NsoHeader::read(ByteSpan bytes) {
  ByteReader r(bytes, 0x04);
  NsoHeader h;
  h.version = QV_TRY(r.u32());
  QV_TRY(r.skip(4));
  h.flags = QV_TRY(r.u32());
  h.text = QV_TRY(read_segment_header(r));
  h.module_name_offset = QV_TRY(r.u32());
  h.rodata = QV_TRY(read_segment_header(r));
  h.module_name_size = QV_TRY(r.u32());
  h.data = QV_TRY(read_segment_header(r));
  h.bss_size = QV_TRY(r.u32());
  const ByteSpan id = QV_TRY(r.bytes(h.module_id.size()));
  std::copy(id.begin(), id.end(), h.module_id.begin());
  return h;
}

Result<NsoFile> NsoFile::parse(ByteSpan bytes) {
  if (bytes.size() < kNsoHeaderSize) return fail("file is smaller than an NSO header ({} bytes)", bytes.size());
  const uint8_t* m = bytes.data();
  if (std::memcmp(m, "NSO0", 4) != 0)
    return fail("not an NSO0 module (magic [{:02x}, {:02x}, {:02x}, {:02x}])", m[0], m[1], m[2], m[3]);

  NsoFile f;
  f.bytes_ = bytes;
  f.header_ = QV_TRY(NsoHeader::read(bytes));
  f.module_id_ = hex_string(f.header_.module_id);
  f.module_name_ = module_name_before_text(bytes, f.header_);
  // Each segment runs up to the next one's file offset, the last to the end of the file.
  const uint64_t ends[3] = {f.header_.rodata.file_offset, f.header_.data.file_offset, bytes.size()};
  for (unsigned i = 0; i < 3; ++i) {
    const uint64_t start = f.header(static_cast<NsoSegment>(i)).file_offset;
    f.stored_[i] = {start, ends[i], start <= ends[i] && ends[i] <= bytes.size()};
  }
  return f;
}

const NsoSegmentHeader& NsoFile::header(NsoSegment s) const {
  switch (s) {
    case NsoSegment::Text: return header_.text;
    case NsoSegment::Rodata: return header_.rodata;
    case NsoSegment::Data: break;
  }
  return header_.data;
}

Result<ByteSpan> NsoFile::stored(NsoSegment s) const {
  const StoredRange& range = stored_[static_cast<unsigned>(s)];
  if (!range.valid) return fail("{} segment range 0x{:x}..0x{:x} is invalid", segment_name(s), range.start, range.end);
  return bytes_.subspan(range.start, range.end - range.start);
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
  if (header_.flags & kNsoRude)
    return fail(
        "{} segment uses RUDE compression, which this launcher cannot decode: dump the game again with its modules "
        "stored plain or as LZ4",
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
