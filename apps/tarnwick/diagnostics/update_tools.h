#pragma once
// The system's curl and tar as the self-update runs them: waited for within a
// limit, both streams kept.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/process.h"

namespace tarnwick {

struct UpdateToolRun {
  qv::platform::ExitStatus status;
  std::string out;  // lines joined with "\n"
  std::string err;  // the same, invalid UTF-8 replaced
};

// Runs the system tool named by its Windows file name ("curl.exe", "tar.exe")
// with `args`. An error when it cannot be started (the system's text); a run
// past `limit` is stopped and ends with the status the stop gave it.
qv::Result<UpdateToolRun> run_update_tool(std::string_view windows_name, std::vector<std::string> args,
                                          std::chrono::milliseconds limit);

// curl's own safety switches, put first: no .curlrc, https only, redirects too.
std::vector<std::string> curl_safe_arguments();

}  // namespace tarnwick
