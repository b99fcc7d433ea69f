#include "qv-core/files.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/checked.h"
#include "qv-core/files_native.h"

// The parts of files.h that read the same on every system; posix/files.cpp and
// win32/files.cpp hold the rest, behind files_native.h.

namespace qv {
namespace fs = std::filesystem;
using namespace detail;

namespace {

Error from_ec(const std::error_code& ec) { return Error::os(ec.value()); }

constexpr std::string_view kTemporaryMark = ".qvtmp";

// "<pid>-<counter>-<random>": never the same for two writes on one machine,
// so two writers at once never share a temporary.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  const uint64_t n = counter.fetch_add(1);
  return fmt::format("{}-{}-{:08x}", own_pid(), n, static_cast<uint32_t>((seed ^ (n * 0x9E3779B97F4A7C15ull)) >> 16));
}

bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The writer's process id when `name` is one of our temporaries.
std::optional<uint64_t> temporary_writer(std::string_view name) {
  if (!name.ends_with(kTemporaryMark)) return std::nullopt;
  name.remove_suffix(kTemporaryMark.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = name.substr(dot + 1);
  const size_t a = suffix.find('-'), b = suffix.find('-', a == std::string_view::npos ? a : a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  const std::string_view pid = suffix.substr(0, a), n = suffix.substr(a + 1, b - a - 1), tag = suffix.substr(b + 1);
  if (!all_of(pid, is_digit) || pid.size() > 10 || !all_of(n, is_digit) || tag.size() != 8 || !all_of(tag, is_hex))
    return std::nullopt;
  uint64_t value = 0;
  for (char c : pid) value = value * 10 + uint64_t(c - '0');
  return value;
}

}  // namespace

fs::path temporary_path(const fs::path& stem) {
  fs::path p = stem;
  p += fmt::format(".{}{}", unique_suffix(), kTemporaryMark);
  return p;
}

fs::path temporary_path_beside(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}{}", unique_suffix(), kTemporaryMark);
}

Result<size_t> remove_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return size_t{0};
  if (ec) return fail(from_ec(ec).context("listing {}", folder.string()));
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(from_ec(ec).context("listing {}", folder.string()));
    auto writer = temporary_writer(it->path().filename().string());
    if (!writer) continue;
    // symlink_status: a link with our name is left alone, whatever it points at.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    if (!process_runs(*writer)) stale.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : stale) {
    // remove() unlinks the name itself: were it swapped for a link meanwhile, the link goes, not its target.
    if (fs::remove(p, ec)) ++removed;
    else if (ec && ec != std::errc::no_such_file_or_directory) return fail(from_ec(ec).context("removing {}", p.string()));
  }
  return removed;
}

// ---------------------------------------------------------------- created files

CreatedFile& CreatedFile::operator=(CreatedFile&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

CreatedFile::CreatedFile(CreatedFile&& other) noexcept { *this = std::move(other); }

CreatedFile::~CreatedFile() {
  if (is_open()) (void)close();
}

bool CreatedFile::is_open() const { return handle_ != kNoHandle; }

bool already_exists(const Error& e) { return e.kind() == ErrorKind::Os && is_exists_code(e.os_code()); }

Result<void> replace_file_via(const fs::path& target, const fs::path& tmp_stem, std::string_view bytes) {
  fs::path tmp;
  std::optional<CreatedFile> file;
  for (int attempt = 0; !file; ++attempt) {
    tmp = temporary_path(tmp_stem);
    auto made = create_exclusive(tmp);
    if (made) file = std::move(*made);
    else if (!already_exists(made.error()) || attempt == 99)
      return fail(std::move(made.error()).context("writing {}", tmp.string()));
  }
  auto give_up = [&](Error e) {
    file.reset();
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(std::move(e).context("writing {}", tmp.string()));
  };
  if (auto r = file->write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); !r)
    return give_up(std::move(r.error()));
  // Without the flush a crash after the rename could leave an empty file under the old name.
  if (auto r = file->sync(); !r) return give_up(std::move(r.error()));
  if (auto r = file->close(); !r) return give_up(std::move(r.error()));
  if (auto r = rename_over_durably(tmp, target); !r) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(std::move(r.error()).context("replacing {}", target.string()));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> data) {
  fs::path tmp = path;
  tmp += ".tmp";
  return replace_file_via(path, tmp, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<void> write_file_atomic(const fs::path& path, std::string_view text) {
  return write_file_atomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {

struct Walk {
  const fs::path& root;
  const WalkOptions& options;
  const std::function<WalkStep(const WalkEntry&)>& visit;
  std::set<std::pair<uint64_t, uint64_t>> entered;  // folders walked, when links are followed
  uint64_t entries = 0;
};

// Reads what the walk tells of `w.path`; false when it cannot be read.
bool describe(const Walk& walk, const fs::directory_entry& e, WalkEntry& w, std::error_code& ec) {
  w.type = e.symlink_status(ec).type();
  if (ec) return false;
  w.link = w.type == fs::file_type::symlink ||
           (w.type == fs::file_type::directory && detail::is_reparse_point(w.path));
  if (w.link) {
    w.type = fs::file_type::symlink;
    if (walk.options.follow_links) {
      std::error_code target_ec;
      const auto target = fs::status(w.path, target_ec).type();
      // A dangling link, or one we may not look through, stays a link.
      if (!target_ec && target != fs::file_type::not_found) w.type = target;
    }
  }
  if (w.type == fs::file_type::regular) {
    // A file gone since the listing gives no size; never report the error value as one.
    // Size and time come from one look, so callers that want both stat nothing again.
    if ((ec = detail::file_size_and_time(w.path, w.size, w.write_time))) return false;
  }
  return true;
}

Result<bool> walk_dir(Walk& walk, const fs::path& rel, size_t depth) {
  const bool skip = walk.options.skip_unreadable && depth > 1;
  const fs::path folder = walk.root / rel;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    if (skip) return true;
    return fail(from_ec(ec).context("listing {}", folder.string()));
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (walk.options.skip_unreadable) break;  // what was listed is still walked
      return fail(from_ec(ec).context("listing {}", folder.string()));
    }
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (++walk.entries > walk.options.max_entries)
      return fail(Error(fmt::format("{} holds more than {} files and folders; the walk stopped there",
                                    walk.root.string(), walk.options.max_entries),
                        ErrorKind::TooLarge));
    WalkEntry w;
    w.path = e.path();
    w.relative = rel / e.path().filename();
    w.depth = depth;
    if (!describe(walk, e, w, ec)) {
      if (!walk.options.skip_unreadable) return fail(from_ec(ec).context("reading {}", w.path.string()));
      w.type = fs::file_type::unknown;
      w.size = 0;
      w.write_time = {};
    }
    const WalkStep step = walk.visit(w);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::SkipChildren || w.type != fs::file_type::directory) continue;
    if (w.link && !walk.options.follow_links) continue;
    if (depth >= walk.options.max_depth)
      return fail(Error(fmt::format("{} holds folders nested more than {} deep; the walk stopped at {}",
                                    walk.root.string(), walk.options.max_depth, w.relative.string()),
                        ErrorKind::TooLarge));
    if (walk.options.follow_links) {
      // A folder met before (through a link, or the root itself) is not walked again.
      const auto id = detail::folder_identity(w.path);
      if (id && !walk.entered.insert(*id).second) continue;
    }
    if (!QV_TRY(walk_dir(walk, w.relative, depth + 1))) return false;
  }
  return true;
}

}  // namespace

Result<void> walk_tree(const fs::path& root, const WalkOptions& options,
                       const std::function<WalkStep(const WalkEntry&)>& visit) {
  Walk walk{root, options, visit, {}, 0};
  if (options.follow_links)
    if (const auto id = detail::folder_identity(root)) walk.entered.insert(*id);
  QV_TRY(walk_dir(walk, fs::path(), 1));
  return {};
}

Result<void> walk_tree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit) {
  return walk_tree(root, WalkOptions{},
                   [&](const WalkEntry& e) { return visit(e) ? WalkStep::Continue : WalkStep::Stop; });
}

namespace {

bool equals_lower_ascii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_windows_device_name(std::string_view piece) {
  std::string_view stem = piece.substr(0, piece.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view n : kPlain)
    if (equals_lower_ascii(stem, n)) return true;
  if (stem.size() < 4 || !(equals_lower_ascii(stem.substr(0, 3), "com") || equals_lower_ascii(stem.substr(0, 3), "lpt")))
    return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Windows takes the superscript digits one, two and three (U+00B9, U+00B2, U+00B3) for ports too.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

namespace detail {

// The pieces of a checked relative path, "." pieces and empty ones dropped.
std::vector<std::string> pieces_of(std::string_view relative) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    pos = end + 1;
  }
  return out;
}

}  // namespace detail

Result<void> check_safe_name(std::string_view relative) {
  if (relative.empty()) return fail("it is empty");
  if (relative.front() == '/' || relative.front() == '\\') return fail("it is absolute");
  // ':' anywhere covers drive designators and NTFS alternate streams; NUL would cut the name short.
  if (relative.find(':') != std::string_view::npos) return fail("it names a drive or stream");
  if (relative.find('\0') != std::string_view::npos) return fail("it holds a NUL character");
  bool first = true;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece == "..") return fail("it climbs out of its folder");
    if (piece == ".") {
      if (first) return fail("it starts with \".\"");
      continue;
    }
    if (piece.back() == '.' || piece.back() == ' ') return fail("\"{}\" ends in a dot or a space", piece);
    if (is_windows_device_name(piece)) return fail("\"{}\" is a device name", piece);
    first = false;
  }
  return {};
}

Result<fs::path> resolve_under(const fs::path& root, std::string_view relative) {
  auto shown = relative.substr(0, relative.find('\0'));
  if (auto ok = check_safe_name(relative); !ok) return fail("the path \"{}\" is not allowed: {}", shown, ok.error().message());
  fs::path out = root;
  const auto parts = pieces_of(relative);
  if (parts.empty()) return fail("the path \"{}\" names no file", shown);
  for (const auto& p : parts) out /= fs::path(p);
  return out;
}

// ---------------------------------------------------------------- output trees

Result<void> NewFile::write_all(std::span<const uint8_t> data) { return file_.write_all(data); }

NewFile::~NewFile() { discard(); }

namespace {

Result<void> make_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(from_ec(ec).context("creating {}", root.string()));
  return {};
}

}  // namespace

std::string detail::link_refusal(const fs::path& at) {
  return fmt::format("{} is a link; unpacked files are never written through links", at.string());
}

Result<OutputTree> OutputTree::open(const fs::path& root) {
  QV_TRY(make_root(root));
  return open_existing(root);
}

Result<void> OutputTree::create_folders(std::string_view relative) { return enter(pieces_of(relative)); }

// Bytes the next call moves: up to the package's next 4 KiB boundary first
// (package files rarely start on one; RomFS data sits 16-byte aligned), then
// whole pages of the package, kCopyBufferSize at most per call.
uint64_t detail::next_piece(uint64_t at, uint64_t remaining) {
  constexpr uint64_t kPage = 4096;
  const uint64_t to_boundary = kPage - at % kPage;
  return std::min(to_boundary == kPage ? kCopyBufferSize : to_boundary, remaining);
}

Result<void> copy_range(const File& source, uint64_t offset, uint64_t size, NewFile& out, std::span<uint8_t> buffer) {
  uint64_t copied = QV_TRY(copy_in_kernel(source, offset, size, out));
  std::unique_ptr<uint8_t[]> own;
  if (buffer.empty() && copied < size) {
    size_t n = static_cast<size_t>(std::min(size - copied, kCopyBufferSize));
    own.reset(new uint8_t[n]);
    buffer = {own.get(), n};
  }
  while (copied < size) {
    // An offset past 2^64 cannot hold data: treat it as the end of the package.
    auto at = checked_add(offset, copied);
    if (!at) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(next_piece(*at, size - copied), buffer.size()));
    size_t got = QV_TRY(source.read_some(*at, buffer.first(want)));
    if (got == 0) break;
    QV_TRY(out.write_all(buffer.first(got)));
    copied += got;
  }
  if (copied < size) return fail("the package ended after {} of {} bytes", copied, size);
  return {};
}

}  // namespace qv
