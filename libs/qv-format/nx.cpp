#include "qv-format/nx.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "qv-platform/system.h"
#include "qv-platform/thread.h"

namespace qv::format {

namespace {

constexpr uint32_t kMaxTreeDepth = 63;  // the root is level 1, so 64 levels in all

}  // namespace

Result<NxArchive> NxArchive::open(const std::filesystem::path& path) {
  const std::string shown = path.string();
  const File file = QV_TRY(File::open(path));  // "opening {}" around the OS error
  const uint64_t length = file.size();
  if (length < kNxHeaderRegionSize) return fail("{} is too short to be an NX archive", shown);
  const Bytes region = QV_TRY(read_exact_at(file, 0, kNxHeaderRegionSize));

  NxArchive a;
  a.path_ = path;
  a.header_ = QV_TRY(select_nx_header(shown, length, region));

  const Bytes catalog = QV_TRY(read_exact_at(file, a.header_.catalog_offset, a.header_.catalog_size));
  if (sha256_digest(catalog) != a.header_.catalog_digest) return fail("the catalog of {} does not match its digest", shown);
  const Bytes manifest = QV_TRY(read_exact_at(file, a.header_.manifest_offset, a.header_.manifest_size));
  if (sha256_digest(manifest) != a.header_.manifest_digest)
    return fail("the manifest of {} does not match its digest", shown);

  QV_TRY(a.load_catalog(catalog));
  QV_TRY(a.load_manifest(manifest));
  QV_TRY(a.load_blocks(file));
  return a;
}

std::optional<uint32_t> NxArchive::pick_snapshot(uint32_t application_index) const {
  if (application_index >= applications_.size()) return std::nullopt;
  const auto& app = applications_[application_index];
  const uint64_t first = app.first_snapshot;
  const uint64_t end = std::min<uint64_t>(first + app.snapshot_count, snapshots_.size());
  std::optional<uint32_t> best, plain;
  for (uint64_t i = first; i < end; ++i) {
    const auto& s = snapshots_[i];
    if (s.kind == 1 || s.kind == 3) {
      if (!best || s.version > snapshots_[*best].version) best = static_cast<uint32_t>(i);
    } else if (s.kind == 0 && !plain) {
      plain = static_cast<uint32_t>(i);
    }
  }
  return best ? best : plain;
}

Result<std::vector<NxFileEntry>> NxArchive::list_snapshot(uint32_t snapshot_index) const {
  if (snapshot_index >= snapshots_.size()) return fail("no such snapshot");
  std::set<uint32_t> visited;
  std::vector<NxFileEntry> out;
  QV_TRY(walk_tree(snapshots_[snapshot_index].root_directory, "", visited, out, 0));
  std::stable_sort(out.begin(), out.end(), [](const NxFileEntry& a, const NxFileEntry& b) { return a.path < b.path; });
  return out;
}

Result<void> NxArchive::walk_tree(uint32_t d, const std::string& prefix, std::set<uint32_t>& visited,
                                  std::vector<NxFileEntry>& out, uint32_t depth) const {
  if (depth > kMaxTreeDepth) return fail("the manifest tree is deeper than 64 levels");
  if (d >= directories_.size()) return fail("the manifest names a directory that does not exist");
  if (!visited.insert(d).second) return {};  // reached before, through another path or a loop
  const auto& dir = directories_[d];
  uint32_t end;
  if (__builtin_add_overflow(dir.first_entry, dir.entry_count, &end)) return fail("a directory range overflows");
  for (uint32_t e = dir.first_entry; e < end; ++e) {
    if (e >= entries_.size()) return fail("the manifest names an entry that does not exist");
    const auto& entry = entries_[e];
    std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.is_directory) {
      QV_TRY(walk_tree(entry.target, path, visited, out, depth + 1));
    } else {
      if (entry.target >= files_.size()) return fail("the manifest names a file that does not exist");
      out.push_back({std::move(path), entry.target, files_[entry.target].size});
    }
  }
  return {};
}

namespace {

// Large files decode their blocks on several threads; small ones stay on the caller's.
constexpr uint64_t kParallelBytes = 8u << 20;
constexpr unsigned kMaxReadThreads = 8;

}  // namespace

Result<LargeBytes> NxArchive::read_file(uint32_t file_index) const {
  if (file_index >= files_.size()) return fail("no such file");
  const NxFile& f = files_[file_index];
  const File file = QV_TRY(File::open(path_));

  // The blocks in reference order, up to the first reference that does not
  // resolve; that reference's error counts only when no earlier block fails.
  struct Piece {
    const NxBlock* block;
    uint64_t at;  // logical offset in the file
  };
  std::vector<Piece> pieces;
  std::optional<Error> reference_error;
  uint64_t produced = 0;
  for (uint32_t m = 0; m < f.block_reference_count; ++m) {
    uint32_t ref;
    if (__builtin_add_overflow(f.first_block_reference, m, &ref)) {
      reference_error = Error("a file's block range overflows");
      break;
    }
    if (ref >= block_references_.size()) {
      reference_error = Error("the file names a block reference that does not exist");
      break;
    }
    if (block_references_[ref] >= blocks_.size()) {
      reference_error = Error("the file names a block that does not exist");
      break;
    }
    const NxBlock& block = blocks_[block_references_[ref]];
    pieces.push_back({&block, produced});
    produced += block.logical_size;
  }

  // What the references deliver bounds the buffer; the manifest's size alone
  // does not. Not zero-filled: every byte is written by its block or the read fails.
  // Repeated references let a small archive name a file far larger than memory.
  LargeBytes out;
  try {
    out.resize(std::min(f.size, produced));
  } catch (const std::bad_alloc&) {
    return fail("{} bytes do not fit in memory", std::min(f.size, produced));
  }
  auto decode_piece = [&](const Piece& p, BlockScratch& scratch) -> Result<void> {
    if (p.at + p.block->logical_size <= out.size())
      return read_block(file, *p.block, std::span(out).subspan(p.at, p.block->logical_size), scratch);
    Bytes& spill = scratch.spill;
    spill.resize(p.block->logical_size);
    QV_TRY(read_block(file, *p.block, spill, scratch));
    if (p.at < out.size()) std::copy_n(spill.begin(), out.size() - p.at, out.begin() + static_cast<ptrdiff_t>(p.at));
    return {};
  };

  const unsigned threads = produced < kParallelBytes ? 1 : std::min(platform::processor_count(), kMaxReadThreads);
  if (threads <= 1) {
    BlockScratch scratch;
    for (const auto& p : pieces) QV_TRY(decode_piece(p, scratch));
  } else {
    // Workers take blocks in order; the error of the earliest failed block wins.
    std::vector<std::optional<Error>> errors(pieces.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      BlockScratch scratch;
      for (size_t i; (i = next.fetch_add(1)) < pieces.size();)
        if (auto r = decode_piece(pieces[i], scratch); !r) errors[i] = std::move(r.error());
    };
    std::vector<platform::JoinableThread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      auto worker = platform::JoinableThread::start("qv-nx-read", platform::kWorkerStackSize, work);
      if (!worker) break;  // fewer threads than asked for; the caller's thread still works
      pool.push_back(std::move(*worker));
    }
    work();
    pool.clear();  // joins
    for (auto& e : errors)
      if (e) return fail(std::move(*e));
  }
  if (reference_error) return fail(std::move(*reference_error));
  if (produced < f.size) return fail("a file decodes to the wrong size");
  return out;
}

}  // namespace qv::format
