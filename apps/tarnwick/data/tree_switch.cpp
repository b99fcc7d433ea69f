#include "tarnwick/data/tree_switch.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/json_reader.h"
#include "qv-core/json_writer.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "qv-platform/system.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

void (*g_step_hook)(size_t) = nullptr;

std::string shown(const fs::path& p) { return qv::utf8_lossy(p.string()); }

fs::file_type own_type(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

bool present(const fs::path& p) {
  const fs::file_type t = own_type(p);
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

std::string text_of(const fs::path& p) {
  const std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

fs::path path_of(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The marker names paths below the folder that holds the staging parent
// (save/, play/), so that a data folder moved between the kill and the next
// start still finds its trees.
fs::path marker_base(const fs::path& staging) { return staging.parent_path().parent_path(); }

qv::Result<std::string> relative_text(const fs::path& p, const fs::path& base) {
  const fs::path rel = p.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..")
    return qv::fail("{} does not lie below {}", shown(p), shown(base));
  return text_of(rel);
}

struct Writer {
  int64_t pid = 0;
  std::string what;
};

std::optional<Writer> read_writer(const fs::path& staging) {
  auto text = qv::read_text_file(staging / std::string(kStagingWriterFile));
  if (!text) return std::nullopt;
  auto root = qv::json::parse(*text);
  if (!root || root->kind() != qv::json::Kind::Object) return std::nullopt;
  const qv::json::Value* pid = root->find("pid");
  const qv::json::Value* what = root->find("what");
  if (!pid || pid->kind() != qv::json::Kind::UInt) return std::nullopt;
  Writer w{static_cast<int64_t>(pid->as_uint()), {}};
  if (what && what->kind() == qv::json::Kind::String) w.what = what->str();
  return w;
}

struct Marker {
  std::vector<SwitchRename> renames;
};

qv::Result<void> write_marker(const fs::path& staging, std::span<const SwitchRename> renames) {
  const fs::path base = marker_base(staging);
  qv::json::Writer w(qv::json::Layout::indented);
  w.begin_object();
  w.key("renames");
  w.begin_array();
  for (const SwitchRename& r : renames) {
    w.begin_object();
    w.key("from");
    w.string(QV_TRY(relative_text(r.from, base)));
    w.key("to");
    w.string(QV_TRY(relative_text(r.to, base)));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  const std::string text = QV_TRY(std::move(w).finish());
  return qv::write_file_atomic(staging / std::string(kSwitchMarkerFile), text);
}

// None: no marker, or one that cannot be read (written atomically, so that
// means no switch had begun).
std::optional<Marker> read_marker(const fs::path& staging) {
  auto text = qv::read_text_file(staging / std::string(kSwitchMarkerFile));
  if (!text) return std::nullopt;
  auto root = qv::json::parse(*text);
  if (!root || root->kind() != qv::json::Kind::Object) return std::nullopt;
  const qv::json::Value* list = root->find("renames");
  if (!list || list->kind() != qv::json::Kind::Array) return std::nullopt;
  const fs::path base = marker_base(staging);
  Marker m;
  for (const qv::json::Value& item : list->items()) {
    if (item.kind() != qv::json::Kind::Object) return std::nullopt;
    const qv::json::Value* from = item.find("from");
    const qv::json::Value* to = item.find("to");
    if (!from || !to || from->kind() != qv::json::Kind::String || to->kind() != qv::json::Kind::String)
      return std::nullopt;
    // Written by us from paths below the base; anything else is not ours to move.
    if (!qv::check_safe_name(from->str()) || !qv::check_safe_name(to->str())) return std::nullopt;
    m.renames.push_back({base / path_of(from->str()), base / path_of(to->str())});
  }
  return m;
}

qv::Error moving_error(const SwitchRename& r, const qv::Error& why) {
  return qv::Error::format("moving {} to {}: {}", shown(r.from), shown(r.to), why.text());
}

// A folder made by an older launcher, or by a writer killed between making
// it and writing its record, is taken as abandoned once it is this old.
constexpr auto kUnrecordedGrace = std::chrono::minutes(1);

// "<nanoseconds>-<pid>": the writer's id.
std::optional<int64_t> named_writer(const fs::path& staging) {
  const std::string name = staging.filename().string();
  const size_t dash = name.find('-');
  if (dash == std::string::npos || dash + 1 >= name.size() || name.size() - dash > 12) return std::nullopt;
  int64_t pid = 0;
  for (char c : std::string_view(name).substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool writer_gone(const fs::path& staging, const std::optional<Writer>& writer) {
  std::optional<int64_t> pid = named_writer(staging);
  if (!pid && writer) pid = writer->pid;
  if (pid) return *pid != qv::platform::current_process_id() && !qv::platform::process_alive(*pid);
  std::error_code ec;
  const auto written = fs::last_write_time(staging, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - written > kUnrecordedGrace;
}

}  // namespace

// ---------------------------------------------------------------- staging folders

qv::Result<StagingFolder> StagingFolder::create(const fs::path& parent, std::string_view what) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return qv::fail("creating {}: {}", shown(parent), ec.message());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  uint64_t n = since.count() < 0
                   ? 0
                   : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // Two writers in one clock step must not share a folder: the first to make a
  // number owns it. The writer's id is in the name, so that a kill before the
  // record is written still leaves a folder whose writer can be told.
  const int64_t pid = qv::platform::current_process_id();
  fs::path dir;
  for (;; ++n) {
    dir = parent / fmt::format("{}-{}", n, pid);
    if (fs::create_directory(dir, ec)) break;
    if (ec) return qv::fail("creating {}: {}", shown(dir), ec.message());
  }
  StagingFolder made(dir, std::string(what));
  qv::json::Writer w(qv::json::Layout::compact);
  w.begin_object();
  w.key("pid");
  w.uint(static_cast<uint64_t>(qv::platform::current_process_id()));
  w.key("what");
  w.string(std::string(what));
  w.end_object();
  const std::string text = QV_TRY(std::move(w).finish());
  if (auto written = qv::write_file_atomic(dir / std::string(kStagingWriterFile), text); !written)
    return qv::fail("writing {}: {}", shown(dir / std::string(kStagingWriterFile)), written.error().text());
  return made;
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), what_(std::move(other.what_)) {}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) (void)qv::remove_tree(path_);
}

// ---------------------------------------------------------------- the switch

void set_switch_step_hook(void (*hook)(size_t step)) { g_step_hook = hook; }

qv::Result<void> switch_trees(StagingFolder& staging, std::span<const SwitchRename> renames) {
  QV_TRY(write_marker(staging.path(), renames));
  for (size_t i = 0; i < renames.size(); ++i) {
    if (g_step_hook) g_step_hook(i);
    if (auto moved = qv::rename_no_replace(renames[i].from, renames[i].to); !moved) {
      for (size_t j = i; j-- > 0;) (void)qv::rename_no_replace(renames[j].to, renames[j].from);
      std::error_code ec;
      fs::remove(staging.path() / std::string(kSwitchMarkerFile), ec);
      return qv::fail(moving_error(renames[i], moved.error()));
    }
  }
  // Switched: the staging folder (and an old tree dropped into it) goes when `staging` does.
  std::error_code ec;
  fs::remove(staging.path() / std::string(kSwitchMarkerFile), ec);
  return {};
}

// ---------------------------------------------------------------- the next start

std::vector<RecoveredWrite> recover_staging(const fs::path& parent, std::vector<fs::path>* drop_later) {
  std::vector<RecoveredWrite> out;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return out;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());  // oldest first: the names are times
  for (const fs::path& staging : folders) {
    const auto writer = read_writer(staging);
    if (!writer_gone(staging, writer)) continue;
    // A child of the dead writer (an unpacker) may still be writing here; it ends before anything is moved.
    (void)qv::platform::end_processes_within(staging);
    RecoveredWrite r;
    if (writer) r.what = writer->what;
    if (const auto marker = read_marker(staging)) {
      // Every rename not yet done: the tree was staged and checked before the marker.
      for (const SwitchRename& step : marker->renames) {
        if (!present(step.from) || present(step.to)) continue;
        std::error_code made;
        fs::create_directories(step.to.parent_path(), made);  // present when the marker was written
        if (auto moved = qv::rename_no_replace(step.from, step.to); !moved) {
          r.problem = moving_error(step, moved.error()).text();
          break;
        }
      }
      r.completed = !r.problem;
    }
    if (!r.problem) {
      // Marked as dropped first: a later start never finishes it twice, whoever removes it.
      std::error_code ec;
      fs::remove(staging / std::string(kSwitchMarkerFile), ec);
      fs::remove(staging / std::string(kStagingWriterFile), ec);
      if (drop_later) drop_later->push_back(staging);
      else (void)qv::remove_tree(staging);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string recovered_write_text(const RecoveredWrite& r) {
  const std::string what = r.what.empty() ? std::string("change") : r.what;
  if (r.problem) return fmt::format("The {} that was interrupted could not be finished: {}", what, *r.problem);
  if (r.completed) return fmt::format("Finished the {} that was interrupted", what);
  return fmt::format("Undid the {} that was interrupted; the files are as they were before it", what);
}

std::vector<fs::path> staging_parents(const fs::path& data) {
  return {data / "save" / ".staging", data / "play" / "mods-incoming"};
}

uint64_t remove_stale_temporaries_below(const fs::path& data, const qv::platform::StopToken& stop) {
  uint64_t removed = 0;
  if (stop.stop_requested()) return removed;
  if (auto n = qv::remove_stale_temporaries(data)) removed += *n;
  (void)qv::walk_tree(data, [&](const qv::WalkEntry& e) {
    if (stop.stop_requested()) return false;
    if (e.type == fs::file_type::directory)
      if (auto n = qv::remove_stale_temporaries(e.path)) removed += *n;
    return true;
  });
  return removed;
}

}  // namespace tarnwick
