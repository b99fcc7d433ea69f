#pragma once
// Small slot files for the save tests, framed by our own writer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "tarnwick/saves/savefile.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

// A header of `header_size` bytes (slot magic, header length `h`, the rest a
// fixed pattern) with `payload` framed after it.
inline qv::Bytes slot_bytes(const qv::Bytes& payload, uint64_t header_size = 276, uint32_t h = 0) {
  SaveSlot s;
  s.raw.resize(header_size);
  for (size_t i = 0; i < s.raw.size(); ++i) s.raw[i] = static_cast<uint8_t>(i * 7 + 3);
  qv::store_le<uint32_t>(s.raw.data(), kSlotMagic);
  qv::store_le<uint32_t>(s.raw.data() + 4, h);
  s.payload = payload;
  s.frame_offset = header_size;
  return *encode_save_slot(s);
}

inline void put_u32(qv::Bytes& b, uint64_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  qv::store_le<uint32_t>(b.data() + at, v);
}
inline void put_u16(qv::Bytes& b, uint64_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  qv::store_le<uint16_t>(b.data() + at, v);
}

struct PlantedSection {
  uint32_t key;
  uint64_t start, end;
};

// A payload of `size` bytes with a section table at its end.
inline qv::Bytes payload_with_sections(uint64_t size, const std::vector<PlantedSection>& sections) {
  qv::Bytes p(size, 0);
  const uint64_t table = size;
  put_u32(p, 0, static_cast<uint32_t>(table + 32));
  for (size_t i = 0; i < sections.size(); ++i) {
    put_u32(p, table + 8 * i, sections[i].key);
    put_u32(p, table + 8 * i + 4, static_cast<uint32_t>(sections[i].start + 32));
    if (sections[i].start + 4 <= size) put_u32(p, sections[i].start, static_cast<uint32_t>(sections[i].end + 32));
  }
  return p;
}

}  // namespace tarnwick::test
