#include "tarnwick/diagnostics/fatal_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/tasks/activity.h"

namespace tarnwick {

namespace {

// Only what a handler may touch: fixed buffers filled before any signal.
FatalSignalReport g_report;
std::array<char, 64 * 1024> g_alternate_stack;
std::array<char, 64 * 1024> g_copy_buffer;

struct SignalName {
  int number;
  const char* name;
};
constexpr SignalName kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGABRT, "SIGABRT"},
};

// A text assembled in a fixed buffer; what does not fit is dropped.
struct Text {
  std::array<char, 4096> bytes;
  size_t size = 0;
  Text& add(const char* s, size_t n) {
    for (size_t i = 0; i < n && size < bytes.size() - 1; ++i) bytes[size++] = s[i];
    bytes[size] = '\0';
    return *this;
  }
  Text& add(const char* s) { return add(s, std::strlen(s)); }
  Text& add(const std::string& s) { return add(s.data(), s.size()); }
  Text& number(uint64_t v, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) add("0", 1);
    while (n > 0) add(&digits[--n], 1);
    return *this;
  }
  const char* c_str() const { return bytes.data(); }
};

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= size_t(w);
  }
}

Text& add_hex(Text& t, uintptr_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % 16];
    v /= 16;
  } while (v > 0);
  t.add("0x");
  while (n > 0) t.add(&digits[--n], 1);
  return t;
}

// Copies at most `limit` bytes of a regular file; a missing source copies nothing.
void copy_file(const char* from, const char* to, size_t limit) {
  const int in = ::open(from, O_RDONLY | O_NONBLOCK);
  if (in < 0) return;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  const int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  size_t copied = 0;
  while (out >= 0 && copied < limit) {
    const ssize_t n = ::read(in, g_copy_buffer.data(), std::min(g_copy_buffer.size(), limit - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(out, g_copy_buffer.data(), size_t(n));
    copied += size_t(n);
  }
  if (out >= 0) ::close(out);
  ::close(in);
}

// The recent lines come prepared as "  {line}\n"; the summary lists them bare.
void write_recent_lines(int fd) {
  const std::string_view recent = prepared_recent_activity();
  size_t at = 0;
  while (at < recent.size()) {
    size_t end = recent.find('\n', at);
    if (end == std::string_view::npos) end = recent.size();
    std::string_view line = recent.substr(at, end - at);
    if (line.starts_with("  ")) line.remove_prefix(2);
    if (at > 0) write_all(fd, "\n", 1);
    write_all(fd, line.data(), line.size());
    at = end + 1;
  }
  write_all(fd, "\n", 1);
}

void write_report(const char* signal_name, uintptr_t address) {
  if (g_report.crashes_dir.empty()) return;
  const std::string& crashes = g_report.crashes_dir;
  ::mkdir(g_report.data_dir.c_str(), 0755);
  ::mkdir(crashes.c_str(), 0755);

  Text name;
  const int64_t now = int64_t(::time(nullptr));
  name.add("crash-").number(uint64_t(now < 0 ? 0 : now), 0);
  Text folder;
  folder.add(crashes).add("/").add(name.c_str());
  // Made exclusively: a second failure in the same second gets a folder of its own.
  for (int n = 2; ::mkdir(folder.c_str(), 0755) != 0; ++n) {
    if (errno != EEXIST || n >= 100) return;
    folder.size = 0;
    folder.add(crashes).add("/").add(name.c_str()).add(" (").number(uint64_t(n), 0).add(")");
  }

  Text temp, summary_path;
  temp.add(folder.c_str()).add("/summary.txt.tmp");
  summary_path.add(folder.c_str()).add("/summary.txt");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return;
  Text head;
  head.add(g_report.summary_head).add("\nfatal signal ");  // a signal carries no source location
  head.add(signal_name).add(" at address ");
  add_hex(head, address).add("\n\nBefore it stopped:\n");
  write_all(fd, head.c_str(), head.size);
  write_recent_lines(fd);
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), summary_path.c_str()) != 0) return;
  Text from, to;
  from.add(g_report.data_dir).add("/config.json");
  to.add(folder.c_str()).add("/config.json");
  copy_file(from.c_str(), to.c_str(), kConfigExcerptBytes);
  for (const char* file : kCopiedPlayFiles) {
    from.size = to.size = 0;
    from.add(g_report.data_dir).add("/play/").add(file);
    to.add(folder.c_str()).add("/").add(file);
    copy_file(from.c_str(), to.c_str(), SIZE_MAX);
  }

  Text notice;
  notice.add("Tarnwick stopped unexpectedly. A report is in ").add(folder.c_str()).add("\n");
  write_all(2, notice.c_str(), notice.size);
}

// How long a failure on a second thread waits for the first one's report.
constexpr int kReportWaitMilliseconds = 30'000;

void on_fatal_signal(int number, siginfo_t* info, void*) {
  const char* name = "a fatal signal";
  for (const auto& s : kFatalSignals)
    if (s.number == number) name = s.name;
  if (claim_crash_report()) {
    write_report(name, info ? uintptr_t(info->si_addr) : 0);
    finish_crash_report();
  } else {
    // Ending the process now would cut off the report another thread is
    // writing; that thread ends the process once it is whole.
    const timespec tick{0, 1'000'000};
    for (int waited = 0; waited < kReportWaitMilliseconds && crash_report_pending_elsewhere(); ++waited)
      ::nanosleep(&tick, nullptr);
  }
  // End as the signal would have ended us, so the parent and any core dump see it.
  ::signal(number, SIG_DFL);
  ::raise(number);
}

}  // namespace

void install_fatal_signal_handlers(FatalSignalReport report) {
  g_report = std::move(report);
  // A stack of its own, so an overflow of the main thread's stack is reported too.
  stack_t alt{};
  alt.ss_sp = g_alternate_stack.data();
  alt.ss_size = g_alternate_stack.size();
  ::sigaltstack(&alt, nullptr);
  // Threads started through qv-platform's thread helper get stacks of their own.
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // The handler stays for every thread (a second thread's fault must reach it,
  // not the default action), and a further fault inside it takes the default.
  action.sa_flags = SA_ONSTACK | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (const auto& s : kFatalSignals) sigaddset(&action.sa_mask, s.number);
  for (const auto& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);
}

}  // namespace tarnwick
