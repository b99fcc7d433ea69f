#include "tarnwick/data/fetch.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// curl keeps its own --max-time; this only catches a curl that ignores it.
constexpr std::chrono::seconds kCurlSlack{60};
// A hung bsdtar must not hold a worker for ever.
constexpr std::chrono::minutes kUnpackLimit{30};
// Error lines are short; a tool that floods stderr is cut here.
constexpr size_t kStderrCap = 64 * 1024;

// How bsdtar (and tar.exe, the same program) ends a file it could not write for want of space.
constexpr std::string_view kNoSpaceLine = "No space left on device";

struct ToolRun {
  qv::platform::ExitStatus status;
  std::string err;  // standard error, lines joined with "\n"
  uint64_t no_space_lines = 0;  // counted past the cap on `err`
};

// Runs a tool for its exit status and standard error. Standard output goes
// to `on_stdout` as bytes when given, else it is dropped (bsdtar writes to
// its folder). Fails only when the tool cannot be started; past `limit`, or
// once `stop_now` says so, its tree is stopped.
qv::Result<ToolRun> run_quiet(std::vector<std::string> argv, std::chrono::milliseconds limit,
                              std::function<void(std::string_view)> on_stdout = {},
                              std::function<bool()> stop_now = {}) {
  struct Errors {
    std::mutex mutex;
    std::string text;
    uint64_t no_space = 0;
  };
  auto err = std::make_shared<Errors>();
  qv::platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.queue_lines = false;
  o.on_stdout_bytes = std::move(on_stdout);
  o.on_line = [err](const qv::platform::OutputLine& line) {
    if (line.stream != qv::platform::Stream::Stderr) return;
    std::lock_guard lock(err->mutex);
    if (line.text.find(kNoSpaceLine) != std::string::npos) ++err->no_space;
    if (err->text.size() >= kStderrCap) return;
    if (!err->text.empty()) err->text += '\n';
    err->text += line.text.substr(0, kStderrCap - err->text.size());
  };
  auto process = QV_TRY(qv::platform::Process::start(std::move(o)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<qv::platform::ExitStatus> status;
  while (!status) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    status = process.wait_for(stop_now ? std::min(left, std::chrono::milliseconds(20)) : left);
    if (!status && (std::chrono::steady_clock::now() >= deadline || (stop_now && stop_now()))) {
      process.stop();
      status = process.wait();
    }
  }
  std::lock_guard lock(err->mutex);
  return ToolRun{*status, err->text, err->no_space};
}

std::string tool_message(std::string_view err) { return std::string(qv::trim_whitespace(qv::utf8_lossy(err))); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A path as a program's argument: UTF-8, which the process layer passes on
// as it is (string() would give Windows' ANSI code page, losing letters).
std::string argument_text(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

// The text curl gives when --max-filesize refuses an answer.
constexpr std::string_view kTooLarge = "curl: (63) Maximum file size exceeded";

}  // namespace

std::vector<std::string> curl_arguments(const FetchRequest& request, const fs::path& output) {
  // --disable must come first: it stops curl reading the user's .curlrc,
  // which could add headers, a proxy or -k.
  std::vector<std::string> args = {"--disable",
                                   "-sSfL",
                                   "--max-time",
                                   std::to_string(request.max_time.count()),
                                   "-A",
                                   request.user_agent,
                                   "--proto",
                                   "=https",
                                   "--proto-redir",
                                   "=https",
                                   "--max-filesize",
                                   std::to_string(request.max_bytes)};
  for (const auto& header : request.headers) {
    args.push_back("-H");
    args.push_back(header);
  }
  args.push_back("-o");
  args.push_back(argument_text(output));
  // After --url the address is never taken for an option, whatever it begins with.
  args.push_back("--url");
  args.push_back(request.url);
  return args;
}

// curl writes the body to its standard output and the bytes are stored here,
// counted as they arrive: --max-filesize only refuses a length the server
// sends, and a body sent without one would otherwise grow until the time limit.
qv::Result<void> curl_download(const FetchRequest& request, const fs::path& file) {
  remove_quietly(file);
  if (request.stop.stop_requested()) return qv::fail(qv::Error(std::string(kFetchStopped)).context("{}", request.failure));
  struct Sink {
    std::mutex mutex;
    std::optional<qv::CreatedFile> file;
    uint64_t got = 0;
    std::atomic<bool> over{false};
    std::optional<qv::Error> failed;
  };
  auto sink = std::make_shared<Sink>();
  auto made = qv::create_exclusive(file);
  if (!made) return qv::fail(std::move(made.error()).context("writing {}", file.string()));
  sink->file = std::move(*made);
  const uint64_t cap = request.max_bytes;
  auto store = [sink, cap](std::string_view bytes) {
    std::lock_guard lock(sink->mutex);
    if (sink->over || sink->failed) return;
    if (bytes.size() > cap - sink->got) {
      sink->over = true;  // nothing past the cap is kept
      return;
    }
    if (auto w = sink->file->write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); !w) {
      sink->failed = std::move(w.error());
      sink->over = true;
      return;
    }
    sink->got += bytes.size();
  };
  std::vector<std::string> argv = {argument_text(qv::platform::system32_tool_path("curl.exe"))};
  for (auto& a : curl_arguments(request, "-")) argv.push_back(std::move(a));
  auto run = run_quiet(std::move(argv), request.max_time + kCurlSlack, store,
                       [sink, stop = request.stop] { return sink->over.load() || stop.stop_requested(); });
  std::lock_guard lock(sink->mutex);
  const auto closed = sink->file->close();
  auto give_up = [&](qv::Error e) {
    remove_quietly(file);
    return qv::fail(std::move(e));
  };
  if (!run) return give_up(qv::Error(fmt::format("running curl: {}", run.error().text())));
  if (sink->failed) return give_up(std::move(*sink->failed).context("writing {}", file.string()));
  if (!run->status.success() && request.stop.stop_requested())
    return give_up(qv::Error(std::string(kFetchStopped)).context("{}", request.failure));
  if (sink->over) return give_up(qv::Error(std::string(kTooLarge)).context("{}", request.failure));
  if (!run->status.success()) return give_up(qv::Error(tool_message(run->err)).context("{}", request.failure));
  if (!closed) return give_up(qv::Error(closed.error()).context("writing {}", file.string()));
  return {};
}

qv::Result<std::string> curl_fetch(const FetchRequest& request, const fs::path& staging_folder) {
  static std::atomic<uint64_t> counter{0};
  const fs::path staged = staging_folder / fmt::format("answer-{}", counter++);
  QV_TRY(curl_download(request, staged));
  std::string bytes;
  {
    std::ifstream in(staged, std::ios::binary);
    if (!in) {
      remove_quietly(staged);
      return qv::fail(qv::Error("the answer could not be read back").context("{}", request.failure));
    }
    // Read one byte past the cap: an answer without a length gets past curl's own check.
    bytes.resize(static_cast<size_t>(request.max_bytes) + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  remove_quietly(staged);
  if (bytes.size() > request.max_bytes) return qv::fail(qv::Error(std::string(kTooLarge)).context("{}", request.failure));
  return bytes;
}

namespace {

// Whether Windows can make a file of this name: the mods folder travels there.
bool windows_can_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ' || qv::is_windows_device_name(name)) return false;
  return std::ranges::none_of(name, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || std::string_view("<>:\"|?*\\").find(c) != std::string_view::npos;
  });
}

// The caller's text for a link, with what was found in its place: "the
// archive holds a link: {}" becomes "the archive holds a FIFO: {}".
std::string found_text(std::string_view link_message, std::string_view what, std::string_view relative) {
  std::string text(link_message);
  if (const size_t at = text.find("a link"); at != std::string::npos) text.replace(at, 6, what);
  return fmt::format(fmt::runtime(text), relative);
}

}  // namespace

qv::Result<void> check_plain_tree(const fs::path& root, std::string_view link_message) {
  std::optional<std::string> found;
  QV_TRY(qv::walk_tree(root, [&](const qv::WalkEntry& e) {
    const std::string relative = e.relative.generic_string();
    switch (e.type) {
      case fs::file_type::regular:
      case fs::file_type::directory:
        if (windows_can_name(qv::utf8_lossy(e.path.filename().string()))) return true;
        found = found_text(link_message, "a name Windows cannot use", relative);
        return false;
      case fs::file_type::fifo: found = found_text(link_message, "a FIFO", relative); return false;
      case fs::file_type::block:
      case fs::file_type::character: found = found_text(link_message, "a device", relative); return false;
      case fs::file_type::socket: found = found_text(link_message, "a socket", relative); return false;
      default: found = fmt::format(fmt::runtime(link_message), relative); return false;
    }
  }));
  if (found) return qv::fail(qv::Error(std::move(*found)));
  return {};
}

namespace {

std::string over_limits_text(const UnpackLimits& limits, uint64_t bytes, uint64_t entries) {
  if (bytes > limits.max_bytes) return fmt::format("the archive unpacks to more than {} bytes", limits.max_bytes);
  if (entries > limits.max_entries)
    return fmt::format("the archive unpacks to more than {} files and folders", limits.max_entries);
  return {};
}

// What an archive's listing declares.
struct Listed {
  std::string over;    // the text of the bound it passes, empty while within
  uint64_t bytes = 0;  // the files' sizes in all
};

// The sizes bsdtar's listing gives ("-rw-r--r--  0 0  0  1234 Jan  1  1980
// name", owners as numbers so that no name splits the fields), held against
// `limits`.
qv::Result<Listed> check_listing(const fs::path& archive, const UnpackLimits& limits) {
  uint64_t bytes = 0, entries = 0;
  std::string partial;
  bool over = false;
  auto take = [&](std::string_view line) {
    ++entries;
    size_t pos = 0;
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const size_t end = std::min(line.find(' ', pos), line.size());
      field = line.substr(pos, end - pos);
      pos = end;
    }
    uint64_t size = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return;
      size = size > (UINT64_MAX - 9) / 10 ? UINT64_MAX : size * 10 + uint64_t(c - '0');
    }
    bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
  };
  std::mutex mutex;
  std::vector<std::string> argv = {argument_text(qv::platform::system32_tool_path("tar.exe")), "-tv", "--numeric-owner",
                                   "-f", argument_text(archive)};
  auto run = run_quiet(
      std::move(argv), kUnpackLimit,
      [&](std::string_view piece) {
        std::lock_guard lock(mutex);
        for (char c : piece) {
          if (c != '\n') {
            if (partial.size() < 64 * 1024) partial += c;
            continue;
          }
          take(partial);
          partial.clear();
        }
        over = over || !over_limits_text(limits, bytes, entries).empty();
      },
      [&] {
        std::lock_guard lock(mutex);
        return over;
      });
  if (!run) return qv::fail("running tar: {}", run.error().text());
  std::lock_guard lock(mutex);
  if (!partial.empty()) take(partial);
  // A listing that fails is left to the unpack, whose message names the fault.
  return Listed{over_limits_text(limits, bytes, entries), bytes};
}

std::mutex free_space_mutex;
std::function<qv::Result<uint64_t>(const fs::path&)> free_space_stand_in;

// The listing's total, `copies` times over, against the free space where it goes: the refusal's text, or empty.
qv::Result<std::string> check_room(const fs::path& destination, uint64_t total, uint64_t copies) {
  const uint64_t need = total > UINT64_MAX / copies ? UINT64_MAX : total * copies;
  const uint64_t free = QV_TRY(free_space(destination));
  if (need <= free) return std::string();
  return fmt::format("installing it needs {} bytes ({} unpacked, staged and installed), but the disk has {} bytes free",
                     need, total, free);
}

}  // namespace

qv::Result<uint64_t> free_space(const fs::path& folder) {
  {
    std::lock_guard lock(free_space_mutex);
    if (free_space_stand_in) return free_space_stand_in(folder);
  }
  // The folder may not be made yet: its disk is its nearest existing parent's.
  fs::path at = folder;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_relative_path() && at != at.parent_path()) at = at.parent_path();
  const fs::space_info space = fs::space(at, ec);
  if (ec) return qv::fail("reading the free space of {}: {}", at.string(), ec.message());
  return static_cast<uint64_t>(space.available);
}

void set_free_space_query(std::function<qv::Result<uint64_t>(const fs::path&)> query) {
  std::lock_guard lock(free_space_mutex);
  free_space_stand_in = std::move(query);
}

qv::Result<void> tar_unpack(const fs::path& archive, const fs::path& destination, std::string_view link_message,
                            std::string_view failure, UnpackLimits limits) {
  auto in_context = [&](qv::Error error) {
    if (failure.empty()) return qv::fail(std::move(error).context("could not unpack {}", archive.string()));
    return qv::fail(std::move(error).context("{}", failure));
  };
  const Listed listed = QV_TRY(check_listing(archive, limits));
  if (!listed.over.empty()) return in_context(qv::Error(listed.over));
  if (limits.copies_to_fit != 0) {
    auto room = check_room(destination, listed.bytes, limits.copies_to_fit);
    if (!room) return in_context(std::move(room.error()));
    if (!room->empty()) return in_context(qv::Error(std::move(*room)));
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return qv::fail(qv::Error(ec.message()));
  // What is written is measured while bsdtar runs, a tenth of a second apart.
  std::string over;
  auto last = std::chrono::steady_clock::now();
  auto measure = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(100)) return false;
    last = now;
    uint64_t bytes = 0, entries = 0;
    qv::WalkOptions options;
    options.skip_unreadable = true;
    options.max_entries = limits.max_entries + 1;
    (void)qv::walk_tree(destination, options, [&](const qv::WalkEntry& e) {
      ++entries;
      bytes += e.size;
      return qv::WalkStep::Continue;
    });
    over = over_limits_text(limits, bytes, entries);
    return !over.empty();
  };
  // bsdtar (and Windows' tar.exe, the same program) refuses ".." and strips a
  // leading "/" unless told otherwise; links it makes are caught afterwards.
  std::vector<std::string> argv = {argument_text(qv::platform::system32_tool_path("tar.exe")), "-xf",
                                   argument_text(archive), "-C", argument_text(destination)};
  auto run = run_quiet(std::move(argv), kUnpackLimit, {}, measure);
  if (!run) return qv::fail("running tar: {}", run.error().text());
  if (!over.empty()) return in_context(qv::Error(over));
  // A full disk makes one line per file: the player reads one.
  if (!run->status.success() && run->no_space_lines > 0)
    return in_context(qv::Error(fmt::format("{} files were not written: the disk is full", run->no_space_lines)));
  if (!run->status.success()) return in_context(qv::Error(tool_message(run->err)));
  return check_plain_tree(destination, link_message);
}

std::optional<std::string> transfer_failure_words(std::string_view line, std::string_view place) {
  constexpr std::string_view kPrefix = "curl: (";
  const size_t at = line.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPrefix.size());
  int code = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || end == rest.data() || *end != ')') return std::nullopt;
  switch (code) {
    case 5:  // the proxy's name
    case 6:  // the host's name
    case 7:  // no connection
      return fmt::format("could not reach {} (no network?)", place);
    case 28: return fmt::format("{} did not answer in time", place);
    case 22: {
      // "The requested URL returned error: 500"
      constexpr std::string_view kStatus = "returned error: ";
      const size_t s = line.find(kStatus);
      if (s == std::string_view::npos) return fmt::format("{} answered with an error", place);
      return fmt::format("{} answered with an error (HTTP {})",
                         place, qv::trim_whitespace(line.substr(s + kStatus.size())));
    }
    case 1: return fmt::format("{} sent the request on to an address that is not https", place);
    case 47: return fmt::format("{} sent the request on too many times", place);
    case 52:
    case 56: return fmt::format("{} closed the connection before it answered", place);
    case 35:
    case 51:
    case 53:
    case 54:
    case 58:
    case 59:
    case 60:
    case 77:
    case 80:
    case 83:
    case 90:
    case 91: return fmt::format("could not make a secure connection to {}", place);
    default: return std::nullopt;
  }
}

}  // namespace tarnwick
