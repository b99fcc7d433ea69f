/*
 * Unpacks a game module's segments by running an embedded Python script as a child process, then
 * puts the result in the data folder's work/decoded/main. The work goes through three steps in a
 * fixed order: put the script on disk, run it into a staging folder, check what it printed and
 * swap the new folder in. The child's output lines are kept as text, because both the choice of
 * failure message and the size check read them. A failure at any point comes back as a string and
 * ends the task with that text; success ends it with the output folder's path.
 */
#include "tarnwick/jobs/decode.h"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "embedded/rude_extract.py.h"
#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/python.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSegmentNames[] = {"text", "rodata", "data"};

// Leading blanks are skipped and the rest is matched by prefix, so "  rodata ..." counts. "rodata"
// needs its own entry in the list, since it does not start with "data". An empty or blank line is
// no segment line.
bool is_segment_line(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = line.substr(start);
  for (std::string_view name : kSegmentNames)
    if (rest.starts_with(name)) return true;
  return false;
}

// The bridge's own message for a missing package, or Python's.
bool names_missing_package(std::string_view output) {
  return output.find("the `rude` package is required") != std::string_view::npos ||
         output.find("No module named 'rude'") != std::string_view::npos;
}

// The bridge's word for a compressed segment that is not RUDE.
bool names_lz4_segment(std::string_view output) {
  return output.find("the segment is LZ4-compressed") != std::string_view::npos;
}

std::string missing_package_text(const std::vector<std::string>& python) {
#ifdef _WIN32
  (void)python;
  return "the decoder needs Python's `rude` package: run `pip install rude` (or `py -m pip install rude`), then "
         "decode again";
#else
  // pip install as such fails on Debian's python3, and a user install is hidden from the bridge.
  return fmt::format("the decoder needs Python's `rude` package, {}; then decode again",
                     rude_missing_text(python, locate_engine()));
#endif
}

// One decode run: the steps fill output_, and run() turns their outcome into the task's end.
class Decode {
 public:
  Decode(const DecodeJob& job, TaskCtx ctx) : job_(job), ctx_(std::move(ctx)) {}

  // finish_task is called once on either path, so steps() must return its failure text and not
  // finish the task itself.
  void run() {
    if (auto failure = steps()) {
      finish_task(*ctx_.state, *ctx_.log, std::move(*failure));
      return;
    }
    finish_task(*ctx_.state, *ctx_.log, TaskOutput(DecodeOutput{output_}));
  }

 private:
  void step_done(size_t index, std::string_view text) {
    set_task_step_str(*ctx_.state, *ctx_.log, index, StepState::Done, text);
  }
  void step_failed(size_t index, std::string_view text) {
    set_task_step_str(*ctx_.state, *ctx_.log, index, StepState::Failed, text);
  }

  // A folder that already exists is no error here; an empty result means it can be used.
  static std::optional<std::string> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fmt::format("creating {}: {}", folder.string(), ec.message());
    return std::nullopt;
  }

  // Returns the failure text, or nothing once the new folder is in place.
  std::optional<std::string> steps() {
    // Step 0: the bridge script and the Python that runs it.
    start_task_step(*ctx_.state, 0);
    auto data = data_dir();
    if (!data) return "APPDATA is not set";
    const std::vector<std::string> python = job_.python();
    const fs::path tools = *data / "work" / "tools";
    if (auto failure = create_folder(tools)) return failure;
    const fs::path script = tools / "rude_extract.py";
    // The limit is one byte above the script's size, so a longer file cannot pass as equal by
    // being cut to the same length. A failed read or any difference leads to a rewrite.
    auto on_disk = qv::read_small_text_file(script, rude_bridge_script().size() + 1);
    if (!on_disk || *on_disk != rude_bridge_script()) {
      if (auto written = qv::write_file_atomic(script, rude_bridge_script()); !written)
        return fmt::format("writing {}: {}", script.string(), written.error().text());
    }
    step_done(0, fmt::format("{} with {}", script.string(), fmt::join(python, " ")));

    // Step 1: the bridge writes below a folder of its own, so a failed run
    // never mixes its segments with those of the last good one.
    data = data_dir();
    if (!data) return "APPDATA is not set";
    const fs::path root = *data / "work" / "decoded";
    if (auto failure = create_folder(root)) return failure;
    start_task_step(*ctx_.state, 1);
    // Staging sits beside the final folder under the same root, so the later rename only moves a
    // directory entry. Leftovers of an interrupted run go first.
    const fs::path staging = root / "main.decoding";
    (void)qv::remove_tree(staging);
    qv::platform::ProcessOptions options;
    options.argv = python;
    // Order matters: Python hands everything after the script path to the script, so its own
    // option has to come before it.
    for (std::string arg : {std::string(kIsolatedMode), script.string(), job_.exefs.string(), staging.string(),
                            std::string("main")})
      options.argv.push_back(std::move(arg));
    auto done = qv::platform::run(std::move(options));
    if (!done)
      return fmt::format(
          "starting {}: {}. Decoding needs Python 3 with the `rude` package: `winget install Python.Python.3.12`, "
          "then `py -3 -m pip install rude`",
          fmt::join(python, " "), done.error().text());
    std::vector<std::string> lines;
    // Standard output comes first, then standard error; order holds within each stream but not
    // between them.
    for (auto stream : {qv::platform::Stream::Stdout, qv::platform::Stream::Stderr})
      for (const auto& line : done->lines)
        if (line.stream == stream) lines.push_back(qv::utf8_lossy(line.text));
    std::string output;
    for (const auto& line : lines) {
      task_note_str(*ctx_.state, *ctx_.log, line);
      output += line;
      output += '\n';
    }
    // The process started but exited with a failure; a process that could not start has already
    // returned above.
    if (!done->status.success()) {
      (void)qv::remove_tree(staging);
      step_failed(1, "the bridge reported an error (see the log)");
      if (names_missing_package(output)) return missing_package_text(python);
      // No Python package decodes such a module: asking for rude would send the player astray.
      if (names_lz4_segment(output))
        return "`main` keeps its segments LZ4-compressed, not RUDE: it is not the module this decoder (and the "
               "engine) is made for, and no Python package decodes it. Choose a dump of Brasswind: Harrowmere itself";
      return "decoding failed; the log has the bridge's own message";
    }
    step_done(1, "segments written");

    // Step 2: every segment at its declared size, then the new folder in place.
    start_task_step(*ctx_.state, 2);
    // A segment line must end in exactly "OK": "text ... OK" passes, "text ... OK " with a
    // trailing blank fails. Other lines are ignored.
    for (const auto& line : lines) {
      if (is_segment_line(line) && !std::string_view(line).ends_with("OK")) {
        (void)qv::remove_tree(staging);
        step_failed(2, "a decoded size differs from the module header");
        return "decoded sizes do not match the module header";
      }
    }
    const fs::path decoded = staging / "main";
    std::error_code ec;
    if (!fs::is_directory(decoded, ec)) {
      (void)qv::remove_tree(staging);
      std::string failure = fmt::format("the ExeFS folder {} holds no module named main", job_.exefs.string());
      step_failed(2, failure);
      return failure;
    }
    output_ = root / "main";
    // The last good result is removed only now, after the checks have passed, because a rename
    // cannot replace a folder that has contents.
    if (auto removed = qv::remove_tree(output_); !removed)
      return fmt::format("replacing {}: {}", output_.string(), removed.error().text());
    fs::rename(decoded, output_, ec);
    if (ec) return fmt::format("replacing {}: {}", output_.string(), ec.message());
    (void)qv::remove_tree(staging);
    step_done(2, "every segment matches its declared size");
    return std::nullopt;
  }

  // Held by reference, so the job must outlive run().
  const DecodeJob& job_;
  TaskCtx ctx_;
  // Set before the rename, but read only when steps() reports no failure.
  fs::path output_;
};

}  // namespace

std::string_view rude_bridge_script() { return kRudeBridgeScript; }

void decode_task_thread(const DecodeJob& job, TaskCtx ctx) { Decode(job, std::move(ctx)).run(); }

}  // namespace tarnwick
