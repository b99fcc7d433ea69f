/*
 * Fetches the build tools the program carries for itself and keeps them under the engine's tools
 * folder. For each table row, carry_row skips a tool whose stamp matches, reuses or downloads the
 * archive, checks its SHA-256, unpacks it, links the files into place and writes the stamp last.
 * curl and tar do the work as child processes that run_tool watches for cancel and timeout. One
 * mutex lets a single fetch run at a time; another guards the replaceable downloader. At start-up
 * the same path runs on a background thread that logs its progress and can be cancelled.
 */
#include "tarnwick/toolchain/carried_tools.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/toolchain/download_sink.h"

namespace tarnwick {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- The table --------------------------------------------------------------

namespace {

// Upper-case hex is refused, because digests are compared as plain text further on and a different
// case would never match.
bool is_published_digest(std::string_view d) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return d.size() == 64 && std::all_of(d.begin(), d.end(), hex);
}

// The table as the source knows it: each address's path part, and the digest
// published for exactly that archive.
constexpr std::array<CarriedTool, 4> kToolTable = {{
    {"clang", "LLVM (clang-cl and lld-link)", "clang+llvm-23.1.5-x86_64-pc-windows-msvc.tar.xz",
     "/llvm/llvm-project/releases/download/llvmorg-23.1.5/clang%2Bllvm-23.1.5-x86_64-pc-windows-msvc.tar.xz",
     "62fdada7f6fa2b73856486dfbbdba3d2c1882991621615bcb55c60207611c6d4", "clang-cl.exe", "23.1.5", 901309624},
    {"cmake", "CMake", "cmake-3.31.6-windows-x86_64.zip",
     "/Kitware/CMake/releases/download/v3.31.6/cmake-3.31.6-windows-x86_64.zip",
     "d163cd3ab4959b0a53fa8988f2ddbd2e6c501658201e6a154386bad9dbe4f836", "cmake.exe", "3.31.6", 46473549},
    {"ninja", "Ninja", "ninja-win.zip", "/ninja-build/ninja/releases/download/v1.13.1/ninja-win.zip",
     "26a40fa8595694dec2fad4911e62d29e10525d2133c9a4230b66397774ae25bf", "ninja.exe", "1.13.1", 289808},
    {"python", "Python", "python-3.12.8-embed-amd64.zip", "/ftp/python/3.12.8/python-3.12.8-embed-amd64.zip",
     "8d3f33be9eb810f23c102f08475af2854e50484b8e4e06275e937be61ce3d2fb", "python.exe", "3.12.8", 11094114},
}};

// An id that matches none of the three falls through to the Python host, so a new row needs its
// own line here.
std::string_view host_of(const ToolHosts& hosts, std::string_view id) {
  if (id == "clang") return hosts.clang;
  if (id == "cmake") return hosts.cmake;
  if (id == "ninja") return hosts.ninja;
  return hosts.python;
}

// A host as typed: blanks around it and a trailing "/" would only double the path's own.
std::string host_url(std::string_view host, std::string_view path) {
  // A host of "h//" with the path "/a.zip" gives "h/a.zip".
  host = qv::trim_whitespace(host);
  while (host.ends_with('/')) host.remove_suffix(1);
  return fmt::format("{}{}", host, path);
}

}  // namespace

// The built-in table holds only the path part of each address; the full one is built here. Each
// row's url is a view of the string in the same slot of urls_, so the string is set first and must
// stay unchanged for as long as the row is used.
CarriedToolTable::CarriedToolTable(const ToolHosts& hosts) : rows_(kToolTable) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    urls_[i] = host_url(host_of(hosts, rows_[i].id), kToolTable[i].url);
    rows_[i].url = urls_[i];
    // A packager's configuration may name another digest; the configuration's
    // text is a constant of the program, so its views stay valid.
    if (const auto configured = published_digest_in(carried_tool_digests(), rows_[i].id); !configured.empty())
      rows_[i].sha256 = configured;
  }
}

// A missing data folder, an unreadable file, invalid UTF-8 and text that does not parse all end in
// the default hosts, so a broken config file does not stop a fetch.
ToolHosts configured_tool_hosts() {
  const auto dir = data_dir();
  if (!dir) return {};
  auto text = qv::read_small_text_file(*dir / "config.json", kConfigFileLimit);
  if (!text || !qv::utf8_valid(*text)) return {};
  auto config = config_from_json(*text);
  return config ? config->tool_hosts : ToolHosts{};
}

// Reads lines of the form "id digest", with blank lines and "#" lines skipped. The first line with
// the id decides: if its digest is malformed the result is empty, and later lines for the same id
// are not looked at.
std::string_view published_digest_in(std::string_view config, std::string_view id) {
  while (!config.empty()) {
    const size_t end = config.find('\n');
    std::string_view line = qv::trim_whitespace(config.substr(0, end));
    config = end == std::string_view::npos ? std::string_view() : config.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos || line.substr(0, space) != id) continue;
    // The digest is the whole rest of the line, so a remark after it makes the line malformed.
    const std::string_view digest = qv::trim_whitespace(line.substr(space + 1));
    return is_published_digest(digest) ? digest : std::string_view();
  }
  return {};
}

namespace {
const CarriedToolTable g_default_table{ToolHosts{}};  // kCarriedTools views its addresses
}  // namespace

// Objects in one source file are initialised in the order they are defined, so this must stay
// below g_default_table. The rows use the default hosts; download_tool builds its own table when
// the configured hosts matter.
const std::array<CarriedTool, 4> kCarriedTools = g_default_table.rows();

std::vector<const CarriedTool*> unfetchable_tools() {
  std::vector<const CarriedTool*> out;
  for (const auto& tool : kCarriedTools)
    if (!is_published_digest(tool.sha256)) out.push_back(&tool);
  return out;
}

// One row gives "its download" and "Install it yourself"; two give "CMake, Ninja", "their
// download" and "Install them yourself".
std::string unfetchable_tools_text() {
  const auto rows = unfetchable_tools();
  if (rows.empty()) return {};
  std::vector<std::string> names;
  for (const CarriedTool* row : rows) names.emplace_back(row->name);
  return fmt::format("This build cannot fetch {} itself: it knows no published checksum for {} download, and a "
                     "download it cannot check is never made. Install {} yourself.",
                     fmt::join(names, ", "), rows.size() == 1 ? "its" : "their",
                     rows.size() == 1 ? "it" : "them");
}

// --- Carried or not ---------------------------------------------------------

std::optional<fs::path> tools_bin_dir() {
  auto engine = locate_engine();
  if (!engine) return std::nullopt;
  return *engine / "tools" / "bin";
}

// A tool counts as carried when its program is in the bin folder and the stamp beside it holds the
// row's current digest. Changing a row's digest therefore makes the tool count as absent, and the
// next fetch replaces it.
bool tool_is_carried(const CarriedTool& tool) {
  // Without this, a blank stamp file would equal a missing digest.
  if (tool.sha256.empty()) return false;
  const auto bin = tools_bin_dir();
  std::error_code ec;
  if (!bin || !fs::is_regular_file(*bin / tool.exe, ec)) return false;
  auto text = qv::read_small_text_file(*bin / fmt::format(".carried-{}", tool.id), 4096);
  return text && qv::utf8_valid(*text) && qv::trim_whitespace(*text) == tool.sha256;
}

// --- Helpers ----------------------------------------------------------------

fs::path windows_tool_path(std::string_view tool_name) {
  // The full path keeps a program of the same name elsewhere on PATH from being started instead.
  // Without SystemRoot only the bare name is left to go by.
  const auto root = qv::platform::env_text("SystemRoot");
  if (!root) return fs::path(std::string(tool_name));
  return fs::path(*root) / "System32" / std::string(tool_name);
}

// Searches depth first, in the order the disk lists the entries. A depth of 0 looks only in the
// folder itself, and 5 goes five levels further down. is_directory follows links, so the depth
// limit is also what ends a search through a link that points back up.
std::optional<fs::path> find_file_in_tree(const fs::path& folder, std::string_view file_name, unsigned depth) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& entry = it->path();
    // A separate error code, so that one entry whose kind cannot be read does not look like a
    // failed listing.
    std::error_code kind_ec;
    if (fs::is_directory(entry, kind_ec)) {
      if (depth > 0)
        if (auto found = find_file_in_tree(entry, file_name, depth - 1)) return found;
      continue;
    }
    if (qv::equal_ignoring_ascii_case(entry.filename().string(), file_name)) return entry;
  }
  return std::nullopt;
}

// Merges the source into the target: folders are created as needed, and files already there under
// other names stay. Files are hard links where the disk allows it, which costs no extra space for
// large tools. A hard link keeps its data when the first name goes, so the unpack folder can be
// deleted afterwards.
qv::Result<void> copy_tree_linked(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return qv::fail("creating {}: {}", target.string(), ec.message());
  fs::directory_iterator it(source, ec), end;
  if (ec) return qv::fail("reading {}: {}", source.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return qv::fail("reading {}: {}", source.string(), ec.message());
    const fs::path& from = it->path();
    const fs::path to = target / from.filename();
    // The entry's own kind: a link to a folder is carried as a link, so a
    // link that points back up the tree cannot make the copy endless.
    const auto kind = it->symlink_status(ec).type();
    if (kind == fs::file_type::directory) {
      QV_TRY(copy_tree_linked(from, to));
      continue;
    }
    fs::remove(to, ec);  // best effort: a file left there fails the link and the copy below
    fs::create_hard_link(from, to, ec);
    // A failed link is not an error yet, since links do not work across volumes or on every file
    // system. The copy below overwrites ec, and only its outcome is reported.
    if (!ec) continue;
    if (kind == fs::file_type::symlink)
      fs::copy_symlink(from, to, ec);
    else
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return qv::fail("copying {}: {}", from.string(), ec.message());
  }
  return {};
}

namespace {

// Each row takes a quarter of the bar, so a list of more than four rows would pass 1 without the
// cap.
void report(const ToolProgress& progress, float fraction, std::string_view message) {
  if (progress) progress(std::min(fraction, 1.0f), message);
}

// Megabytes of a million bytes, rounded to the nearest: 46473549 gives 46, and 289808 gives 0.
long whole_mb(uint64_t bytes) { return std::lround(static_cast<double>(bytes) / 1e6); }

// The partial file sits in the archive's own folder, so the final rename stays on one volume and
// moves no data.
fs::path partial_path(const fs::path& archive) { return archive.parent_path() / (archive.filename().string() + ".partial"); }

// The program that stands for a Windows system tool. On Windows that is the
// system folder's own copy; elsewhere the counterpart found on the search path.
qv::Result<fs::path> system_tool(std::string_view windows_name) {
#if defined(_WIN32)
  return windows_tool_path(windows_name);
#else
  return qv::platform::find_program(qv::platform::system_tool_name(windows_name));
#endif
}

enum class Ending { Exited, TimedOut, Cancelled };

// Look at ending before status: a program that was stopped has an exit status too, but it does not
// tell a cancel from a timeout. A program that could not be started gives no ToolRun, only an
// error.
struct ToolRun {
  Ending ending = Ending::Exited;
  qv::platform::ExitStatus status;
  std::string stderr_text;  // raw bytes, lines joined by "\n"
};

// Runs `argv` to its end, or stops it (the whole tree) on cancel or once it
// outlasts `limit`. `each_turn` runs about every 200 ms while it works.
qv::Result<ToolRun> run_tool(std::string_view windows_name, std::vector<std::string> args,
                             std::chrono::milliseconds limit, const std::atomic<bool>* cancel,
                             const std::function<void()>& each_turn) {
  auto program = system_tool(windows_name);
  if (!program) return qv::fail(program.error());
  qv::platform::ProcessOptions options;
  options.argv.push_back(program->string());
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.input_mode = qv::platform::InputMode::Null;
  auto process = qv::platform::Process::start(std::move(options));
  if (!process) return qv::fail(process.error());

  ToolRun run;
  // Both streams are emptied even though only standard error is kept, so unread output does not
  // pile up.
  const auto take = [&] {
    for (auto& line : process->take_lines()) {
      if (line.stream != qv::platform::Stream::Stderr) continue;  // standard output is not wanted
      if (!run.stderr_text.empty()) run.stderr_text += '\n';
      run.stderr_text += line.text;
    }
  };
  const auto deadline = Clock::now() + limit;
  // Each turn waits up to 200 ms for the exit, so a cancel or the deadline is noticed about that
  // much late. The exit is tested first: a program that ends in the same turn as a cancel counts
  // as finished.
  for (;;) {
    if (each_turn) each_turn();
    take();
    if (auto status = process->wait_for(std::chrono::milliseconds(200))) {
      // Picks up what was printed between the last take and the exit, which is often the error
      // message itself.
      take();
      run.status = *status;
      return run;
    }
    const bool cancelled = cancel && cancel->load();
    if (cancelled || Clock::now() >= deadline) {
      process->stop();
      // Waits for the stopped program to be gone, since callers go on to delete files it was
      // using.
      run.status = process->wait();
      take();
      // When both apply, the cancel is reported and not the timeout.
      run.ending = cancelled ? Ending::Cancelled : Ending::TimedOut;
      return run;
    }
  }
}

qv::Error cancelled_error() { return qv::Error::cancelled("cancelled by the user"); }

std::string stopped_text(std::string_view tool, std::chrono::milliseconds limit) {
  return fmt::format("{} was stopped after {} seconds without finishing", tool,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

void remove_quietly(const fs::path& p) { (void)qv::remove_tree(p); }

}  // namespace

// --- Download and check -----------------------------------------------------

qv::Result<void> fetch_archive(const CarriedTool& row, const fs::path& archive_path, float base, const ToolFetch& fetch,
                               const ToolProgress& progress) {
  // The download goes to a partial file, which gets the archive's real name only after its digest
  // matches. Each failure below removes the partial file, and leftovers of an earlier run are
  // removed first.
  const fs::path partial = partial_path(archive_path);
  remove_quietly(partial);
  auto sink = DownloadSink::open(partial);
  if (!sink) {
    remove_quietly(partial);
    return qv::fail(sink.error());
  }
  // -f turns an HTTP error into a failing exit code instead of a saved error page, -sS hides the
  // progress meter but keeps error messages, and -L follows redirects.
  std::vector<std::string> args = {"-sSfL", "--retry", "2", "--max-time", "1800", "-A",
                                   fmt::format("Tarnwick/{}", qv::kVersion), "-o", sink->curl_output().string(),
                                   std::string(row.url)};
  uint64_t last_size = 0;
  const auto show_size = [&] {
    const uint64_t size = sink->bytes();
    // This runs on every turn of the wait loop; without the test, a stalled download would repeat
    // the same line in the log.
    if (size == last_size) return;
    last_size = size;
    // Half of the archive gives 0.25 * 0.5 = 0.125 on top of base. The cap at 0.99 holds when more
    // bytes arrive than the table expects, and a size of 0 must not be divided by.
    const float p = row.size == 0 ? 0.0f
                                  : 0.25f * std::min(static_cast<float>(size) / static_cast<float>(row.size), 0.99f);
    report(progress, base + p,
           fmt::format("downloading {} \u2014 {} of {} MB", row.archive, whole_mb(size), whole_mb(row.size)));
  };
  auto run = run_tool("curl.exe", std::move(args), fetch.curl_limit, fetch.cancel, show_size);
  // Digested as it arrived; a failure here (a full disk) is the cause of curl's own failure.
  auto digest = sink->finish();
  const auto failed = [&](qv::Error e) {
    remove_quietly(partial);
    return qv::fail(std::move(e));
  };
  if (!run) return failed(qv::Error::format("running curl: {}", run.error().text()));
  if (run->ending == Ending::Cancelled) return failed(cancelled_error());
  if (run->ending == Ending::TimedOut)
    return failed(qv::Error::format("downloading {} failed: {}", row.archive, stopped_text("curl", fetch.curl_limit)));
  if (!digest) return failed(std::move(digest.error()));
  if (!run->status.success()) {
    // Standard error is raw bytes, so text that is not valid UTF-8 is left out of the message.
    const std::string why =
        qv::utf8_valid(run->stderr_text) ? std::string(qv::trim_whitespace(run->stderr_text)) : std::string();
    return failed(qv::Error::format("downloading {} failed: {}", row.archive, why));
  }
  if (*digest != row.sha256)
    return failed(qv::Error::format(
        "{} did not match its hash: expected {}, got {}. The download was damaged or replaced; try again.", row.archive,
        row.sha256, *digest));
  std::error_code ec;
  fs::rename(partial, archive_path, ec);
  if (ec) return failed(qv::Error::format("renaming {} to {}: {}", partial.string(), archive_path.string(), ec.message()));
  return {};
}

namespace {

qv::Result<void> create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return qv::fail("creating {}: {}", p.string(), ec.message());
  return {};
}

// Unpacks the checked archive into `unpack` and moves the tool's folder (with its lib,
// share and include siblings when it sits in "bin") into the tools folder.
qv::Result<void> unpack_into(const CarriedTool& row, const fs::path& archive_path, const fs::path& unpack,
                             const fs::path& tools, const ToolFetch& fetch) {
  // No compression is named, because the table has both .tar.xz and .zip archives; tar is left to
  // recognise the format.
  auto run = run_tool("tar.exe", {"-xf", archive_path.string(), "-C", unpack.string()}, fetch.tar_limit, fetch.cancel,
                      {});
  if (!run) return qv::fail("running tar: {}", run.error().text());
  if (run->ending == Ending::Cancelled) return qv::fail(cancelled_error());
  if (run->ending == Ending::TimedOut)
    return qv::fail("{} could not be unpacked: {}", row.archive, stopped_text("tar", fetch.tar_limit));
  if (!run->status.success())
    return qv::fail("{} could not be unpacked: {}", row.archive,
                    qv::trim_whitespace(qv::utf8_lossy(run->stderr_text)));

  const auto exe = find_file_in_tree(unpack, row.exe, 5);
  if (!exe) return qv::fail("{} holds no {}", row.archive, row.exe);
  const fs::path exe_folder = exe->parent_path();
  if (exe_folder.empty()) return qv::fail("the archive's executable has no folder");
  // The whole folder is taken, not just the one program, because tools rely on the files beside
  // them, as clang-cl does on lld-link.
  QV_TRY(copy_tree_linked(exe_folder, tools / "bin"));
  // Programs in a "bin" folder look for their data relative to it, as CMake does in share and
  // clang in lib, so these folders must end up beside tools/bin. An executable at the top of its
  // archive has the unpack folder as its parent, and nothing beside that is copied.
  if (qv::equal_ignoring_ascii_case(exe_folder.filename().string(), "bin") && exe_folder.has_parent_path()) {
    const fs::path root = exe_folder.parent_path();
    for (const char* sibling : {"lib", "share", "include"}) {
      std::error_code ec;
      // A sibling that is missing or is itself a link is passed over.
      if (fs::symlink_status(root / sibling, ec).type() == fs::file_type::directory)
        QV_TRY(copy_tree_linked(root / sibling, tools / sibling));
    }
  }
  return {};
}

qv::Result<void> unpack_archive(const CarriedTool& row, const fs::path& archive_path, const fs::path& tools,
                                const ToolFetch& fetch) {
  const fs::path unpack = tools / "unpack" / std::string(row.id);
  // A leftover tree could hold an older copy of the program, which the search would find just as
  // well.
  remove_quietly(unpack);
  QV_TRY(create_folder(unpack));
  auto done = unpack_into(row, archive_path, unpack, tools, fetch);
  remove_quietly(unpack);  // a failed unpack leaves no half tree behind either
  return done;
}

qv::Result<void> carry_row(const CarriedTool& row, float base, const ToolFetch& fetch, const ToolProgress& progress) {
  if (tool_is_carried(row)) {
    report(progress, base + 0.25f, fmt::format("{} {} is already carried", row.name, row.version));
    return {};
  }
  // Stops a cancelled fetch between rows, before the next archive is digested or downloaded.
  if (fetch.cancel && fetch.cancel->load()) return qv::fail(cancelled_error());
  // Without a digest to hold it against, a download proves nothing.
  if (!is_published_digest(row.sha256))
    return qv::fail("the published SHA-256 of {} is not known to this build, so it is not downloaded", row.archive);
  const auto engine = locate_engine();
  if (!engine) return qv::fail("the engine folder engine/ravk-recomp was not found");
  const fs::path tools = *engine / "tools";
  QV_TRY(create_folder(tools / "download"));
  QV_TRY(create_folder(tools / "bin"));

  const fs::path archive_path = tools / "download" / std::string(row.archive);
  bool have_archive = false;
  std::error_code ec;
  if (fs::is_regular_file(archive_path, ec)) {
    // An archive kept from an earlier run is digested again before it is used. A match saves the
    // download; a mismatch deletes the file and fetches it anew.
    have_archive = QV_TRY(qv::file_sha256_hex(archive_path)) == row.sha256;
    if (have_archive) report(progress, base + 0.125f, fmt::format("{} is already downloaded", row.archive));
  }
  if (!have_archive) {
    remove_quietly(archive_path);
    // The host can come from the player's config file, so the scheme is checked on the finished
    // address.
    if (row.url.size() < 8 || !row.url.starts_with("https://")) return qv::fail("the download address is not https");
    QV_TRY(fetch_archive(row, archive_path, base, fetch, progress));
  }

  report(progress, base + 0.225f, fmt::format("unpacking {} into {}", row.archive, qv::platform::native_relative("tools\\bin").string()));
  QV_TRY(unpack_archive(row, archive_path, tools, fetch));
  // The stamp follows a successful unpack; written earlier, it would let a failed unpack count as
  // carried at the next start. The line break after the digest is trimmed when it is read.
  const fs::path marker = tools / "bin" / fmt::format(".carried-{}", row.id);
  if (auto written = qv::write_file_atomic(marker, fmt::format("{}\n", row.sha256)); !written)
    return qv::fail("writing the stamp: {}", written.error().message());
  report(progress, base + 0.25f, fmt::format("{} {} is carried", row.name, row.version));
  return {};
}

std::mutex g_download_mutex;  // one fetch at a time in the process
// Kept apart from g_download_mutex, so that setting or reading the downloader does not wait for a
// running fetch.
std::mutex g_downloader_mutex;
ToolDownloader g_downloader;

}  // namespace

qv::Result<void> download_tools(const ToolFetch& fetch, const ToolProgress& progress) {
  std::lock_guard lock(g_download_mutex);
  // Row 2 starts at 0.5. The first failure ends the loop, but tools finished before it keep their
  // stamps and are skipped next time.
  for (size_t i = 0; i < fetch.rows.size(); ++i)
    QV_TRY(carry_row(fetch.rows[i], static_cast<float>(i) * 0.25f, fetch, progress));
  return {};
}

void set_tool_downloader(ToolDownloader downloader) {
  std::lock_guard lock(g_downloader_mutex);
  g_downloader = std::move(downloader);
}

qv::Result<void> download_tool(const ToolProgress& progress, const std::atomic<bool>* cancel) {
  ToolDownloader installed;
  {
    std::lock_guard lock(g_downloader_mutex);
    // Copied out so that the lock is not held during the call, which can take minutes.
    installed = g_downloader;
  }
  if (!installed) {
    // The rows view this table's strings, so it has to live until the fetch returns.
    // download_tools takes g_download_mutex itself, and that mutex is not recursive, so it must
    // not be locked on this branch.
    const CarriedToolTable table(configured_tool_hosts());
    return download_tools(ToolFetch{.rows = table.rows(), .cancel = cancel}, progress);
  }
  std::lock_guard lock(g_download_mutex);
  return installed(progress);
}

// --- The start-up fetch -----------------------------------------------------

namespace {

std::atomic<bool> g_fetch_started{false};
std::atomic<bool> g_fetch_cancel{false};
std::mutex g_fetch_mutex;
std::condition_variable g_fetch_done;
int g_fetch_running = 0;

}  // namespace

// The percent is padded to three places so that the messages line up.
std::string fetch_log_line(float fraction, std::string_view message) {
  // Whole percent, ties to even (12.5 shows as 12), as the switch's printer does.
  return fmt::format("{:>3}% {}\n", static_cast<long>(std::nearbyint(fraction * 100.0f)), message);
}

void fetch_tools_thread() {
  {
    std::lock_guard lock(g_fetch_mutex);
    ++g_fetch_running;
  }
  std::optional<std::ofstream> log;
  if (auto engine = locate_engine()) {
    // The log starts empty on each run. If it cannot be opened, for instance because the tools
    // folder does not exist yet, the fetch goes on without it.
    log.emplace(*engine / "tools" / "fetch.log", std::ios::binary | std::ios::trunc);
    if (!*log) log.reset();  // the fetch runs without a log
  }
  auto result = download_tool(
      [&](float fraction, std::string_view message) {
        // Flushed line by line, so the log is up to date for a reader and keeps its lines if the
        // process ends during a fetch.
        if (log) *log << fetch_log_line(fraction, message) << std::flush;
      },
      &g_fetch_cancel);
  if (!result && log) *log << "failed: " << result.error().text() << "\n";
  // Closed before the count drops, so whoever waits for 0 finds the file finished.
  log.reset();
  std::lock_guard lock(g_fetch_mutex);
  --g_fetch_running;
  g_fetch_done.notify_all();
}

// Waits at most `grace`, so it can return while the thread is still at work. run_tool sees the
// flag within about 200 ms and stops its program. The flag is not cleared again, as this fetch is
// started only once in the process.
void stop_tools_fetch(std::chrono::milliseconds grace) {
  g_fetch_cancel.store(true);
  std::unique_lock lock(g_fetch_mutex);
  g_fetch_done.wait_for(lock, grace, [] { return g_fetch_running == 0; });
}

// An installed downloader may deliver a tool without a digest, so with one set each missing tool
// counts. Otherwise a missing tool counts only if its digest is known, since carry_row would
// refuse it.
bool tools_fetch_wanted() {
  bool stand_in = false;
  {
    std::lock_guard lock(g_downloader_mutex);
    stand_in = static_cast<bool>(g_downloader);
  }
  for (const auto& tool : kCarriedTools)
    if (!tool_is_carried(tool) && (stand_in || is_published_digest(tool.sha256))) return true;
  return false;
}

// The exchange stands last in the test, so a call that finds nothing to fetch does not use up the
// one start, and of two callers at once only one starts the thread.
void start_tools_fetch() {
  // Tools this system does not run, or nothing to fetch: no thread, and no
  // fetch.log that only says so at every start.
  if (!kToolsAreCarried || !tools_fetch_wanted() || g_fetch_started.exchange(true)) return;
  // The platform's usual thread stack; the download itself keeps its buffers on the heap.
  (void)qv::platform::start_thread("", std::size_t{8} << 20, fetch_tools_thread);
}

}  // namespace tarnwick
