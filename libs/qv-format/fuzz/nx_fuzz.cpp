// libFuzzer target: one input is opened as an NX archive; every snapshot is
// listed and every listed file read.
//
// Digests and slot checksums would stop nearly every mutation at the header,
// so byte 0x100 of the input (between the slots, not read by the archive)
// asks for them to be recomputed: bit 0 for slot A, bit 1 for slot B.
#include <cstdint>
#include <cstring>

#include "tests/support/fuzz_io.h"
#include "qv-core/checked.h"
#include "qv-format/nx.h"
#include "qv-format/safe_path.h"
#include "tests/support/nx_writer.h"

namespace {

qv::test::NxArchiveContents sample(uint16_t version, uint32_t block_size) {
  using qv::test::NxCodec;
  qv::test::NxArchiveContents contents;
  contents.version = version;
  contents.block_size = block_size;
  qv::test::NxApplicationContents app;
  app.snapshots.push_back({0, 1, "base", false,
                           {{"exefs/main", qv::fuzz::text_bytes("main module bytes"), NxCodec::Raw},
                            {"romfs/data/a.bin", qv::Bytes(300, 7), NxCodec::Zstd}}});
  app.snapshots.push_back({1, 2, "update", true,
                           {{"romfs/data/a.bin", qv::Bytes(200, 9), NxCodec::Zstd},
                            {"romfs/b.txt", qv::fuzz::text_bytes("bbbbbbbbbbbbbbbbbbbbbbbb"), NxCodec::Raw},
                            {"romfs/empty", {}, NxCodec::Zstd}}});
  contents.applications.push_back(app);
  return contents;
}

constexpr size_t kControl = 0x100;

// Recomputes what a slot's fields point at, where the input holds it.
void reseal_slot(qv::Bytes& b, uint64_t at) {
  using qv::load_le;
  uint8_t* s = b.data() + at;
  auto digest_of = [&](uint64_t offset, uint64_t size, qv::Sha256Hasher& h) {
    if (qv::range_fits(offset, size, b.size())) h.update({b.data() + offset, size});
  };
  qv::Sha256Hasher h;
  digest_of(load_le<uint64_t>(s + 0x18), load_le<uint64_t>(s + 0x20), h);
  std::memcpy(s + 0x78, h.finish().data(), 32);
  digest_of(load_le<uint64_t>(s + 0x48), load_le<uint64_t>(s + 0x50), h);
  std::memcpy(s + 0x98, h.finish().data(), 32);
  const uint64_t blocks = load_le<uint64_t>(s + 0x60);
  if (blocks <= b.size() / 24) digest_of(load_le<uint64_t>(s + 0x58), blocks * 24, h);
  digest_of(load_le<uint64_t>(s + 0x68), load_le<uint64_t>(s + 0x70), h);
  std::memcpy(s + 0xB8, h.finish().data(), 32);
  qv::store_le<uint32_t>(s + 0xFC, qv::crc32c({s, 0xFC}));
}

qv::Bytes with_control(qv::Bytes b, uint8_t control) {
  if (b.size() > kControl) b[kControl] = control;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  qv::fuzz::write_bytes(dir / "v3.nx", with_control(qv::test::write_nx(sample(3, 128)).bytes, 3));
  qv::fuzz::write_bytes(dir / "v2.nx", with_control(qv::test::write_nx(sample(2, 1 << 20)).bytes, 1));
  qv::fuzz::write_bytes(dir / "plain.nx", qv::test::write_nx(sample(3, 4096)).bytes);
  // Large enough for the read that decodes blocks on several threads, yet a few KiB stored.
  auto big = sample(3, 1 << 20);
  big.applications[0].snapshots[1].files.push_back({"romfs/big.bin", qv::Bytes(9u << 20, 0), qv::test::NxCodec::Zstd});
  qv::fuzz::write_bytes(dir / "big.nx", with_control(qv::test::write_nx(big).bytes, 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = qv::fuzz::scratch_path("nx");
  qv::Bytes input(data, data + size);
  if (size >= qv::format::kNxHeaderRegionSize) {
    if (input[kControl] & 1) reseal_slot(input, qv::format::kNxSlotA);
    if (input[kControl] & 2) reseal_slot(input, qv::format::kNxSlotB);
  }
  qv::fuzz::write_bytes(path, input);
  (void)qv::format::is_nx_archive(path);
  auto nx = qv::format::NxArchive::open(path);
  if (!nx) return 0;
  for (uint32_t a = 0; a < nx->applications().size(); ++a) (void)nx->pick_snapshot(a);
  for (uint32_t s = 0; s < nx->snapshots().size(); ++s) {
    auto files = nx->list_snapshot(s);
    if (!files) continue;
    for (const auto& f : *files) {
      (void)qv::format::check_safe_path(f.path);
      (void)nx->read_file(f.file_index);
    }
  }
  (void)nx->read_file(static_cast<uint32_t>(nx->files().size()));
  return 0;
}
