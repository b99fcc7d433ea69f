/*
 * Decides where the launcher keeps its files and switches between the portable and the per-user
 * folder. The marker portable.txt beside the executable is the whole state: data_dir looks for it
 * on each call, and save_root and work_dir build on that answer, so a switch takes effect at the
 * next call. Both ways of turning portable mode on create the data folder first and the marker
 * second, so a failure to create the folder leaves the mode as it was.
 */
#include "tarnwick/data/data_folder.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/system.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/data/tree_copy.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }


// A failed query gives the type none, so an unreadable path counts as neither a folder nor a file.
// Links are followed.
bool exists_as(const fs::path& p, fs::file_type type) {
  std::error_code ec;
  return fs::status(p, ec).type() == type;
}

// "cannot be found": the query fails or says there is nothing.
bool cannot_be_found(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(p, ec) || ec;
}

qv::Result<void> write_empty_file(const fs::path& p) {
  // Opening is enough to create the file; one that exists is emptied.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return qv::fail("writing {}: {}", p.string(), std::generic_category().message(errno));
  return {};
}

}  // namespace

// --- The data folder --------------------------------------------------------

std::optional<fs::path> exe_dir() {
  auto exe = qv::platform::executable_path();
  if (!exe) return std::nullopt;
  fs::path parent = exe->parent_path();
  // A path without a folder part would turn the later joins into paths relative to the current
  // directory.
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Lists the folder instead of asking for one name, so that Portable.TXT also counts where file
// names are case-sensitive. The data folder itself is not checked and may not exist yet.
std::optional<fs::path> portable_data_dir(const fs::path& launcher) {
  std::error_code ec;
  fs::directory_iterator it(launcher, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;  // the listing broke off
    if (qv::equal_ignoring_ascii_case(qv::utf8_lossy(it->path().filename().string()), "portable.txt")) return launcher / "data";
  }
  return std::nullopt;
}

std::optional<fs::path> per_user_dir() {
  auto folder = qv::platform::user_settings_folder();
  if (!folder) return std::nullopt;
  return *folder / "Tarnwick";
}

std::optional<fs::path> data_dir() {
  if (auto launcher = exe_dir())
    if (auto portable = portable_data_dir(*launcher)) return portable;
  // Also reached when the executable's own folder is unknown.
  return per_user_dir();
}

std::optional<std::string> data_folder_write_problem(const fs::path& data) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return fmt::format("{}: {}", data.string(), ec.message());
  // A block of bytes, not an empty file: a full disk still takes a new name.
  const fs::path probe = qv::temporary_path(data / ".write-check");
  // Called on the spot, so a failing step leaves just the lambda and the probe is still removed
  // below.
  auto written = [&]() -> qv::Result<void> {
    qv::CreatedFile file = QV_TRY(qv::create_exclusive(probe));
    const std::string block(4096, '\0');
    QV_TRY(file.write_all(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size())));
    // A write may sit in the system's cache; flushing brings a disk error out here, while it can
    // still be reported.
    QV_TRY(file.sync());
    return file.close();
  }();
  // The outcome of the removal is ignored: a probe left behind does not make the folder
  // unwritable.
  fs::remove(probe, ec);
  if (!written) return fmt::format("{}: {}", data.string(), written.error().message());
  return std::nullopt;
}

std::optional<fs::path> save_root() {
  auto d = data_dir();
  return d ? std::optional(*d / "save") : std::nullopt;
}

std::optional<fs::path> work_dir() {
  auto d = data_dir();
  return d ? std::optional(*d / "work") : std::nullopt;
}

qv::Result<std::optional<fs::path>> set_portable_mode(const fs::path& launcher, bool on) {
  const fs::path marker = launcher / "portable.txt";
  // Turning it off removes the marker alone: the data folder stays with its saves, and nothing is
  // copied back to the per-user folder.
  if (!on) {
    std::error_code ec;
    fs::remove(marker, ec);  // an absent marker is no error
    if (ec && ec != std::errc::no_such_file_or_directory)
      return qv::fail("removing {}: {}", marker.string(), os_text(ec));
    return std::optional<fs::path>();
  }
  const fs::path data = launcher / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return qv::fail("creating {}: {}", data.string(), os_text(ec));
  // From here on portable mode is in force, whatever becomes of the copies below.
  QV_TRY(write_empty_file(marker));

  std::optional<fs::path> saves_copied;
  const auto per_user = per_user_dir();
  // With no per-user folder there is nothing to bring over, which is still a success.
  if (!per_user) return saves_copied;
  // Copies fill only what the portable folder lacks; their failures are not reported.
  if (exists_as(*per_user / "save", fs::file_type::directory) && cannot_be_found(data / "save"))
    if (copy_dir_tree(*per_user / "save", data / "save")) saves_copied = data / "save";
  // Each item is judged by itself, so saves already in the portable folder do not hold back the
  // settings or the mods.
  if (exists_as(*per_user / "config.json", fs::file_type::regular) && cannot_be_found(data / "config.json"))
    fs::copy_file(*per_user / "config.json", data / "config.json", ec);
  if (exists_as(*per_user / "play" / "mods", fs::file_type::directory) && cannot_be_found(data / "play" / "mods"))
    (void)copy_dir_tree(*per_user / "play" / "mods", data / "play" / "mods");
  return saves_copied;
}

void first_start_portable_default() {
  const auto launcher = exe_dir();
  // An existing marker means the choice is already made.
  if (!launcher || portable_data_dir(*launcher)) return;
  const auto per_user = per_user_dir();
  if (!per_user) return;
  // Only a folder that is plainly absent makes this copy portable: a query that
  // fails for another reason (permissions) says nothing about a first start.
  std::error_code ec;
  const auto st = fs::status(*per_user, ec);
  if (st.type() != fs::file_type::not_found) return;
  fs::create_directories(*launcher / "data", ec);
  // Without a data folder no marker is written, so a launcher in a read-only place goes on with
  // the per-user folder.
  if (ec) return;
  (void)write_empty_file(*launcher / "portable.txt");
}

}  // namespace tarnwick
