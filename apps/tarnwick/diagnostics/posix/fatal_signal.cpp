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

// "YYYY-MM-DD HH.MM.SS" of a UTC time, as utc_file_stamp writes it, without gmtime.
void add_stamp(Text& t, int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400, rest = seconds % 86400;
  // Civil date from days since 1970-01-01 (the proleptic Gregorian calendar).
  const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  t.number(uint64_t(year), 4).add("-").number(uint64_t(month), 2).add("-").number(uint64_t(day), 2);
  t.add(" ").number(uint64_t(rest / 3600), 2).add(".").number(uint64_t(rest % 3600 / 60), 2);
  t.add(".").number(uint64_t(rest % 60), 2);
}

void copy_config(const char* to) {
  const int in = ::open(g_report.config_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return;
  }
  const int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  size_t copied = 0;
  while (out >= 0 && copied < kConfigExcerptBytes) {
    const ssize_t n = ::read(in, g_copy_buffer.data(), std::min(g_copy_buffer.size(), kConfigExcerptBytes - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(out, g_copy_buffer.data(), size_t(n));
    copied += size_t(n);
  }
  if (out >= 0) ::close(out);
  ::close(in);
}

void write_report(const char* signal_name) {
  if (g_report.crashes_dir.empty()) return;
  const std::string& crashes = g_report.crashes_dir;
  // The data folder may not exist yet; its parent must.
  Text data;
  data.add(crashes.data(), crashes.rfind('/') == std::string::npos ? 0 : crashes.rfind('/'));
  ::mkdir(data.c_str(), 0755);
  ::mkdir(crashes.c_str(), 0755);

  Text stamp;
  add_stamp(stamp, int64_t(::time(nullptr)));
  Text folder;
  folder.add(crashes).add("/").add(stamp.c_str());
  // Two failures within one second get folders of their own, as the other path names them.
  for (int n = 2; ::mkdir(folder.c_str(), 0755) != 0; ++n) {
    if (errno != EEXIST || n >= 100) return;
    folder.size = 0;
    folder.add(crashes).add("/").add(stamp.c_str()).add(" (").number(uint64_t(n), 0).add(")");
  }

  Text temp, summary_path, config_copy;
  temp.add(folder.c_str()).add("/summary.txt.tmp");
  summary_path.add(folder.c_str()).add("/summary.txt");
  config_copy.add(folder.c_str()).add("/config.json");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return;
  Text head;
  head.add(g_report.summary_head).add("time: ").add(stamp.c_str()).add(" UTC\nlocation: unknown:0:0\n");
  head.add("message: fatal signal ").add(signal_name).add("\n\nBefore it stopped:\n");
  write_all(fd, head.c_str(), head.size);
  const std::string_view recent = prepared_recent_activity();
  write_all(fd, recent.data(), recent.size());
  ::fsync(fd);
  ::close(fd);
  if (::rename(temp.c_str(), summary_path.c_str()) != 0) return;
  copy_config(config_copy.c_str());

  Text notice;
  notice.add("Tarnwick stopped unexpectedly. A report is in ").add(folder.c_str()).add("\n");
  write_all(2, notice.c_str(), notice.size);
}

void on_fatal_signal(int number) {
  const char* name = "a fatal signal";
  for (const auto& s : kFatalSignals)
    if (s.number == number) name = s.name;
  if (claim_crash_report()) write_report(name);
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
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const auto& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);
}

}  // namespace tarnwick
