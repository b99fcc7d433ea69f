#pragma once
// Task log files: where they live, how a new one is named so it never
// overwrites an older one, and the header that opens each.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/thread.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// "Tarnwick {version} ({build id})": the first line of task logs and crash summaries.
std::string product_line();

// {data}/logs; without a data folder, logs/ in a temporary folder of this
// user's own (qv::platform::private_temp_folder), the only thing this creates.
std::filesystem::path logs_dir();
std::string logs_dir_text();

// "YYYY-MM-DD HH.MM.SS" in UTC, from whole seconds since 1970 (0 before it).
std::string utc_file_stamp();
std::string utc_stamp_of(int64_t unix_seconds);

// The program's own arguments after its name, for the header's "args:" line;
// the shell records them at start-up.
void set_task_log_arguments(std::vector<std::string> args);

struct OpenedTaskLog {
  std::filesystem::path path;
  std::FILE* file = nullptr;  // positioned after the header; the caller owns it
};

// Creates "{kind}-{stamp}.log" (or "{kind}-{stamp} ({n}).log" from n = 2 when
// taken) exclusively in `folder`, and writes the seven-line header.
qv::Result<OpenedTaskLog> open_task_log(const std::filesystem::path& folder, TaskKind kind);

// The newest task log ("{kind}-..." of a task kind) by modification time that is not a folder check's:
// every start checks the game data, and that log would hide the build or
// decode a player asks about. The newest folder check's when there is nothing
// else; none when the folder holds no log.
std::optional<std::filesystem::path> list_task_logs();
std::optional<std::filesystem::path> newest_task_log_in(const std::filesystem::path& folder);

// The kind whose log name begins `file_name` ("{kind}-..."); none for other files.
std::optional<TaskKind> task_log_kind(std::string_view file_name);

// Task logs are kept within a bound: of each kind the newest kKeptLogsPerKind,
// and any older one that records a failure (not a cancel) and was written in
// the last kFailedLogDays days. Removes the rest from `folder`; gives how many
// it removed. Other files are never touched. Stops, removing nothing more,
// at the first look after `stop` is requested.
inline constexpr size_t kKeptLogsPerKind = 20;
inline constexpr int kFailedLogDays = 14;
size_t prune_task_logs(const std::filesystem::path& folder, std::filesystem::file_time_type now,
                       const qv::platform::StopToken& stop = {});

}  // namespace tarnwick
