/*
 * Leaves a report folder behind when an exception reaches no handler on Windows.
 * install_fatal_signal_handlers stores the paths and the summary's head in g_prepared and
 * registers on_unhandled_exception, which later works from that stored state. One thread claims
 * the report; write_report then makes the folder, the summary and the file copies, while a thread
 * without the claim waits. Control finally goes to the filter that was registered before, if there
 * was one.
 */
#include "tarnwick/diagnostics/fatal_signal.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/tasks/activity.h"

namespace tarnwick {

namespace {

// Prepared when the hook is installed: the filter runs on a thread whose
// state may be broken, so it converts no paths and takes no locks.
struct Prepared {
  // An empty `crashes` means nothing was prepared, and write_report then does nothing.
  std::wstring crashes, data, config, play;
  std::string head;
};
Prepared g_prepared;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;
// Static, which keeps 64 KiB off the failing thread's stack. The copies of a report run one after
// another, so each may overwrite what the last one left.
std::array<char, 64 * 1024> g_copy_buffer;

struct ExceptionName {
  DWORD code;
  const char* name;
};
constexpr ExceptionName kExceptionNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "access violation"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
    {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
    {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
    {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
    {EXCEPTION_BREAKPOINT, "breakpoint"},
};

void write_all(HANDLE h, const char* data, size_t n) {
  while (n > 0) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit count, so the size is capped at 1 MiB before the cast: 2.5 MiB goes
    // out as 1, 1 and 0.5. A write that accepts nothing ends the attempt, as the loop would
    // otherwise never finish.
    if (!WriteFile(h, data, DWORD(std::min<size_t>(n, 1u << 20)), &wrote, nullptr) || wrote == 0) return;
    data += wrote;
    n -= wrote;
  }
}

// Copies at most `limit` bytes and drops every failure, so a source that cannot be opened is
// simply absent from the report.
void copy_file(const std::wstring& from, const std::wstring& to, size_t limit) {
  // Sharing read, write and delete lets this open succeed while another handle still has the file
  // open for writing.
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  size_t copied = 0;
  while (out != INVALID_HANDLE_VALUE && copied < limit) {
    DWORD got = 0;
    if (!ReadFile(in, g_copy_buffer.data(), DWORD(std::min(g_copy_buffer.size(), limit - copied)), &got, nullptr) ||
        got == 0)
      break;
    write_all(out, g_copy_buffer.data(), got);
    copied += got;
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  CloseHandle(in);
}

void write_report(const EXCEPTION_RECORD& record) {
  if (g_prepared.crashes.empty()) return;
  CreateDirectoryW(g_prepared.data.c_str(), nullptr);
  CreateDirectoryW(g_prepared.crashes.c_str(), nullptr);
  // std::time gives -1 when it fails; the clamp makes that crash-0.
  const long long now = std::max<long long>(0, static_cast<long long>(std::time(nullptr)));
  const std::wstring base = g_prepared.crashes + L"\\crash-" + std::to_wstring(now);
  std::wstring folder = base;
  // Made exclusively: a second failure in the same second gets a folder of its own.
  for (int n = 2; !CreateDirectoryW(folder.c_str(), nullptr); ++n) {
    // Only a taken name is worth another try. After the plain name come " (2)", " (3)" and so on;
    // " (99)" is the last one tried.
    if (GetLastError() != ERROR_ALREADY_EXISTS || n >= 100) return;
    folder = base + L" (" + std::to_wstring(n) + L")";
  }
  HANDLE summary = CreateFileW((folder + L"\\summary.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (summary == INVALID_HANDLE_VALUE) return;
  const char* name = nullptr;
  // A code outside the table leaves `name` null, and the summary shows the bare hex value; a
  // listed one reads like "access violation (0xc0000005)".
  for (const auto& e : kExceptionNames)
    if (e.code == record.ExceptionCode) name = e.name;
  std::string text = g_prepared.head + "\n";  // an exception code carries no source location
  text += name ? fmt::format("exception {} ({:#x})", name, record.ExceptionCode)
               : fmt::format("exception {:#x}", record.ExceptionCode);
  // An access violation's second parameter is the address it touched.
  const uintptr_t address = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2
                                ? uintptr_t(record.ExceptionInformation[1])
                                : uintptr_t(record.ExceptionAddress);
  text += fmt::format(" at address {:#x}\n\nBefore it stopped:\n", address);
  // The recent lines come prepared as "  {line}\n"; the summary lists them bare.
  const std::string_view recent = prepared_recent_activity();
  std::string lines;
  for (size_t at = 0; at < recent.size();) {
    // A last line without "\n" makes find return npos, which min turns into the text's end. "  a\n
    // b\n" becomes "a\nb".
    size_t end = std::min(recent.find('\n', at), recent.size());
    std::string_view line = recent.substr(at, end - at);
    if (line.starts_with("  ")) line.remove_prefix(2);
    if (at > 0) lines += '\n';
    lines += line;
    at = end + 1;
  }
  text += lines + "\n";
  write_all(summary, text.data(), text.size());
  CloseHandle(summary);
  copy_file(g_prepared.config, folder + L"\\config.json", kConfigExcerptBytes);
  for (const char* file : kCopiedPlayFiles) {
    const std::wstring wide = qv::utf8_to_wide(file);
    copy_file(g_prepared.play + L"\\" + wide, folder + L"\\" + wide, SIZE_MAX);
  }
  const std::string notice =
      fmt::format("Tarnwick stopped unexpectedly. A report is in {}\n", qv::wide_to_utf8(folder));
  write_all(GetStdHandle(STD_ERROR_HANDLE), notice.data(), notice.size());
}

// How long a failure on a second thread waits for the first one's report.
constexpr DWORD kReportWaitMilliseconds = 30'000;

// The claim is asked for last, so a call without an exception record never takes it.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  if (info && info->ExceptionRecord && claim_crash_report()) {
    write_report(*info->ExceptionRecord);
    finish_crash_report();
  } else {
    // Ending the process now would cut off the report another thread is writing.
    for (DWORD waited = 0; waited < kReportWaitMilliseconds && crash_report_pending_elsewhere(); ++waited) Sleep(1);
  }
  return g_previous ? g_previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_fatal_signal_handlers(FatalSignalReport report) {
  g_prepared.crashes = qv::utf8_to_wide(report.crashes_dir);
  g_prepared.data = qv::utf8_to_wide(report.data_dir);
  g_prepared.config = g_prepared.data + L"\\config.json";
  g_prepared.play = g_prepared.data + L"\\play";
  g_prepared.head = std::move(report.summary_head);
  // Registered after g_prepared is filled, because the filter may run from this moment on.
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(on_unhandled_exception);
  // A second install gets our own filter back; storing it would make on_unhandled_exception call
  // itself without end.
  if (previous != on_unhandled_exception) g_previous = previous;
}

}  // namespace tarnwick
