// libFuzzer target: one input is a module's three segments (the first eight
// bytes give the text and rodata lengths, the data takes the rest), built and
// linked as the loader does (MOD0 search, dynamic section, symbols,
// relocations) and, when that succeeds, run from its entry with the real
// registry for a few thousand steps. A crash, a sanitizer report or a hang
// is a finding; any error or stop the run reports is not.
// QV_FUZZ_SEEDS=DIR writes seeds (a bare return, and a MOD0 module with a
// dynamic section and relative relocations) into DIR first.
#include <cstdint>
#include <cstring>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "qv-core/bytes.h"
#include "tests/support/fuzz_io.h"

namespace {

constexpr uint32_t kRet = 0xd65f03c0, kNop = 0xd503201f;

void put32(qv::Bytes& b, size_t at, uint32_t v) { qv::store_le<uint32_t>(b.data() + at, v); }
void put64(qv::Bytes& b, size_t at, uint64_t v) { qv::store_le<uint64_t>(b.data() + at, v); }

qv::Bytes input_of(const qv::Bytes& text, const qv::Bytes& rodata, const qv::Bytes& data) {
  qv::Bytes out(8);
  put32(out, 0, static_cast<uint32_t>(text.size()));
  put32(out, 4, static_cast<uint32_t>(rodata.size()));
  for (const auto* part : {&text, &rodata, &data}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Text [0, 0x1000), rodata at 0x1000 with MOD0, data at 0x2000 with the
// dynamic array, a RELA table of relative relocations into data, and an
// empty symbol table.
qv::Bytes linked_seed() {
  qv::Bytes text(0x1000, 0), rodata(0x1000, 0), data(0x1000, 0);
  for (size_t i = 0; i < 16; ++i) put32(text, 4 * i, i == 15 ? kRet : kNop);
  std::memcpy(rodata.data(), "MOD0", 4);
  put32(rodata, 4, 0x1000);  // dynamic at 0x2000
  put32(rodata, 8, 0x1f00);
  put32(rodata, 12, 0x1f80);
  const uint64_t tags[][2] = {{5, 0x1800}, {10, 1}, {6, 0x1900}, {11, 24}, {7, 0x2200}, {8, 48}, {9, 24}, {0, 0}};
  for (size_t i = 0; i < std::size(tags); ++i) {
    put64(data, 16 * i, tags[i][0]);
    put64(data, 16 * i + 8, tags[i][1]);
  }
  for (size_t i = 0; i < 2; ++i) {
    put64(data, 0x200 + 24 * i, 0x2800 + 8 * i);
    put64(data, 0x200 + 24 * i + 8, 1027);  // R_AARCH64_RELATIVE
    put64(data, 0x200 + 24 * i + 16, 0x40 * i);
  }
  return input_of(text, rodata, data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  qv::Bytes ret(4);
  put32(ret, 0, kRet);
  qv::fuzz::write_bytes(dir / "ret", input_of(ret, {}, {}));
  qv::fuzz::write_bytes(dir / "linked", linked_seed());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 8) return 0;
  static const qv::boot::HleRegistry registry = qv::boot::build_registry();
  const uint64_t text_size = std::min<uint64_t>(qv::load_le<uint32_t>(bytes), size - 8);
  const uint64_t rodata_size = std::min<uint64_t>(qv::load_le<uint32_t>(bytes + 4), size - 8 - text_size);
  const uint8_t* p = bytes + 8;
  qv::Bytes text(p, p + text_size), rodata(p + text_size, p + text_size + rodata_size),
      data(p + text_size + rodata_size, bytes + size);
  auto image = qv::boot::image_from_segments("fuzz", std::move(text), std::move(rodata), std::move(data));
  if (!image) return 0;
  const auto entries = qv::boot::entry_points(*image);
  if (entries.empty()) return 0;
  qv::boot::RunOptions options;
  options.first_entry_name = entries.front().name;
  options.first_entry = entries.front().address;
  options.step_budget = 4000;
  options.dispatch_budget = 4000;
  (void)qv::boot::run_module(*image, options, registry);
  return 0;
}
