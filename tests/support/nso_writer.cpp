/*
 * Lays out a module image in memory from plain segment contents. write_nso first settles what each
 * segment looks like as stored, compressing where asked, because the buffer size and the file
 * offsets depend on it. It then fills one zeroed buffer, so padding and fields it does not set
 * stay zero. write_npdm does the same for a small fixed-size block.
 */
#include "tests/support/nso_writer.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qv::test {

Bytes lz4_compress(ByteSpan data) {
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  Bytes out(static_cast<size_t>(bound));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(data.size()), bound);
  // A result of 0 means failure only when there was something to compress.
  if (n <= 0 && !data.empty()) throw std::runtime_error("LZ4_compress_default failed");
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes write_nso(const NsoContents& contents) {
  const NsoSegmentContents* segs[3] = {&contents.text, &contents.rodata, &contents.data};
  Bytes stored[3];
  const size_t name_size = contents.module_name.size() + contents.name_padding;
  size_t total = 0x100 + name_size;
  for (int i = 0; i < 3; ++i) {
    stored[i] = segs[i]->lz4 ? lz4_compress(segs[i]->bytes) : segs[i]->bytes;
    total += stored[i].size();
  }
  Bytes out(total, 0);
  std::memcpy(out.data(), "NSO0", 4);
  store_le<uint32_t>(out.data() + 0x04, contents.version);
  std::memcpy(out.data() + 0x100, contents.module_name.data(), contents.module_name.size());

  uint32_t flags = contents.rude ? 0x80 : 0;
  // Segments follow the name without alignment: a 4-byte name with 2 bytes of padding puts text at
  // 0x106.
  size_t at = 0x100 + name_size;
  for (int i = 0; i < 3; ++i) {
    // Bits 0, 1 and 2 mark text, rodata and data as compressed; text and data together give 5, or
    // 0x85 with rude.
    if (segs[i]->lz4) flags |= 1u << i;
    uint8_t* h = out.data() + 0x10 + 0x10 * i;
    store_le<uint32_t>(h, static_cast<uint32_t>(at));
    store_le<uint32_t>(h + 4, segs[i]->memory_offset);
    // This is the decoded size, while the offset advances by the stored size.
    store_le<uint32_t>(h + 8, static_cast<uint32_t>(segs[i]->bytes.size()));
    if (!stored[i].empty()) std::memcpy(out.data() + at, stored[i].data(), stored[i].size());
    at += stored[i].size();
  }
  store_le<uint32_t>(out.data() + 0x0C, flags);
  // The last word of each 16-byte segment row holds something else: name offset, name size and bss
  // size.
  store_le<uint32_t>(out.data() + 0x1C, 0x100);
  store_le<uint32_t>(out.data() + 0x2C, static_cast<uint32_t>(name_size));
  store_le<uint32_t>(out.data() + 0x3C, contents.bss_size);
  std::copy(contents.module_id.begin(), contents.module_id.end(), out.begin() + 0x40);
  return out;
}

Bytes write_npdm(std::string_view name, uint32_t kind_code, uint32_t uninterpreted_u32, uint16_t uninterpreted_u16) {
  Bytes out(128, 0);
  std::memcpy(out.data(), "META", 4);
  store_le<uint32_t>(out.data() + 0x08, uninterpreted_u32);
  store_le<uint32_t>(out.data() + 0x0C, kind_code);
  store_le<uint16_t>(out.data() + 0x10, uninterpreted_u16);
  // A name longer than 48 bytes is cut there.
  std::memcpy(out.data() + 0x20, name.data(), std::min<size_t>(name.size(), 48));
  return out;
}

}  // namespace qv::test
