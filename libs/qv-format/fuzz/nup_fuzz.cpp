// libFuzzer target: one input is opened as a .nup container; each entry's
// trees are listed and indexed, its metadata read, and every file read.
//
// The table-of-contents digest would stop nearly every mutation at the
// superblock, so superblock byte 0x38 (not read by the container) asks for
// fixes first: bit 0 recomputes the digest, bit 1 the container length.
#include <cstdint>
#include <cstring>

#include "tests/support/fuzz_io.h"
#include "qv-core/checked.h"
#include "qv-format/nup.h"
#include "qv-format/safe_path.h"
#include "tests/support/nup_writer.h"

namespace {

constexpr size_t kControl = 0x38;

qv::Bytes with_control(qv::Bytes b, uint8_t control) {
  b[kControl] = control;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  qv::test::NupEntryContents base;
  base.exefs = {{"main", qv::fuzz::text_bytes("module bytes module bytes"), true}, {"main.npdm", qv::Bytes(128, 0), false}};
  base.romfs = {{"a.bin", qv::Bytes(500, 1), true}, {"data/x.bin", qv::fuzz::text_bytes("xx"), false}, {"data/deep/y", {}, true}};
  base.metadata = {{5, qv::fuzz::text_bytes(std::string_view("Harrowmere\0\0\0", 13))}, {4, qv::fuzz::text_bytes("1.0.2")}, {9, {}}};
  qv::test::NupEntryContents update = base;
  update.kind = 1;
  update.version = 0x10000;
  update.romfs.push_back({"data/new.bin", qv::Bytes(64, 3), true});
  qv::fuzz::write_bytes(dir / "base.nup", with_control(qv::test::write_nup({base}).bytes, 3));
  qv::fuzz::write_bytes(dir / "base_update.nup", with_control(qv::test::write_nup({base, update}).bytes, 1));
  qv::fuzz::write_bytes(dir / "empty.nup", with_control(qv::test::write_nup({}).bytes, 3));
  qv::fuzz::write_bytes(dir / "plain.nup", qv::test::write_nup({update}).bytes);
  // Large enough for the read that hashes while it decodes, yet a few hundred bytes stored.
  update.romfs.push_back({"big.bin", qv::Bytes(9u << 20, 0), true});
  qv::fuzz::write_bytes(dir / "big.nup", with_control(qv::test::write_nup({update}).bytes, 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = qv::fuzz::scratch_path("nup");
  qv::Bytes input(data, data + size);
  if (size >= 128) {
    using qv::load_le;
    const uint64_t toc_offset = load_le<uint64_t>(&input[0x08]), toc_size = load_le<uint64_t>(&input[0x10]);
    if ((input[kControl] & 1) && qv::range_fits(toc_offset, toc_size, size))
      std::memcpy(&input[0x18], qv::sha256_digest({input.data() + toc_offset, toc_size}).data(), 32);
    if (input[kControl] & 2) qv::store_le<uint64_t>(&input[0x40], size);
  }
  qv::fuzz::write_bytes(path, input);
  (void)qv::format::is_nup(path);
  auto nup = qv::format::NupContainer::open(path);
  if (!nup) return 0;
  for (const auto& e : nup->entries()) {
    if (auto list = nup->list_files(e.exefs_root))
      for (const auto& f : *list) (void)qv::format::check_safe_path(f.path);
    (void)nup->path_index(e.romfs_root);
    if (auto records = nup->metadata(e)) {
      (void)qv::format::nup_metadata_text(*records, qv::format::kNupTitleName);
      (void)qv::format::nup_metadata_text(*records, qv::format::kNupDisplayVersion);
    }
  }
  for (uint32_t f = 0; f <= nup->files().size(); ++f) (void)nup->read_file(f);
  return 0;
}
