/*
 * Downloads a release, checks its digest, unpacks it and switches its files into the launcher and
 * engine folders so that the change can be finished or undone after a kill. ReleaseSwitch stages
 * copies beside the files in use, writes a journal, then renames; the running executable is left
 * to a script that acts once this process has ended. The next start reads the journal through
 * finish_pending_update and goes forward or back by the version that is running. Leftovers may be
 * removed only after that, since the clean-up deletes the record and the unpacked release it
 * reads.
 */
#include "tarnwick/diagnostics/update.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/json_reader.h"
#include "qv-core/json_writer.h"
#include "qv-core/utf8.h"
#include "qv-platform/dir_links.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "qv-platform/system.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/fetch.h"
#include "tarnwick/diagnostics/update_temp.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/mods/mods.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// For messages only: the text may lose characters, so paths that are read back go through
// generic_text instead.
std::string shown(const fs::path& p) { return qv::utf8_lossy(p.string()); }

qv::Error io_error(const std::error_code& ec) { return qv::Error::format("{}", ec.message()); }

qv::Error creating_error(const fs::path& folder, const std::error_code& ec) {
  return qv::Error::format("creating {}: {}", shown(folder), ec.message());
}

qv::Error link_error(const fs::path& relative) {
  return qv::Error::format("the download holds a link: {}", qv::utf8_lossy(relative.generic_string()));
}

// The entries of a folder in the system's listing order; unreadable entries skipped.
qv::Result<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return qv::fail(qv::Error::format("reading {}: {}", shown(folder), ec.message()));
  std::vector<fs::directory_entry> entries;
  // A failing increment turns the iterator into the end one, so the loop stops normally and `ec`
  // alone tells a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  // A listing cut short would install part of a release as if it were all.
  if (ec) return qv::fail(qv::Error::format("reading {}: {}", shown(folder), ec.message()));
  return entries;
}

// The type of the entry itself, with links not followed, so that callers can refuse a link instead
// of copying what it points to.
fs::file_type own_type(const fs::directory_entry& e) {
  std::error_code ec;
  const fs::file_status st = e.symlink_status(ec);
  // Reported as a file, such an entry reaches the copy, where a failure is named, instead of being
  // left out silently.
  if (ec) return fs::file_type::regular;  // unexaminable counts as a file
  // A junction reads as a folder to the standard library on Windows: it is a link all the same.
  if (st.type() == fs::file_type::directory && qv::platform::is_dir_link(e.path())) return fs::file_type::symlink;
  return st.type();
}

// False for a link or junction to a folder, and also when the path is missing or cannot be
// examined.
bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !qv::platform::is_dir_link(p);
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// `relative` equals `kept` or lies below it, component by component.
bool lies_under(const fs::path& relative, std::string_view kept) {
  // Whole components are compared: with "a/b" kept, "a/b/c" matches, while "a/bc" differs in its
  // second part and "a" runs out too early. An empty `relative`, the root of a copy, is not under
  // any non-empty `kept`.
  const fs::path k = qv::platform::native_relative(kept);
  auto r = relative.begin();
  for (auto part = k.begin(); part != k.end(); ++part, ++r)
    if (r == relative.end() || *r != *part) return false;
  return true;
}

std::string name_text(const fs::path& p) { return qv::utf8_lossy(p.filename().string()); }

}  // namespace

// ---------------------------------------------------------------- places

std::optional<fs::path> old_launcher_path() {
  auto exe = qv::platform::executable_path();
  if (!exe) return std::nullopt;
  fs::path old = *exe;
  // Appends to the name without a separator: "x.exe" becomes "x.exe.old", beside the original.
  old += ".old";
  return old;
}

// Tries the data folder's logs first, then the update's temporary folder, then the system's, so
// the caller gets a path even when no data folder can be used.
fs::path update_log_path() {
  if (auto data = data_dir()) {
    std::error_code ec;
    fs::create_directories(*data / "logs", ec);
    if (!ec) return *data / "logs" / "update.log";
  }
  auto temp = update_temp_dir();
  return (temp ? *temp : fs::temp_directory_path()) / "tarnwick-update.log";
}

// Empty when there is no data folder; the update then runs without a place for its failure note.
std::optional<fs::path> update_failed_path() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "update-failed.txt";
}

// ---------------------------------------------------------------- installing files

namespace {

// Index 0 is the launcher folder and 1 the engine folder, here and in the journal. The work folder
// lies inside its own root, so the renames of a switch normally stay on one volume, where a rename
// is possible.
fs::path root_work(const fs::path& root, size_t index) {
  return root / std::string(index == 0 ? kUpdateRollbackName : kEngineRollbackName);
}

// Looks at the path itself, so a link whose target is gone still counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  const fs::file_type t = fs::symlink_status(p, ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

// Both renames of one file's switch, or their undoing; errors name the move.
qv::Result<void> move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A failure here is not reported by itself: the rename that follows overwrites `ec` and fails on
  // the missing folder.
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
  if (ec) return qv::fail(qv::Error::format("moving {} to {}: {}", shown(from), shown(to), ec.message()));
  return {};
}

// What a switch needs to be finished or undone by another process: both roots by index, and each
// file and folder as a root index with a path relative to that root.
struct Journal {
  std::string version;
  bool switching = false;  // false: only staged, nothing in place changed yet
  fs::path roots[2];
  // Folders are listed parents before children; run_backward removes them in reverse and relies on
  // that order.
  std::vector<std::pair<size_t, fs::path>> files, folders;
};

// UTF-8 with forward slashes, the form the journal stores; from_text turns it back into a path.
std::string generic_text(const fs::path& p) {
  const std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

fs::path from_text(const std::string& t) { return fs::path(std::u8string(t.begin(), t.end())); }

// Writes the journal into the launcher root's work folder, whichever roots its entries name, so
// the next start has one place to look.
qv::Result<void> write_journal(const fs::path& launcher_folder, const Journal& j) {
  qv::json::Writer w(qv::json::Layout::indented);
  w.begin_object();
  w.key("version");
  w.string(j.version);
  w.key("state");
  w.string(j.switching ? "switching" : "staging");
  w.key("roots");
  w.begin_array();
  for (const fs::path& r : j.roots) w.string(generic_text(r));
  w.end_array();
  for (auto [key, list] : {std::pair{"files", &j.files}, std::pair{"folders", &j.folders}}) {
    w.key(key);
    w.begin_array();
    // An entry is a pair of root index and path, such as [1, "src/a.cpp"] for a file of the
    // engine.
    for (const auto& [root, rel] : *list) {
      w.begin_array();
      w.uint(root);
      w.string(generic_text(rel));
      w.end_array();
    }
    w.end_array();
  }
  w.end_object();
  const std::string text = QV_TRY(std::move(w).finish());
  const fs::path folder = root_work(launcher_folder, 0);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail(creating_error(folder, ec));
  // Replaced in one step, so the change from "staging" to "switching" is seen either whole or not
  // at all.
  return qv::write_file_atomic(folder / std::string(kUpdateJournalName), text);
}

// Gives nothing both for a missing journal and for a malformed one; recover_update_journal tells
// the two apart by looking for the file.
std::optional<Journal> read_journal(const fs::path& launcher_folder) {
  auto text = qv::read_text_file(root_work(launcher_folder, 0) / std::string(kUpdateJournalName));
  if (!text) return std::nullopt;
  auto root = qv::json::parse(*text);
  if (!root || root->kind() != qv::json::Kind::Object) return std::nullopt;
  const qv::json::Value* version = root->find("version");
  const qv::json::Value* state = root->find("state");
  const qv::json::Value* roots = root->find("roots");
  if (!version || version->kind() != qv::json::Kind::String || !state || state->kind() != qv::json::Kind::String ||
      !roots || roots->kind() != qv::json::Kind::Array || roots->items().size() != 2)
    return std::nullopt;
  Journal j;
  j.version = version->str();
  // Any state other than "switching" reads as staged only, for which run_backward moves no file
  // back.
  j.switching = state->str() == "switching";
  for (size_t i = 0; i < 2; ++i) {
    if (roots->items()[i].kind() != qv::json::Kind::String) return std::nullopt;
    j.roots[i] = from_text(roots->items()[i].str());
  }
  for (auto [key, list] : {std::pair{"files", &j.files}, std::pair{"folders", &j.folders}}) {
    const qv::json::Value* items = root->find(key);
    if (!items || items->kind() != qv::json::Kind::Array) return std::nullopt;
    for (const qv::json::Value& item : items->items()) {
      if (item.kind() != qv::json::Kind::Array || item.items().size() != 2) return std::nullopt;
      const qv::json::Value& r = item.items()[0];
      const qv::json::Value& rel = item.items()[1];
      // The index goes straight into roots[] and the path decides what is later moved or deleted,
      // so one entry that fails these checks voids the whole journal.
      if (r.kind() != qv::json::Kind::UInt || r.as_uint() > 1 || rel.kind() != qv::json::Kind::String ||
          !qv::check_safe_name(rel.str()))
        return std::nullopt;
      list->emplace_back(size_t(r.as_uint()), from_text(rel.str()));
    }
  }
  return j;
}

// One file switched in: the old one into the root's "old", the staged one into its place.
qv::Result<void> switch_file(const fs::path& root, size_t index, const fs::path& rel) {
  // The three places tell how far a file has come: staged in "new", in use at `target`, or set
  // aside in "old". Each step looks at them first, so run_forward can be repeated after a kill.
  const fs::path target = root / rel, fresh = root_work(root, index) / "new" / rel,
                 old = root_work(root, index) / "old" / rel;
  if (!present(fresh)) return {};  // done before
  // A file new in this release has no target to set aside. One already in "old" is the version
  // from before the switch and must not be overwritten by a second pass.
  if (present(target) && !present(old)) QV_TRY(move(target, old));
  return move(fresh, target);
}

// One file put back as it was before the switch.
void unswitch_file(const fs::path& root, size_t index, const fs::path& rel) {
  // Undoes switch_file from the same three places, whichever of its two renames was the last to
  // happen.
  const fs::path target = root / rel, fresh = root_work(root, index) / "new" / rel,
                 old = root_work(root, index) / "old" / rel;
  std::error_code ec;
  // Still staged means the second rename never happened, so whatever is at `target` is the old
  // file and must stay.
  if (present(fresh)) {
    if (!present(target) && present(old)) (void)move(old, target);  // half way: the old one was moved out
    return;
  }
  // The staged file has gone into place, so `target` is the new one. Without an "old" copy the
  // file did not exist before the release, and removing it is the whole undo.
  fs::remove(target, ec);
  if (present(old)) (void)move(old, target);
}

// The launcher's work folder goes last because it holds the journal: a finished forward run cut
// short between the two removals is still found and completed at the next start.
void drop_work(const Journal& j) {
  (void)qv::remove_tree(root_work(j.roots[1], 1));
  (void)qv::remove_tree(root_work(j.roots[0], 0));
}

// Stops at the first failure and leaves the journal on disk; undoing or retrying is up to the
// caller. Folders that already exist are no error, so a second run passes over them.
qv::Result<void> run_forward(const Journal& j) {
  for (const auto& [root, rel] : j.folders) {
    std::error_code ec;
    fs::create_directories(j.roots[root] / rel, ec);
    if (ec) return qv::fail(creating_error(j.roots[root] / rel, ec));
  }
  for (const auto& [root, rel] : j.files) QV_TRY(switch_file(j.roots[root], root, rel));
  return {};
}

void run_backward(const Journal& j) {
  // Under a staging journal nothing in place has changed, so only the recorded folders and the
  // work folders need attention.
  if (j.switching)
    for (auto it = j.files.rbegin(); it != j.files.rend(); ++it) unswitch_file(j.roots[it->first], it->first, it->second);
  std::error_code ec;
  // Children go before their parents. fs::remove takes only an empty folder, so one that has since
  // gained other files stays.
  for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) fs::remove(j.roots[it->first] / it->second, ec);
  drop_work(j);
}

// "v0.2" and "0.2.0" are the same version. When either text is no version, as with "nightly", the
// texts themselves must be equal.
bool same_version(std::string_view a, std::string_view b) {
  const auto va = parse_version(a), vb = parse_version(b);
  return va && vb ? *va == *vb : a == b;
}

}  // namespace

// The order of the roots is fixed: root_work picks the work folder's name by this index, and the
// journal stores it.
ReleaseSwitch::ReleaseSwitch(fs::path launcher_folder, fs::path engine, std::string version)
    : roots_{std::move(launcher_folder), std::move(engine)}, version_(std::move(version)) {}

qv::Result<ReleaseSwitch::Entry> ReleaseSwitch::locate(const fs::path& target) const {
  // The engine first: it may lie inside the launcher folder.
  for (size_t i : {size_t(1), size_t(0)}) {
    // Works on the path text alone, so the target need not exist. With the engine in "L/engine/x",
    // the file "L/engine/x/src/a" becomes "src/a" of root 1, where the launcher root would have
    // given "engine/x/src/a".
    const fs::path rel = target.lexically_relative(roots_[i]);
    // A leading ".." lies outside this root and "." is the root itself. The engine folder is
    // therefore recorded as a folder of the launcher root when it lies inside it.
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return Entry{i, rel};
  }
  return qv::fail(qv::Error::format("{} lies outside the launcher and engine folders", shown(target)));
}

// Records the missing folders without making them: those below a root are created by commit and
// removed again by a rollback.
qv::Result<void> ReleaseSwitch::create_folder(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && !present(p); p = p.parent_path()) {
    missing.push_back(p);
    // The top of a path is its own parent, so without this the walk up would not end on a missing
    // drive.
    if (p == p.parent_path()) break;
  }
  // A file, link or junction of that name is refused, so nothing is installed through a link to
  // somewhere else.
  if (present(folder) && !is_plain_folder(folder))
    return qv::fail(qv::Error::format("creating {}: {}", shown(folder), "it is not a folder"));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto entry = locate(*it);
    if (!entry) {
      // Above both roots (a launcher folder not made yet): made now, nothing of ours to undo.
      std::error_code ec;
      fs::create_directories(*it, ec);
      if (ec) return qv::fail(creating_error(*it, ec));
      continue;
    }
    // Recorded folders are not on disk yet, so each sibling finds the same missing parents again;
    // they are listed once.
    if (std::ranges::find_if(folders_, [&](const Entry& e) { return e.root == entry->root && e.relative == entry->relative; }) ==
        folders_.end())
      folders_.push_back(*entry);
  }
  return {};
}

// Copies the source into the root's "new" folder and leaves the target alone. Nothing is replaced
// until commit.
qv::Result<void> ReleaseSwitch::stage(const fs::path& source, const fs::path& target) {
  const auto copying = [&](std::string_view why) {
    return qv::fail(qv::Error::format("copying {} to {}: {}", shown(source), shown(target), why));
  };
  const Entry entry = QV_TRY(locate(target));
  if (!journal_written_) {
    // Written before the first staged file, so that a kill while staging leaves a record of where.
    Journal j{version_, false, {roots_[0], roots_[1]}, {}, {}};
    QV_TRY(write_journal(roots_[0], j));
    journal_written_ = true;
  }
  std::error_code ec;
  const fs::file_type existing = fs::symlink_status(target, ec).type();
  // Refused here, before anything in place has changed, instead of having the folder moved aside
  // by the switch.
  if (existing == fs::file_type::directory) return copying("a folder of that name is in the way");
  const fs::path fresh = root_work(roots_[entry.root], entry.root) / "new" / entry.relative;
  fs::create_directories(fresh.parent_path(), ec);
  if (ec) return qv::fail(creating_error(fresh.parent_path(), ec));
  if (!fs::copy_file(source, fresh, fs::copy_options::overwrite_existing, ec)) return copying(ec.message());
  // Noted only after the copy worked, so the journal written by commit lists files that were
  // really staged.
  files_.push_back(entry);
  return {};
}

// To be called once all files are staged. The journal says "switching" before the first rename, so
// a kill among the renames can be put right at the next start. On failure the caller has to call
// roll_back.
qv::Result<void> ReleaseSwitch::commit() {
  Journal j{version_, true, {roots_[0], roots_[1]}, {}, {}};
  for (const Entry& e : files_) j.files.emplace_back(e.root, e.relative);
  for (const Entry& e : folders_) j.folders.emplace_back(e.root, e.relative);
  QV_TRY(write_journal(roots_[0], j));
  journal_written_ = true;
  return run_forward(j);
}

void ReleaseSwitch::roll_back() {
  Journal j;
  // The journal on disk decides how much to undo: after a failed commit it lists the files to put
  // back, before commit it says that none were moved.
  if (auto on_disk = read_journal(roots_[0])) {
    j = std::move(*on_disk);
  } else {
    // With no readable journal only the work folders are dropped and no file in place is touched.
    j = Journal{version_, false, {roots_[0], roots_[1]}, {}, {}};
  }
  run_backward(j);
  files_.clear();
  folders_.clear();
  journal_written_ = false;
}

// Stages a folder tree and returns the number of files staged. `relative` grows along with
// `target`, so the skips are matched against paths from the root of the copy; a skipped branch
// counts 0.
qv::Result<uint64_t> copy_tree(const fs::path& source, const fs::path& target, const fs::path& relative,
                               std::span<const std::string_view> skips, ReleaseSwitch& journal) {
  for (std::string_view kept : skips)
    if (lies_under(relative, kept)) return 0;
  QV_TRY(journal.create_folder(target));
  const auto entries = QV_TRY(list_folder(source));
  uint64_t copied = 0;
  for (const fs::directory_entry& e : entries) {
    const fs::path name = e.path().filename();
    switch (own_type(e)) {
      case fs::file_type::directory:
        copied += QV_TRY(copy_tree(e.path(), target / name, relative / name, skips, journal));
        break;
      case fs::file_type::regular:
        QV_TRY(journal.stage(e.path(), target / name));
        ++copied;
        break;
      // A link, or anything else that is neither file nor folder, stops the whole install instead
      // of being followed or left out.
      default:
        return qv::fail(link_error(relative / name));
    }
  }
  return copied;
}

// Stages the release in two parts: what lies beside the executable goes into the launcher folder,
// and the engine sources go to `engine`, wherever that is. The count covers both. Nothing is
// switched before the caller commits.
qv::Result<uint64_t> install_engine_sources(const fs::path& release, const fs::path& launcher_folder,
                                            const fs::path& engine, ReleaseSwitch& journal) {
  const fs::path source = release / "engine" / "ravk-recomp";
  if (!is_plain_folder(source)) return qv::fail(qv::Error("the release has no engine/ravk-recomp folder"));
  QV_TRY(journal.create_folder(launcher_folder));
  const auto entries = QV_TRY(list_folder(release));
  // Compared in lower case. The engine is copied separately below, the executable is running and
  // gets replaced by the update script, and the data folder and portable.txt of the installation
  // stay as they are.
  static constexpr std::string_view kNotBeside[] = {"data", "engine", "portable.txt", "tarnwick.exe"};
  uint64_t copied = 0;
  for (const fs::directory_entry& e : entries) {
    const std::string lower = qv::ascii_lowercase(name_text(e.path()));
    if (std::ranges::find(kNotBeside, lower) != std::end(kNotBeside)) continue;
    const fs::path target = launcher_folder / e.path().filename();
    switch (own_type(e)) {
      case fs::file_type::directory:
        copied += QV_TRY(copy_tree(e.path(), target, {}, {}, journal));
        break;
      case fs::file_type::regular:
        QV_TRY(journal.stage(e.path(), target));
        ++copied;
        break;
      default:
        return qv::fail(link_error(e.path().filename()));
    }
  }
  // The kept engine folders are passed as skips, so a release that contains them does not touch
  // the installed ones.
  copied += QV_TRY(copy_tree(source, engine, {}, KEPT_ENGINE_FOLDERS, journal));
  return copied;
}

// `depth` is the number of levels to go down; 0 looks in this folder alone. Folders are entered as
// they are listed, so a copy in an earlier subfolder wins over one listed later here.
std::optional<fs::path> find_launcher_exe(const fs::path& folder, unsigned depth) {
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const fs::directory_entry& e : *entries) {
    if (own_type(e) == fs::file_type::directory) {
      if (depth > 0)
        if (auto hit = find_launcher_exe(e.path(), depth - 1)) return hit;
      continue;
    }
    if (qv::equal_ignoring_ascii_case(name_text(e.path()), "Tarnwick.exe")) return e.path();
  }
  return std::nullopt;
}

std::optional<fs::path> find_unpacked_release(const fs::path& folder, std::string_view wanted) {
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  // A wanted tag that is no version finds nothing, since the folders are matched by version.
  const auto own = parse_version(wanted);
  if (!own) return std::nullopt;
  for (const fs::directory_entry& e : *entries) {
    if (own_type(e) != fs::file_type::directory) continue;
    const std::string name = name_text(e.path());
    const size_t dash = name.find('-');
    // The version is read after the first dash: "app-0.2.0-x64" gives "0.2.0-x64", which parses as
    // 0.2.0. A name without a dash is read whole.
    const auto version = parse_version(dash == std::string::npos ? std::string_view(name)
                                                                 : std::string_view(name).substr(dash + 1));
    if (!version || version != own) continue;
    // A matching name is not enough: the folder must also have the two parts expected of an
    // unpacked release.
    if (is_plain_file(e.path() / "docs" / "PACKAGE.md") && is_plain_folder(e.path() / "engine" / "ravk-recomp"))
      return e.path();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the install

namespace {

// Ties an unpacked release to its download: the tag, the zip's name within the work folder, and
// the digest it had when it was checked.
struct UpdateRecord {
  std::string tag, zip, sha256;
};

qv::Result<void> write_record(const fs::path& work, const UpdateRecord& r) {
  qv::json::Writer w(qv::json::Layout::indented);
  w.begin_object();
  w.key("tag");
  w.string(r.tag);
  w.key("zip");
  w.string(r.zip);
  w.key("sha256");
  w.string(r.sha256);
  w.end_object();
  const std::string text = QV_TRY(std::move(w).finish());
  return qv::write_file_atomic(work / kUpdateRecordName, text);
}

std::optional<UpdateRecord> read_record(const fs::path& work) {
  auto text = qv::read_text_file(work / kUpdateRecordName);
  if (!text) return std::nullopt;
  auto root = qv::json::parse(*text);
  if (!root || root->kind() != qv::json::Kind::Object) return std::nullopt;
  UpdateRecord r;
  for (auto [key, out] : {std::pair{"tag", &r.tag}, std::pair{"zip", &r.zip}, std::pair{"sha256", &r.sha256}}) {
    const qv::json::Value* v = root->find(key);
    if (!v || v->kind() != qv::json::Kind::String) return std::nullopt;
    *out = v->str();
  }
  return r;
}

// The work folder's download is still the one the record names, byte for byte.
bool recorded_download_matches(const fs::path& work) {
  auto record = read_record(work);
  // The name is joined to the work folder, so a record whose name safe_folder_name would alter is
  // refused before any file is opened.
  if (!record || record->zip.empty() || record->zip != safe_folder_name(record->zip)) return false;
  auto digest = qv::file_sha256_hex(work / record->zip);
  return digest && *digest == record->sha256;
}

// curl's --max-filesize for the release zip: far above any launcher release;
// the published digest is the check that counts.
constexpr uint64_t kReleaseDownloadCap = uint64_t{4} << 30;

std::string trimmed(std::string_view text) { return std::string(qv::trim_whitespace(text)); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Steps 1 to 13: the download checked and unpacked; the executable found in it.
struct Unpacked {
  fs::path exe, release_folder;
};

qv::Result<Unpacked> download_and_unpack(const UpdateJob& job, const fs::path& work) {
  if (!job.release.asset) return qv::fail(qv::Error("that release has no Windows download"));
  const ReleaseAsset& asset = *job.release.asset;
  if (!asset.url.starts_with("https://")) return qv::fail(qv::Error("the download address is not https"));
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return qv::fail(creating_error(work, ec));
  const std::string zip_name = safe_folder_name(asset.name);
  const fs::path zip = work / zip_name;
  // The old record goes before the new download starts; otherwise a kill in between could leave it
  // describing a different zip.
  remove_quietly(work / kUpdateRecordName);
  remove_quietly(zip);

  FetchRequest request;
  request.url = asset.url;
  request.user_agent = fmt::format("Tarnwick/{}", LAUNCHER_VERSION);
  request.max_bytes = kReleaseDownloadCap;
  request.max_time = job.download_limit;
  request.failure = "the download failed";
  QV_TRY(curl_download(request, zip));

  // Nothing of the download is unpacked, let alone run, before it matches.
  auto digest = qv::file_sha256_hex(zip);
  // A zip that cannot be read counts as a mismatch, and the file is removed either way.
  if (!digest || *digest != asset.sha256) {
    remove_quietly(zip);
    return qv::fail(qv::Error("the download does not match its published digest"));
  }
  // Written only after the digest matched, so finish_pending_update can take a record as the sign
  // of a completed download.
  QV_TRY(write_record(work, {job.tag, zip_name, *digest}));

  // Emptied first, so files of an earlier release cannot be found or installed along with this
  // one.
  const fs::path unpacked = work / "unpacked";
  (void)qv::remove_tree(unpacked);
  fs::create_directories(unpacked, ec);
  if (ec) return qv::fail(io_error(ec));
  QV_TRY(tar_unpack(zip, unpacked, "the download holds a link: {}", "the download could not be unpacked"));

  // Looks in the unpacked folder and up to three levels below it; the folder holding the
  // executable is taken as the release's root.
  auto exe = find_launcher_exe(unpacked, 3);
  if (!exe) return qv::fail(qv::Error("the download has no Tarnwick.exe in it"));
  return Unpacked{*exe, exe->parent_path()};
}

// Brings a tag into the three-number form: "v0.2" becomes "0.2.0". A tag that is no version is
// kept, without its outer whitespace.
std::string version_text(const std::string& tag) {
  if (auto v = parse_version(tag)) return fmt::format("{}.{}.{}", v->major, v->minor, v->patch);
  return trimmed(tag);
}

}  // namespace

qv::Result<LauncherCopies> stage_launcher_copies(const fs::path& new_exe, const fs::path& launcher) {
  // Both paths start as the launcher's own and only gain a suffix, so the copies lie beside it and
  // can later be renamed into place.
  LauncherCopies copies{launcher, launcher};
  copies.staged += std::string(kStagedLauncherSuffix);
  copies.backup += std::string(kLauncherBackupSuffix);
  std::error_code ec;
  if (!fs::copy_file(new_exe, copies.staged, fs::copy_options::overwrite_existing, ec))
    return qv::fail("staging the new launcher: {}", ec.message());
  // The backup first, so that nothing is replaced before it exists; it takes
  // the place of the last update's .old only once this one has gone through.
  if (!fs::copy_file(launcher, copies.backup, fs::copy_options::overwrite_existing, ec)) {
    // The backup is removed too, since a failed copy may have left part of it.
    remove_quietly(copies.staged);
    remove_quietly(copies.backup);
    return qv::fail("keeping the current version: {}", ec.message());
  }
  return copies;
}

// Runs the whole install: download, launcher copies, staging, commit, backup kept as .old, and the
// script last. From the staging on, a failure goes through `fail`, which undoes the switch before
// it removes the launcher copies.
UpdateOutcome install_update(const UpdateJob& job) {
  const fs::path work = job.temp / kUpdateWorkName;
  auto unpacked = download_and_unpack(job, work);
  if (!unpacked) return std::unexpected(unpacked.error().text());
  if (!job.launcher || job.launcher->filename().empty()) return std::unexpected("the launcher's own path is unknown");
  const fs::path& launcher = *job.launcher;
  const fs::path launcher_folder = launcher.parent_path();
  if (launcher_folder.empty()) return std::unexpected("the launcher's folder is unknown");
  if (unpacked->release_folder.empty()) return std::unexpected("the download has no release folder");
  const fs::path engine = job.engine.value_or(launcher_folder / "engine" / "ravk-recomp");

  auto copies = stage_launcher_copies(unpacked->exe, launcher);
  if (!copies) return std::unexpected(copies.error().text());
  const fs::path &staged = copies->staged, &backup = copies->backup;
  fs::path old = launcher;
  old += ".old";
  std::error_code ec;
  // The version is stored in the journal, where the next start compares it with the version
  // running.
  ReleaseSwitch journal(launcher_folder, engine, version_text(job.tag));
  const auto fail = [&](std::string text) -> UpdateOutcome {
    journal.roll_back();
    remove_quietly(staged);
    remove_quietly(backup);
    return std::unexpected(std::move(text));
  };
  if (auto installed = install_engine_sources(unpacked->release_folder, launcher_folder, engine, journal); !installed)
    return fail(installed.error().text());
  if (auto switched = journal.commit(); !switched) return fail(switched.error().text());
  // Only now is the .old of the update before replaced: the new files are in place, and an earlier
  // failure leaves it untouched.
  fs::rename(backup, old, ec);
  if (ec) return fail(fmt::format("keeping the current version: {}", ec.message()));
  stamp_carried_by(engine, version_text(job.tag));
  if (auto script = write_update_script({staged, launcher, job.log, job.failure_note}, job.temp, job.pid, job.waits);
      !script)
    return fail(script.error().text());
  // The journal stays behind on success. Whether the script replaced the executable is not known
  // yet, and the next start finds out from its own version.
  return {};
}

// Gathers the paths and the process id for install_update and puts the outcome into the slot, also
// when there is no temporary folder, so that whoever reads the slot gets an answer.
void update_install_thread(ReleaseInfo release, std::string tag, std::optional<fs::path> engine,
                           qv::SharedSlot<UpdateOutcome> slot) {
  UpdateJob job;
  job.release = std::move(release);
  job.tag = std::move(tag);
  job.engine = std::move(engine);
  auto temp = update_temp_dir();
  if (!temp) {
    slot.set(std::unexpected(temp.error().text()));
    return;
  }
  job.temp = *temp;
  // If the path is unknown the launcher stays unset, and install_update reports that.
  if (auto exe = qv::platform::executable_path()) job.launcher = *exe;
  job.pid = qv::platform::current_process_id();
  job.log = update_log_path();
  job.failure_note = update_failed_path();
  slot.set(install_update(job));
}

// ---------------------------------------------------------------- the next start

std::optional<UpdateResult> recover_update_journal(const PendingUpdatePlaces& places) {
  const fs::path file = places.launcher_folder / std::string(kUpdateRollbackName) / std::string(kUpdateJournalName);
  auto journal = read_journal(places.launcher_folder);
  if (!journal) {
    // No journal at all: the caller goes on to look for a downloaded release.
    if (!present(file)) return std::nullopt;
    // Written atomically: an unreadable one is none of ours; the rollback folder stays for a person to look at.
    return UpdateFailed{fmt::format("{} cannot be read", shown(file))};
  }
  // The launcher running is the one installed: the swap went through, so its files go in too.
  if (journal->switching && same_version(journal->version, places.running_version)) {
    // Files already switched are passed over. On failure the journal is kept, so the next start
    // tries again.
    if (auto done = run_forward(*journal); !done) return UpdateFailed{done.error().text()};
    drop_work(*journal);
    return UpdateFinished{0};
  }
  // With a journal for 0.2.0 and 0.1.40 running, the executable was not replaced, so the files of
  // 0.2.0 are taken out again and the old ones put back.
  run_backward(*journal);
  stamp_carried_by(places.engine, places.running_version);
  if (!journal->switching) return UpdateNone{};  // only staged: nothing in place had changed
  return UpdateRolledBack{journal->version};
}

UpdateResult finish_pending_update(const PendingUpdatePlaces& places) {
  if (auto recovered = recover_update_journal(places)) {
    // UpdateNone here means that only staged copies were cleared away, so the search for a
    // downloaded release still goes on.
    if (!std::holds_alternative<UpdateNone>(*recovered)) return *recovered;
  }
  const fs::path work = places.temp / kUpdateWorkName;
  // The record names the version that was being installed; only when that is
  // the one running is its release ours to finish.
  const auto record = read_record(work);
  if (!record) return UpdateNone{};
  const std::string version = version_text(record->tag);
  if (!same_version(version, places.running_version)) return UpdateNone{};
  auto release = find_unpacked_release(work / "unpacked", version);
  if (!release) return UpdateNone{};
  // Whatever else lies there is not ours to install.
  if (!recorded_download_matches(work)) return UpdateNone{};
  // install_update copies the executable and leaves the original in the release folder, so its own
  // updates skip this branch. A release folder without the executable has its files installed here
  // by the same staged switch.
  if (!find_launcher_exe(*release, 0)) {
    ReleaseSwitch journal(places.launcher_folder, places.engine, version);
    auto installed = install_engine_sources(*release, places.launcher_folder, places.engine, journal);
    if (installed) {
      // A failed commit is folded into `installed`, so staging and switching share one way back.
      if (auto switched = journal.commit(); !switched) installed = std::unexpected(switched.error());
    }
    if (!installed) {
      journal.roll_back();
      return UpdateFailed{installed.error().text()};
    }
    (void)qv::remove_tree(places.launcher_folder / std::string(kUpdateRollbackName));
    (void)qv::remove_tree(places.engine / std::string(kEngineRollbackName));
    stamp_carried_by(places.engine, places.running_version);
    return UpdateFinished{*installed};
  }
  stamp_carried_by(places.engine, places.running_version);
  return UpdateFinished{0};
}

// Fills in the real places, with the engine beside the executable when none is located. Without an
// executable folder or a temporary one there is nothing to finish.
UpdateResult finish_pending_update() {
  auto folder = exe_dir();
  auto temp = update_temp_dir();
  if (!folder || !temp) return UpdateNone{};
  return finish_pending_update({*temp, *folder, locate_engine().value_or(*folder / "engine" / "ravk-recomp")});
}

namespace {

// An update script still to run or running: the launcher whose id its name
// holds still runs (the script waits for it), or a shell has it open.
bool update_script_live(const fs::path& script) {
  const std::string name = name_text(script);
  int64_t pid = 0;
  // Relies on the caller having checked the prefix; substr throws on a name shorter than that.
  const std::string_view digits = std::string_view(name).substr(kUpdateScriptPrefix.size());
  // Reading stops at the first character that is no digit, so "1234.cmd" gives 1234. With no
  // digits the id stays 0 and only the second check counts.
  std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (pid > 0 && pid != qv::platform::current_process_id() && qv::platform::process_alive(pid)) return true;
  return !qv::platform::processes_within(script).empty();
}

}  // namespace

// Call it after finish_pending_update, whose record and unpacked release are deleted here. `keep`
// leaves everything alone, and a stop request is honoured between steps, so a run cut short leaves
// the rest for a later one.
void remove_update_leftovers(const fs::path& temp, const std::optional<fs::path>& launcher_folder, bool keep,
                             const qv::platform::StopToken& stop, std::string_view launcher_name) {
  if (keep || stop.stop_requested()) return;
  (void)qv::remove_tree(temp / kUpdateWorkName);
  if (stop.stop_requested()) return;
  // A journal there is an install nobody has finished or undone yet: its way back stays.
  if (launcher_folder && !present(*launcher_folder / std::string(kUpdateRollbackName) / std::string(kUpdateJournalName)))
    (void)qv::remove_tree(*launcher_folder / kUpdateRollbackName);
  // A script whose writer was killed while writing it leaves its temporary.
  (void)qv::remove_stale_temporaries(temp);
  bool script_live = false;
  if (auto entries = list_folder(temp)) {
    for (const fs::directory_entry& e : *entries) {
      if (stop.stop_requested()) return;
      const std::string name = name_text(e.path());
      // Other files in the temporary folder are passed over; both the Windows and the shell form
      // of the script count.
      if (!name.starts_with(kUpdateScriptPrefix) || !(name.ends_with(".cmd") || name.ends_with(".sh"))) continue;
      if (update_script_live(e.path())) script_live = true;
      else remove_quietly(e.path());
    }
  }
  // The launcher copies an install killed before its script ran leaves; a
  // script still to run moves the new one into place, so both stay then.
  if (!launcher_folder || script_live || stop.stop_requested()) return;
  // The copies are named after the executable, so its name is needed to find them; an empty
  // argument means the program running now.
  std::string own_name(launcher_name);
  if (own_name.empty())
    if (auto exe = qv::platform::executable_path()) own_name = name_text(*exe);
  if (own_name.empty()) return;
  for (std::string_view suffix : {kStagedLauncherSuffix, kLauncherBackupSuffix}) {
    const fs::path copy = *launcher_folder / (own_name + std::string(suffix));
    std::error_code ec;
    // A missing copy, a folder or a link of that name is left alone.
    if (fs::symlink_status(copy, ec).type() != fs::file_type::regular) continue;
    if (qv::platform::processes_within(copy).empty()) remove_quietly(copy);  // not one a copy still writes
  }
}

void remove_update_leftovers(bool keep, const qv::platform::StopToken& stop) {
  if (auto temp = update_temp_dir()) remove_update_leftovers(*temp, exe_dir(), keep, stop);
}

}  // namespace tarnwick
