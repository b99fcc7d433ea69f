/*
 * Runs a tool and gathers what it prints, and holds the text and path helpers around that. In
 * run_tool a callback fills a shared buffer under a lock while the caller waits, up to the limit,
 * and then takes the buffer. The splitting helpers walk a text with a start and an end position;
 * the path helpers keep the conversion in UTF-8.
 */
#include "tarnwick/toolchain/tool_run.h"

#include <memory>
#include <mutex>

#include "qv-core/utf8.h"

namespace tarnwick {

namespace plat = qv::platform;

std::optional<ToolOutput> run_tool(std::vector<std::string> argv, std::vector<plat::EnvEdit> env,
                                   std::chrono::milliseconds limit) {
  struct Collected {
    std::mutex mutex;
    ToolOutput output;
  };
  // Shared with the callback, which keeps its own reference, so the buffer lives as long as either
  // side may use it.
  auto collected = std::make_shared<Collected>();
  plat::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.input_mode = plat::InputMode::Null;
  options.queue_lines = false;
  options.on_line = [collected](const plat::OutputLine& line) {
    std::lock_guard lock(collected->mutex);
    std::string& text = line.stream == plat::Stream::Stdout ? collected->output.out : collected->output.err;
    // The newline goes between lines: "a" then "b" gives "a\nb", with none at the end.
    if (!text.empty()) text += '\n';
    text += qv::utf8_lossy(line.text);
  };
  auto process = plat::Process::start(std::move(options));
  if (!process) return std::nullopt;
  if (!process->wait_for(limit)) {
    process->stop();
    // Waits again without a limit, so the stopped process has ended before this returns.
    process->wait();
    return std::nullopt;
  }
  std::lock_guard lock(collected->mutex);
  return std::move(collected->output);
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the final
// newline starts no further line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string tool_file_name(std::string_view stem) {
#if defined(_WIN32)
  return std::string(stem) + ".exe";
#else
  return std::string(stem);
#endif
}

std::vector<std::filesystem::path> search_path_folders(std::string_view list) {
#if defined(_WIN32)
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  std::vector<std::filesystem::path> folders;
  size_t start = 0;
  // `start` may equal the size, where substr gives an empty piece. After the last piece it is one
  // past that, where substr would throw, and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(kSeparator, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view piece = list.substr(start, end - start);
    // Trimming serves this test alone; the folder is made from the untrimmed piece. With ":" as
    // separator, "/a::b:/c" gives /a and /c.
    if (!qv::trim_whitespace(piece).empty()) {
      auto folder = text_path(piece);
      if (folder.is_absolute()) folders.push_back(std::move(folder));
    }
    start = end + 1;
  }
  return folders;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path text_path(std::string_view text) {
  // Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be
  // read in the system's narrow encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Follows links, so a link to a folder is refused and a broken link counts as absent. The error
  // code form reports a failure instead of throwing.
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace tarnwick
