#include "qv-format/nup.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "qv-core/checked.h"
#include "qv-format/nx_header.h"
#include "qv-format/package_file.h"
#include "qv-format/package_text.h"
#include "qv-format/zstd_frame.h"
#include "qv-platform/system.h"
#include "qv-platform/thread.h"

namespace qv::format {

namespace {

constexpr uint64_t kSuperblockSize = 128;
constexpr uint64_t kTocHeaderSize = 48;
constexpr uint64_t kTocMaxSize = 2147483647;
constexpr uint64_t kEntryRowSize = 64, kDirectoryRowSize = 24, kFileRowSize = 80;
// Far above any real game's RomFS; a directory graph that shares subtrees
// could otherwise list exponentially many paths.
constexpr uint64_t kMaxListedChildren = 1ull << 24;

constexpr std::array<uint8_t, 4> kSuperblockMagic = {'N', 'U', 'P', 0x01};
constexpr std::array<uint8_t, 4> kTocMagic = {'T', 'O', 'C', 0x01};

template <size_t N>
void copy_bytes(ByteSpan from, std::array<uint8_t, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

// The 128-byte superblock at offset 0 (0x38 and 0x48.. not interpreted).
struct NupSuperblock {
  std::array<uint8_t, 4> magic = {};  // 0x00: "NUP" 0x01
  uint16_t header_size = 0;           // 0x04: 128
  uint16_t version = 0;               // 0x06: 1
  uint64_t toc_offset = 0;            // 0x08, absolute
  uint64_t toc_size = 0;              // 0x10
  Sha256 toc_digest = {};             // 0x18: SHA-256 of the TOC bytes
  uint64_t container_length = 0;      // 0x40: the file's length

  static Result<NupSuperblock> read(ByteSpan bytes) {
    ByteReader r(bytes);
    NupSuperblock h;
    copy_bytes(QV_TRY(r.bytes(4)), h.magic);
    h.header_size = QV_TRY(r.u16());
    h.version = QV_TRY(r.u16());
    h.toc_offset = QV_TRY(r.u64());
    h.toc_size = QV_TRY(r.u64());
    copy_bytes(QV_TRY(r.bytes(32)), h.toc_digest);
    QV_TRY(r.seek(0x40));
    h.container_length = QV_TRY(r.u64());
    return h;
  }
};

// A name: an (offset, length) pair into the name pool.
struct NupNameRef {
  uint32_t offset = 0, length = 0;
};

Result<NupNameRef> read_name_ref(ByteReader& r) {
  NupNameRef n;
  n.offset = QV_TRY(r.u32());
  n.length = QV_TRY(r.u32());
  return n;
}

// A directory row, 24 bytes (0x10 not interpreted).
struct NupDirectoryRow {
  NupNameRef name;           // 0x00
  uint32_t first_child = 0;  // 0x08: index into the child list
  uint32_t child_count = 0;  // 0x0C

  static Result<NupDirectoryRow> read(ByteSpan row) {
    ByteReader r(row);
    NupDirectoryRow d;
    d.name = QV_TRY(read_name_ref(r));
    d.first_child = QV_TRY(r.u32());
    d.child_count = QV_TRY(r.u32());
    return d;
  }
};

// A file row, 80 bytes (0x41.. not interpreted).
struct NupFileRow {
  NupNameRef name;           // 0x00
  uint64_t size = 0;         // 0x08: decoded length
  uint64_t data_offset = 0;  // 0x10, absolute
  uint64_t stored_size = 0;  // 0x18
  Sha256 sha256 = {};        // 0x20, of the decoded bytes
  uint8_t codec = 0;         // 0x40: kNupCodec*

  static Result<NupFileRow> read(ByteSpan row) {
    ByteReader r(row);
    NupFileRow f;
    f.name = QV_TRY(read_name_ref(r));
    f.size = QV_TRY(r.u64());
    f.data_offset = QV_TRY(r.u64());
    f.stored_size = QV_TRY(r.u64());
    copy_bytes(QV_TRY(r.bytes(32)), f.sha256);
    f.codec = QV_TRY(r.u8());
    return f;
  }
};

// An entry row, 64 bytes (0x19 and 0x2C.. not interpreted).
struct NupEntryRow {
  static NupEntry read(ByteSpan row) {
    // Only called on rows the layout check placed inside the TOC.
    const uint8_t* r = row.data();
    NupEntry e;
    e.title_id = load_le<uint64_t>(r + 0x00);
    e.uninterpreted_u32 = load_le<uint32_t>(r + 0x08);
    e.exefs_root = load_le<uint32_t>(r + 0x0C);
    e.romfs_root = load_le<uint32_t>(r + 0x10);
    e.version = load_le<uint32_t>(r + 0x14);
    e.raw_kind = r[0x18];
    e.kind = e.raw_kind <= 2 ? static_cast<NupEntryKind>(e.raw_kind) : NupEntryKind::Other;
    e.metadata_offset = load_le<uint64_t>(r + 0x20);
    e.metadata_size = load_le<uint32_t>(r + 0x28);
    return e;
  }
};

}  // namespace

// Decodes each distinct (offset, length) name of the pool once: rows that
// share a long name share its text, so a small TOC cannot make us hold one
// copy per row.
class NupNameStore {
 public:
  explicit NupNameStore(ByteSpan pool) : pool_(pool), store_(std::make_shared<std::deque<std::string>>()) {}

  // The name's text; fails when it lies outside the pool or the distinct names grow past their bound.
  Result<std::string_view> name(NupNameRef ref) {
    if (uint64_t{ref.offset} + ref.length > pool_.size()) return fail("a .nup name is outside the name pool");
    const uint64_t key = (uint64_t{ref.offset} << 32) | ref.length;
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    bytes_ += ref.length;
    if (bytes_ > kNupMaxNameBytes) return fail("the .nup names hold more than {} bytes of text", kNupMaxNameBytes);
    // A deque never moves what it holds, so the views stay valid as it grows.
    const std::string_view view = store_->emplace_back(utf8_lossy(pool_.subspan(ref.offset, ref.length)));
    seen_.emplace(key, view);
    return view;
  }
  std::shared_ptr<const std::deque<std::string>> take() { return std::move(store_); }

 private:
  ByteSpan pool_;
  std::shared_ptr<std::deque<std::string>> store_;
  std::unordered_map<uint64_t, std::string_view> seen_;
  uint64_t bytes_ = 0;
};

// The 48-byte header of the table of contents (0x28 not interpreted).
struct NupTocHeader {
  std::array<uint8_t, 4> magic = {};  // 0x00: "TOC" 0x01
  uint32_t entry_count = 0;           // 0x04
  uint64_t directory_count = 0;       // 0x08
  uint64_t file_count = 0;            // 0x10
  uint64_t name_pool_offset = 0;      // 0x18
  uint64_t name_pool_size = 0;        // 0x20

  static Result<NupTocHeader> read(ByteSpan toc) {
    ByteReader r(toc);
    NupTocHeader h;
    copy_bytes(QV_TRY(r.bytes(4)), h.magic);
    h.entry_count = QV_TRY(r.u32());
    h.directory_count = QV_TRY(r.u64());
    h.file_count = QV_TRY(r.u64());
    h.name_pool_offset = QV_TRY(r.u64());
    h.name_pool_size = QV_TRY(r.u64());
    return h;
  }
};

bool is_nup(const std::filesystem::path& path) {
  return file_starts_with(path, {reinterpret_cast<const char*>(kSuperblockMagic.data()), kSuperblockMagic.size()});
}

std::vector<NupEntry> parse_nup_entries(ByteSpan toc, uint32_t entry_count) {
  std::vector<NupEntry> out;
  out.reserve(entry_count);
  for (uint32_t i = 0; i < entry_count; ++i)
    out.push_back(NupEntryRow::read(toc.subspan(kTocHeaderSize + kEntryRowSize * i, kEntryRowSize)));
  return out;
}

Result<NupContainer> NupContainer::open(const std::filesystem::path& path) {
  const std::string shown = path.string();
  const File file = QV_TRY(File::open(path));
  const uint64_t length = file.size();
  const Bytes sb_bytes = QV_TRY(context(read_exact_at(file, 0, kSuperblockSize), "reading the .nup superblock"));
  const NupSuperblock sb = QV_TRY(NupSuperblock::read(sb_bytes));
  if (sb.magic != kSuperblockMagic) return fail("{} is not a .nup container", shown);
  if (sb.header_size != kSuperblockSize || sb.version != 1) return fail("unsupported .nup header");
  if (sb.container_length != length)
    return fail("the .nup declares {} bytes but the file has {}: it is incomplete", sb.container_length, length);
  if (sb.toc_size < kTocHeaderSize || sb.toc_size > kTocMaxSize || !range_fits(sb.toc_offset, sb.toc_size, length))
    return fail("the .nup table of contents is out of range");
  const Bytes toc =
      QV_TRY(context(read_exact_at(file, sb.toc_offset, sb.toc_size), "reading the .nup table of contents"));
  if (sha256_digest(toc) != sb.toc_digest)
    return fail("the .nup table of contents does not match its SHA-256: the file is damaged");
  const NupTocHeader header = QV_TRY(NupTocHeader::read(toc));
  if (header.magic != kTocMagic) return fail("the .nup table of contents has no TOC header");

  NupContainer c;
  c.path_ = path;
  c.container_length_ = length;
  QV_TRY(c.load_toc(toc, header));
  return c;
}

Result<void> NupContainer::load_toc(ByteSpan toc, const NupTocHeader& h) {
  // The regions follow each other: entry rows, directory rows, file rows, the
  // child list up to the name pool. Computed without wrap-around, so every
  // row then lies in the TOC.
  const uint64_t dir_table = kTocHeaderSize + kEntryRowSize * uint64_t{h.entry_count};
  const auto dir_bytes = checked_mul(h.directory_count, kDirectoryRowSize);
  const auto file_bytes = checked_mul(h.file_count, kFileRowSize);
  const auto file_table = dir_bytes ? checked_add(dir_table, *dir_bytes) : std::nullopt;
  const auto child_list = file_table && file_bytes ? checked_add(*file_table, *file_bytes) : std::nullopt;
  const auto pool_end = checked_add(h.name_pool_offset, h.name_pool_size);
  if (!child_list || !pool_end || h.name_pool_offset < *child_list || *pool_end > toc.size())
    return fail("the .nup table of contents is inconsistent");
  NupNameStore names(toc.subspan(h.name_pool_offset, h.name_pool_size));

  entries_ = parse_nup_entries(toc, h.entry_count);
  load_child_list(toc.subspan(*child_list, h.name_pool_offset - *child_list), h.directory_count);
  QV_TRY(load_directories(toc.subspan(dir_table, *dir_bytes), names));
  QV_TRY(load_files(toc.subspan(*file_table, *file_bytes), names));
  names_ = names.take();
  return check_children();
}

void NupContainer::load_child_list(ByteSpan list, uint64_t directory_count) {
  // Values below the directory count name directories, the rest files.
  child_list_.resize(list.size() / 4);
  for (uint64_t i = 0; i < child_list_.size(); ++i) {
    const uint32_t v = load_le<uint32_t>(list.data() + 4 * i);
    child_list_[i] = v < directory_count ? NupChild{true, v} : NupChild{false, static_cast<uint32_t>(v - directory_count)};
  }
}

Result<void> NupContainer::load_directories(ByteSpan rows, NupNameStore& names) {
  directories_.resize(rows.size() / kDirectoryRowSize);
  for (uint64_t i = 0; i < directories_.size(); ++i) {
    const auto row = QV_TRY(NupDirectoryRow::read(rows.subspan(kDirectoryRowSize * i, kDirectoryRowSize)));
    NupDirectory& d = directories_[i];
    d.first_child = row.first_child;
    d.child_count = row.child_count;
    if (d.child_count != 0 && uint64_t{d.first_child} + d.child_count > child_list_.size())
      return fail("a .nup directory lists a child outside the table");
    if (d.child_count == 0) d.first_child = 0;  // any first child is allowed with no children
    d.name = QV_TRY(names.name(row.name));
  }
  return {};
}

Result<void> NupContainer::load_files(ByteSpan rows, NupNameStore& names) {
  files_.resize(rows.size() / kFileRowSize);
  for (uint64_t i = 0; i < files_.size(); ++i) {
    const auto row = QV_TRY(NupFileRow::read(rows.subspan(kFileRowSize * i, kFileRowSize)));
    NupFile& f = files_[i];
    f.name = QV_TRY(names.name(row.name));
    f.size = row.size;
    f.data_offset = row.data_offset;
    f.stored_size = row.stored_size;
    f.sha256 = row.sha256;
    f.codec = row.codec;
    if (f.codec > kNupCodecZstd) return fail("file {} uses an unknown .nup codec {}", i, f.codec);
    if (!range_fits(f.data_offset, f.stored_size, container_length_)) return fail("a .nup file's data is outside the container");
  }
  return {};
}

Result<void> NupContainer::check_children() const {
  // Every child every directory names, in directory order. Directories may
  // share ranges, so each child value is judged once and each directory only
  // looks up the first bad value in its range.
  const uint64_t child_values = child_list_.size();
  std::vector<uint32_t> next_bad(child_values + 1, static_cast<uint32_t>(child_values));
  for (uint64_t i = child_values; i-- > 0;) {
    const NupChild& ch = child_list_[i];
    const bool bad = ch.is_directory ? ch.index >= directories_.size() : ch.index >= files_.size();
    next_bad[i] = bad ? static_cast<uint32_t>(i) : next_bad[i + 1];
  }
  for (const NupDirectory& d : directories_) {
    if (d.child_count == 0) continue;
    const uint64_t bad = next_bad[d.first_child];
    if (bad < uint64_t{d.first_child} + d.child_count)
      return fail("{}", child_list_[bad].is_directory ? "bad .nup directory index" : "bad .nup file index");
  }
  return {};
}

namespace {

// Large compressed files are decoded while a second thread hashes what is
// already decoded; the two together cost little more than the decode alone.
constexpr uint64_t kPipelineBytes = 8u << 20;
constexpr uint64_t kStreamChunk = 1u << 20;
constexpr uint64_t kPrefaultStep = 4u << 20;
// No Zstandard frame expands further than this; a header claiming more is
// left to the checked path, which bounds the buffer by the frame's blocks.
constexpr uint64_t kMaxZstdRatio = 1u << 16;

// Hashes a buffer's prefix as another thread publishes it.
class TrailingHasher {
 public:
  explicit TrailingHasher(ByteSpan data) : data_(data) {}
  void publish(uint64_t upto, bool finished) {
    {
      std::lock_guard lock(mutex_);
      published_ = upto;
      finished_ = finished;
    }
    ready_.notify_one();
  }
  void run() {
    uint64_t hashed = 0;
    for (;;) {
      uint64_t upto;
      bool finished;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return published_ > hashed || finished_; });
        upto = published_;
        finished = finished_;
      }
      hasher_.update(data_.subspan(hashed, upto - hashed));
      hashed = upto;
      if (finished) break;
    }
    digest_ = hasher_.finish();
  }
  const Sha256& digest() const { return digest_; }

 private:
  ByteSpan data_;
  Sha256Hasher hasher_;
  Sha256 digest_ = {};
  std::mutex mutex_;
  std::condition_variable ready_;
  uint64_t published_ = 0;
  bool finished_ = false;
};

Result<LargeBytes> check_decoded(const NupFile& f, LargeBytes decoded, const Sha256& digest) {
  if (decoded.size() != f.size) return fail("{} decoded to {} bytes, the .nup says {}", f.name, decoded.size(), f.size);
  if (digest != f.sha256) return fail("{} does not match its SHA-256: the .nup is damaged", f.name);
  return decoded;
}

// Whether the large-file path may take a file: its frame header, in the
// first chunk, promises exactly the file's size. Any other frame is left to
// the checked path, which reports what is wrong with it.
bool promises_file_size(ByteSpan first_chunk, const NupFile& f) {
  const auto content = zstd_frame_content_size(first_chunk);
  return content && *content == f.size && f.size / kMaxZstdRatio <= f.stored_size;
}

// Decodes a large file while workers hash what is decoded and map the pages ahead.
Result<LargeBytes> read_zstd_pipelined(const File& file, const NupFile& f, Bytes chunk) {
  LargeBytes out;
  try {
    out.resize(f.size);  // not zero-filled: the decoder writes every byte that is kept
  } catch (const std::bad_alloc&) {
    return fail(Error(fmt::format("{} bytes do not fit in memory", f.size)).context("decompressing {}", f.name));
  }
  // A worker maps the buffer's pages ahead of the decoder, which then writes
  // without taking page faults. Optional, like the hashing worker.
  std::atomic<bool> stop_prefault{false};
  platform::JoinableThread prefault_thread =
      platform::JoinableThread::start("qv-nup-prefault", platform::kWorkerStackSize, [&] {
        const std::span<uint8_t> all(out);
        for (uint64_t at = 0; at < all.size() && !stop_prefault.load(std::memory_order_relaxed); at += kPrefaultStep)
          prefault(all.subspan(at, std::min(kPrefaultStep, all.size() - at)));
      }).value_or(platform::JoinableThread());
  TrailingHasher hasher(out);
  // Without a hashing worker this thread hashes after the decode.
  platform::JoinableThread hash_thread =
      platform::JoinableThread::start("qv-nup-hash", platform::kWorkerStackSize, [&] { hasher.run(); })
          .value_or(platform::JoinableThread());

  ZstdStreamDecoder decoder(out);
  std::optional<Error> error;
  uint64_t fed = 0;
  for (;;) {
    auto r = decoder.feed(chunk);
    fed += chunk.size();
    if (hash_thread.joinable()) hasher.publish(decoder.decoded(), false);
    if (!r) {
      error = std::move(r.error()).context("decompressing {}", f.name);
      break;
    }
    if (decoder.done()) break;
    if (fed == f.stored_size) {
      error = decoder.finish().error().context("decompressing {}", f.name);
      break;
    }
    const uint64_t n = std::min(f.stored_size - fed, kStreamChunk);
    chunk.resize(n);
    if (auto read = file.read_into(f.data_offset + fed, chunk); !read) {
      error = std::move(read.error());
      break;
    }
  }
  if (hash_thread.joinable()) {
    hasher.publish(decoder.decoded(), true);
    hash_thread.join();
  } else if (!error) {
    hasher.publish(decoder.decoded(), true);
    hasher.run();
  }
  stop_prefault = true;
  prefault_thread.join();
  if (error) return fail(std::move(*error));
  out.resize(decoder.decoded());
  return check_decoded(f, std::move(out), hasher.digest());
}

}  // namespace

Result<LargeBytes> NupContainer::read_file(uint32_t file_index) const {
  if (file_index >= files_.size()) return fail("no .nup file has index {}", file_index);
  const NupFile& f = files_[file_index];
  const File file = QV_TRY(open_package(path_));
  if (f.codec == kNupCodecZstd && f.size >= kPipelineBytes) {
    Bytes first_chunk = QV_TRY(read_exact_at(file, f.data_offset, std::min(f.stored_size, kStreamChunk)));
    if (promises_file_size(first_chunk, f)) return read_zstd_pipelined(file, f, std::move(first_chunk));
  }

  // Checked before the buffer is sized by it, as read_exact_at does.
  if (!range_fits(f.data_offset, f.stored_size, file.size()))
    return fail(short_read_error(f.data_offset, f.stored_size, file.size()));
  LargeBytes decoded;
  if (f.codec == kNupCodecZstd) {
    const Bytes stored = QV_TRY(read_exact_at(file, f.data_offset, f.stored_size));
    QV_TRY_CONTEXT(check_zstd_header(stored), "{}", f.name);
    auto z = QV_TRY_CONTEXT(decode_zstd_frame(stored, f.size), "decompressing {}", f.name);
    if (z.length != f.size) return fail("{} decoded to {} bytes, the .nup says {}", f.name, z.length, f.size);
    decoded = std::move(z.bytes);
  } else {
    decoded.resize(f.stored_size);
    QV_TRY(file.read_into(f.data_offset, decoded));
  }
  const Sha256 digest = sha256_digest(decoded);
  return check_decoded(f, std::move(decoded), digest);
}

namespace {

// A few piece buffers that a streamed read decodes into in turn while a
// worker hashes the pieces already handed on; without a worker, pieces are
// hashed as they are published.
class HashedPieces {
 public:
  explicit HashedPieces(bool with_worker) {
    for (auto& s : slots_) s.resize(kStreamChunk);
    if (!with_worker) return;
    thread_ = platform::JoinableThread::start("qv-nup-hash", platform::kWorkerStackSize, [this] { run(); })
                  .value_or(platform::JoinableThread());
  }
  ~HashedPieces() { close(); }
  HashedPieces(const HashedPieces&) = delete;
  HashedPieces& operator=(const HashedPieces&) = delete;

  // The buffer for the next piece, once the worker is done with what it held.
  std::span<uint8_t> next_slot() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return published_ - hashed_ < kSlots; });
    return slots_[published_ % kSlots];
  }
  // `piece` lies at the start of the buffer next_slot gave.
  void publish(ByteSpan piece) {
    if (!thread_.joinable()) {
      hasher_.update(piece);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      pieces_[published_ % kSlots] = piece;
      ++published_;
    }
    changed_.notify_all();
  }
  Sha256 finish() {
    close();
    return hasher_.finish();
  }

 private:
  static constexpr size_t kSlots = 4;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return hashed_ < published_ || closed_; });
      if (hashed_ == published_) return;
      const ByteSpan piece = pieces_[hashed_ % kSlots];
      lock.unlock();
      hasher_.update(piece);
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  std::array<Bytes, kSlots> slots_;
  std::array<ByteSpan, kSlots> pieces_;
  Sha256Hasher hasher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t published_ = 0, hashed_ = 0;
  bool closed_ = false;
  platform::JoinableThread thread_;
};

}  // namespace

Result<void> NupContainer::read_file_to(uint32_t file_index, const ByteSink& sink) const {
  if (file_index >= files_.size()) return fail("no .nup file has index {}", file_index);
  const NupFile& f = files_[file_index];
  const File file = QV_TRY(open_package(path_));
  if (!range_fits(f.data_offset, f.stored_size, file.size()))
    return fail(short_read_error(f.data_offset, f.stored_size, file.size()));
  const bool zstd = f.codec == kNupCodecZstd;
  if (!zstd && f.stored_size != f.size)
    return fail("{} decoded to {} bytes, the .nup says {}", f.name, f.stored_size, f.size);

  // A worker only pays where it has a processor of its own.
  HashedPieces pieces(f.size >= kPipelineBytes && platform::processor_count() > 1);
  ZstdPieceDecoder decoder;
  Bytes stored(zstd ? std::min(f.stored_size, kStreamChunk) : 0);
  uint64_t fed = 0, decoded = 0;
  size_t stored_at = 0, stored_end = 0;
  // Fills `slot` with the next decoded bytes; 0 once the frame has ended.
  auto decode_into = [&](std::span<uint8_t> slot) -> Result<size_t> {
    size_t got = 0;
    while (got < slot.size() && !decoder.done()) {
      if (stored_at == stored_end) {
        if (fed == f.stored_size) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(f.stored_size - fed, stored.size()));
        QV_TRY(file.read_into(f.data_offset + fed, std::span(stored).first(n)));
        if (fed == 0) QV_TRY_CONTEXT(check_zstd_header(std::span(stored).first(n)), "{}", f.name);
        fed += n;
        stored_at = 0;
        stored_end = n;
      }
      const size_t before = stored_at;
      const size_t n = QV_TRY_CONTEXT(decoder.decode(ByteSpan(stored).first(stored_end), stored_at, slot.subspan(got)),
                                      "decompressing {}", f.name);
      got += n;
      if (n == 0 && stored_at == before) break;  // neither output nor input moved
    }
    if (got == 0) QV_TRY_CONTEXT(decoder.finish(), "decompressing {}", f.name);
    return got;
  };

  for (;;) {
    const std::span<uint8_t> slot = pieces.next_slot();
    size_t got;
    if (zstd) {
      got = QV_TRY(decode_into(slot));
    } else {
      got = static_cast<size_t>(std::min<uint64_t>(slot.size(), f.size - decoded));
      QV_TRY(file.read_into(f.data_offset + decoded, slot.first(got)));
    }
    if (got == 0) break;
    // Bytes past the declared size are counted for the message, never handed on.
    const size_t kept = decoded < f.size ? static_cast<size_t>(std::min<uint64_t>(got, f.size - decoded)) : 0;
    decoded += got;
    if (kept == 0) continue;
    pieces.publish(slot.first(kept));
    QV_TRY(sink(slot.first(kept)));
  }
  const Sha256 digest = pieces.finish();
  if (decoded != f.size) return fail("{} decoded to {} bytes, the .nup says {}", f.name, decoded, f.size);
  if (digest != f.sha256) return fail("{} does not match its SHA-256: the .nup is damaged", f.name);
  return {};
}

namespace {

// What listing one directory yields, relative to it: entries walked (files
// and folders), files listed and the bytes of their paths. Saturates far
// above every limit, so shared subtrees cannot overflow it.
struct ListingTally {
  uint64_t entries = 0, files = 0, path_bytes = 0;
  static constexpr uint64_t kSaturated = uint64_t{1} << 62;
  static uint64_t add(uint64_t a, uint64_t b) { return std::min(kSaturated, a + b); }
  static uint64_t mul(uint64_t a, uint64_t b) { return b && a > kSaturated / b ? kSaturated : std::min(kSaturated, a * b); }
  void add_file(size_t name_size) {
    entries = add(entries, 1);
    files = add(files, 1);
    path_bytes = add(path_bytes, name_size);
  }
  void add_folder(const ListingTally& below, size_t name_size) {
    entries = add(entries, add(below.entries, 1));
    files = add(files, below.files);
    path_bytes = add(path_bytes, add(below.path_bytes, mul(below.files, name_size + 1)));
  }
};

}  // namespace

Result<std::vector<NupListedFile>> NupContainer::list_files(uint32_t directory,
                                                           const std::function<bool()>& cancelled) const {
  if (directory >= directories_.size()) return fail("the .nup names directory {}, which does not exist", directory);
  // First the listing's size, from each directory's tally found once (depth
  // first, in child order, so the first cycle met is the one a plain walk
  // meets): a graph that shares folders can name exponentially many paths
  // from a few rows, and is refused here before any of them is built.
  {
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state(directories_.size(), kUnseen);
    std::vector<ListingTally> tally(directories_.size());
    struct Frame {
      uint32_t dir, next = 0;
    };
    std::vector<Frame> stack{{directory}};
    state[directory] = kOnPath;
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto kids = children(directories_[top.dir]);
      if (top.next == kids.size()) {
        const uint32_t done = top.dir;
        state[done] = kDone;
        stack.pop_back();
        if (!stack.empty()) tally[stack.back().dir].add_folder(tally[done], directories_[done].name.size());
        continue;
      }
      const NupChild ch = kids[top.next++];
      if (!ch.is_directory) {
        tally[top.dir].add_file(files_[ch.index].name.size());
      } else if (state[ch.index] == kOnPath) {
        return fail("the .nup directory {} contains itself", directories_[ch.index].name);
      } else if (state[ch.index] == kDone) {
        tally[top.dir].add_folder(tally[ch.index], directories_[ch.index].name.size());
      } else {
        state[ch.index] = kOnPath;
        stack.push_back({ch.index});  // `top` is not used past this point
      }
    }
    const ListingTally& all = tally[directory];
    const uint64_t cost = ListingTally::add(all.path_bytes, ListingTally::mul(all.files, sizeof(NupListedFile)));
    if (cost > kNupMaxListingBytes)
      return fail("the .nup directory tree names more than {} bytes of paths", kNupMaxListingBytes);
    // A tree walks each stored child once; sharing may repeat a few, not
    // multiply them, so the walk stays proportional to the container.
    const uint64_t budget = std::min<uint64_t>(
        kMaxListedChildren, std::max<uint64_t>(kNupListedPerStoredChild * child_list_.size(), kNupMinListingBudget));
    if (all.entries > budget)
      return fail("the .nup directory tree lists more than {} entries for the {} it stores (shared folders)", budget,
                  child_list_.size());
  }

  // Then the listing: one prefix text serves the whole walk, each frame
  // knowing its length, so a deep tree costs one path of memory, not one per level.
  struct Frame {
    uint32_t dir;
    uint64_t prefix_length;
    uint32_t next = 0;  // next child position
  };
  std::string prefix;
  std::vector<NupListedFile> out;
  std::vector<Frame> stack{{directory, 0, 0}};
  uint64_t walked = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const auto kids = children(directories_[top.dir]);
    if (top.next == kids.size()) {
      stack.pop_back();
      continue;
    }
    if (++walked % 4096 == 0 && cancelled && cancelled()) return std::unexpected(Error::cancelled("the .nup listing was cancelled"));
    const NupChild ch = kids[top.next++];
    prefix.resize(top.prefix_length);
    if (!ch.is_directory) {
      std::string path;
      path.reserve(prefix.size() + files_[ch.index].name.size());
      path.append(prefix).append(files_[ch.index].name);
      out.push_back({std::move(path), ch.index});
      continue;
    }
    const std::string_view name = directories_[ch.index].name;
    prefix.append(name).push_back('/');
    stack.push_back({ch.index, top.prefix_length + name.size() + 1, 0});  // `top` is not used past this point
  }
  std::sort(out.begin(), out.end(), [](const NupListedFile& a, const NupListedFile& b) {
    return a.path != b.path ? a.path < b.path : a.file_index < b.file_index;
  });
  return out;
}

Result<std::unordered_map<std::string, uint32_t>> NupContainer::path_index(
    uint32_t directory, const std::function<bool()>& cancelled) const {
  const auto list = QV_TRY(list_files(directory, cancelled));
  std::unordered_map<std::string, uint32_t> index;
  index.reserve(list.size());
  for (const auto& f : list) index.insert_or_assign(f.path, f.file_index);
  return index;
}

Result<std::vector<NupMetadataRecord>> NupContainer::metadata(const NupEntry& entry) const {
  if (!range_fits(entry.metadata_offset, entry.metadata_size, container_length_))
    return fail("the .nup metadata is outside the container");
  const File file = QV_TRY(open_package(path_));
  const Bytes region = QV_TRY(read_exact_at(file, entry.metadata_offset, entry.metadata_size));
  std::vector<NupMetadataRecord> out;
  uint64_t p = 0;
  while (p + 8 <= region.size()) {
    const uint32_t key = load_le<uint32_t>(region.data() + p), len = load_le<uint32_t>(region.data() + p + 4);
    if (p + 8 + len > region.size()) return fail("a .nup metadata record runs past its end");
    out.push_back({key, Bytes(region.begin() + static_cast<ptrdiff_t>(p + 8), region.begin() + static_cast<ptrdiff_t>(p + 8 + len))});
    p += 8 + len;
  }
  return out;
}

std::optional<std::string> nup_metadata_text(const std::vector<NupMetadataRecord>& records, uint32_t key) {
  for (const auto& r : records)
    if (r.key == key) return nul_padded_text(r.bytes);
  return std::nullopt;
}

}  // namespace qv::format
