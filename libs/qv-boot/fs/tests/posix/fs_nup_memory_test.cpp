// The RomFS index a game's MountRom builds from a .nup stays within memory that
// follows the package's tables: checked in a child process whose address space
// is limited far below what one key per folder level would take.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-boot/fs/fs.h"
#include "tests/support/child_process.h"
#include "tests/support/error_text.h"
#include "tests/support/nup_writer.h"
#include "tests/support/temp_dir.h"

namespace qv::boot::fs {
namespace {

using qv::test::NupDir;

constexpr uint64_t kChildMemory = 192ull << 20;

// `tops` folders of distinct three-letter names all list one chain of `depth`
// one-letter folders with a file at its end; a folder no path reaches holds
// `padding` children, which lets the listing walk every path. Each path is
// about a kilobyte and every folder on it is a folder of its own.
Bytes shared_chain_nup(uint32_t tops, uint32_t depth, uint32_t padding) {
  std::string pool;
  for (uint32_t i = 0; i < tops; ++i)
    pool += fmt::format("{:c}{:c}{:c}", 'a' + i / 676 % 26, 'a' + i / 26 % 26, 'a' + i % 26);
  const uint32_t d_name = static_cast<uint32_t>(pool.size());
  pool += "d";
  const uint32_t chain = 1 + tops, dirs = chain + depth + 1, file = dirs;
  std::vector<NupDir> out(dirs);
  for (uint32_t i = 0; i < tops; ++i) {
    out[0].children.push_back(1 + i);
    out[1 + i] = {3 * i, 3, {chain}};
  }
  for (uint32_t k = 0; k < depth; ++k)
    out[chain + k] = {d_name, 1, {k + 1 < depth ? chain + k + 1 : file}};
  out[dirs - 1] = {d_name, 1, std::vector<uint32_t>(padding, file)};
  return qv::test::shared_name_nup(pool, out, 1);
}

TEST(FsNupMemory, SharedDeepChainIsRefusedWithinMemory) {
  // 2,000 names over one chain of 500 folders: a million folders with keys of
  // up to a kilobyte, about 650 MB keyed by every level, from a 1 MB package.
  constexpr uint32_t kTops = 2000, kDepth = 500, kPadding = 247000;
  qv::test::TempDir dir;
  qv::test::write_file(dir / "g.nup", shared_chain_nup(kTops, kDepth, kPadding));
  ASSERT_LT(std::filesystem::file_size(dir / "g.nup"), 1200u * 1024);
  const std::string want =
      fmt::format("the .nup RomFS index would hold more than {} bytes of host memory", kNupIndexFloorBytes);
  const int code = qv::test::run_in_child({.address_space = kChildMemory}, [&] {
    auto romfs = open_nup_romfs(dir / "g.nup");
    if (romfs) return std::fprintf(stderr, "indexed %zu folders\n", romfs->dirs.size()), 10;
    if (qv::test::error_text(romfs) != want) return std::fprintf(stderr, "%s\n", qv::test::error_text(romfs).c_str()), 11;
    const uint64_t grew = qv::test::child_peak_growth();
    std::fprintf(stderr, "peak grew by %llu bytes\n", static_cast<unsigned long long>(grew));
    return grew < 2 * kNupIndexFloorBytes ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

TEST(FsNupMemory, ManyFilesDownOneDeepChainIndexOnce) {
  // 4,000 files at the end of a 400-folder chain: the folders are indexed once,
  // not once per file (800 KB of key text each time).
  std::vector<qv::test::NupFileContents> files;
  std::string chain;
  for (int i = 0; i < 400; ++i) chain += "d/";
  for (int i = 0; i < 4000; ++i) files.push_back({fmt::format("{}f{:04}", chain, i), {}, false});
  qv::test::TempDir dir;
  qv::test::NupEntryContents base;
  base.romfs = std::move(files);
  qv::test::write_nup({base}).save(dir / "g.nup");
  const int code = qv::test::run_in_child({.address_space = kChildMemory}, [&] {
    auto romfs = open_nup_romfs(dir / "g.nup");
    if (!romfs) return std::fprintf(stderr, "%s\n", qv::test::error_text(romfs).c_str()), 10;
    if (romfs->dirs.size() != 401 || romfs->files.size() != 4000) return 11;
    const std::string last = chain.substr(0, chain.size() - 1);
    if (romfs->dirs.at(last).size() != 4000 || nup_entry_type(*romfs, last + "/f3999") != EntryType::File) return 12;
    return nup_entry_type(*romfs, "d/d") == EntryType::Directory ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qv::boot::fs
