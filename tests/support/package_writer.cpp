/*
 * Assembles synthetic game packages in memory from the inside out. Named byte strings become PFS0
 * or HFS0 partitions or RomFS images, which the section helpers wrap with a file-system header and
 * zero-filled hash space. build_nca places those sections behind a fixed header area, and the
 * finished NCAs are packed into an .nsp or .xci like ordinary files. Offsets are relative to the
 * enclosing structure (data region, table, section or card base), so each layer can be built
 * before its final position is known.
 */
#include "tests/support/package_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "qv-core/digest.h"
#include "tests/support/byte_builder.h"

namespace qv::test {
namespace {

// Overwrites bytes in place without a terminator; the buffer must already reach past the text.
void put_text(Bytes& b, size_t at, std::string_view s) { std::memcpy(b.data() + at, s.data(), s.size()); }

// PFS0 and HFS0 differ in magic and entry size; HFS0 entries carry a hash of
// the file's first bytes.
Bytes build_partition(const std::vector<NamedBytes>& files, bool hfs0) {
  const size_t entry_size = hfs0 ? 64 : 24;
  Bytes strings;
  std::vector<uint32_t> name_offsets;
  for (const auto& f : files) {
    // Name offsets count from the start of the string table, where each name ends with a zero
    // byte.
    name_offsets.push_back(static_cast<uint32_t>(strings.size()));
    strings.insert(strings.end(), f.name.begin(), f.name.end());
    strings.push_back(0);
  }
  // Pad so the data region starts on a 16-byte boundary.
  size_t header = 16 + entry_size * files.size();
  // The padding is added to the string table itself. For one PFS0 file named "main", the header
  // takes 40 bytes and the name 5, so the table grows to 8 and data starts at 48.
  strings.resize((header + strings.size() + 15) / 16 * 16 - header, 0);

  Bytes out(header, 0);
  put_text(out, 0, hfs0 ? "HFS0" : "PFS0");
  put_u32(out, 4, static_cast<uint32_t>(files.size()));
  // Stores the padded size, since header, entries and string table together give the start of the
  // data.
  put_u32(out, 8, static_cast<uint32_t>(strings.size()));
  uint64_t data_offset = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    size_t e = 16 + entry_size * i;
    // Relative to the data region; files follow each other without gaps.
    put_u64(out, e, data_offset);
    put_u64(out, e + 8, files[i].data.size());
    put_u32(out, e + 16, name_offsets[i]);
    if (hfs0) {
      // A file shorter than 0x200 bytes is hashed whole, and the length actually hashed is stored
      // beside the digest.
      size_t hashed = std::min<size_t>(files[i].data.size(), 0x200);
      put_u32(out, e + 20, static_cast<uint32_t>(hashed));
      Sha256 d = sha256_digest(std::span(files[i].data).first(hashed));
      std::memcpy(out.data() + e + 32, d.data(), d.size());
    }
    data_offset += files[i].data.size();
  }
  append(out, strings);
  for (const auto& f : files) append(out, f.data);
  return out;
}

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes build_pfs0(const std::vector<NamedBytes>& files) { return build_partition(files, false); }
Bytes build_hfs0(const std::vector<NamedBytes>& files) { return build_partition(files, true); }

// Works in two passes: entry offsets are fixed first from the name lengths, then the entries are
// filled in, because they link forward to siblings and children. An empty file list still gives an
// image with a root directory.
Bytes build_romfs(const std::vector<NamedBytes>& files, RomfsLayout* layout) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  constexpr uint64_t kDataStart = 0x200;
  // Gives "a/b" for "a/b/c" and the empty string, which stands for the root, for a path without a
  // slash.
  auto parent_of = [](const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  };
  auto leaf_of = [](const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
  auto padded = [](size_t n) { return (n + 3) / 4 * 4; };

  // Every folder on the way to a file, root ("") first, in path order.
  std::set<std::string> dir_set = {""};
  // "Data/Sound/x.bin" adds "Data/Sound" and then "Data"; the loop stops at the root, which is
  // already in the set.
  for (const auto& f : files)
    for (std::string d = parent_of(f.name); !d.empty(); d = parent_of(d)) dir_set.insert(d);
  std::vector<std::string> dirs(dir_set.begin(), dir_set.end());

  std::map<std::string, uint32_t> dir_offset;
  uint32_t at = 0;
  // Entries are addressed by byte offset, not by index. For the root, "Data" and "Data/Sound" the
  // offsets are 0, 0x18 and 0x34, as the root has no name bytes and "Data" takes four.
  for (const auto& d : dirs) {
    dir_offset[d] = at;
    at += static_cast<uint32_t>(0x18 + padded(leaf_of(d).size()));
  }
  const uint32_t dir_table_size = at;
  std::vector<uint32_t> file_offset;
  at = 0;
  for (const auto& f : files) {
    file_offset.push_back(at);
    at += static_cast<uint32_t>(0x20 + padded(leaf_of(f.name).size()));
  }
  const uint32_t file_table_size = at;

  // Children and files of each folder, chained through their sibling fields.
  std::map<std::string, std::vector<std::string>> child_dirs;
  // The root is left out because its parent is also the empty path, which would make it its own
  // child.
  for (const auto& d : dirs)
    if (!d.empty()) child_dirs[parent_of(d)].push_back(d);
  std::map<std::string, std::vector<size_t>> child_files;
  for (size_t i = 0; i < files.size(); ++i) child_files[parent_of(files[i].name)].push_back(i);

  Bytes dir_table(dir_table_size, 0);
  for (const auto& d : dirs) {
    uint32_t o = dir_offset[d];
    // The root names itself, at offset 0, as its parent.
    put_u32(dir_table, o, d.empty() ? 0 : dir_offset[parent_of(d)]);
    uint32_t sibling = kNone;
    if (!d.empty()) {
      const auto& sibs = child_dirs[parent_of(d)];
      // Each folder links to the next one under the same parent, and the last link is kNone.
      auto it = std::find(sibs.begin(), sibs.end(), d);
      if (it + 1 != sibs.end()) sibling = dir_offset[*(it + 1)];
    }
    put_u32(dir_table, o + 4, sibling);
    // count comes first because operator[] would insert an empty list, and front() needs an
    // element.
    put_u32(dir_table, o + 8, child_dirs.count(d) ? dir_offset[child_dirs[d].front()] : kNone);
    put_u32(dir_table, o + 12, child_files.count(d) ? file_offset[child_files[d].front()] : kNone);
    put_u32(dir_table, o + 16, kNone);
    std::string leaf = leaf_of(d);
    put_u32(dir_table, o + 20, static_cast<uint32_t>(leaf.size()));
    put_text(dir_table, o + 24, leaf);
  }

  Bytes data;
  std::vector<uint64_t> data_offset;
  for (const auto& f : files) {
    pad_to(data, 16);
    // Relative to the data region, which starts at 0x200 in the image.
    data_offset.push_back(data.size());
    append(data, f.data);
  }
  Bytes file_table(file_table_size, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    uint32_t o = file_offset[i];
    std::string parent = parent_of(files[i].name);
    // Files sharing a folder are chained in the order given, not by name.
    const auto& sibs = child_files[parent];
    auto it = std::find(sibs.begin(), sibs.end(), i);
    put_u32(file_table, o, dir_offset[parent]);
    put_u32(file_table, o + 4, it + 1 != sibs.end() ? file_offset[*(it + 1)] : kNone);
    put_u64(file_table, o + 8, data_offset[i]);
    put_u64(file_table, o + 16, files[i].data.size());
    put_u32(file_table, o + 24, kNone);
    std::string leaf = leaf_of(files[i].name);
    put_u32(file_table, o + 28, static_cast<uint32_t>(leaf.size()));
    put_text(file_table, o + 32, leaf);
  }

  // Header, data from 0x200, then the hash and metadata tables.
  Bytes image(kDataStart, 0);
  append(image, data);
  // Aligns the tables to 4 bytes. Buckets and entries are multiples of 4 long, so the later tables
  // stay aligned too.
  pad_to(image, 4);
  // Each hash table is a single bucket holding the same value as kNone, so entries are reached
  // through the parent, child and sibling links.
  const Bytes one_bucket = {0xFF, 0xFF, 0xFF, 0xFF};
  uint64_t dir_hash = image.size();
  append(image, one_bucket);
  uint64_t dir_meta = image.size();
  append(image, dir_table);
  uint64_t file_hash = image.size();
  append(image, one_bucket);
  uint64_t file_meta = image.size();
  append(image, file_table);

  // The header is ten 8-byte fields, ending at 0x50, the value stored first.
  put_u64(image, 0x00, 0x50);
  put_u64(image, 0x08, dir_hash);
  put_u64(image, 0x10, 4);
  put_u64(image, 0x18, dir_meta);
  put_u64(image, 0x20, dir_table_size);
  put_u64(image, 0x28, file_hash);
  put_u64(image, 0x30, 4);
  put_u64(image, 0x38, file_meta);
  put_u64(image, 0x40, file_table_size);
  put_u64(image, 0x48, kDataStart);

  if (layout) {
    layout->dir_table = dir_meta;
    layout->dir_size = dir_table_size;
    layout->file_table = file_meta;
    layout->file_size = file_table_size;
    layout->data = kDataStart;
    // Cleared so that a reused layout does not keep the directories of an earlier image.
    layout->dir_offsets.clear();
    for (const auto& d : dirs) layout->dir_offsets.push_back(dir_offset[d]);
    layout->file_offsets = file_offset;
  }
  return image;
}

NcaSectionContents exefs_section(const Bytes& pfs0) {
  constexpr uint64_t kHashTableSize = 0x200;
  // The section data opens with the hash table, left zero, so the PFS0 begins at 0x200.
  NcaSectionContents s{Bytes(0x200, 0), Bytes(kHashTableSize, 0)};
  put_u16(s.fs_header, 0x00, 2);  // version
  s.fs_header[0x02] = 1;          // PFS0
  s.fs_header[0x03] = 2;          // hierarchical SHA-256
  s.fs_header[0x04] = 1;          // no encryption
  put_u32(s.fs_header, 0x28, 0x1000);
  put_u32(s.fs_header, 0x2C, 2);
  // Two offset and size pairs, relative to the section: the hash table at 0, then the PFS0 right
  // behind it.
  put_u64(s.fs_header, 0x30, 0);
  put_u64(s.fs_header, 0x38, kHashTableSize);
  put_u64(s.fs_header, 0x40, kHashTableSize);
  put_u64(s.fs_header, 0x48, pfs0.size());
  append(s.data, pfs0);
  return s;
}

NcaSectionContents romfs_section(const Bytes& romfs) {
  constexpr uint64_t kHashLevelSize = 0x200;
  constexpr int kHashLevels = 5;
  // Five zero-filled hash levels of 0x200 bytes come first, which puts the RomFS image at 0xA00.
  NcaSectionContents s{Bytes(0x200, 0), Bytes(kHashLevelSize * kHashLevels, 0)};
  put_u16(s.fs_header, 0x00, 2);
  s.fs_header[0x02] = 0;  // RomFS
  s.fs_header[0x03] = 3;  // IVFC
  s.fs_header[0x04] = 1;
  put_text(s.fs_header, 0x08, "IVFC");
  put_u32(s.fs_header, 0x0C, 0x20000);
  put_u32(s.fs_header, 0x10, 0x20);
  put_u32(s.fs_header, 0x14, 7);  // six level records follow; the seventh stays empty
  // Level records are 24 bytes apart: level 1 has its record at 0x30 and points to offset 0x200.
  for (int k = 0; k < kHashLevels; ++k) {
    put_u64(s.fs_header, 0x18 + 24 * k, kHashLevelSize * k);
    put_u64(s.fs_header, 0x20 + 24 * k, kHashLevelSize);
    put_u32(s.fs_header, 0x28 + 24 * k, 14);  // block size as a power of two
  }
  // The sixth record, at 0x90, describes the RomFS image itself with its real size.
  put_u64(s.fs_header, 0x18 + 24 * kHashLevels, kHashLevelSize * kHashLevels);
  put_u64(s.fs_header, 0x20 + 24 * kHashLevels, romfs.size());
  put_u32(s.fs_header, 0x28 + 24 * kHashLevels, 14);
  append(s.data, romfs);
  return s;
}

Bytes build_nca(const NcaLayout& contents) {
  // Room for the main header up to 0x400 and four section headers of 0x200 bytes each, so the
  // first section starts at 0xC00.
  Bytes nca(0xC00, 0);
  std::memcpy(nca.data() + 0x200, contents.magic, 4);
  nca[0x205] = contents.content_type;
  nca[0x206] = contents.crypto_type;
  put_u64(nca, 0x210, contents.program_id);
  // Sections after the fourth are ignored, as the header has four places.
  for (size_t i = 0; i < contents.sections.size() && i < 4; ++i) {
    const auto& sec = contents.sections[i];
    uint64_t start = nca.size();
    append(nca, sec.data);
    pad_to(nca, 0x200);
    // Positions are in units of 0x200 bytes and the end is exclusive. A first section of 0x300
    // bytes is padded to 0x400 and recorded as 6 to 8.
    put_u32(nca, 0x240 + 16 * i, static_cast<uint32_t>(start / 0x200));
    put_u32(nca, 0x244 + 16 * i, static_cast<uint32_t>(nca.size() / 0x200));
    std::memcpy(nca.data() + 0x400 + 0x200 * i, sec.fs_header.data(), std::min<size_t>(sec.fs_header.size(), 0x200));
  }
  // Total size, known only after the sections have been appended.
  put_u64(nca, 0x208, nca.size());
  return nca;
}

Bytes program_nca(const std::vector<NamedBytes>& exefs, const std::vector<NamedBytes>& romfs, uint64_t program_id) {
  NcaLayout contents;
  contents.content_type = static_cast<uint8_t>(NcaContent::Program);
  contents.program_id = program_id;
  contents.sections.push_back(exefs_section(build_pfs0(exefs)));
  // Without RomFS files the second section entry and its header stay zero.
  if (!romfs.empty()) contents.sections.push_back(romfs_section(build_romfs(romfs)));
  return build_nca(contents);
}

Bytes control_nca(const Bytes& nacp, uint64_t program_id) {
  NcaLayout contents;
  contents.content_type = static_cast<uint8_t>(NcaContent::Control);
  contents.program_id = program_id;
  contents.sections.push_back(romfs_section(build_romfs({{"control.nacp", nacp}, {"icon_AmericanEnglish.dat", byte_noise(64, 9)}})));
  return build_nca(contents);
}

Bytes data_nca(const std::vector<NamedBytes>& romfs, uint64_t program_id) {
  NcaLayout contents;
  contents.content_type = static_cast<uint8_t>(NcaContent::Data);
  contents.program_id = program_id;
  // Unlike program_nca, the section is added even for an empty list.
  contents.sections.push_back(romfs_section(build_romfs(romfs)));
  return build_nca(contents);
}

Bytes build_nsp(const std::vector<NamedBytes>& files) { return build_pfs0(files); }

Bytes build_xci(const std::vector<NamedBytes>& files, uint64_t base) {
  constexpr uint64_t kRootOffset = 0x200;  // relative to the card base
  // The first two partitions are valid but empty; the given files go into the secure one.
  Bytes root = build_hfs0({{"update", build_hfs0({})}, {"normal", build_hfs0({})}, {"secure", build_hfs0(files)}});
  // Bytes before the base stay zero. With base 0x1000 the magic is at 0x1100 and the root
  // partition at 0x1200, while the stored offset remains 0x200.
  Bytes out(base + kRootOffset, 0);
  put_text(out, base + 0x100, "HEAD");
  put_u64(out, base + 0x130, kRootOffset);
  append(out, root);
  return out;
}

std::vector<NamedBytes> sample_game_ncas() {
  std::vector<NamedBytes> exefs = {
      {"main", byte_noise(5000, 1)}, {"main.npdm", byte_noise(300, 2)}, {"rtld", byte_noise(0x1000, 3)}};
  // Covers a file in the root, a nested folder, two files chained in one folder and a file without
  // data.
  std::vector<NamedBytes> romfs = {{"top.bin", byte_noise(777, 4)},
                                   {"Data/Sound/x.bin", byte_noise(20000, 5)},
                                   {"Data/a.txt", bytes_of("hello")},
                                   {"Data/empty.bin", {}}};
  // This NCA gets no sections, so it is just the 0xC00-byte header area.
  NcaLayout meta;
  meta.content_type = static_cast<uint8_t>(NcaContent::Meta);
  return {{"0123456789abcdef0123456789abcdef.nca", program_nca(exefs, romfs)},
          {"fedcba9876543210fedcba9876543210.nca", control_nca(byte_noise(0x4000, 6))},
          {"00112233445566778899aabbccddeeff.cnmt.nca", build_nca(meta)}};
}

}  // namespace qv::test
