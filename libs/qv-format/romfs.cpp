#include "qv-format/romfs.h"

#include <algorithm>
#include <cstring>

#include "qv-core/checked.h"
#include "qv-format/package_text.h"

namespace qv::format {
namespace {

bool holds_ivfc(const NcaSection& s) { return std::memcmp(s.fs_header.data() + 0x08, "IVFC", 4) == 0; }

// The end of [offset, offset + size) counted from the section start, or nullopt on wrap.
std::optional<uint64_t> table_end(uint64_t level_offset, uint64_t offset, uint64_t size) {
  auto end = checked_add(offset, size);
  return end ? checked_add(level_offset, *end) : std::nullopt;
}

struct Tables {
  const Bytes& dirs;
  const Bytes& files;
  uint32_t dir_u32(uint64_t at) const { return load_le<uint32_t>(dirs.data() + at); }
  uint32_t file_u32(uint64_t at) const { return load_le<uint32_t>(files.data() + at); }
  uint64_t file_u64(uint64_t at) const { return load_le<uint64_t>(files.data() + at); }
};

}  // namespace

const NcaSection* romfs_section(const NcaInfo& nca) {
  for (const auto& s : nca.sections)
    if (holds_ivfc(s)) return &s;
  return nullptr;
}

Result<std::vector<PartitionEntry>> read_romfs_tree(const File& file, const NcaInfo& nca) {
  const std::string& name = nca.name;
  const NcaSection* section = romfs_section(nca);
  if (!section) return std::vector<PartitionEntry>{};

  const uint8_t* fsh = section->fs_header.data();
  uint32_t level_count = load_le<uint32_t>(fsh + 0x14);
  uint64_t level_offset = 0, level_size = 0;
  for (uint32_t k = 0; k < std::min<uint32_t>(level_count, 8); ++k) {
    uint64_t size = load_le<uint64_t>(fsh + 0x20 + 24 * k);
    if (size != 0) {
      level_offset = load_le<uint64_t>(fsh + 0x18 + 24 * k);
      level_size = size;
    }
  }
  if (level_size == 0) return std::vector<PartitionEntry>{};

  const uint64_t section_end = section->offset + section->size;  // checked against the NCA already
  auto start = checked_add(section->offset, level_offset);
  auto header_end = start ? checked_add(*start, kRomfsHeaderSize) : std::nullopt;
  if (!header_end || *header_end > section_end) return fail("the RomFS in {} is outside its section", name);

  Bytes header = QV_TRY(read_at(file, *start, kRomfsHeaderSize));
  const uint64_t dir_offset = load_le<uint64_t>(header.data() + 0x18);
  const uint64_t dir_size = load_le<uint64_t>(header.data() + 0x20);
  const uint64_t file_offset = load_le<uint64_t>(header.data() + 0x38);
  const uint64_t file_size = load_le<uint64_t>(header.data() + 0x40);
  const uint64_t data_offset = load_le<uint64_t>(header.data() + 0x48);

  // Real images keep the file data first and the tables after it, so only
  // containment in the section is required, not an order.
  auto dir_end = table_end(level_offset, dir_offset, dir_size);
  auto files_end = table_end(level_offset, file_offset, file_size);
  auto data_start = checked_add(level_offset, data_offset);
  if (!dir_end || !files_end || !data_start || *dir_end > section->size || *files_end > section->size ||
      *data_start > section->size)
    return fail("the RomFS tables in {} are inconsistent", name);

  Bytes dirs = QV_TRY(read_at(file, *start + dir_offset, dir_size));
  Bytes files = QV_TRY(read_at(file, *start + file_offset, file_size));
  Tables t{dirs, files};

  // Every entry may be reached once: a second arrival means a loop in the
  // tree or in a sibling chain, which would otherwise never end.
  std::vector<bool> dir_seen(dir_size, false), file_seen(file_size, false);
  std::vector<std::pair<uint32_t, std::string>> stack;
  stack.emplace_back(0, std::string());
  if (dir_size > 0) dir_seen[0] = true;
  std::vector<PartitionEntry> rows;
  uint64_t visits = 0;

  while (!stack.empty()) {
    auto [dir, path] = std::move(stack.back());
    stack.pop_back();
    if (++visits > kRomfsMaxDirectoryVisits) return fail("the RomFS in {} has a directory loop", name);
    if (uint64_t{dir} + kRomfsDirEntrySize > dir_size) return fail("a RomFS directory is outside its table in {}", name);

    for (uint32_t child = t.dir_u32(dir + 0x08); child != kRomfsNone; child = t.dir_u32(child + 0x04)) {
      if (uint64_t{child} + kRomfsDirEntrySize > dir_size)
        return fail("a RomFS directory is outside its table in {}", name);
      uint32_t name_len = t.dir_u32(child + 0x14);
      if (uint64_t{child} + kRomfsDirEntrySize + name_len > dir_size)
        return fail("a RomFS name is outside its table in {}", name);
      if (dir_seen[child]) return fail("the RomFS in {} has a directory loop", name);
      dir_seen[child] = true;
      std::string child_path = path;
      child_path += utf8_lossy(ByteSpan(dirs).subspan(child + kRomfsDirEntrySize, name_len));
      child_path += '/';
      stack.emplace_back(child, std::move(child_path));
    }

    for (uint32_t entry = t.dir_u32(dir + 0x0C); entry != kRomfsNone; entry = t.file_u32(entry + 0x04)) {
      if (uint64_t{entry} + kRomfsFileEntrySize > file_size)
        return fail("a RomFS file is outside its table in {}", name);
      uint32_t name_len = t.file_u32(entry + 0x1C);
      if (uint64_t{entry} + kRomfsFileEntrySize + name_len > file_size)
        return fail("a RomFS name is outside its table in {}", name);
      if (file_seen[entry]) return fail("the RomFS in {} has a file loop", name);
      file_seen[entry] = true;
      uint64_t offset = t.file_u64(entry + 0x08);
      uint64_t size = t.file_u64(entry + 0x10);
      auto in_data = checked_add(*data_start, offset);
      auto end = in_data ? checked_add(*in_data, size) : std::nullopt;
      if (!end || *end > section->size) return fail("a RomFS file in {} runs past its section", name);
      rows.push_back({path + utf8_lossy(ByteSpan(files).subspan(entry + kRomfsFileEntrySize, name_len)),
                      *start + data_offset + offset, size});
    }
  }

  std::stable_sort(rows.begin(), rows.end(),
                   [](const PartitionEntry& a, const PartitionEntry& b) { return a.name < b.name; });
  return rows;
}

}  // namespace qv::format
