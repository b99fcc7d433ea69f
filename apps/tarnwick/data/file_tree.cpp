#include "tarnwick/data/file_tree.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmptyMarker = ".tarnwick-empty";

std::string os_text(const std::error_code& ec) { return ec.message(); }

// What a refused link leads to, for the text; the link is never followed.
std::string link_text(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  const std::string leads = ec ? std::string("somewhere else") : target.string();
  return fmt::format("copying {}: it is a link to {}, which is not copied", link.string(), leads);
}

// A file or folder a copy made: removed again when the copy fails.
struct CopyRun {
  uint64_t copied = 0;
  std::vector<fs::path> made;  // in the order made; a folder's content is not listed apart
  const CopyTick& tick;
};

qv::Result<void> copy_one_file(const fs::path& from, const fs::path& to, const EntryIdentity& listed) {
  if (std::error_code ec = copy_file_replacing(from, to, &listed)) {
    if (ec == make_error_code(NotAFile::changed)) return qv::fail("copying {}: {}", from.string(), ec.message());
    return qv::fail("copying {} to {}: {}", from.string(), to.string(), os_text(ec));
  }
  return {};
}

// The destination folder, with its parents; the topmost one made is noted.
qv::Result<void> make_destination(const fs::path& destination, CopyRun& run) {
  fs::path missing;
  for (fs::path p = destination; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    missing = p;
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return qv::fail("creating {}: {}", destination.string(), os_text(ec));
  if (!missing.empty()) run.made.push_back(missing);
  return {};
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// One file more: counted, and the caller asked whether to go on.
qv::Result<void> count_copied(CopyRun& run) {
  ++run.copied;
  if (run.tick && !run.tick(run.copied)) return qv::fail("{}", kCopyCancelled);
  return {};
}

// A file of the source, as its listing saw it (`seen`: the error of that
// look), copied to `target`; noted when it is new there and its folder is not
// (a new folder goes whole).
qv::Result<void> copy_listed_file(const fs::path& from, const EntryIdentity& listed, std::error_code seen,
                                  const fs::path& target, bool folder_new, CopyRun& run) {
  if (seen) return qv::fail("copying {} to {}: {}", from.string(), target.string(), os_text(seen));
  if (listed.type == fs::file_type::symlink) return qv::fail("{}", link_text(from));
  const bool is_new = !folder_new && !exists_at(target);
  QV_TRY(copy_one_file(from, target, listed));
  if (is_new) run.made.push_back(target);
  return count_copied(run);
}

// The tree as the save walk sees it, then copied entry by entry: a folder the
// walk could not list is passed over as every save walk passes it, while a
// read that fails after the walk saw the entry ends the copy.
qv::Result<void> copy_walked_tree(const fs::path& source, const fs::path& destination, CopyRun& run) {
  QV_TRY(make_destination(destination, run));
  std::error_code ec;
  fs::directory_iterator probe(source, ec);
  if (ec) return qv::fail("reading {}: {}", source.string(), os_text(ec));
  struct Entry {
    qv::WalkEntry walked;
    EntryIdentity listed;
    std::error_code seen;
  };
  std::vector<Entry> entries;
  std::optional<std::string> refused;
  QV_TRY(walk_save_tree(source, [&](const qv::WalkEntry& e) {
    if (refused) return;
    if (e.link) {
      refused = link_text(e.path);
      return;
    }
    // Taken as it is listed, and compared with what is opened when it is copied.
    Entry entry{e, {}, {}};
    entry.seen = entry_identity(e.path, entry.listed);
    entries.push_back(std::move(entry));
  }));
  if (refused) return qv::fail("{}", *refused);
  // The folders made here: what lies in them goes with them, so it is not noted apart.
  std::set<fs::path> new_folders;
  if (!run.made.empty()) new_folders.insert(destination);
  for (const Entry& e : entries) {
    const fs::path target = destination / e.walked.relative;
    const bool parent_new = new_folders.contains(target.parent_path());
    if (e.walked.type != fs::file_type::directory) {
      QV_TRY(copy_listed_file(e.walked.path, e.listed, e.seen, target, parent_new, run));
      continue;
    }
    // The folder is still the one walked: a link put in its place is not copied through.
    EntryIdentity now;
    if (std::error_code id = entry_identity(e.walked.path, now))
      return qv::fail("reading {}: {}", e.walked.path.string(), os_text(id));
    if (now.type != fs::file_type::directory || now.device != e.listed.device || now.inode != e.listed.inode)
      return qv::fail("copying {}: {}", e.walked.path.string(), make_error_code(NotAFile::changed).message());
    const bool existed = exists_at(target);
    fs::create_directory(target, ec);
    if (ec) return qv::fail("creating {}: {}", target.string(), os_text(ec));
    if (!existed) {
      new_folders.insert(target);
      if (!parent_new) run.made.push_back(target);
    }
  }
  return {};
}

}  // namespace

qv::Result<void> walk_save_tree(const fs::path& root, const std::function<void(const qv::WalkEntry&)>& visit) {
  qv::WalkOptions options;
  options.skip_unreadable = true;
  return qv::walk_tree(root, options, [&](const qv::WalkEntry& e) {
    visit(e);
    return qv::WalkStep::Continue;
  });
}

TreeStats tree_file_stats(const fs::path& root) {
  TreeStats stats;
  (void)walk_save_tree(root, [&](const qv::WalkEntry& e) {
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
  (void)walk_save_tree(root, [&](const qv::WalkEntry& e) {
    if (e.type != fs::file_type::directory && e.type != fs::file_type::symlink && e.type != fs::file_type::unknown)
      files.push_back(e.path);
  });
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// What a failed copy made is removed, newest first; what it replaced stays replaced.
void remove_made(const CopyRun& run) {
  for (auto it = run.made.rbegin(); it != run.made.rend(); ++it) (void)qv::remove_tree(*it);
}

}  // namespace

qv::Result<uint64_t> copy_dir_tree(const fs::path& source, const fs::path& destination, const CopyTick& tick) {
  if (path_within(resolved_path(destination), resolved_path(source)))
    return qv::fail("copying {} to {}: the destination lies inside the source", source.string(), destination.string());
  CopyRun run{.copied = 0, .made = {}, .tick = tick};
  if (auto copied = copy_walked_tree(source, destination, run); !copied) {
    remove_made(run);
    return std::unexpected(copied.error());
  }
  return run.copied;
}

qv::Result<uint64_t> copy_slot_files(const fs::path& source, const fs::path& destination, const CopyTick& tick) {
  CopyRun run{.copied = 0, .made = {}, .tick = tick};
  auto copy = [&]() -> qv::Result<void> {
    QV_TRY(make_destination(destination, run));
    std::error_code ec;
    fs::directory_iterator it(source, ec), end;
    if (ec) return qv::fail("reading {}: {}", source.string(), os_text(ec));
    const bool folder_new = !run.made.empty();
    for (; it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_symlink(type_ec)) return qv::fail("{}", link_text(it->path()));
      if (it->is_directory(type_ec)) continue;
      const std::string name = name_text(*it);
      if (name == kEmptyMarker || name.ends_with(".meta")) continue;
      EntryIdentity listed;
      const std::error_code seen = entry_identity(it->path(), listed);
      QV_TRY(copy_listed_file(it->path(), listed, seen, destination / it->path().filename(), folder_new, run));
    }
    // A listing cut short would copy part of the slots as if they were all.
    if (ec) return qv::fail("reading {}: {}", source.string(), os_text(ec));
    return {};
  };
  if (auto copied = copy(); !copied) {
    remove_made(run);
    return std::unexpected(copied.error());
  }
  return run.copied;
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
