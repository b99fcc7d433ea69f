#include "qv-format/romfs.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qv-core/checked.h"
#include "qv-format/package_text.h"

namespace qv::format {
namespace {

// The header at the start of the data level (little-endian; offsets relative
// to that start). The header size and both hash tables are not read.
struct RomfsHeader {
  uint64_t dir_table_offset = 0;   // 0x18: directory metadata table
  uint64_t dir_table_size = 0;     // 0x20
  uint64_t file_table_offset = 0;  // 0x38: file metadata table
  uint64_t file_table_size = 0;    // 0x40
  uint64_t file_data_offset = 0;   // 0x48

  static Result<RomfsHeader> read(ByteSpan bytes) {
    ByteReader r(bytes, 0x18);
    RomfsHeader h;
    h.dir_table_offset = QV_TRY(r.u64());
    h.dir_table_size = QV_TRY(r.u64());
    QV_TRY(r.seek(0x38));
    h.file_table_offset = QV_TRY(r.u64());
    h.file_table_size = QV_TRY(r.u64());
    h.file_data_offset = QV_TRY(r.u64());
    return h;
  }
};

// A directory entry at a byte offset of the directory table; its name follows
// the 24 bytes. The parent and the hash chain are not read.
struct RomfsDirectoryRow {
  uint32_t next_sibling = kRomfsNone;  // 0x04
  uint32_t first_child = kRomfsNone;   // 0x08
  uint32_t first_file = kRomfsNone;    // 0x0C: offset in the file table
  uint32_t name_length = 0;            // 0x14

  // `row` holds at least kRomfsDirEntrySize bytes.
  static Result<RomfsDirectoryRow> read(ByteSpan row) {
    ByteReader r(row, 0x04);
    RomfsDirectoryRow d;
    d.next_sibling = QV_TRY(r.u32());
    d.first_child = QV_TRY(r.u32());
    d.first_file = QV_TRY(r.u32());
    QV_TRY(r.seek(0x14));
    d.name_length = QV_TRY(r.u32());
    return d;
  }
};

// A file entry at a byte offset of the file table; its name follows the 32
// bytes. The parent and the hash chain are not read.
struct RomfsFileRow {
  uint32_t next_sibling = kRomfsNone;  // 0x04
  uint64_t data_offset = 0;            // 0x08, relative to the file data offset
  uint64_t size = 0;                   // 0x10
  uint32_t name_length = 0;            // 0x1C

  // `row` holds at least kRomfsFileEntrySize bytes.
  static Result<RomfsFileRow> read(ByteSpan row) {
    ByteReader r(row, 0x04);
    RomfsFileRow f;
    f.next_sibling = QV_TRY(r.u32());
    f.data_offset = QV_TRY(r.u64());
    f.size = QV_TRY(r.u64());
    QV_TRY(r.seek(0x1C));
    f.name_length = QV_TRY(r.u32());
    return f;
  }
};

// The end of [offset, offset + size) counted from the section start, or nullopt on wrap.
std::optional<uint64_t> table_end(uint64_t level_offset, uint64_t offset, uint64_t size) {
  auto end = checked_add(offset, size);
  return end ? checked_add(level_offset, *end) : std::nullopt;
}

// The data level: the last of the first min(count, 8) IVFC levels whose size is not 0.
NcaFsHeader::IvfcLevel data_level(const NcaFsHeader& fs) {
  NcaFsHeader::IvfcLevel level;
  for (uint32_t k = 0; k < std::min(fs.ivfc_level_count, NcaFsHeader::kMaxIvfcLevels); ++k)
    if (fs.ivfc_levels[k].size != 0) level = fs.ivfc_levels[k];
  return level;
}

}  // namespace

const NcaSection* romfs_section(const NcaInfo& nca) {
  for (const auto& s : nca.sections)
    if (NcaFsHeader::read(s.fs_header).holds_ivfc) return &s;
  return nullptr;
}

Result<RomfsTree> read_romfs_tree(const File& file, const NcaInfo& nca) {
  const std::string& name = nca.name;
  const NcaSection* section = romfs_section(nca);
  if (!section) return RomfsTree{};
  const NcaFsHeader::IvfcLevel level = data_level(NcaFsHeader::read(section->fs_header));
  if (level.size == 0) return RomfsTree{};

  const uint64_t section_end = section->offset + section->size;  // checked against the NCA already
  auto start = checked_add(section->offset, level.offset);
  auto header_end = start ? checked_add(*start, kRomfsHeaderSize) : std::nullopt;
  if (!header_end || *header_end > section_end) return fail("the RomFS in {} is outside its section", name);
  const RomfsHeader h = QV_TRY(RomfsHeader::read(QV_TRY(read_at(file, *start, kRomfsHeaderSize))));

  // Real images keep the file data first and the tables after it, so only
  // containment in the section is required, not an order.
  auto dir_end = table_end(level.offset, h.dir_table_offset, h.dir_table_size);
  auto files_end = table_end(level.offset, h.file_table_offset, h.file_table_size);
  auto data_start = checked_add(level.offset, h.file_data_offset);
  if (!dir_end || !files_end || !data_start || *dir_end > section->size || *files_end > section->size ||
      *data_start > section->size)
    return fail("the RomFS tables in {} are inconsistent", name);

  const Bytes dirs = QV_TRY(read_at(file, *start + h.dir_table_offset, h.dir_table_size));
  const Bytes files = QV_TRY(read_at(file, *start + h.file_table_offset, h.file_table_size));
  const uint64_t dir_size = h.dir_table_size, file_size = h.file_table_size;

  // Every entry may be reached once: a second arrival means a loop in the
  // tree or in a sibling chain, which would otherwise never end.
  std::vector<bool> dir_seen(dir_size, false), file_seen(file_size, false);
  RomfsTree tree;
  tree.folders_.push_back({0, 0, std::string()});
  std::vector<uint64_t> path_length = {0};  // per folder, with its trailing '/'
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // (offset in the table, folder index)
  stack.emplace_back(0, 0);
  if (dir_size > 0) dir_seen[0] = true;
  uint64_t visits = 0, path_bytes = 0;

  while (!stack.empty()) {
    auto [dir, folder] = stack.back();
    stack.pop_back();
    if (++visits > kRomfsMaxDirectoryVisits) return fail("the RomFS in {} has a directory loop", name);
    if (uint64_t{dir} + kRomfsDirEntrySize > dir_size) return fail("a RomFS directory is outside its table in {}", name);
    const RomfsDirectoryRow d = QV_TRY(RomfsDirectoryRow::read(ByteSpan(dirs).subspan(dir)));

    for (uint32_t child = d.first_child; child != kRomfsNone;) {
      if (uint64_t{child} + kRomfsDirEntrySize > dir_size)
        return fail("a RomFS directory is outside its table in {}", name);
      const RomfsDirectoryRow c = QV_TRY(RomfsDirectoryRow::read(ByteSpan(dirs).subspan(child)));
      if (uint64_t{child} + kRomfsDirEntrySize + c.name_length > dir_size)
        return fail("a RomFS name is outside its table in {}", name);
      if (dir_seen[child]) return fail("the RomFS in {} has a directory loop", name);
      dir_seen[child] = true;
      const auto index = static_cast<uint32_t>(tree.folders_.size());
      tree.folders_.push_back({folder, tree.folders_[folder].depth + 1,
                               utf8_lossy(ByteSpan(dirs).subspan(child + kRomfsDirEntrySize, c.name_length))});
      path_length.push_back(path_length[folder] + tree.folders_.back().name.size() + 1);
      stack.emplace_back(child, index);
      child = c.next_sibling;
    }

    for (uint32_t entry = d.first_file; entry != kRomfsNone;) {
      if (uint64_t{entry} + kRomfsFileEntrySize > file_size)
        return fail("a RomFS file is outside its table in {}", name);
      const RomfsFileRow f = QV_TRY(RomfsFileRow::read(ByteSpan(files).subspan(entry)));
      if (uint64_t{entry} + kRomfsFileEntrySize + f.name_length > file_size)
        return fail("a RomFS name is outside its table in {}", name);
      if (file_seen[entry]) return fail("the RomFS in {} has a file loop", name);
      file_seen[entry] = true;
      auto in_data = checked_add(*data_start, f.data_offset);
      auto end = in_data ? checked_add(*in_data, f.size) : std::nullopt;
      if (!end || *end > section->size) return fail("a RomFS file in {} runs past its section", name);
      std::string file_name = utf8_lossy(ByteSpan(files).subspan(entry + kRomfsFileEntrySize, f.name_length));
      path_bytes += path_length[folder] + file_name.size();
      if (path_bytes > kRomfsMaxPathBytes)
        return fail("the RomFS in {} lists more than {} bytes of paths; it is not a game's RomFS", name,
                    kRomfsMaxPathBytes);
      tree.files_.push_back({folder, std::move(file_name), *start + h.file_data_offset + f.data_offset, f.size});
      entry = f.next_sibling;
    }
  }

  // Sorted by path bytes without building every path: two paths share their
  // folders down to the nearest common one, so only what lies below it is
  // compared.
  std::vector<uint32_t> order(tree.files_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> below_a, below_b;
  std::string text_a, text_b;
  const auto& folders = tree.folders_;
  auto rest_of_path = [&](std::vector<uint32_t>& chain, const std::string& leaf, std::string& out) {
    out.clear();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += folders[*it].name;
      out += '/';
    }
    out += leaf;
  };
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const auto& a = tree.files_[x];
    const auto& b = tree.files_[y];
    if (a.folder == b.folder) return a.name < b.name;
    below_a.clear();
    below_b.clear();
    uint32_t fa = a.folder, fb = b.folder;
    while (folders[fa].depth > folders[fb].depth) below_a.push_back(std::exchange(fa, folders[fa].parent));
    while (folders[fb].depth > folders[fa].depth) below_b.push_back(std::exchange(fb, folders[fb].parent));
    while (fa != fb) {
      below_a.push_back(std::exchange(fa, folders[fa].parent));
      below_b.push_back(std::exchange(fb, folders[fb].parent));
    }
    rest_of_path(below_a, a.name, text_a);
    rest_of_path(below_b, b.name, text_b);
    return text_a < text_b;
  });
  std::vector<RomfsTree::Row> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(std::move(tree.files_[i]));
  tree.files_ = std::move(sorted);
  return tree;
}

void RomfsTree::append_folder_path(uint32_t folder, std::string& out) const {
  std::vector<uint32_t> chain;
  for (uint32_t f = folder; f != 0; f = folders_[f].parent) chain.push_back(f);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += folders_[*it].name;
    out += '/';
  }
}

std::string RomfsTree::path(size_t i) const {
  std::string out;
  append_folder_path(files_[i].folder, out);
  out += files_[i].name;
  return out;
}

PartitionEntry RomfsTree::operator[](size_t i) const { return {path(i), files_[i].offset, files_[i].size}; }

uint64_t RomfsTree::total_bytes() const {
  uint64_t sum = 0;
  for (const auto& r : files_) sum += r.size;  // each lies inside the package, so the sum fits
  return sum;
}

std::optional<size_t> RomfsTree::find_in_root(std::string_view lower) const {
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i].folder == 0 && equals_ascii_ignoring_case(files_[i].name, lower)) return i;
  return std::nullopt;
}

}  // namespace qv::format
