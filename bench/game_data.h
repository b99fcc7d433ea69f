#pragma once
// Game-data-like content for the decode benchmarks: words from a small
// vocabulary with numbers and some incompressible runs, so that zstd level 3
// shrinks it about 3:1 and LZ4 about 2:1.

#include <cstddef>
#include <cstdint>

#include "qv-core/bytes.h"

namespace qv::bench {

inline Bytes game_like_content(size_t n) {
  static const char* kWords[] = {"texture", "mesh", "0x1f40", "shader", "level", "anim", "sound", "bone",
                                 "material", "node", "script", "vertex", "index", "frame", "light", "path"};
  Bytes b;
  b.reserve(n);
  uint32_t x = 12345;
  while (b.size() < n) {
    x = x * 1664525u + 1013904223u;
    if ((x >> 28) == 0) {
      for (int i = 0; i < 64 && b.size() < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b.push_back(static_cast<uint8_t>(x >> 24));
      }
      continue;
    }
    const char* w = kWords[(x >> 20) & 15];
    for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<uint8_t>(*p));
    if (b.size() < n) b.push_back(static_cast<uint8_t>(' ' + ((x >> 8) & 7)));
  }
  return b;
}

}  // namespace qv::bench
