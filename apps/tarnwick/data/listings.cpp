/*
 * Steps through folders entry by entry and picks out log files, subfolders or preset names. The
 * searches pull from a listing the caller opened, so they use up the entries they pass and a later
 * call goes on from there. File times are put on one scale so that logs can be ranked by plain
 * comparison.
 */
#include "tarnwick/data/listings.h"

#include <chrono>
#include <system_error>

#include "qv-core/format.h"
#include "qv-core/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::optional<LogFile> as_log_file(const fs::directory_entry& e) {
  if (file_extension(name_text(e)) != "log") return std::nullopt;
  std::error_code ec;
  const auto t = e.last_write_time(ec);
  // A log whose time cannot be read is kept with time 0, so a dated log outranks it.
  return LogFile{e.path(), ec ? 0 : file_time_ticks(t)};
}

}  // namespace

std::string name_text(const fs::directory_entry& e) { return qv::utf8_lossy(e.path().filename().string()); }

bool is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_directory(e.path(), ec);  // follows links; a failed query is not a folder
}

FolderListing::FolderListing(const fs::path& folder) {
  std::error_code ec;
  it_ = fs::directory_iterator(folder, ec);
  if (ec) it_ = fs::directory_iterator();
}

std::optional<fs::directory_entry> FolderListing::next() {
  if (it_ == fs::directory_iterator()) return std::nullopt;
  // Copied before the iterator moves: if the increment fails, this entry is still handed out and
  // the listing ends at the next call.
  fs::directory_entry entry = *it_;
  std::error_code ec;
  it_.increment(ec);
  if (ec) it_ = fs::directory_iterator();  // the listing cannot go on
  return entry;
}

// "a.tar.gz" gives "gz", "name." gives an empty extension and ".log" gives none. The result points
// into `name`, which must outlive it.
std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

int64_t file_time_ticks(fs::file_time_type t) {
  using namespace std::chrono;
  const auto since_1970 = duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(
      file_clock::to_sys(t).time_since_epoch());
  return since_1970.count() + 116'444'736'000'000'000;
}

std::optional<LogFile> next_log_file(FolderListing& listing) { return next_matching(listing, as_log_file); }

LogFile newest_log_file(LogFile best, FolderListing& listing) {
  while (auto log = next_log_file(listing))
    if (log->time >= best.time) best = std::move(*log);
  return best;
}

std::optional<fs::path> next_subfolder(FolderListing& listing) {
  return next_matching(listing, [](const fs::directory_entry& e) -> std::optional<fs::path> {
    if (!is_folder(e)) return std::nullopt;
    return e.path();
  });
}

std::optional<std::string> next_preset_file(FolderListing& listing) {
  return next_matching(listing, [](const fs::directory_entry& e) -> std::optional<std::string> {
    const std::string name = name_text(e);
    auto ext = file_extension(name);
    if (!ext || !qv::equal_ignoring_ascii_case(*ext, "ini")) return std::nullopt;
    // "Soft.INI" has 8 characters: 8 - 3 - 1 leaves the first 4, "Soft".
    return name.substr(0, name.size() - ext->size() - 1);
  });
}

}  // namespace tarnwick
