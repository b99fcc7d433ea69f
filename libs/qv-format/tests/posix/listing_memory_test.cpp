// Listings of deep or shared trees stay within memory that follows the size of
// their tables: checked in a child process whose address space is limited far
// below what one string per full path would need.
#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-format/nca_unpack.h"
#include "qv-format/nup.h"
#include "qv-format/romfs.h"
#include "tests/support/byte_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/deep_tree.h"
#include "tests/support/error_text.h"
#include "tests/support/nup_writer.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::Bytes;
using qv::test::put_u32;
using qv::test::put_u64;

// Far below what one string per full path takes (771 MB for the RomFS, 16 GB
// for the .nup chain), with room for the listings themselves.
constexpr uint64_t kChildMemory = 128ull << 20;

// A RomFS image of one chain of `depth` folders below the root, each named
// `name_length` letters and holding `files_per_folder` one-byte files.
Bytes deep_romfs(uint32_t depth, uint32_t name_length, uint32_t files_per_folder) {
  const uint32_t padded = (name_length + 3) / 4 * 4;
  const uint32_t dir_entry = 0x18 + padded, file_entry = 0x20 + 4;
  const uint64_t dir_size = 0x18 + uint64_t{depth} * dir_entry;
  const uint64_t file_size = uint64_t{depth + 1} * files_per_folder * file_entry;
  const uint64_t data_at = 0x50, dirs_at = 0x60, files_at = dirs_at + dir_size;
  Bytes image(files_at + file_size, 0);
  put_u64(image, 0x00, 0x50);
  put_u64(image, 0x18, dirs_at);
  put_u64(image, 0x20, dir_size);
  put_u64(image, 0x38, files_at);
  put_u64(image, 0x40, file_size);
  put_u64(image, 0x48, data_at);
  image[data_at] = 'x';
  auto dir_offset = [&](uint32_t level) { return level == 0 ? 0u : 0x18 + (level - 1) * dir_entry; };
  for (uint32_t level = 0; level <= depth; ++level) {
    const size_t d = dirs_at + dir_offset(level);
    put_u32(image, d + 0x00, level == 0 ? 0 : dir_offset(level - 1));
    put_u32(image, d + 0x04, 0xFFFFFFFF);
    put_u32(image, d + 0x08, level == depth ? 0xFFFFFFFF : dir_offset(level + 1));
    const uint32_t first_file = level * files_per_folder * file_entry;
    put_u32(image, d + 0x0C, files_per_folder ? first_file : 0xFFFFFFFF);
    put_u32(image, d + 0x10, 0xFFFFFFFF);
    put_u32(image, d + 0x14, level == 0 ? 0 : name_length);
    if (level > 0) std::fill_n(image.begin() + static_cast<ptrdiff_t>(d + 0x18), name_length, 'a' + level % 26);
    for (uint32_t k = 0; k < files_per_folder; ++k) {
      const size_t f = files_at + first_file + k * file_entry;
      put_u32(image, f + 0x00, dir_offset(level));
      put_u32(image, f + 0x04, k + 1 == files_per_folder ? 0xFFFFFFFF : first_file + (k + 1) * file_entry);
      put_u64(image, f + 0x08, 0);
      put_u64(image, f + 0x10, 1);
      put_u32(image, f + 0x18, 0xFFFFFFFF);
      put_u32(image, f + 0x1C, 1);
      image[f + 0x20] = static_cast<uint8_t>('A' + k % 26);
    }
  }
  return image;
}

TEST(ListingMemory, ARomfsNested4096DeepListsAndUnpacksWithinAMemoryLimit) {
  struct Case {
    const char* what;
    uint32_t depth, name_length, files_per_folder;
    bool unpack;
    uint64_t files;
  };
  // One string per full path would take about 1 GB for the first tree (2
  // files at each of 4,096 levels, paths up to 250 KB), and the unpack's
  // paths run far past PATH_MAX.
  const Case cases[] = {
      {"long names, listed", 4096, 60, 2, false, 2 * 4097},
      {"short names, unpacked", 4096, 1, 1, true, 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    qv::test::NcaLayout layout;
    layout.content_type = static_cast<uint8_t>(qv::test::NcaContent::Data);
    layout.sections.push_back(qv::test::romfs_section(deep_romfs(c.depth, c.name_length, c.files_per_folder)));
    const Bytes nca = qv::test::build_nca(layout);
    qv::test::write_file(dir / "d.nca", nca);
    // Thousands of folders: on a memory file system when there is one, so the disk's latency stays out.
    const fs::path out = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / ("qv-deep-" + std::to_string(::getpid()))
                                                      : dir / "out";
    const int code = qv::test::run_in_child({.address_space = kChildMemory}, [&] {
      auto file = qv::File::open(dir / "d.nca");
      auto info = file ? qv::format::read_nca_header(*file, "d.nca", 0, nca.size()) : std::unexpected(file.error());
      if (!info) return 10;
      auto tree = qv::format::read_romfs_tree(*file, *info);
      if (!tree) return std::fprintf(stderr, "%s\n", tree.error().text().c_str()), 11;
      if (tree->size() != c.files) return 12;
      // Files (upper case) sort before folders (lower case): the deepest file comes last.
      const std::string deepest = tree->path(tree->size() - 1);
      if (deepest.size() != uint64_t{c.depth} * (c.name_length + 1) + 1) return 13;
      if (!c.unpack) return 0;
      auto done = qv::format::unpack_nca_romfs(dir / "d.nca", *info, out, {});
      if (!done) return std::fprintf(stderr, "%s\n", done.error().text().c_str()), 14;
      return done->files == c.files && qv::test::read_below(out, deepest) == "x" ? 0 : 15;
    });
    EXPECT_EQ(code, 0);
    qv::test::remove_deep(out);
  }
}

// ---------------------------------------------------------------- .nup

using qv::test::NupDir;
using qv::test::shared_name_nup;

TEST(ListingMemory, ASmallNupWithSharedLongNamesListsOrFailsWithinMemory) {
  const std::string long_name(4000, 'N');
  const uint32_t len = static_cast<uint32_t>(long_name.size());
  struct Case {
    const char* what;
    std::vector<NupDir> dirs;
    uint32_t files;
    std::string text;  // empty: lists
    size_t listed;
    std::string pool = {};
  };
  std::vector<Case> cases;
  {
    // 2,000 folders in a chain, all sharing the 4,000-byte name, 8 files at the
    // bottom: 8 MB paths, which one prefix per level would make 8 GB.
    Case c{"a chain of shared names", {}, 8, "", 8};
    for (uint32_t i = 0; i < 2000; ++i) c.dirs.push_back({0, i == 0 ? 0 : len, {}});
    for (uint32_t i = 0; i + 1 < 2000; ++i) c.dirs[i].children = {i + 1};
    for (uint32_t k = 0; k < 8; ++k) c.dirs.back().children.push_back(2000 + k);
    cases.push_back(std::move(c));
  }
  {
    // Each folder lists the next one twice: 2^24 paths of up to 96 KB.
    Case c{"a doubling folder graph", {}, 1, "the .nup directory tree names more than 268435456 bytes of paths", 0};
    for (uint32_t i = 0; i < 24; ++i) c.dirs.push_back({0, len, {i + 1, i + 1, 24}});
    c.dirs.push_back({0, len, {25}});
    cases.push_back(std::move(c));
  }
  {
    // One-letter folders, each listing the next twice and a file: 2^21 paths
    // (170 MB of listing, far more held by an index of them) from a
    // container of about a thousand bytes, refused before the walk.
    Case c{"a shared folder graph of short names", {}, 1,
           "the .nup directory tree lists more than 4096 entries for the 61 it stores (shared folders)", 0, "d"};
    for (uint32_t i = 0; i < 20; ++i) c.dirs.push_back({0, 1, {i + 1, i + 1, 21}});
    c.dirs.push_back({0, 1, {21}});
    cases.push_back(std::move(c));
  }
  {
    // Names that overlap in the pool are each their own text: 9,000 slices of
    // one 20,000-byte name would hold 140 MB.
    Case c{"overlapping names", {}, 0, "the .nup names hold more than 67108864 bytes of text", 0, std::string(20000, 'O')};
    for (uint32_t i = 0; i < 9000; ++i) c.dirs.push_back({i, 20000 - i, {}});
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    qv::test::write_file(dir / "x.nup", shared_name_nup(c.pool.empty() ? long_name : c.pool, c.dirs, c.files));
    const int code = qv::test::run_in_child({.address_space = kChildMemory}, [&] {
      auto nup = qv::format::NupContainer::open(dir / "x.nup");
      if (!nup) return qv::test::error_text(nup) == c.text ? 0 : (std::fprintf(stderr, "%s\n", qv::test::error_text(nup).c_str()), 10);
      auto list = nup->list_files(0);
      if (!list) {
        if (qv::test::error_text(list) != c.text) return std::fprintf(stderr, "%s\n", qv::test::error_text(list).c_str()), 11;
        // The runtime's index (what a game's RomFS mount builds) refuses it the same way.
        auto index = nup->path_index(0);
        return !index && qv::test::error_text(index) == c.text ? 0 : 14;
      }
      if (!c.text.empty() || list->size() != c.listed)
        return std::fprintf(stderr, "listed %zu\n", list->size()), 12;
      return list->front().path.size() == 1999ull * (len + 1) + 1 ? 0 : 13;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
