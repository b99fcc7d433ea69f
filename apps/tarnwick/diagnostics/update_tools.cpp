/*
 * Runs a system tool to its end or to a time limit and hands back its status and both output
 * streams, gathered line by line as they arrive.
 */
#include "tarnwick/diagnostics/update_tools.h"

#include <mutex>

#include "qv-core/utf8.h"
#include "qv-platform/program_names.h"

namespace tarnwick {

namespace {

void append_line(std::string& to, std::string_view line) {
  if (!to.empty()) to += '\n';
  to += line;
}

}  // namespace

std::vector<std::string> curl_safe_arguments() {
  // --disable only counts as the first argument.
  return {"--disable", "--proto", "=https", "--proto-redir", "=https"};
}

qv::Result<UpdateToolRun> run_update_tool(std::string_view windows_name, std::vector<std::string> args,
                                          std::chrono::milliseconds limit) {
  qv::platform::ProcessOptions options;
  options.argv.push_back(qv::platform::system32_tool_path(windows_name).string());
  for (auto& a : args) options.argv.push_back(std::move(a));
  UpdateToolRun run;
  std::string err;
  std::mutex mutex;  // the reader thread appends while this one may read
  options.queue_lines = false;
  // Captures by reference, so run, err and mutex have to be declared before process, which is then
  // destroyed first.
  options.on_line = [&](const qv::platform::OutputLine& line) {
    std::lock_guard lock(mutex);
    append_line(line.stream == qv::platform::Stream::Stdout ? run.out : err, line.text);
  };
  auto process = qv::platform::Process::start(std::move(options));
  if (!process) return qv::fail(std::move(process.error()));
  // No status means the limit passed: the tool is stopped and then waited for, so the caller gets
  // a run with a status and the output so far, not an error.
  if (auto status = process->wait_for(limit)) {
    run.status = *status;
  } else {
    process->stop();
    run.status = process->wait();
  }
  process->stop();  // nothing of its tree outlives the call
  std::lock_guard lock(mutex);
  run.err = qv::utf8_lossy(err);
  return run;
}

}  // namespace tarnwick
