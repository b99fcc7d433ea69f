/*
 * Reads an NSO0 module's header and hands out its three segments decoded, from memory or from a
 * file. parse keeps a view of the caller's bytes and open keeps a file handle; both go through
 * from_header, which works out where each segment's stored bytes lie. Whether file_ is set then
 * decides the path that segment and segment_into take. A bad stored range does not stop the module
 * from opening; it fails only the request for that segment.
 */
#include "qv-format/nso.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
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

std::unexpected<Error> short_plain_segment(NsoSegment s, uint64_t stored, uint32_t size) {
  return fail("{} segment stores fewer bytes than declared ({} < {})", segment_name(s), stored, size);
}

std::unexpected<Error> rude_segment(NsoSegment s) {
  return fail(
      "{} segment uses RUDE compression, which this launcher cannot decode: dump the game again with its modules "
      "stored plain or as LZ4",
      segment_name(s));
}

// The name is the bytes just before the text segment; the offset field is not trusted.
std::string module_name_before_text(ByteSpan bytes, const NsoHeader& h) {
  // A name size above the text offset clamps the start to 0 instead of wrapping. With text at
  // 0x101 and a size of 1 the name is the byte at 0x100; a size of 0 gives an empty name.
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
  // Each segment header is followed by a separate 32-bit field, so the order of these reads is the
  // layout: text at 0x10, rodata at 0x20, data at 0x30, with the fields between them at 0x1C, 0x2C
  // and 0x3C and the module id at 0x40.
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

// `head` may hold just the header while `file_size` counts the whole module, so the ranges are
// tested against `file_size`. The size test must precede the magic, because for a short file
// `head` is short as well.
Result<NsoFile> NsoFile::from_header(ByteSpan head, uint64_t file_size) {
  if (file_size < kNsoHeaderSize) return fail("file is smaller than an NSO header ({} bytes)", file_size);
  const uint8_t* m = head.data();
  if (std::memcmp(m, "NSO0", 4) != 0)
    return fail("not an NSO0 module (magic [{:02x}, {:02x}, {:02x}, {:02x}])", m[0], m[1], m[2], m[3]);

  NsoFile f;
  f.header_ = QV_TRY(NsoHeader::read(head));
  f.module_id_ = hex_string(f.header_.module_id);
  // Each segment runs up to the next one's file offset, the last to the end of the file.
  const uint64_t ends[3] = {f.header_.rodata.file_offset, f.header_.data.file_offset, file_size};
  for (unsigned i = 0; i < 3; ++i) {
    const uint64_t start = f.header(static_cast<NsoSegment>(i)).file_offset;
    // A reversed or overlong range is stored as invalid instead of refused, which keeps the other
    // segments readable. With rodata at 0x5000 and data at 0x4000 only rodata becomes invalid. The
    // loop index doubles as the NsoSegment value, so the order of `ends` must match the enum.
    f.stored_[i] = {start, ends[i], start <= ends[i] && ends[i] <= file_size};
  }
  return f;
}

Result<NsoFile> NsoFile::parse(ByteSpan bytes) {
  NsoFile f = QV_TRY(from_header(bytes, bytes.size()));
  // No copy is made: the caller's bytes must outlive the NsoFile and anything that reads segments
  // through it.
  f.bytes_ = bytes;
  f.module_name_ = module_name_before_text(bytes, f.header_);
  return f;
}

Result<NsoFile> NsoFile::open(const std::filesystem::path& path) {
  auto file = std::make_shared<const File>(QV_TRY(File::open(path)));
  // A file shorter than the header gets a shorter buffer, so the read stays inside it and
  // from_header can report the size.
  Bytes head(std::min<uint64_t>(file->size(), kNsoHeaderSize));
  QV_TRY(file->read_into(0, head));
  NsoFile f = QV_TRY(from_header(head, file->size()));
  // The name's bytes only, as parse finds them.
  const uint64_t end = f.header_.text.file_offset;
  const uint64_t start = f.header_.module_name_size > end ? 0 : end - f.header_.module_name_size;
  // A name range that is empty or runs past the file leaves the name empty and is not an error.
  if (start < end && end <= file->size()) {
    Bytes name(end - start);
    QV_TRY(file->read_into(start, name));
    f.module_name_ = nul_padded_text(name);
  }
  // From here on segments are read from the file on request; after parse file_ stays null, which
  // selects the in-memory path.
  f.file_ = std::move(file);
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

Result<NsoFile::StoredRange> NsoFile::stored_range(NsoSegment s) const {
  const StoredRange& range = stored_[static_cast<unsigned>(s)];
  if (!range.valid) return fail("{} segment range 0x{:x}..0x{:x} is invalid", segment_name(s), range.start, range.end);
  return range;
}

Result<ByteSpan> NsoFile::stored(NsoSegment s) const {
  const StoredRange range = QV_TRY(stored_range(s));
  // bytes_ is filled by parse alone, so segment and segment_into come here only when file_ is
  // null.
  return bytes_.subspan(range.start, range.end - range.start);
}

uint64_t NsoFile::reachable_size(NsoSegment s, uint64_t stored_size) const {
  // An LZ4 block expands at most 255-fold, so a declared size beyond that is
  // never reached and must not size the buffer; nor may a plain segment's
  // size before its stored bytes are known to hold it.
  const uint64_t reachable = compressed(s) ? stored_size * 255 + 16 : stored_size;
  // With 100 stored LZ4 bytes the cap is 100 * 255 + 16 = 25516. A header that declares 1 GiB then
  // gets a buffer of that size, and decode fails because the output falls short of the
  // declaration.
  return std::min<uint64_t>(header(s).size, reachable);
}

// `out` can be smaller than the declared size when reachable_size has capped it, so the shortfall
// tests compare with the header's size and not with out.size(). `out` must not be larger than the
// declared size, or the plain copy could read past `stored`.
Result<void> NsoFile::decode(NsoSegment s, ByteSpan stored, std::span<uint8_t> out) const {
  const char* name = segment_name(s);
  const uint32_t size = header(s).size;
  if (!compressed(s)) {
    if (stored.size() < size) return short_plain_segment(s, stored.size(), size);
    std::copy_n(stored.begin(), out.size(), out.begin());
    return {};
  }
  // The flag is looked at only for a compressed segment, so plain segments of the same module can
  // still be read.
  if (header_.flags & kNsoRude) return rude_segment(s);
  // LZ4's API takes int sizes.
  if (stored.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      out.size() > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return fail(Error("the block is larger than the LZ4 decoder accepts").context("LZ4 decode of {} segment failed", name));
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(stored.size()), static_cast<int>(out.size()));
  if (got < 0)
    return fail(Error("the block is malformed or decodes past its declared size")
                    .context("LZ4 decode of {} segment failed", name));
  // `got` is not negative here, so the cast keeps its value. A block that decodes cleanly but too
  // short is caught by this test alone.
  if (static_cast<uint32_t>(got) < size)
    return fail("{} segment decoded to {} bytes, header declares {}", name, got, size);
  return {};
}

namespace {

// `bytes` sizes the buffer and `declared` only goes into the message, since the two differ when
// the buffer is capped or has extra room for decoding in place.
Result<LargeBytes> segment_buffer(NsoSegment s, uint64_t bytes, uint32_t declared) {
  LargeBytes out;
  try {
    out.resize(bytes);
  } catch (const std::bad_alloc&) {
    return fail("{} segment of {} bytes does not fit in memory", segment_name(s), declared);
  }
  return out;
}

// lz4's rule for decoding a block in place: the stored bytes at the end of
// the output buffer, with this much room past the decoded size.
constexpr uint64_t in_place_margin(uint64_t stored_size) { return (stored_size >> 8) + 32; }

}  // namespace

Result<LargeBytes> NsoFile::segment(NsoSegment s) const {
  if (file_) return segment_from_file(s);
  const ByteSpan in = QV_TRY(stored(s));
  LargeBytes out = QV_TRY(segment_buffer(s, reachable_size(s, in.size()), header(s).size));
  QV_TRY(decode(s, in, out));
  return out;
}

// Takes one of three routes: a plain segment is read straight into the result, a compressed one
// smaller than its output is decoded in place to avoid a second buffer, and any other is decoded
// between two buffers.
Result<LargeBytes> NsoFile::segment_from_file(NsoSegment s) const {
  const StoredRange range = QV_TRY(stored_range(s));
  const uint64_t stored_size = range.end - range.start;
  const uint32_t size = header(s).size;
  const uint64_t decoded = reachable_size(s, stored_size);
  if (!compressed(s)) {
    // The declared bytes straight into the result (fewer stored fails in decode, unread).
    if (stored_size < size) return short_plain_segment(s, stored_size, size);
    LargeBytes out = QV_TRY(segment_buffer(s, size, size));
    QV_TRY(file_->read_into(range.start, out));
    return out;
  }
  if (header_.flags & kNsoRude) return rude_segment(s);
  if (stored_size < decoded) {
    // For 0x1000 stored and 0x4000 decoded bytes the margin is 16 + 32 = 48, so the buffer has
    // 0x4030 bytes and the stored block starts at 0x3030.
    const uint64_t room = decoded + in_place_margin(stored_size);
    LargeBytes out = QV_TRY(segment_buffer(s, room, size));
    // The input sits at the very end because the decoder writes from the front and must not
    // overtake what it has yet to read. It is a view into `out`, so `out` may not be resized until
    // decode has returned.
    const std::span<uint8_t> in = std::span(out).subspan(room - stored_size);
    QV_TRY(file_->read_into(range.start, in));
    QV_TRY(decode(s, in, std::span(out).first(decoded)));
    // Cuts off the margin and what is left of the stored block, leaving the decoded bytes alone.
    out.resize(decoded);
    return out;
  }
  // Stored no smaller than decoded: two buffers, each at most the stored size.
  LargeBytes in = QV_TRY(segment_buffer(s, stored_size, size));
  QV_TRY(file_->read_into(range.start, in));
  LargeBytes out = QV_TRY(segment_buffer(s, decoded, size));
  QV_TRY(decode(s, in, out));
  return out;
}

Result<void> NsoFile::segment_into(NsoSegment s, std::span<uint8_t> out) const {
  if (!file_) {
    const ByteSpan in = QV_TRY(stored(s));
    // The buffer must match the declared size exactly. Both branches check the stored range before
    // this, so a module reports the same error first from memory and from a file.
    if (out.size() != header(s).size)
      return fail("{} segment is {} bytes, its buffer {}", segment_name(s), header(s).size, out.size());
    return decode(s, in, out);
  }
  const StoredRange range = QV_TRY(stored_range(s));
  if (out.size() != header(s).size)
    return fail("{} segment is {} bytes, its buffer {}", segment_name(s), header(s).size, out.size());
  const uint64_t stored_size = range.end - range.start;
  // `out` has the declared size by now, so this reads just the segment and leaves any further
  // bytes of the stored range alone.
  if (!compressed(s) && stored_size >= out.size()) return file_->read_into(range.start, out);
  if (!compressed(s)) return short_plain_segment(s, stored_size, header(s).size);
  if (header_.flags & kNsoRude) return rude_segment(s);
  // The input needs its own buffer here: decoding in place takes room past the decoded size, which
  // the caller's exactly sized `out` does not have.
  LargeBytes in = QV_TRY(segment_buffer(s, stored_size, header(s).size));
  QV_TRY(file_->read_into(range.start, in));
  return decode(s, in, out);
}

}  // namespace qv::format
