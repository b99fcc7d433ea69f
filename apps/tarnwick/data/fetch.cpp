#include "tarnwick/data/fetch.h"

#include <atomic>
#include <charconv>
#include <fstream>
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

struct ToolRun {
  qv::platform::ExitStatus status;
  std::string err;  // standard error, lines joined with "\n"
};

// Runs a tool for its exit status and standard error; standard output is
// dropped (curl writes to -o, bsdtar to its folder). Fails only when the
// tool cannot be started; past `limit` its tree is stopped.
qv::Result<ToolRun> run_quiet(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  auto err = std::make_shared<std::pair<std::mutex, std::string>>();
  qv::platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.queue_lines = false;
  o.on_line = [err](const qv::platform::OutputLine& line) {
    if (line.stream != qv::platform::Stream::Stderr) return;
    std::lock_guard lock(err->first);
    if (err->second.size() >= kStderrCap) return;
    if (!err->second.empty()) err->second += '\n';
    err->second += line.text.substr(0, kStderrCap - err->second.size());
  };
  auto process = QV_TRY(qv::platform::Process::start(std::move(o)));
  auto status = process.wait_for(limit);
  if (!status) {
    process.stop();
    status = process.wait();
  }
  std::lock_guard lock(err->first);
  return ToolRun{*status, err->second};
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

qv::Result<void> curl_download(const FetchRequest& request, const fs::path& file) {
  remove_quietly(file);
  std::vector<std::string> argv = {argument_text(qv::platform::system32_tool_path("curl.exe"))};
  for (auto& a : curl_arguments(request, file)) argv.push_back(std::move(a));
  auto run = run_quiet(std::move(argv), request.max_time + kCurlSlack);
  if (!run) return qv::fail("running curl: {}", run.error().text());
  if (!run->status.success()) {
    remove_quietly(file);
    return qv::fail(qv::Error(tool_message(run->err)).context("{}", request.failure));
  }
  // A body of length 0 leaves no file behind; the answer is then empty.
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    std::ofstream(file, std::ios::binary);
  }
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

qv::Result<void> check_plain_tree(const fs::path& root, std::string_view link_message) {
  std::optional<fs::path> found;
  QV_TRY(qv::walk_tree(root, [&](const qv::WalkEntry& e) {
    if (e.type == fs::file_type::regular || e.type == fs::file_type::directory) return true;
    found = e.relative;
    return false;
  }));
  if (found) return qv::fail(qv::Error(fmt::format(fmt::runtime(link_message), found->generic_string())));
  return {};
}

qv::Result<void> tar_unpack(const fs::path& archive, const fs::path& destination, std::string_view link_message,
                            std::string_view failure) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return qv::fail(qv::Error(ec.message()));
  // bsdtar (and Windows' tar.exe, the same program) refuses ".." and strips a
  // leading "/" unless told otherwise; links it makes are caught afterwards.
  std::vector<std::string> argv = {argument_text(qv::platform::system32_tool_path("tar.exe")), "-xf",
                                   argument_text(archive), "-C", argument_text(destination)};
  auto run = run_quiet(std::move(argv), kUnpackLimit);
  if (!run) return qv::fail("running tar: {}", run.error().text());
  if (!run->status.success()) {
    qv::Error error(tool_message(run->err));
    if (failure.empty()) return qv::fail(std::move(error).context("could not unpack {}", archive.string()));
    return qv::fail(std::move(error).context("{}", failure));
  }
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
