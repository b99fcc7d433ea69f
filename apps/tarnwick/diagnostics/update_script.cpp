/*
 * Builds a script that keeps trying to move a staged executable over the target, then starts
 * whatever the target holds and deletes itself. Paths for the command script must pass
 * script_path_text, which refuses what that format cannot hold, while the shell script quotes them
 * instead. write_update_script puts the command script in the work folder on every platform, then
 * starts it on Windows or a shell script elsewhere.
 */
#include "tarnwick/diagnostics/update_script.h"

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "tarnwick/diagnostics/script_code_page.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A '%' would expand and a '"' end the quoted value; a line break ends the line.
bool cmd_can_carry(std::string_view text) { return text.find_first_of("%\"\r\n") == std::string_view::npos; }

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. So it's becomes 'it'\''s', and empty text
// becomes ''.
std::string sh_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

qv::Result<std::string> script_path_text(const fs::path& path) {
  const std::string shown = qv::utf8_lossy(path.string());
#if defined(_WIN32)
  const std::string text = qv::wide_to_utf8(path.native());
#else
  const std::string& text = path.native();
#endif
  if (!qv::utf8_valid(text) || !cmd_can_carry(text))
    return qv::fail(qv::Error::format("the update script cannot carry {}", shown));
  // Only a test, so that the error names the one path; the encoding that counts is done over the
  // whole script in update_cmd_script.
  if (!to_script_code_page(text)) return qv::fail(qv::Error::format("the update script cannot carry {}", shown));
  return text;
}

qv::Result<std::string> update_cmd_script(const UpdateScriptPaths& paths) {
  const std::string staged = QV_TRY(script_path_text(paths.staged));
  const std::string target = QV_TRY(script_path_text(paths.target));
  const std::string log = QV_TRY(script_path_text(paths.log));
  // Stays empty without a failure note; the script then sets FAIL to nothing and skips the steps
  // that use it.
  std::string fail;
  if (paths.failure_note) fail = QV_TRY(script_path_text(*paths.failure_note));
  // Each ping pauses for about a second less than its count. The counter rises after a failed move
  // and is tested before the next pause, so the thirtieth failure leaves the loop. That 30 is
  // separate from kUpdateMoveTries in the shell script; change both together. The del must stay
  // last, as cmd reads the file while running it.
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      fmt::format("set \"NEW={}\"", staged),
      fmt::format("set \"TARGET={}\"", target),
      fmt::format("set \"LOG={}\"", log),
      fmt::format("set \"FAIL={}\"", fail),
      "ping -n 3 127.0.0.1 >nul",
      "set tries=0",
      ":again",
      "move /y \"%NEW%\" \"%TARGET%\" >> \"%LOG%\" 2>&1",
      "if not errorlevel 1 goto installed",
      "set /a tries+=1",
      "if %tries% geq 30 goto failed",
      "ping -n 2 127.0.0.1 >nul",
      "goto again",
      ":installed",
      "if not \"%FAIL%\"==\"\" if exist \"%FAIL%\" del \"%FAIL%\" >nul 2>&1",
      "start \"\" \"%TARGET%\"",
      "goto done",
      ":failed",
      "if not \"%FAIL%\"==\"\" echo The update could not replace Tarnwick.exe. The previous launcher was started. See "
      "\"%LOG%\". > \"%FAIL%\"",
      "start \"\" \"%TARGET%\"",
      ":done",
      "del \"%~f0\"",
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\r\n";
  auto encoded = to_script_code_page(script);
  if (!encoded) return qv::fail(qv::Error::format("the update script cannot carry {}", qv::utf8_lossy(script)));
  return std::move(*encoded);
}

std::string update_sh_script(const UpdateScriptPaths& paths, const fs::path& cmd, const UpdateScriptWaits& waits) {
  const std::string fail = paths.failure_note ? paths.failure_note->string() : std::string();
  // With the default waits, thirty failed moves take about 31 seconds: 2 before the first and 1 in
  // each of the 29 gaps. The target starts in the background so that the shell can go on to remove
  // both scripts.
  return fmt::format(
      "#!/bin/sh\n"
      "NEW={}\n"
      "TARGET={}\n"
      "LOG={}\n"
      "FAIL={}\n"
      "sleep {}\n"
      "tries=0\n"
      "while :; do\n"
      "  if mv -f \"$NEW\" \"$TARGET\" >> \"$LOG\" 2>&1; then\n"
      "    if [ -n \"$FAIL\" ]; then rm -f \"$FAIL\"; fi\n"
      "    break\n"
      "  fi\n"
      "  tries=$((tries + 1))\n"
      "  if [ \"$tries\" -ge {} ]; then\n"
      "    if [ -n \"$FAIL\" ]; then\n"
      "      echo \"The update could not replace Tarnwick.exe. The previous launcher was started. See \\\"$LOG\\\".\" "
      "> \"$FAIL\"\n"
      "    fi\n"
      "    break\n"
      "  fi\n"
      "  sleep {}\n"
      "done\n"
      "\"$TARGET\" </dev/null >/dev/null 2>&1 &\n"
      "rm -f {} \"$0\"\n",
      sh_quoted(paths.staged.string()), sh_quoted(paths.target.string()), sh_quoted(paths.log.string()),
      sh_quoted(fail), waits.first.count(), kUpdateMoveTries, waits.between.count(), sh_quoted(cmd.string()));
}

fs::path update_script_path(const fs::path& temp, int64_t pid) {
  return temp / fmt::format("tarnwick-update-{}.cmd", pid);
}

qv::Result<void> write_update_script(const UpdateScriptPaths& paths, const fs::path& temp, int64_t pid,
                                     const UpdateScriptWaits& waits) {
  const fs::path cmd = update_script_path(temp, pid);
  // Built before anything is written, so a path the command script cannot carry fails the call on
  // every platform and leaves no file.
  const std::string script = QV_TRY(update_cmd_script(paths));
  if (auto written = qv::write_file_atomic(cmd, script); !written)
    return qv::fail(qv::Error::format("writing the update script: {}", written.error().text()));
#if defined(_WIN32)
  (void)waits;  // the command script keeps its own
  qv::platform::ProcessOptions options;
  options.argv = {"cmd", "/c", cmd.string()};
  options.output = qv::platform::OutputMode::Inherit;
  options.outlives_launcher = true;  // it replaces the launcher once that has ended
  auto started = qv::platform::Process::start(std::move(options));
  if (!started) return qv::fail(qv::Error::format("starting the update: {}", started.error().text()));
  started->release();
#else
  fs::path sh = cmd;
  // Pid 4120 gives tarnwick-update-4120.cmd and tarnwick-update-4120.sh side by side.
  sh.replace_extension(".sh");
  if (auto written = qv::write_file_atomic(sh, update_sh_script(paths, cmd, waits)); !written)
    return qv::fail(qv::Error::format("writing the update script: {}", written.error().text()));
  if (auto started = qv::platform::start_in_new_console({"/bin/sh", sh.string()}); !started)
    return qv::fail(qv::Error::format("starting the update: {}", started.error().text()));
#endif
  return {};
}

}  // namespace tarnwick
