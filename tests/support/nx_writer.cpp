/*
 * Serialises a described set of applications and snapshots into one in-memory NX archive. write_nx
 * appends to a single buffer: 8192 bytes reserved for two header slots, then file blocks, the
 * block table, integrity entries, the catalog and the manifest. While blocks go out, each
 * snapshot's paths are gathered in a tree that ManifestBuilder flattens, and the resulting root
 * indexes feed build_catalog. The slots are written last because they hold the offsets and the
 * total size; reseal then adds digests and checksums, which have to be recomputed after a change
 * to the bytes they cover.
 */
#include "tests/support/nx_writer.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "qv-core/digest.h"
#include "tests/support/byte_builder.h"

namespace qv::test {

namespace {

// Uncompressed bytes covered by one integrity entry. Slicing restarts with each block, so a
// 0x5000-byte block gets two checksums, over 0x4000 and 0x1000 bytes.
constexpr uint64_t kSlice = 0x4000;

// A snapshot's files as a tree, children kept sorted by name.
struct TreeNode {
  std::map<std::string, std::unique_ptr<TreeNode>> dirs;
  std::map<std::string, uint32_t> files;  // name -> manifest file index
};

void add_path(TreeNode& root, const std::string& path, uint32_t file_index) {
  TreeNode* node = &root;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    auto& child = node->dirs[path.substr(start, slash - start)];
    if (!child) child = std::make_unique<TreeNode>();
    node = child.get();
    start = slash + 1;
  }
  node->files[path.substr(start)] = file_index;
}

struct ManifestBuilder {
  struct Dir { uint32_t first, count; };
  struct Entry { std::string name; uint32_t target; bool dir; };
  struct File { uint64_t size; uint32_t first_ref, ref_count; };
  std::vector<Dir> dirs;
  std::vector<Entry> entries;
  std::vector<File> files;
  std::vector<uint32_t> refs;

  // Breadth first, so every directory's entries are contiguous.
  uint32_t add_tree(const TreeNode& root) {
    // Trees of several snapshots share the same tables, so a later root is numbered after the
    // directories already present, not 0.
    const uint32_t root_index = static_cast<uint32_t>(dirs.size());
    std::vector<std::pair<const TreeNode*, uint32_t>> queue = {{&root, root_index}};
    dirs.push_back({});
    for (size_t q = 0; q < queue.size(); ++q) {
      // Copied, not referenced: the push_back below can reallocate the queue.
      const auto [node, index] = queue[q];
      // A root holding folder a (with file x) and file b gives entries a, b, x and directory rows
      // {0, 2} and {2, 1}.
      dirs[index].first = static_cast<uint32_t>(entries.size());
      dirs[index].count = static_cast<uint32_t>(node->dirs.size() + node->files.size());
      for (const auto& [name, child] : node->dirs) {
        // The child's number is fixed by adding an empty row now, so this entry can point to it;
        // the row is filled when the queue reaches the child.
        const uint32_t child_index = static_cast<uint32_t>(dirs.size());
        dirs.push_back({});
        entries.push_back({name, child_index, true});
        queue.push_back({child.get(), child_index});
      }
      for (const auto& [name, file] : node->files) entries.push_back({name, file, false});
    }
    return root_index;
  }

  Bytes bytes() const {
    Bytes m(96, 0);
    std::memcpy(m.data(), "NXMF", 4);
    put_u16(m, 4, 1);
    put_u16(m, 6, 96);
    put_u32(m, 0x10, static_cast<uint32_t>(dirs.size()));
    put_u32(m, 0x14, static_cast<uint32_t>(files.size()));
    put_u32(m, 0x18, static_cast<uint32_t>(entries.size()));
    put_u32(m, 0x1C, static_cast<uint32_t>(refs.size()));
    // Rows take 16, 64, 24 and 4 bytes. With one row in each table they start at 96, 112, 176 and
    // 200, and the names follow at 204.
    const uint64_t dir_table = 96, file_table = dir_table + 16 * dirs.size(),
                   entry_table = file_table + 64 * files.size(), ref_table = entry_table + 24 * entries.size();
    uint64_t names = ref_table + 4 * refs.size();
    put_u64(m, 0x20, dir_table);
    put_u64(m, 0x28, file_table);
    put_u64(m, 0x30, entry_table);
    put_u64(m, 0x38, ref_table);
    m.resize(names, 0);
    for (size_t i = 0; i < dirs.size(); ++i) {
      put_u32(m, dir_table + 16 * i, dirs[i].first);
      put_u32(m, dir_table + 16 * i + 4, dirs[i].count);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      put_u64(m, file_table + 64 * i, files[i].size);
      put_u32(m, file_table + 64 * i + 8, files[i].first_ref);
      put_u32(m, file_table + 64 * i + 12, files[i].ref_count);
    }
    for (size_t i = 0; i < refs.size(); ++i) put_u32(m, ref_table + 4 * i, refs[i]);
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t row = entry_table + 24 * i;
      // The name goes to the current end of the buffer, so its offset must be taken before the
      // append below. Offsets count from the manifest's start, and names have no terminator.
      put_u64(m, row, m.size());
      put_u32(m, row + 8, static_cast<uint32_t>(entries[i].name.size()));
      put_u32(m, row + 12, entries[i].target);
      // Tells which table the target indexes: 1 for a directory row, 2 for a file row.
      m[row + 16] = entries[i].dir ? 1 : 2;
      append(m, {reinterpret_cast<const uint8_t*>(entries[i].name.data()), entries[i].name.size()});
    }
    return m;
  }
};

struct StringPool {
  Bytes bytes;
  // (offset, length) of `text`, written at `at` of `row`; empty texts use offset 0xFFFFFFFF.
  void put(Bytes& row, size_t at, const std::string& text) {
    if (text.empty()) {
      put_u32(row, at, 0xFFFFFFFF);
      put_u32(row, at + 4, 0);
      return;
    }
    // Offsets count from the start of the pool, whose own place in the catalog is known only once
    // the tables are laid out.
    put_u32(row, at, static_cast<uint32_t>(bytes.size()));
    put_u32(row, at + 4, static_cast<uint32_t>(text.size()));
    append(bytes, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
};

// Expects one root per snapshot, ordered by application and then by snapshot, as write_nx collects
// them.
Bytes build_catalog(const NxArchiveContents& contents, const std::vector<uint32_t>& snapshot_roots) {
  std::vector<Bytes> apps, programs, snapshots;
  StringPool pool;
  uint32_t snapshot_index = 0;
  for (size_t ai = 0; ai < contents.applications.size(); ++ai) {
    const auto& a = contents.applications[ai];
    Bytes row(80, 0);
    put_u64(row, 0, a.id);
    // Applications own ranges of the shared program and snapshot tables. After a first application
    // with two programs and one snapshot, the second row starts at program 2 and snapshot 1.
    put_u32(row, 0x0C, static_cast<uint32_t>(programs.size()));
    put_u32(row, 0x10, static_cast<uint32_t>(a.program_ids.size()));
    put_u32(row, 0x14, snapshot_index);
    put_u32(row, 0x18, static_cast<uint32_t>(a.snapshots.size()));
    pool.put(row, 0x1C, a.name);
    pool.put(row, 0x24, "");
    apps.push_back(row);
    const uint32_t first_program = static_cast<uint32_t>(programs.size());
    for (uint64_t id : a.program_ids) {
      Bytes p(64, 0);
      put_u64(p, 0, id);
      put_u32(p, 8, static_cast<uint32_t>(ai));
      programs.push_back(p);
    }
    for (const auto& s : a.snapshots) {
      Bytes r(120, 0);
      // A snapshot refers to the first program of its application, or to 0xFFFFFFFF when there is
      // none.
      put_u32(r, 0, a.program_ids.empty() ? 0xFFFFFFFF : first_program);
      r[4] = s.kind;
      r[5] = s.with_build_id ? 1 : 0;
      put_u32(r, 8, s.version);
      put_u32(r, 0x0C, snapshot_roots[snapshot_index]);
      pool.put(r, 0x18, s.label);
      if (s.with_build_id)
        for (int i = 0; i < 32; ++i) r[0x58 + i] = static_cast<uint8_t>(i + 1);
      snapshots.push_back(r);
      ++snapshot_index;
    }
  }

  Bytes c(128, 0);
  std::memcpy(c.data(), "NXCT", 4);
  put_u16(c, 4, 1);
  put_u16(c, 6, 128);
  put_u32(c, 0x14, static_cast<uint32_t>(apps.size()));
  put_u32(c, 0x18, static_cast<uint32_t>(programs.size()));
  put_u32(c, 0x1C, static_cast<uint32_t>(snapshots.size()));
  // Appends the rows at the next multiple of 8 and records that catalog-relative offset in the
  // header. An empty table leaves its offset at zero.
  auto table = [&](size_t offset_at, const std::vector<Bytes>& rows) {
    if (rows.empty()) return;
    pad_to(c, 8);
    put_u64(c, offset_at, c.size());
    for (const auto& r : rows) append(c, r);
  };
  table(0x30, apps);
  table(0x38, programs);
  table(0x40, snapshots);
  if (contents.version == 3) {
    // One required Source Resources extension owned by the archive, payload after the row.
    pad_to(c, 8);
    // Kept as an offset, not a pointer, because the resizes below can move the buffer.
    const size_t row = c.size();
    put_u32(c, 0x28, 1);
    put_u64(c, 0x58, row);
    c.resize(row + 32, 0);
    put_u32(c, row, 0x10008);
    put_u32(c, row + 4, 1);
    put_u32(c, row + 0x0C, 0xFFFFFFFF);
    const size_t payload = c.size();
    c.resize(payload + 24, 0);
    std::memcpy(c.data() + payload, "NXSR", 4);
    put_u16(c, payload + 4, 1);
    put_u16(c, payload + 6, 16);
    put_u32(c, payload + 8, 1);
    put_u64(c, row + 0x10, payload);
    put_u64(c, row + 0x18, 24);
  }
  pad_to(c, 8);
  // The string pool is complete only after the rows are built, so it goes last; the total size at
  // 0x08 must wait until it has been appended.
  put_u64(c, 0x60, c.size());
  put_u64(c, 0x68, pool.bytes.size());
  append(c, pool.bytes);
  put_u64(c, 0x08, c.size());
  return c;
}

// Needs the finished buffer, since its size is stored at 0x10. The digests from 0x78 to 0xD7 and
// the checksum at 0xFC are left to reseal.
void write_slot(Bytes& out, uint64_t at, const NxImage& img, uint16_t version, uint64_t generation) {
  std::memcpy(out.data() + at, "NXAR", 4);
  put_u16(out, at + 0x06, version);
  put_u32(out, at + 0x08, 256);
  put_u16(out, at + 0x0C, 1);
  put_u64(out, at + 0x10, out.size());
  put_u64(out, at + 0x18, img.catalog_offset);
  put_u64(out, at + 0x20, img.catalog_size);
  put_u64(out, at + 0x48, img.manifest_offset);
  put_u64(out, at + 0x50, img.manifest_size);
  put_u64(out, at + 0x58, img.block_table_offset);
  put_u64(out, at + 0x60, img.block_count);
  put_u64(out, at + 0x68, img.integrity_offset);
  put_u64(out, at + 0x70, img.integrity_size);
  put_u64(out, at + 0xD8, generation);
  put_u32(out, at + 0xE0, 0x4000);
}

}  // namespace

Bytes zstd_compress(ByteSpan data, int level) {
  Bytes out(ZSTD_compressBound(data.size()));
  // The return value is either a length or an error code, so it must be tested before it is used
  // as the new size.
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

NxImage write_nx(const NxArchiveContents& contents) {
  NxImage img;
  Bytes& out = img.bytes;
  // Reserves the slots at 0 and 4096, so blocks start at 8192 and their offsets are final at once.
  out.assign(8192, 0);

  ManifestBuilder manifest;
  Bytes integrity;
  uint32_t slices = 0;
  std::vector<Bytes> rows;
  std::vector<uint32_t> roots;
  for (const auto& app : contents.applications) {
    for (const auto& snap : app.snapshots) {
      TreeNode root;
      for (const auto& f : snap.files) {
        const uint32_t file_index = static_cast<uint32_t>(manifest.files.size());
        manifest.files.push_back({f.data.size(), static_cast<uint32_t>(manifest.refs.size()), 0});
        // With the default block size, 2.5 MiB of data becomes blocks of 1, 1 and 0.5 MiB. An
        // empty file gets no block and keeps ref_count 0.
        for (size_t at = 0; at < f.data.size(); at += contents.block_size) {
          const ByteSpan logical = ByteSpan(f.data).subspan(at, std::min<size_t>(contents.block_size, f.data.size() - at));
          const Bytes stored = f.codec == NxCodec::Zstd ? zstd_compress(logical) : Bytes(logical.begin(), logical.end());
          // Padding comes before the offset is recorded; nothing else may be appended to the
          // output until the stored bytes follow.
          pad_to(out, 16);
          Bytes row(24, 0);
          put_u64(row, 0, out.size());
          put_u32(row, 8, static_cast<uint32_t>(stored.size()));
          put_u32(row, 12, static_cast<uint32_t>(logical.size()));
          row[16] = static_cast<uint8_t>(f.codec);
          // Index of this block's first integrity entry, so it must be read before the loop below
          // advances the counter.
          put_u32(row, 20, slices);
          img.blocks.push_back({out.size(), static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(logical.size()), f.codec});
          // Checksums cover the logical bytes, not the stored ones, so they are the same for
          // either codec.
          for (size_t s = 0; s < logical.size(); s += kSlice) {
            uint8_t crc[4];
            store_le<uint32_t>(crc, crc32c(logical.subspan(s, std::min<size_t>(kSlice, logical.size() - s))));
            append(integrity, crc);
            ++slices;
          }
          // The block's table index, taken before its row is pushed. A file's blocks are added in
          // one run, which keeps its refs contiguous.
          manifest.refs.push_back(static_cast<uint32_t>(rows.size()));
          ++manifest.files[file_index].ref_count;
          rows.push_back(row);
          append(out, stored);
        }
        add_path(root, f.path, file_index);
      }
      // The tree is flattened once the snapshot's files are known; file indexes keep counting
      // across snapshots.
      roots.push_back(manifest.add_tree(root));
    }
  }

  pad_to(out, 16);
  img.block_table_offset = rows.empty() ? 0 : out.size();
  img.block_count = rows.size();
  for (const auto& r : rows) append(out, r);
  // The integrity entries follow the table without padding. Either offset is zero when its part is
  // empty.
  img.integrity_offset = integrity.empty() ? 0 : out.size();
  img.integrity_size = integrity.size();
  append(out, integrity);

  const Bytes catalog = build_catalog(contents, roots);
  pad_to(out, 16);
  img.catalog_offset = out.size();
  img.catalog_size = catalog.size();
  append(out, catalog);

  const Bytes manifest_bytes = manifest.bytes();
  pad_to(out, 16);
  img.manifest_offset = out.size();
  img.manifest_size = manifest_bytes.size();
  append(out, manifest_bytes);

  write_slot(out, 0, img, contents.version, contents.generation_a);
  write_slot(out, 4096, img, contents.version, contents.generation_b);
  // Must come after both slots are written, because their checksums cover the fields set there.
  img.reseal();
  return img;
}

void NxImage::reseal() {
  const Sha256 catalog_digest = sha256_digest({bytes.data() + catalog_offset, catalog_size});
  const Sha256 manifest_digest = sha256_digest({bytes.data() + manifest_offset, manifest_size});
  // One digest covers two regions, hashed as a single stream with the block table first and the
  // integrity entries second.
  Sha256Hasher h;
  if (block_count) h.update({bytes.data() + block_table_offset, block_count * 24});
  if (integrity_size) h.update({bytes.data() + integrity_offset, integrity_size});
  const Sha256 index_digest = h.finish();
  for (uint64_t at : {uint64_t{0}, uint64_t{4096}}) {
    // Three 32-byte digests fill 0x78 to 0xD7, just below the generation. They go in before the
    // slot checksum, which covers them.
    std::memcpy(bytes.data() + at + 0x78, catalog_digest.data(), 32);
    std::memcpy(bytes.data() + at + 0x98, manifest_digest.data(), 32);
    std::memcpy(bytes.data() + at + 0xB8, index_digest.data(), 32);
    reseal_slot(at);
  }
}

void NxImage::reseal_slot(uint64_t at) {
  // The checksum takes the last four bytes of the 256-byte slot and covers the 0xFC bytes before
  // it, so it never includes itself.
  store_le<uint32_t>(bytes.data() + at + 0xFC, crc32c({bytes.data() + at, 0xFC}));
}

void NxImage::save(const std::filesystem::path& path) const {
  // The temporary stream closes at the end of this statement, so the data is flushed before save
  // returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qv::test
