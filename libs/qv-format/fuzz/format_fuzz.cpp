// libFuzzer target: one input is read as a PFS0, an HFS0, an NCA with its
// RomFS, an .nsp and an .xci. Only reads; nothing is unpacked.
// QV_FUZZ_SEEDS=DIR writes a seed corpus of well-formed packages into DIR first.
#include <cstdint>

#include "libs/qv-format/fuzz/fuzz_io.h"
#include "qv-format/nsp.h"
#include "qv-format/romfs.h"
#include "qv-format/safe_path.h"
#include "qv-format/xci.h"
#include "tests/support/package_writer.h"

namespace {

namespace fs = std::filesystem;
using qv::fuzz::write_bytes;

const fs::path& input_path() {
  static const fs::path p = qv::fuzz::scratch_path("format");
  return p;
}

void read_nca(const qv::File& file, const qv::format::NcaInfo& nca) {
  auto rows = qv::format::read_romfs_tree(file, nca);
  if (rows)
    for (const auto& r : *rows) (void)qv::format::check_safe_path(r.name);
}

template <typename Package>
void read_package(const Package& pkg, const qv::File& file) {
  (void)pkg.describe();
  if (auto program = pkg.program_nca()) read_nca(file, *program);
  if (auto control = pkg.control_nca(); control && *control) read_nca(file, **control);
  if (auto data = pkg.data_ncas())
    for (const auto& n : *data) read_nca(file, n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const fs::path dir = qv::fuzz::seed_dir(); !dir.empty()) {
    auto ncas = qv::test::sample_game_ncas();
    write_bytes(dir / "game.nsp", qv::test::build_nsp(ncas));
    write_bytes(dir / "game.xci", qv::test::build_xci(ncas));
    write_bytes(dir / "game1000.xci", qv::test::build_xci(ncas, 0x1000));
    write_bytes(dir / "program.nca", ncas[0].data);
    write_bytes(dir / "dlc.nca", qv::test::data_nca({{"a/b/c.bin", qv::test::bytes_of("c")}, {"d", {}}}));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_bytes(input_path(), {data, size});
  auto file = qv::File::open(input_path());
  if (!file) return 0;
  (void)qv::format::read_pfs0(*file, 0, file->size());
  (void)qv::format::read_hfs0(*file, 0, file->size());
  if (auto nca = qv::format::read_nca_header(*file, "fuzz.nca", 0, file->size())) read_nca(*file, *nca);
  if (auto nsp = qv::format::NspPackage::open(input_path())) read_package(*nsp, *file);
  if (auto xci = qv::format::XciImage::open(input_path())) read_package(*xci, *file);
  return 0;
}
