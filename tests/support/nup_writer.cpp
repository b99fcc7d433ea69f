/*
 * Builds containers front to back in one growing buffer. write_nup reserves the superblock,
 * appends file data and metadata while collecting rows, then builds the table of contents
 * separately and appends it, and fills in the superblock once the offsets are known. Directory and
 * file numbers run on across all entries, so the tables are shared. shared_name_nup writes the
 * same layout by hand, leaving names and child numbers to the caller so that they can overlap or
 * repeat.
 */
#include "tests/support/nup_writer.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "qv-core/digest.h"
#include "tests/support/byte_builder.h"
#include "tests/support/nx_writer.h"

namespace qv::test {

namespace {

// Both maps sort by name, so the order in which a test lists its files does not affect the order
// of children. The file value is an index into the file table.
struct Node {
  std::map<std::string, std::unique_ptr<Node>> dirs;
  std::map<std::string, uint32_t> files;
};

struct Dir {
  std::string name;
  std::vector<std::pair<bool, uint32_t>> children;  // is_directory, index
};

// Numbers directories parent first and returns the number given to this one. Subdirectories are
// listed before files.
uint32_t add_tree(std::vector<Dir>& dirs, const Node& node, std::string name) {
  const uint32_t index = static_cast<uint32_t>(dirs.size());
  dirs.push_back({std::move(name), {}});
  for (const auto& [child_name, child] : node.dirs) {
    const uint32_t c = add_tree(dirs, *child, child_name);
    // Looked up by index each time, since the recursive call grows dirs and could leave a
    // reference dangling.
    dirs[index].children.push_back({true, c});
  }
  for (const auto& [file_name, f] : node.files) dirs[index].children.push_back({false, f});
  return index;
}

}  // namespace

NupImage write_nup(const std::vector<NupEntryContents>& entries) {
  NupImage img;
  Bytes& out = img.bytes;
  out.assign(128, 0);

  struct FileRow {
    std::string name;
    uint64_t size, offset, stored;
    Sha256 sha;
    uint8_t codec;
  };
  std::vector<FileRow> files;
  std::vector<Dir> dirs;
  std::vector<std::pair<uint32_t, uint32_t>> roots;  // exefs, romfs per entry
  std::vector<std::pair<uint64_t, uint32_t>> metadata;  // offset, size per entry

  auto add_files = [&](const std::vector<NupFileContents>& tree, const std::string& root_name) {
    Node root;
    for (const auto& f : tree) {
      const Bytes stored = f.zstd ? zstd_compress(f.data) : f.data;
      // Padding comes before the offset is taken, so data starts on a multiple of 16: after 5
      // bytes stored at 128, the next file starts at 144.
      pad_to(out, 16);
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the leaf.
      const std::string leaf = f.path.substr(f.path.rfind('/') + 1);
      files.push_back({leaf, f.data.size(), out.size(), stored.size(), sha256_digest(f.data), uint8_t(f.zstd ? 1 : 0)});
      append(out, stored);
      Node* node = &root;
      size_t start = 0;
      // Creates the directories on the way down: "a/b/c.bin" visits "a", then "b", and stops as no
      // slash is left.
      for (size_t slash; (slash = f.path.find('/', start)) != std::string::npos; start = slash + 1) {
        auto& child = node->dirs[f.path.substr(start, slash - start)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
      // If a path is given twice, the later file takes the name; the earlier one keeps its row and
      // data, but no directory lists it.
      node->files[leaf] = static_cast<uint32_t>(files.size() - 1);
    }
    return add_tree(dirs, root, root_name);
  };

  for (const auto& e : entries) {
    const uint32_t exefs = add_files(e.exefs, "exefs");
    const uint32_t romfs = add_files(e.romfs, "romfs");
    roots.push_back({exefs, romfs});
    pad_to(out, 8);
    const uint64_t meta_at = out.size();
    // Records are packed without padding: a 3-byte value takes 11 bytes, and the next key follows
    // directly.
    for (const auto& [key, value] : e.metadata) {
      uint8_t head[8];
      store_le<uint32_t>(head, key);
      store_le<uint32_t>(head + 4, static_cast<uint32_t>(value.size()));
      append(out, head);
      append(out, value);
    }
    metadata.push_back({meta_at, static_cast<uint32_t>(out.size() - meta_at)});
  }

  // The table of contents: header, entry rows, directory rows, file rows, child list, name pool.
  const uint64_t F = dirs.size(), G = files.size();
  // Only the fixed-size rows are allocated here. One entry with a single ExeFS file and an empty
  // RomFS has F = 2 and G = 1, giving 48 + 64 + 48 + 80 = 240 bytes; directories start at 112,
  // files at 160 and the child list at 240.
  Bytes toc(48 + 64 * entries.size() + 24 * F + 80 * G, 0);
  std::memcpy(toc.data(), "TOC\x01", 4);
  store_le<uint32_t>(toc.data() + 4, static_cast<uint32_t>(entries.size()));
  store_le<uint64_t>(toc.data() + 8, F);
  store_le<uint64_t>(toc.data() + 16, G);
  img.directory_table = 48 + 64 * entries.size();
  img.file_table = img.directory_table + 24 * F;
  img.child_list = img.file_table + 80 * G;
  img.directory_count = F;
  img.file_count = G;

  Bytes pool;
  // Offsets count from the start of the pool. Names have no terminator and are not shared, so
  // "exefs" and "romfs" as first two names get offsets 0 and 5.
  auto name = [&](uint8_t* at, const std::string& text) {
    store_le<uint32_t>(at, static_cast<uint32_t>(pool.size()));
    store_le<uint32_t>(at + 4, static_cast<uint32_t>(text.size()));
    append(pool, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* r = toc.data() + 48 + 64 * i;
    store_le<uint64_t>(r, entries[i].title_id);
    store_le<uint32_t>(r + 0x0C, roots[i].first);
    store_le<uint32_t>(r + 0x10, roots[i].second);
    store_le<uint32_t>(r + 0x14, entries[i].version);
    r[0x18] = entries[i].kind;
    store_le<uint64_t>(r + 0x20, metadata[i].first);
    store_le<uint32_t>(r + 0x28, metadata[i].second);
  }
  Bytes children;
  for (size_t i = 0; i < F; ++i) {
    uint8_t* r = toc.data() + img.directory_table + 24 * i;
    name(r, dirs[i].name);
    // The child list is counted in 4-byte items, so this is the index of the directory's first
    // child.
    store_le<uint32_t>(r + 8, static_cast<uint32_t>(children.size() / 4));
    store_le<uint32_t>(r + 12, static_cast<uint32_t>(dirs[i].children.size()));
    for (const auto& [is_dir, index] : dirs[i].children) {
      uint8_t v[4];
      // Directories and files share one number range: values below F are directories, and file i
      // is F + i. With F = 2, file 0 is written as 2.
      store_le<uint32_t>(v, is_dir ? index : static_cast<uint32_t>(F + index));
      append(children, v);
    }
  }
  for (size_t i = 0; i < G; ++i) {
    uint8_t* r = toc.data() + img.file_table + 80 * i;
    name(r, files[i].name);
    store_le<uint64_t>(r + 0x08, files[i].size);
    store_le<uint64_t>(r + 0x10, files[i].offset);
    store_le<uint64_t>(r + 0x18, files[i].stored);
    std::memcpy(r + 0x20, files[i].sha.data(), 32);
    r[0x40] = files[i].codec;
    img.file_data.push_back(files[i].offset);
  }
  // Must come before the pool offset is taken, because the pool starts where the child list ends.
  append(toc, children);
  img.name_pool = toc.size();
  store_le<uint64_t>(toc.data() + 0x18, toc.size());
  store_le<uint64_t>(toc.data() + 0x20, pool.size());
  append(toc, pool);

  pad_to(out, 16);
  img.toc_offset = out.size();
  img.toc_size = toc.size();
  append(out, toc);

  std::memcpy(out.data(), "NUP\x01", 4);
  store_le<uint16_t>(out.data() + 4, 128);
  store_le<uint16_t>(out.data() + 6, 1);
  store_le<uint64_t>(out.data() + 8, img.toc_offset);
  store_le<uint64_t>(out.data() + 0x10, img.toc_size);
  // Runs after the TOC offset and size are set, as the digest is taken over that range.
  img.reseal();
  return img;
}

// The digest covers the TOC alone. After a test edits a row it must call this for the digest to
// match again; the per-file digests in the rows stay as they are.
void NupImage::reseal() {
  const Sha256 d = sha256_digest({bytes.data() + toc_offset, toc_size});
  std::memcpy(bytes.data() + 0x18, d.data(), 32);
  store_le<uint64_t>(bytes.data() + 0x40, bytes.size());
}

void NupImage::save(const std::filesystem::path& path) const {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Children are written as given, so the caller numbers files from dirs.size() upwards. Name ranges
// are not checked against the pool.
Bytes shared_name_nup(const std::string& pool_names, const std::vector<NupDir>& dirs, uint32_t files) {
  std::string pool = pool_names + "f";
  // The shared file name sits just past the caller's names, so their offsets stay valid.
  const uint32_t f_name = static_cast<uint32_t>(pool_names.size());
  std::vector<uint32_t> child_list;
  for (const auto& d : dirs) child_list.insert(child_list.end(), d.children.begin(), d.children.end());
  const uint64_t dir_table = 48 + 64, file_table = dir_table + 24 * dirs.size();
  const uint64_t child_at = file_table + 80ull * files, pool_at = child_at + 4 * child_list.size();
  // The entry row at 48 stays zero, so both of its root numbers name directory 0.
  Bytes toc(pool_at + pool.size(), 0);
  std::memcpy(toc.data(), "TOC\x01", 4);
  put_u32(toc, 0x04, 1);
  put_u64(toc, 0x08, dirs.size());
  put_u64(toc, 0x10, files);
  put_u64(toc, 0x18, pool_at);
  put_u64(toc, 0x20, pool.size());
  uint32_t first = 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    put_u32(toc, dir_table + 24 * i + 0, dirs[i].name_offset);
    put_u32(toc, dir_table + 24 * i + 4, dirs[i].name_length);
    put_u32(toc, dir_table + 24 * i + 8, first);
    put_u32(toc, dir_table + 24 * i + 12, static_cast<uint32_t>(dirs[i].children.size()));
    // Running total of children: counts of 2, 0 and 3 give first indices 0, 2 and 2.
    first += static_cast<uint32_t>(dirs[i].children.size());
  }
  // Size, offset and stored size stay zero for each file, but the digest of empty input is not
  // zero and has to be written.
  const auto empty_digest = qv::sha256_digest(qv::ByteSpan());
  for (uint32_t i = 0; i < files; ++i) {
    put_u32(toc, file_table + 80 * i, f_name);
    put_u32(toc, file_table + 80 * i + 4, 1);
    std::memcpy(toc.data() + file_table + 80 * i + 0x20, empty_digest.data(), 32);
  }
  for (size_t i = 0; i < child_list.size(); ++i) put_u32(toc, child_at + 4 * i, child_list[i]);
  std::memcpy(toc.data() + pool_at, pool.data(), pool.size());

  Bytes out(128, 0);
  std::memcpy(out.data(), "NUP\x01", 4);
  qv::store_le<uint16_t>(out.data() + 4, 128);
  qv::store_le<uint16_t>(out.data() + 6, 1);
  // With no file data, the TOC follows the superblock directly.
  put_u64(out, 0x08, 128);
  put_u64(out, 0x10, toc.size());
  const auto digest = qv::sha256_digest(toc);
  std::memcpy(out.data() + 0x18, digest.data(), 32);
  put_u64(out, 0x40, 128 + toc.size());
  out.insert(out.end(), toc.begin(), toc.end());
  return out;
}

}  // namespace qv::test
