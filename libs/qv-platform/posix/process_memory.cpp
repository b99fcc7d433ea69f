// Process memory here: a pidfd says whether the opened process still runs
// (a pid is only ours while it does), /proc/PID opened once as a folder keeps
// reading that process's maps and stat even if the pid is reused, and
// process_vm_readv/writev move the bytes under the target's own protection.

#include "qv-platform/process_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace qv::platform {

struct ProcessMemory::Native {
  int pidfd = -1;
  int proc_dir = -1;
  uint64_t start_time = 0;  // stat field 22, in clock ticks after boot
  ~Native() {
    if (pidfd >= 0) ::close(pidfd);
    if (proc_dir >= 0) ::close(proc_dir);
  }
};

namespace {

// A whole small file below the process folder; empty when it cannot be read
// (the process ended: its folder then reads nothing).
std::string read_proc_file(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(fd);
  return text;
}

// Field 22 of stat; none when the text does not hold it. The name in field 2
// may hold blanks and parentheses, so fields are counted from the last ')'.
std::optional<uint64_t> start_time_of(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t end = stat.find(' ', at);
    const std::string_view token = stat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (token.empty()) return std::nullopt;
    if (field == 22) {
      uint64_t value = 0;
      const auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || p != token.data() + token.size()) return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    at = end;
  }
  return std::nullopt;
}

bool same_name(std::string_view comm, std::string_view name) {
  if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  name = name.substr(0, 15);  // what the kernel keeps of a name
  if (comm.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(comm[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// The pidfd becomes readable when the process ends.
bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  return r != 0;  // readable, or the poll itself failed
}

// Parses "start-end perms ..." of one maps line.
bool parse_maps_line(std::string_view line, uint64_t& start, uint64_t& end, std::string_view& perms) {
  const size_t dash = line.find('-');
  const size_t blank = line.find(' ');
  if (dash == std::string_view::npos || blank == std::string_view::npos || dash > blank) return false;
  const auto hex = [](std::string_view t, uint64_t& out) {
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, 16);
    return ec == std::errc() && p == t.data() + t.size();
  };
  if (!hex(line.substr(0, dash), start) || !hex(line.substr(dash + 1, blank - dash - 1), end)) return false;
  perms = line.substr(blank + 1, 4);
  return perms.size() == 4;
}

}  // namespace

ProcessMemory::ProcessMemory(uint32_t pid, std::unique_ptr<Native> native) : pid_(pid), native_(std::move(native)) {}
ProcessMemory::~ProcessMemory() = default;

std::unique_ptr<ProcessMemory> ProcessMemory::open(uint32_t pid, std::string_view name) {
  if (pid == 0) return nullptr;
  auto native = std::make_unique<Native>();
  native->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (native->pidfd < 0) return nullptr;
  const std::string folder = "/proc/" + std::to_string(pid);
  native->proc_dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (native->proc_dir < 0) return nullptr;
  if (!name.empty() && !same_name(read_proc_file(native->proc_dir, "comm"), name)) return nullptr;
  const auto start = start_time_of(read_proc_file(native->proc_dir, "stat"));
  if (!start) return nullptr;
  native->start_time = *start;
  // Both descriptors were taken while the pidfd's process still ran: one process.
  if (ended(native->pidfd)) return nullptr;
  return std::unique_ptr<ProcessMemory>(new ProcessMemory(pid, std::move(native)));
}

bool ProcessMemory::alive() const {
  if (ended(native_->pidfd)) return false;
  return start_time_of(read_proc_file(native_->proc_dir, "stat")) == native_->start_time;
}

bool ProcessMemory::read(uint64_t address, void* buffer, size_t size) const {
  if (size == 0) return true;
  // A pid names our process only while the pidfd says it runs.
  if (ended(native_->pidfd)) return false;
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t n = ::process_vm_readv(pid_t(pid_), &local, 1, &remote, 1, 0);
  return n >= 0 && size_t(n) == size;
}

bool ProcessMemory::write(uint64_t address, const void* bytes, size_t size) const {
  if (size == 0) return true;
  if (ended(native_->pidfd)) return false;
  iovec local{const_cast<void*>(bytes), size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t n = ::process_vm_writev(pid_t(pid_), &local, 1, &remote, 1, 0);
  return n >= 0 && size_t(n) == size;
}

size_t ProcessMemory::write_pieces(std::span<const WritePiece> pieces) const {
  constexpr size_t kBatch = 256;  // well below IOV_MAX
  size_t failed = 0;
  iovec local[kBatch], remote[kBatch];
  while (!pieces.empty()) {
    if (ended(native_->pidfd)) return failed + pieces.size();
    const size_t n = std::min(pieces.size(), kBatch);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      local[i] = {const_cast<void*>(pieces[i].bytes), pieces[i].size};
      remote[i] = {reinterpret_cast<void*>(static_cast<uintptr_t>(pieces[i].address)), pieces[i].size};
      total += pieces[i].size;
    }
    const ssize_t moved = ::process_vm_writev(pid_t(pid_), local, n, remote, n, 0);
    if (moved >= 0 && size_t(moved) == total) {
      pieces = pieces.subspan(n);
      continue;
    }
    // The call stops at the first piece it cannot write whole: that one failed,
    // the ones before it are done, the rest go again.
    size_t done = 0, bytes = moved > 0 ? size_t(moved) : 0;
    while (done < n && bytes >= pieces[done].size) bytes -= pieces[done++].size;
    ++failed;
    pieces = pieces.subspan(std::min(done + 1, pieces.size()));
  }
  return failed;
}

std::vector<MemoryRegion> ProcessMemory::writable_regions(uint64_t start, uint64_t end) const {
  std::vector<MemoryRegion> out;
  if (start >= end) return out;
  const std::string maps = read_proc_file(native_->proc_dir, "maps");
  std::string_view rest = maps;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    uint64_t lo = 0, hi = 0;
    std::string_view perms;
    if (!parse_maps_line(line, lo, hi, perms)) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || (perms[3] != 'p' && perms[3] != 's')) continue;
    if (hi <= start || lo >= end) continue;
    out.push_back({std::max(lo, start), std::min(hi, end)});
  }
  return out;
}

unsigned reported_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

}  // namespace qv::platform
