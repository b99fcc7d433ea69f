/*
 * Picks the command that runs Python 3 and clears away an engine environment that cannot be used.
 * Candidates are listed in order of preference, and each is started with --version until one
 * answers; a candidate that cannot start, hangs or answers otherwise is passed over. The reset
 * looks at what kind of entry the environment path is before it deletes anything.
 */
#include "tarnwick/toolchain/python.h"

#include <system_error>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/dir_links.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Goes through u8string so the text is UTF-8 on Windows too, where string() would use the narrow
// code page.
std::string text_of(const fs::path& p) {
  const std::u8string t = p.u8string();
  return qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
}

bool answers_python3(const PythonCommand& command, std::chrono::milliseconds limit) {
  qv::platform::ProcessOptions options{.argv = command};
  options.argv.push_back("--version");
  auto process = qv::platform::Process::start(std::move(options));
  if (!process) return false;  // cannot be started: skipped
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<qv::platform::OutputLine> lines;
  for (;;) {
    // Lines are taken while it runs: a full queue would hold the child back.
    for (auto& l : process->take_lines()) lines.push_back(std::move(l));
    if (process->poll()) break;
    const auto now = std::chrono::steady_clock::now();
    // Checked only after poll, so a child that has already ended is still judged by its output
    // when the limit has passed.
    if (now >= deadline) {
      process->stop();
      return false;
    }
    // Waits at most 50 ms so the exit is noticed soon, and no longer than the time left: with 20
    // ms to go it waits 20.
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
    if (auto line = process->next_line(std::chrono::duration_cast<std::chrono::milliseconds>(wait)))
      lines.push_back(std::move(*line));
  }
  // Lines that came in between the last take and the exit are still in the queue; a short
  // --version answer may be entirely there.
  for (auto& l : process->take_lines()) lines.push_back(std::move(l));
  std::string text;
  for (auto stream : {qv::platform::Stream::Stdout, qv::platform::Stream::Stderr})
    for (const auto& l : lines)
      if (l.stream == stream) text += l.text + "\n";
  return text.find("Python 3") != std::string::npos;
}

}  // namespace

std::vector<PythonCommand> python3_candidates() { return python3_candidates(locate_engine()); }

std::vector<PythonCommand> python3_candidates(const std::optional<fs::path>& engine) {
  std::vector<PythonCommand> out;
  if (engine) {
    const fs::path python = qv::platform::venv_python(engine_venv_dir(*engine));
    std::error_code ec;
    // A failed check yields false through the error code, so an unreadable path drops this
    // candidate instead of throwing.
    if (fs::is_regular_file(python, ec)) out.push_back({text_of(python)});
  }
  out.push_back({"py", "-3"});
  out.push_back({"python"});
  out.push_back({"python3"});
  return out;
}

// Probes run one after another and each gets the full limit, so four hanging candidates at 30 s
// hold the caller for about two minutes.
PythonCommand first_python3(const std::vector<PythonCommand>& candidates, std::chrono::milliseconds probe_limit) {
  for (const auto& c : candidates)
    if (answers_python3(c, probe_limit)) return c;
  return {"python"};
}

PythonCommand python3_command() { return first_python3(python3_candidates()); }

qv::Result<void> reset_unusable_venv(const fs::path& engine) {
  const fs::path venv = engine_venv_dir(engine);
  const std::string shown = text_of(venv);
  auto kind = qv::platform::entry_kind(venv);
  if (!kind) return qv::fail(std::move(kind.error()).context("checking {}", shown));
  switch (*kind) {
    case qv::platform::PathKind::Missing: return {};
    case qv::platform::PathKind::Link:
      return qv::fail("{} is a link, not the engine's generated environment; remove the link yourself and press "
                      "Build the game again",
                      shown);
    case qv::platform::PathKind::Folder:
      if (auto removed = qv::remove_tree(venv); !removed)
        return qv::fail(qv::Error(removed.error().message(), removed.error().kind(), removed.error().os_code())
                            .context("removing the unusable {}", shown));
      return {};
    // Anything else, such as a plain file, leaves the switch and is refused below, untouched.
    case qv::platform::PathKind::Other: break;
  }
  return qv::fail("{} is not a directory; remove it yourself and press Build the game again", shown);
}

}  // namespace tarnwick
