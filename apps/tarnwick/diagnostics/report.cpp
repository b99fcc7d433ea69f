/*
 * Writes the diagnostic bundle a player attaches to an issue. create_report makes a folder named
 * after the current time, fills it through copy_into_bundle with settings, logs, play files and
 * crash reports, adds the text of report_text and the environment header, and has write_report_zip
 * pack it. The folder is removed once the zip is there; if packing fails, the folder itself is the
 * result. The remaining functions word the result's size and location and encode text for an
 * address.
 */
#include "tarnwick/diagnostics/report.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <zip.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/dir_links.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/tasks/task_errors.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Looked for in the play folder. A name that is not there is passed over by copy_into_bundle
// without a note.
constexpr std::string_view kPlayFiles[] = {"ravk.log",        "ravk.ini",        "controls.ini",
                                           "ravk_freeze.txt", "ravk_fatal.txt", "ravk_crash.txt"};


// A clock set before 1970 gives a negative count, which would turn into a huge number when made
// unsigned; it reads as 0 instead.
template <class Duration>
uint64_t since_epoch(std::chrono::system_clock::time_point t) {
  const auto d = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  return d < 0 ? 0 : uint64_t(d);
}

// The worst status decides. Info alone still reads "Ok", and so does an empty list.
std::string game_verdict(std::span<const GameCheck> checks) {
  auto any = [&](CheckStatus s) { return std::ranges::any_of(checks, [&](const GameCheck& c) { return c.status == s; }); };
  return any(CheckStatus::Error) ? "Error" : any(CheckStatus::Warning) ? "Warn" : "Ok";
}

std::string io_text(const std::error_code& ec) { return io_error_text(ec); }

// libzip takes UTF-8 file names on Windows and the bytes as they are elsewhere.
std::string zip_file_name(const fs::path& path) {
#if defined(_WIN32)
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return path.string();
#endif
}

// Whole units of `unit`, an exact half to the even neighbour.
uint64_t round_half_even(unsigned __int128 value, uint64_t unit) {
  // The rest is compared with what is missing to the next unit, so it is never doubled and cannot
  // overflow. In units of 1 MiB, 2.5 MiB gives 2 and 3.5 MiB gives 4.
  const auto whole = uint64_t(value / unit), rest = uint64_t(value % unit);
  return rest > unit - rest || (rest == unit - rest && whole % 2 == 1) ? whole + 1 : whole;
}

}  // namespace

std::string_view check_status_word(CheckStatus status) {
  // Indexed by the enumerator's number, so the words must keep the order of CheckStatus. A value
  // past the last reads as "Error" rather than past the array.
  constexpr std::string_view kWords[] = {"Ok", "Info", "Warn", "Error"};
  return kWords[std::min<size_t>(size_t(status), 3)];
}

// ---------------------------------------------------------------- report.txt

std::string report_text(const ReportFacts& facts, std::string_view note, std::chrono::system_clock::time_point now) {
  std::string out = fmt::format("Tarnwick diagnostic report\n{}\n\n", std::string(28, '='));
  const uint64_t seconds = since_epoch<std::chrono::seconds>(now);
  // The day is a count since 1970, not a date, and needs no calendar: 90061 seconds give day 1,
  // 01:01:01.
  out += fmt::format("generated: day {}, {:02}:{:02}:{:02} UTC\n", seconds / 86400, seconds % 86400 / 3600,
                     seconds % 3600 / 60, seconds % 60);
  out += fmt::format("version: {} ({})\n", qv::kVersion, qv::build_id());
  out += fmt::format("platform: {}\nprofile: {}\n", kBuildTarget, kBuildProfile);
  const auto data = data_dir();
  out += fmt::format("data folder: {}\n", data ? path_display(*data) : "(not set)");
  const auto launcher = exe_dir();
  const auto portable = launcher ? portable_data_dir(*launcher) : std::nullopt;
  out += fmt::format("portable: {}\n", portable ? path_display(*portable) : "no");
  out += fmt::format("logs: {}\n", path_display(logs_dir()));
  if (data) out += fmt::format("run folder: {}\n", path_display(*data / "play"));

  const std::string_view trimmed = qv::trim_whitespace(note);
  out += "\n== what the player wrote ==\n";
  out += trimmed.empty() ? std::string_view("(no note)\n") : trimmed;
  out += "\n\n== game ==\n";
  out += fmt::format("game data verdict: {}\n", game_verdict(facts.checks));
  for (const GameCheck& c : facts.checks) out += fmt::format("  {} {}: {}\n", check_status_word(c.status), c.label, c.detail);
  out += fmt::format("launcher ready to play: {}\n", game_is_built() ? "yes" : "no");
  if (const auto mismatch = check_built_by())
    out += fmt::format("build folder: made by {}, launcher is {}\n", mismatch->built_by.value_or("an older release"),
                       mismatch->launcher_version);

  // Both reports are optional pointers. Without a boot report the section says so; without a
  // recompiler report its section is left out.
  if (const qv::boot::RunReport* run = facts.boot_report) {
    out += fmt::format("\n== runtime ({} ms) ==\n{}\n", facts.boot_ms, qv::boot::run_report_line(*run));
    for (const auto& t : run->thread_states) out += t + '\n';
    for (const auto& h : run->host_log) out += fmt::format("host: {}\n", h);
    for (const auto& e : run->recent) out += fmt::format("event {}\n", e);
  } else {
    out += "\n== runtime ==\nNo boot test this session.\n";
  }
  if (const qv::lift::LiftReport* lift = facts.lift_report)
    out += fmt::format("\n== recompiler ==\n{} functions ({} complete), {:.2f}% decode coverage, {} blocks lifted\n",
                       qv::with_thousands(lift->lifted_functions), qv::with_thousands(lift->complete_functions),
                       lift->decode_coverage * 100.0, qv::with_thousands(lift->blocks_lifted));
  out += "\n== launcher activity ==\n";
  for (const ActivityEntry& a : facts.activity) out += fmt::format("{} {}\n", a.time, a.text);
  out += "\n== recent settings ==\n";
  if (facts.config) out += config_dump(*facts.config);
  out += '\n';
  return out;
}

// ---------------------------------------------------------------- the bundle

std::optional<std::string> copy_into_bundle(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // symlink_status looks at the link itself, where status would describe its target and hide that
  // it is one. A missing file or a directory returns none, just as a copied file does: only a
  // refusal has a text, which create_report lists in the report.
  const auto type = fs::symlink_status(source, ec).type();
  if (ec || type == fs::file_type::not_found || type == fs::file_type::directory) return std::nullopt;
  // A bundle is meant for a public issue: a link could put any file of the
  // user's into it, so it is named instead, never followed.
  if (type == fs::file_type::symlink || qv::platform::is_dir_link(source))
    return fmt::format("{} is a link; it is not included", path_display(source));
  if (type != fs::file_type::regular)
    return fmt::format("{} is not a regular file; it is not included", path_display(source));
  // The file may have changed since it was looked at: its end is what counts.
  bool cut = false;
  auto tail = qv::read_text_tail(source, kBundleCopyLimit, &cut);
  // A file that cannot be read is left out without a note, and the rest of the bundle goes on.
  if (!tail) return std::nullopt;
  // Made only when there is text to write, so a session without play files leaves no empty "game"
  // folder.
  fs::create_directories(destination.parent_path(), ec);
  (void)qv::write_file_atomic(destination, cut ? std::string(kBundleCutMarker) + *tail : *tail);
  return std::nullopt;
}

// Walks the folder depth first and puts each entry under `prefix`. The first failure ends the walk
// and is handed up through the recursion; closing the writer stays with write_report_zip.
qv::Result<void> zip_folder(zip_t* writer, const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return qv::fail(qv::Error::os(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return qv::fail(qv::Error::os(ec.value()));
    std::string name = fmt::format("{}/{}", prefix, path_display(it->path().filename()));
    // Zip entry names are separated by '/' on all systems.
    std::ranges::replace(name, '\\', '/');
    std::error_code st;
    // Links are not followed: nothing outside the bundle's own folder goes in.
    const auto status = fs::symlink_status(it->path(), st);
    if (st) continue;
    if (fs::is_directory(status) && !qv::platform::is_dir_link(it->path())) {  // a junction is a link too
      const std::string entry = name.ends_with('/') ? name : name + '/';
      const zip_int64_t index = zip_dir_add(writer, entry.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) return qv::fail("{}", zip_strerror(writer));
      // For Unix entries the file mode sits in the upper 16 bits of the attributes: a directory
      // with rwxr-xr-x here, a regular file with rw-r--r-- below.
      zip_file_set_external_attributes(writer, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 040755u << 16);
      // A DOS date packs years since 1980, month and day as year * 512 + month * 32 + day, so
      // 0x0021 is 0 + 32 + 1, the first of January 1980.
      zip_file_set_dostime(writer, zip_uint64_t(index), 0, 0x0021, 0);
      // The entry's full name is the next prefix, so a file in "crash" becomes
      // "prefix/crash/file".
      QV_TRY(zip_folder(writer, it->path(), name));
    } else if (fs::is_regular_file(status)) {
      // Open it now so an unreadable file ends the walk here rather than at finishing.
      QV_TRY(qv::File::open(it->path()));
      // This only names the file, from offset 0 to its end (-1); libzip reads it in zip_close. The
      // folder must therefore stay in place until the writer is closed.
      zip_source_t* source = zip_source_file(writer, zip_file_name(it->path()).c_str(), 0, -1);
      if (!source) return qv::fail("{}", zip_strerror(writer));
      const zip_int64_t index = zip_file_add(writer, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        // The archive owns the source only after a successful add; on failure it is still ours to
        // free.
        zip_source_free(source);
        return qv::fail("{}", zip_strerror(writer));
      }
      zip_set_file_compression(writer, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
      zip_file_set_external_attributes(writer, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
      // Fixed date 1980-01-01 00:00 (DOS time 0, date 0x0021), never the local clock.
      zip_file_set_dostime(writer, zip_uint64_t(index), 0, 0x0021, 0);
    }
  }
  return {};
}

qv::Result<void> write_report_zip(const fs::path& folder, const fs::path& zip_path, std::string_view prefix) {
  const std::string shown = path_display(zip_path);
  int code = 0;
  zip_t* writer = zip_open(zip_file_name(zip_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!writer) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return qv::fail("creating {}: {}", shown, text);
  }
  // The result is kept instead of returned at once, because the writer has to be closed or
  // discarded first.
  const auto walked = zip_folder(writer, folder, prefix);
  if (zip_close(writer) != 0) {
    // A failed zip_close leaves the writer open. Its message belongs to the writer and has to be
    // copied before zip_discard frees it.
    std::string text = zip_strerror(writer);
    zip_discard(writer);
    // When both steps failed, the walk's error is the earlier one and is the one reported.
    if (!walked) return qv::fail("writing {}: {}", shown, walked.error());
    return qv::fail("finishing {}: {}", shown, text);
  }
  if (!walked) return qv::fail("writing {}: {}", shown, walked.error());
  return {};
}

qv::Result<fs::path> create_report(const ReportFacts& facts, std::string_view note,
                                   std::chrono::system_clock::time_point now) {
  const auto data = data_dir();
  if (!data) return qv::fail("APPDATA is not set");
  const fs::path reports = *data / "reports";
  std::error_code ec;
  fs::create_directories(reports, ec);
  if (ec) return qv::fail("creating {}: {}", path_display(reports), io_text(ec));
  // Milliseconds keep two reports made within the same second apart. The name serves the folder,
  // the zip and the top folder inside it.
  const std::string name = fmt::format("tarnwick-report-{}", since_epoch<std::chrono::milliseconds>(now));
  const fs::path folder = reports / name;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail("creating {}: {}", path_display(folder), io_text(ec));

  std::vector<std::string> left_out;
  // Collects the refusals, so report.txt has to be written after the last copy.
  auto copy = [&](const fs::path& source, const fs::path& destination) {
    if (auto why = copy_into_bundle(source, destination)) left_out.push_back(std::move(*why));
  };
  copy(*data / "config.json", folder / "config.json");

  struct Log {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Log> logs;
  const fs::path log_folder = logs_dir();
  // A log folder that is missing or cannot be opened sets `ec` and ends the loop at once; the
  // report is then made without task logs.
  for (fs::directory_iterator it(log_folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    // This follows links, so a link to a regular file is listed and can take one of the places;
    // copy_into_bundle then names it instead of copying it.
    if (!it->is_regular_file(st) || st) continue;
    // Read once and stored, since a log still being written could change its time during the sort
    // and make the comparison inconsistent.
    const auto written = it->last_write_time(st);
    if (!st) logs.push_back({it->path(), written});
  }
  // Newest first, so the limit below drops the oldest logs.
  std::ranges::stable_sort(logs, [](const Log& a, const Log& b) { return a.written > b.written; });
  for (size_t i = 0; i < std::min(logs.size(), kBundleTaskLogs); ++i)
    copy(logs[i].path, folder / "logs" / logs[i].path.filename());

  for (std::string_view file : kPlayFiles) copy(*data / "play" / file, folder / "game" / file);

  const auto crashes = list_crash_reports();
  // Takes the first entries in the order list_crash_reports returns them; nothing is sorted here.
  for (size_t i = 0; i < std::min(crashes.size(), kBundleCrashReports); ++i) {
    const fs::path into = folder / "crash" / crashes[i].filename();
    fs::create_directories(into, ec);
    for (fs::directory_iterator it(crashes[i], ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code st;
      if (it->symlink_status(st).type() != fs::file_type::directory && !st) copy(it->path(), into / it->path().filename());
      else if (!st && qv::platform::is_dir_link(it->path())) copy(it->path(), into / it->path().filename());  // named
    }
  }

  std::string text = report_text(facts, note, now);
  if (!left_out.empty()) {
    text += "\n== left out of the bundle ==\n";
    for (const std::string& why : left_out) text += why + '\n';
  }
  // A failed copy does not stop the report, but without this text or the environment file there is
  // none: both failures are returned.
  if (auto written = qv::write_file_atomic(folder / "report.txt", text); !written)
    return qv::fail("writing report: {}", written.error());

  if (auto written = qv::write_file_atomic(folder / "environment.txt", report_header_text()); !written)
    return qv::fail("writing environment: {}", written.error());

  const fs::path zip_path = reports / (name + ".zip");
  // The folder is the only copy until the zip is seen on disk as a regular file, so it is removed
  // after both checks.
  if (write_report_zip(folder, zip_path, name) && fs::is_regular_file(zip_path, ec)) {
    fs::remove_all(folder, ec);
    return zip_path;
  }
  // Anything but a plain file in the zip's place is the user's: leave it be.
  if (!fs::is_directory(fs::symlink_status(zip_path, ec))) fs::remove(zip_path, ec);
  // Still a success: the player gets the unpacked bundle, and report_location_text asks for it to
  // be zipped.
  return folder;
}

// ---------------------------------------------------------------- texts for the page

std::string report_size_text(uint64_t bytes) {
  constexpr uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
  // Sizes are in binary units: 1572864 bytes are 1.5 MiB and read "2 MB", while a file under half
  // a MiB reads "0 MB".
  if (bytes < kGiB) return fmt::format("{} MB", round_half_even(bytes, kMiB));
  // Counted in tenths with whole numbers: 1610612736 bytes give 15, shown as "1.5 GB". The product
  // is formed in 128 bits because ten times a large size can pass 64.
  const uint64_t tenths = round_half_even((unsigned __int128)bytes * 10, kGiB);
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

std::string report_location_text(const fs::path& path) {
  const std::string name = path.filename().string();
  // The length must exceed four, so a file named just ".zip" is not taken for an archive; the
  // ending matches in any case.
  const bool zip = name.size() > 4 && qv::ascii_lowercase(name.substr(name.size() - 4)) == ".zip";
  if (!zip) return fmt::format("{} (folder; zip it before attaching)", path_display(path));
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  // On failure file_size returns the largest value of its type, which would be shown as an absurd
  // size.
  if (ec) size = 0;
  return fmt::format("{} ({}), attach this file to the issue", path_display(path), report_size_text(size));
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Made unsigned so that a byte from 0x80 up formats as two hex digits and not as a negative
    // number. Bytes are encoded one by one: a space becomes %20, and the two UTF-8 bytes of "é"
    // become %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace tarnwick
