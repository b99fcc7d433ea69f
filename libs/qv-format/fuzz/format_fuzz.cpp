// libFuzzer target: one input is read as a PFS0, an HFS0, an NCA with its
// RomFS, an .nsp and an .xci; what opens is also unpacked (the game, and each
// add-on's RomFS) into a folder of its own, after which nothing may have
// appeared or changed outside that folder and nothing inside it may be a link.
// QV_FUZZ_SEEDS=DIR writes a seed corpus of well-formed packages into DIR first.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv-format/nsp.h"
#include "qv-format/romfs.h"
#include "qv-format/safe_path.h"
#include "qv-format/xci.h"
#include "tests/support/fuzz_io.h"
#include "tests/support/package_writer.h"

namespace {

namespace fs = std::filesystem;
using qv::fuzz::write_bytes;

// root/input is the package, root/guard/keep.txt stands beside the
// destination's ancestors, root/a/b/out is the destination: a name that
// climbs out of it lands where the check below looks.
struct Scratch {
  fs::path root = qv::fuzz::scratch_path("format");
  fs::path input = root / "input";
  fs::path guard = root / "guard" / "keep.txt";
  fs::path out = root / "a" / "b" / "out";
  Scratch() {
    fs::remove_all(root);
    fs::create_directories(guard.parent_path());
    fs::create_directories(out.parent_path());
    write_bytes(guard, qv::fuzz::text_bytes("guard"));
  }
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// A name the path rule accepts lands below the destination however many
// levels it tries to climb: the files the unpack writes are only watched
// from root down, so this holds the rule itself to climbs of any depth.
void check_name_stays_below(std::string_view name) {
  if (!qv::format::check_safe_path(name)) return;
  const fs::path out = scratch().out;
  const fs::path rel = qv::format::unpack_destination(out, name).lexically_normal().lexically_relative(out);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") std::abort();
}

void read_nca(const qv::File& file, const qv::format::NcaInfo& nca) {
  auto rows = qv::format::read_romfs_tree(file, nca);
  if (rows)
    for (const auto& r : *rows) check_name_stays_below(r.name);
}

// Everything below root except the destination is as Scratch made it, and the
// destination holds only folders and regular files.
void check_nothing_escaped(const Scratch& s) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    const fs::file_status st = it->symlink_status(ec);
    if (p == s.out) continue;
    const auto rel = p.lexically_relative(s.out);
    const bool inside = !rel.empty() && *rel.begin() != "..";
    if (inside) {
      if (!fs::is_directory(st) && !fs::is_regular_file(st)) std::abort();
      continue;
    }
    if (p != s.input && p != s.guard && p != s.guard.parent_path() && p != s.out.parent_path() &&
        p != s.out.parent_path().parent_path())
      std::abort();  // something landed outside the destination
  }
  if (ec || qv::fuzz::read_text(s.guard) != "guard") std::abort();
}

template <typename Package>
void read_and_unpack(const Package& pkg, const qv::File& file, const Scratch& s, const char* name) {
  (void)pkg.describe();
  if (auto program = pkg.program_nca()) read_nca(file, *program);
  if (auto control = pkg.control_nca(); control && *control) read_nca(file, **control);
  (void)pkg.unpack(s.out / name, {});
  if (auto data = pkg.data_ncas()) {
    int n = 0;
    for (const auto& nca : *data) {
      read_nca(file, nca);
      (void)qv::format::unpack_nca_romfs(s.input, nca, s.out / (std::string(name) + "-dlc" + std::to_string(n++)), {});
    }
  }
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
    ncas.push_back({"dlc.nca", qv::test::data_nca({{"x/y.bin", qv::test::bytes_of("y")}})});
    write_bytes(dir / "game_dlc.nsp", qv::test::build_nsp(ncas));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  write_bytes(s.input, {data, size});
  auto file = qv::File::open(s.input);
  if (!file) return 0;
  if (auto entries = qv::format::read_pfs0(*file, 0, file->size()))
    for (const auto& e : *entries) check_name_stays_below(e.name);
  (void)qv::format::read_hfs0(*file, 0, file->size());
  if (auto nca = qv::format::read_nca_header(*file, "fuzz.nca", 0, file->size())) {
    read_nca(*file, *nca);
    (void)qv::format::unpack_nca_romfs(s.input, *nca, s.out / "nca", {});
  }
  if (auto nsp = qv::format::NspPackage::open(s.input)) read_and_unpack(*nsp, *file, s, "nsp");
  if (auto xci = qv::format::XciImage::open(s.input)) read_and_unpack(*xci, *file, s, "xci");
  check_nothing_escaped(s);
  std::error_code ec;
  fs::remove_all(s.out, ec);
  return 0;
}
