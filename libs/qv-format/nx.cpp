/*
 * Opens an NX archive, picks and lists its snapshots, and reads its files, either whole into
 * memory or in order through a sink. Opening checks the catalog and manifest against the header's
 * digests and then fills the tables that the const methods work from; each read opens the archive
 * file again by its stored path. Both reads first turn the file's block references into pieces
 * with offsets, then decode these with read_block, on the caller's thread or on a few workers for
 * large files. Errors surface in file order: a failed block first, then a bad reference, then a
 * size that falls short.
 */
#include "qv-format/nx.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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
  // load_blocks ends by checking block_references_ against the block count, so it must run after
  // that list is filled; over an empty list the check would pass without testing anything.
  QV_TRY(a.load_blocks(file));
  return a;
}

std::optional<uint32_t> NxArchive::pick_snapshot(uint32_t application_index) const {
  if (application_index >= applications_.size()) return std::nullopt;
  const auto& app = applications_[application_index];
  const uint64_t first = app.first_snapshot;
  // The sum is taken in 64 bits, so a large stored range cannot wrap, and it is clamped to the
  // table. A range that starts past the end leaves the loop nothing to do and gives nullopt.
  const uint64_t end = std::min<uint64_t>(first + app.snapshot_count, snapshots_.size());
  std::optional<uint32_t> best, plain;
  for (uint64_t i = first; i < end; ++i) {
    const auto& s = snapshots_[i];
    if (s.kind == 1 || s.kind == 3) {
      // The comparison is strict, so on equal versions the earliest snapshot stays: versions 3, 7,
      // 7 pick the second.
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
  // Walk order depends on how the manifest is laid out, so the result is sorted by path bytes;
  // entries with the same path keep their walk order.
  std::stable_sort(out.begin(), out.end(), [](const NxFileEntry& a, const NxFileEntry& b) { return a.path < b.path; });
  return out;
}

Result<void> NxArchive::walk_tree(uint32_t d, const std::string& prefix, std::set<uint32_t>& visited,
                                  std::vector<NxFileEntry>& out, uint32_t depth) const {
  if (depth > kMaxTreeDepth) return fail("the manifest tree is deeper than 64 levels");
  if (d >= directories_.size()) return fail("the manifest names a directory that does not exist");
  // The set is shared by the whole walk, so a directory with two parents is listed only under the
  // path that reached it first. Without this, a loop would run on to the depth limit and shared
  // directories could multiply the listing.
  if (!visited.insert(d).second) return {};  // reached before, through another path or a loop
  const auto& dir = directories_[d];
  uint32_t end;
  // A wrapped end would hide entries: first 0xFFFFFFFF with count 2 would give end 1, and the
  // directory would pass as empty.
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
// Decoded blocks a streamed read keeps ahead of its sink, per worker.
constexpr size_t kSlotsPerWorker = 2;

// The count includes the caller's thread. Below 8 MiB it is 1; from there on, 4 processors give 4
// and 16 give 8.
unsigned read_threads(uint64_t produced) {
  return produced < kParallelBytes ? 1 : std::min(platform::processor_count(), kMaxReadThreads);
}

}  // namespace

// Never fails itself: it stops at the first bad reference and keeps the error for the caller to
// report after the pieces. The pieces point into blocks_, so a plan must not outlive the archive.
NxArchive::ReadPlan NxArchive::plan_read(const NxFile& f) const {
  ReadPlan plan;
  for (uint32_t m = 0; m < f.block_reference_count; ++m) {
    uint32_t ref;
    if (__builtin_add_overflow(f.first_block_reference, m, &ref)) {
      plan.reference_error = Error("a file's block range overflows");
      break;
    }
    if (ref >= block_references_.size()) {
      plan.reference_error = Error("the file names a block reference that does not exist");
      break;
    }
    if (block_references_[ref] >= blocks_.size()) {
      plan.reference_error = Error("the file names a block that does not exist");
      break;
    }
    const NxBlock& block = blocks_[block_references_[ref]];
    // Each piece starts where the ones before it end: blocks of 0x100000, 0x100000 and 0x4000
    // bytes start at 0, 0x100000 and 0x200000, and produced ends at 0x204000.
    plan.pieces.push_back({&block, plan.produced});
    plan.produced += block.logical_size;
  }
  return plan;
}

Result<LargeBytes> NxArchive::read_file(uint32_t file_index) const {
  if (file_index >= files_.size()) return fail("no such file");
  const NxFile& f = files_[file_index];
  const File file = QV_TRY(File::open(path_));
  ReadPlan plan = plan_read(f);
  const auto& pieces = plan.pieces;

  // What the references deliver bounds the buffer; the manifest's size alone
  // does not. Not zero-filled: every byte is written by its block or the read fails.
  // Repeated references let a small archive name a file far larger than memory.
  LargeBytes out;
  try {
    out.resize(std::min(f.size, plan.produced));
  } catch (const std::bad_alloc&) {
    return fail("{} bytes do not fit in memory", std::min(f.size, plan.produced));
  }
  // Pieces cover separate ranges of the output, so threads can write to it without a lock.
  auto decode_piece = [&](const ReadPlan::Piece& p, BlockScratch& scratch) -> Result<void> {
    if (p.at + p.block->logical_size <= out.size())
      return read_block(file, *p.block, std::span(out).subspan(p.at, p.block->logical_size), scratch);
    Bytes& spill = scratch.spill;
    // read_block checks whole blocks, so one that crosses the file's end needs room for all of it.
    // With a size of 0x180000 and two blocks of 0x100000, the second decodes here and only its
    // first 0x80000 bytes are copied. A piece wholly past the end is still checked, but copies
    // nothing.
    spill.resize(p.block->logical_size);
    QV_TRY(read_block(file, *p.block, spill, scratch));
    if (p.at < out.size()) std::copy_n(spill.begin(), out.size() - p.at, out.begin() + static_cast<ptrdiff_t>(p.at));
    return {};
  };

  const unsigned threads = read_threads(plan.produced);
  if (threads <= 1) {
    BlockScratch scratch;
    for (const auto& p : pieces) QV_TRY(decode_piece(p, scratch));
  } else {
    // Workers take blocks in order; the error of the earliest failed block wins.
    std::vector<std::optional<Error>> errors(pieces.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
      BlockScratch scratch;
      // fetch_add gives each index to one thread, so each errors slot has a single writer. A
      // thread goes on after a failure; the earliest error is chosen after the join.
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
  if (plan.reference_error) return fail(std::move(*plan.reference_error));
  if (plan.produced < f.size) return fail("a file decodes to the wrong size");
  return out;
}

Result<void> NxArchive::read_file_to(uint32_t file_index, const ByteSink& sink) const {
  if (file_index >= files_.size()) return fail("no such file");
  const NxFile& f = files_[file_index];
  const File file = QV_TRY(File::open(path_));
  ReadPlan plan = plan_read(f);
  const auto& pieces = plan.pieces;
  // The part of a piece that lies within the file's size.
  auto kept = [&](const ReadPlan::Piece& p) -> size_t {
    return p.at >= f.size ? 0 : static_cast<size_t>(std::min<uint64_t>(p.block->logical_size, f.size - p.at));
  };

  // Workers decode into a ring of block-sized slots; the caller's thread hands
  // the slots to the sink in order, and a slot is refilled only once handed on.
  const unsigned threads = read_threads(plan.produced);
  std::vector<platform::JoinableThread> pool;
  // The caller's thread only feeds the sink when workers run, so 8 threads mean 7 workers and 14
  // slots.
  const size_t slot_count = std::max<size_t>(1, (threads - 1) * kSlotsPerWorker);
  std::vector<Bytes> slots(threads > 1 ? slot_count : 1);
  // An outcome is set once its slot is decoded and emptied when the caller takes it; both happen
  // under the mutex.
  std::vector<std::optional<Result<void>>> outcome(slots.size());
  std::mutex mutex;
  std::condition_variable slot_free, slot_ready;
  size_t next = 0, handed = 0;
  bool stop = false;
  auto work = [&] {
    BlockScratch scratch;
    std::unique_lock lock(mutex);
    for (;;) {
      // Keeps a worker off a slot the sink may still be reading. With 14 slots and 3 pieces handed
      // on, pieces up to 16 may start; piece 17 would land in slot 3, which holds piece 3.
      slot_free.wait(lock, [&] { return stop || next >= pieces.size() || next < handed + slots.size(); });
      if (stop || next >= pieces.size()) return;
      const size_t i = next++;
      Bytes& slot = slots[i % slots.size()];
      // Decoding runs unlocked so that workers overlap; the slot is this worker's alone until its
      // outcome is set.
      lock.unlock();
      slot.resize(pieces[i].block->logical_size);
      Result<void> r = read_block(file, *pieces[i].block, slot, scratch);
      lock.lock();
      outcome[i % slots.size()] = std::move(r);
      slot_ready.notify_all();
    }
  };
  for (unsigned t = 1; t < threads; ++t) {
    auto worker = platform::JoinableThread::start("qv-nx-read", platform::kWorkerStackSize, work);
    if (!worker) break;  // fewer workers; with none the caller decodes each block itself
    pool.push_back(std::move(*worker));
  }
  // Must run before each return once workers exist, since they use this frame's locals. Setting
  // stop under the mutex keeps a worker about to wait from missing it; a worker in the middle of a
  // block finishes that block first.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    slot_free.notify_all();
    pool.clear();  // joins
  };

  BlockScratch scratch;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t s = i % slots.size();
    Result<void> r;
    if (pool.empty()) {
      slots[s].resize(pieces[i].block->logical_size);
      r = read_block(file, *pieces[i].block, slots[s], scratch);
    } else {
      std::unique_lock lock(mutex);
      slot_ready.wait(lock, [&] { return outcome[s].has_value(); });
      r = std::move(*outcome[s]);
      // Moving the result out leaves the optional engaged, so without the reset the next piece in
      // this slot would seem ready before it was decoded.
      outcome[s].reset();
    }
    // The sink runs without the lock; the slot cannot be refilled because handed has not moved
    // yet. An error from the sink ends the read just as a failed block does.
    if (r && kept(pieces[i]) > 0) r = sink(ByteSpan(slots[s]).first(kept(pieces[i])));
    if (!r) {
      finish();
      return r;
    }
    if (!pool.empty()) {
      {
        std::lock_guard lock(mutex);
        ++handed;
      }
      slot_free.notify_all();
    }
  }
  finish();
  if (plan.reference_error) return fail(std::move(*plan.reference_error));
  if (plan.produced < f.size) return fail("a file decodes to the wrong size");
  return {};
}

}  // namespace qv::format
