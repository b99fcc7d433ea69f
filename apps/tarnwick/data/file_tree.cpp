#include "tarnwick/data/file_tree.h"

#include <algorithm>
#include <functional>

#include "qv-core/files.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptyMarker = ".tarnwick-empty";

std::string os_text(const std::error_code& ec) { return ec.message(); }

bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_symlink(ec);
}

// An entry is a folder by its metadata with links followed; a failed query is not one.
bool entry_is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

qv::Result<void> copy_one_file(const fs::path& from, const fs::path& to) {
  if (std::error_code ec = copy_file_replacing(from, to))
    return qv::fail("copying {} to {}: {}", from.string(), to.string(), os_text(ec));
  return {};
}

// The first two steps of both copies: the destination made, the source listed.
qv::Result<fs::directory_iterator> start_copy(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return qv::fail("creating {}: {}", destination.string(), os_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return qv::fail("reading {}: {}", source.string(), os_text(ec));
  return it;
}

// One file more: counted, and the caller asked whether to go on.
qv::Result<void> count_copied(uint64_t& copied, const CopyTick& tick) {
  ++copied;
  if (tick && !tick(copied)) return qv::fail("{}", kCopyCancelled);
  return {};
}

qv::Result<void> copy_tree_below(const fs::path& source, const fs::path& destination, uint64_t& copied,
                                 const CopyTick& tick) {
  fs::directory_iterator it = QV_TRY(start_copy(source, destination)), end;
  std::error_code ec;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path target = destination / it->path().filename();
    if (is_link(*it)) return qv::fail("copying {}: it is a link, which is not copied", it->path().string());
    if (entry_is_folder(*it)) {
      QV_TRY(copy_tree_below(it->path(), target, copied, tick));
      continue;
    }
    QV_TRY(copy_one_file(it->path(), target));
    QV_TRY(count_copied(copied, tick));
  }
  return {};
}

}  // namespace

namespace {

// The walk of the save trees: what cannot be read is passed over, the rest
// still counted (a walk stopped by its bounds counts what it saw).
void walk_save_tree(const fs::path& root, const std::function<void(const qv::WalkEntry&)>& visit) {
  qv::WalkOptions options;
  options.skip_unreadable = true;
  (void)qv::walk_tree(root, options, [&](const qv::WalkEntry& e) {
    visit(e);
    return qv::WalkStep::Continue;
  });
}

}  // namespace

TreeStats tree_file_stats(const fs::path& root) {
  TreeStats stats;
  walk_save_tree(root, [&](const qv::WalkEntry& e) {
    if (e.type == fs::file_type::directory || e.type == fs::file_type::symlink) return;
    ++stats.files;
    std::error_code ec;
    // The walk read a regular file's time with its size; only other kinds are asked again.
    const auto t = e.type == fs::file_type::regular ? e.write_time : fs::last_write_time(e.path, ec);
    if (!ec) stats.newest = std::max(stats.newest.value_or(INT64_MIN), file_time_ticks(t));
  });
  return stats;
}

std::vector<fs::path> list_tree_files(const fs::path& root) {
  std::vector<fs::path> files;
  walk_save_tree(root, [&](const qv::WalkEntry& e) {
    if (e.type != fs::file_type::directory && e.type != fs::file_type::symlink && e.type != fs::file_type::unknown)
      files.push_back(e.path);
  });
  std::sort(files.begin(), files.end());
  return files;
}

qv::Result<uint64_t> copy_dir_tree(const fs::path& source, const fs::path& destination, const CopyTick& tick) {
  if (path_within(resolved_path(destination), resolved_path(source)))
    return qv::fail("copying {} to {}: the destination lies inside the source", source.string(), destination.string());
  uint64_t copied = 0;
  QV_TRY(copy_tree_below(source, destination, copied, tick));
  return copied;
}

qv::Result<uint64_t> copy_slot_files(const fs::path& source, const fs::path& destination, const CopyTick& tick) {
  fs::directory_iterator it = QV_TRY(start_copy(source, destination)), end;
  std::error_code ec;
  uint64_t copied = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_link(*it)) return qv::fail("copying {}: it is a link, which is not copied", it->path().string());
    if (entry_is_folder(*it)) continue;
    const std::string name = name_text(*it);
    if (name == kEmptyMarker || name.ends_with(".meta")) continue;
    QV_TRY(copy_one_file(it->path(), destination / it->path().filename()));
    QV_TRY(count_copied(copied, tick));
  }
  return copied;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing separator gives an empty last component; it adds nothing.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

}  // namespace tarnwick
