// A small command-line driver over the package readers, so that they can be
// timed as whole processes beside the tools a user would otherwise run
// (compare.py). Reads write their result to stdout, as `lz4 -d -c` and
// `zstd -d -c` do; the make-* commands build the inputs.
//
//   package_tool make-content OUT MIB   raw game-like bytes (for lz4 / zstd to compress)
//   package_tool make-nso OUT MIB       an NSO whose text segment is MIB of that content, one LZ4 block
//   package_tool make-nx OUT MIB        an NX archive holding one file of MIB, Zstandard blocks
//   package_tool make-nup OUT MIB       a .nup holding one file of MIB, one Zstandard frame
//   package_tool make-nsp OUT MIB       an .nsp whose RomFS holds MIB in 16 MiB files
//   package_tool nso-text FILE          the decoded text segment
//   package_tool sha256 FILE            "<hex>  FILE", as sha256sum prints it
//   package_tool unpack PKG DIR         exefs/, romfs/ (and control.nacp) under DIR
//   package_tool nx-read FILE           the archive's first file, streamed (read_file_to)
//   package_tool nup-read FILE          the container's first file, streamed
//   package_tool nx-read-whole FILE     the same through read_file, whole in memory
//   package_tool nup-read-whole FILE
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/game_data.h"
#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/large_buffer.h"
#include "qv-format/nso.h"
#include "qv-format/nsp.h"
#include "qv-format/nup.h"
#include "qv-format/nx.h"
#include "tests/support/nso_writer.h"
#include "tests/support/nup_writer.h"
#include "tests/support/nx_writer.h"
#include "tests/support/package_writer.h"

namespace {

namespace fs = std::filesystem;
using qv::Bytes;
using qv::Result;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kRomfsFileSize = 16 * kMiB;

Result<void> write_stdout(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t put = ::write(STDOUT_FILENO, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return qv::fail(qv::Error::os(errno).context("writing the output"));
    data = data.subspan(static_cast<size_t>(put));
  }
  return {};
}

// The whole module file, in a buffer that is not zero-filled first.
Result<qv::LargeBytes> read_module(const fs::path& path) {
  const qv::File file = QV_TRY(qv::File::open(path));
  qv::LargeBytes bytes(file.size());
  QV_TRY(qv::context(file.read_into(0, bytes), "reading {}", path.string()));
  return bytes;
}

Result<void> nso_text(const fs::path& path) {
  const qv::LargeBytes file = QV_TRY(read_module(path));
  const auto nso = QV_TRY(qv::format::NsoFile::parse(file));
  const qv::LargeBytes text = QV_TRY(nso.segment(qv::format::NsoSegment::Text));
  return write_stdout(text);
}

Result<void> sha256(const fs::path& path) {
  const qv::Sha256 digest = QV_TRY(qv::sha256_file(path));
  fmt::print("{}  {}\n", qv::hex_string(digest), path.string());
  return {};
}

Result<void> unpack(const fs::path& package, const fs::path& destination) {
  const auto nsp = QV_TRY(qv::format::NspPackage::open(package));
  QV_TRY(nsp.unpack(destination, {}));
  return {};
}

Result<void> nx_read(const fs::path& path, bool whole) {
  const auto nx = QV_TRY(qv::format::NxArchive::open(path));
  if (whole) return write_stdout(QV_TRY(nx.read_file(0)));
  return nx.read_file_to(0, write_stdout);
}

Result<void> nup_read(const fs::path& path, bool whole) {
  const auto nup = QV_TRY(qv::format::NupContainer::open(path));
  if (whole) return write_stdout(QV_TRY(nup.read_file(0)));
  return nup.read_file_to(0, write_stdout);
}

// An .nsp built a layer at a time, each input dropped once the next layer
// holds it, so a 2 GiB package needs about three times its size, not five.
Bytes make_nsp(size_t mib) {
  std::vector<qv::test::NamedBytes> files;
  for (size_t i = 0; i * kRomfsFileSize < mib * kMiB; ++i)
    files.push_back({fmt::format("Data/pack{}.bin", i), qv::test::byte_noise(kRomfsFileSize, static_cast<uint32_t>(i))});
  Bytes romfs = qv::test::build_romfs(files);
  files.clear();
  qv::test::NcaLayout nca;
  nca.content_type = static_cast<uint8_t>(qv::test::NcaContent::Program);
  nca.sections.push_back(qv::test::exefs_section(qv::test::build_pfs0({{"main", qv::test::byte_noise(kMiB, 99)}})));
  nca.sections.push_back(qv::test::romfs_section(romfs));
  romfs = {};
  std::vector<qv::test::NamedBytes> package = {{"program.nca", qv::test::build_nca(nca)}};
  nca.sections.clear();
  return qv::test::build_nsp(package);
}

Result<void> make(std::string_view what, const fs::path& out, size_t mib) {
  const size_t size = mib * kMiB;
  Bytes bytes;
  if (what == "make-content") {
    bytes = qv::bench::game_like_content(size);
  } else if (what == "make-nso") {
    qv::test::NsoContents contents;
    contents.module_name = "main";
    contents.text = {qv::bench::game_like_content(size), true, 0};
    bytes = qv::test::write_nso(contents);
  } else if (what == "make-nx") {
    qv::test::NxArchiveContents contents;
    qv::test::NxApplicationContents app;
    app.snapshots.push_back({1, 1, "", false, {{"romfs/big.bin", qv::bench::game_like_content(size), qv::test::NxCodec::Zstd}}});
    contents.applications.push_back(app);
    bytes = qv::test::write_nx(contents).bytes;
  } else if (what == "make-nup") {
    qv::test::NupEntryContents entry;
    entry.romfs = {{"big.bin", qv::bench::game_like_content(size), true}};
    bytes = qv::test::write_nup({entry}).bytes;
  } else {
    bytes = make_nsp(mib);
  }
  return qv::write_file_atomic(out, bytes);
}

int usage() {
  fmt::print(stderr,
             "usage: package_tool make-content|make-nso|make-nx|make-nup|make-nsp OUT MIB\n"
             "       package_tool nso-text|sha256|nx-read|nup-read|nx-read-whole|nup-read-whole FILE\n"
             "       package_tool unpack PACKAGE DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const fs::path first = argv[2];
  Result<void> r;
  if (command.starts_with("make-") && argc == 4) {
    static constexpr std::string_view kMakers[] = {"make-content", "make-nso", "make-nx", "make-nup", "make-nsp"};
    if (std::find(std::begin(kMakers), std::end(kMakers), command) == std::end(kMakers)) return usage();
    r = make(command, first, std::strtoull(argv[3], nullptr, 10));
  } else if (command == "unpack" && argc == 4) {
    r = unpack(first, argv[3]);
  } else if (argc != 3) {
    return usage();
  } else if (command == "nso-text") {
    r = nso_text(first);
  } else if (command == "sha256") {
    r = sha256(first);
  } else if (command == "nx-read" || command == "nx-read-whole") {
    r = nx_read(first, command.ends_with("-whole"));
  } else if (command == "nup-read" || command == "nup-read-whole") {
    r = nup_read(first, command.ends_with("-whole"));
  } else {
    return usage();
  }
  if (!r) {
    fmt::print(stderr, "package_tool: {}\n", r.error().text());
    return 1;
  }
  return 0;
}
