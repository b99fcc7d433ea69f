#pragma once
// The crash hook's path for fatal signals (a bad memory access, an illegal
// instruction, an abort): everything the report needs is prepared when the
// hook is installed, so the handler only formats numbers and calls write(2).

#include <cstddef>
#include <string>

namespace tarnwick {

// A report copies at most this much of config.json: the file is the user's
// and may be any size.
inline constexpr size_t kConfigExcerptBytes = 1024 * 1024;

// Copied from {data}/play beside the summary when they are there.
inline constexpr const char* kCopiedPlayFiles[] = {"controls.ini", "ravk.ini", "hrtm.log"};

struct FatalSignalReport {
  std::string crashes_dir;   // {data}/crashes
  std::string data_dir;      // config.json and play/ are copied from here
  std::string summary_head;  // crash_summary_head()
};

// POSIX: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write the report and
// the notice, then end the process with the same signal. Windows: an
// unhandled structured exception does the same, then the filter that was
// installed before decides.
void install_fatal_signal_handlers(FatalSignalReport report);

// True for the first caller in the process, so one failure leaves one
// report even when the terminate hook's abort raises SIGABRT afterwards.
// Safe in a signal handler.
bool claim_crash_report();
// The claimer's report is written (or given up). Safe in a signal handler.
void finish_crash_report();
// True while another thread holds the claim and has not finished its report:
// a failure on this thread then waits rather than end the process under it.
// Safe in a signal handler.
bool crash_report_pending_elsewhere();

}  // namespace tarnwick
