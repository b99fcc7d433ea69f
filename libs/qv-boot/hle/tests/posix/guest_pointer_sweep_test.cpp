// Every handler of the run's registry, called directly with hostile guest
// ranges in its argument registers: null, unmapped, wrapping past 2^64,
// straddling the end of guest memory, and huge lengths after a good pointer,
// in the pointer-then-length order and the other way round. Each handler must
// answer (a value, a stop, a block or a jump) and never crash the host, hang,
// or take host memory out of proportion: each runs in a child process under a
// memory limit and an alarm, so one failure names its handler and form.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-lift/interpreter.h"
#include "tests/support/child_process.h"

namespace qv::boot {
namespace {

constexpr uint64_t kMemory = 0x100000;  // 1 MiB of guest memory
// The wall-clock bound of a handler, in multiples of its processor-time bound.
constexpr unsigned kWaitBoundPerSecond = 6;
constexpr uint64_t kSlotBase = 0x7f000000;
constexpr uint64_t kLength = 0x100;
constexpr uint64_t kHostMemoryLimit = uint64_t{3} << 30;

struct Form {
  const char* name;
  uint64_t pointer, length;
};
constexpr Form kForms[] = {
    {"null", 0, kLength},
    {"unmapped", kMemory + 0x100000, kLength},
    {"wrapping 2^64", ~uint64_t{0} - 7, kLength},
    {"straddling the end", kMemory - 8, kLength},
    {"huge length", 0x1000, ~uint64_t{0}},
    {"length past the end", 0x1000, kMemory},
    {"length 2^63", 0x1000, uint64_t{1} << 63},
};

// x0..x7 for a form: pointer and length alternate, starting with either.
std::array<uint64_t, 8> registers(const Form& form, bool pointer_first) {
  std::array<uint64_t, 8> x{};
  for (unsigned i = 0; i < x.size(); ++i) x[i] = ((i % 2 == 0) == pointer_first) ? form.pointer : form.length;
  return x;
}

using Handlers = std::vector<std::pair<std::string, HleHandler>>;

// Where a child is: the handler and the form it is about to call.
struct Progress {
  uint32_t handler;
  uint8_t step;  // form * 2, plus 1 when the length comes first
};

// In the child: every form through handlers [first, end), on a fresh machine
// each time, telling the parent before each call.
[[noreturn]] void sweep_handlers(const Handlers& all, size_t first, size_t end, int progress, unsigned seconds) {
  qv::test::limit_child_memory(kHostMemoryLimit);
  // A sanitizer catches a fault and exits; the sweep names the signal instead.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) signal(sig, SIG_DFL);
  for (size_t h = first; h < end; ++h) {
    const auto& [name, handler] = all[h];
    // A handler that spins is caught by the processor time it takes, so a
    // loaded machine (or a sanitizer build) slowing the sweep is no hang; one
    // that waits, by a wall-clock bound well past that.
    itimerval spin{};
    spin.it_value.tv_sec = seconds;
    setitimer(ITIMER_PROF, &spin, nullptr);
    alarm(seconds * kWaitBoundPerSecond);
    for (uint8_t f = 0; f < std::size(kForms); ++f)
      for (bool pointer_first : {true, false}) {
        const Progress at{static_cast<uint32_t>(h), static_cast<uint8_t>(f * 2 + (pointer_first ? 0 : 1))};
        if (::write(progress, &at, sizeof at) != sizeof at) _exit(3);
        auto made = lift::Interpreter::create(kMemory);
        if (!made) _exit(2);
        lift::Interpreter& interp = *made;
        own_host(interp);
        interp.hooks.host_functions.base = kSlotBase;
        interp.hooks.host_functions.capacity = 1024;
        if (name.starts_with("nvn:"))
          if (auto pc = interp.hooks.host_functions.host_function_for(name)) interp.cpu.pc = *pc;
        const auto x = registers(kForms[f], pointer_first);
        std::copy(x.begin(), x.end(), interp.cpu.x.begin());
        interp.cpu.sp = kMemory - 0x1000;
        HleResult result;
        handler(result, interp);
      }
  }
  _exit(0);
}

// One child's share of the handlers: the child sweeping it now, and where it is.
struct Share {
  size_t first = 0, end = 0;
  pid_t pid = -1;
  int progress = -1;  // the read end of its pipe
  std::optional<Progress> last;
  std::vector<std::string> failures;
};

// Forks a child for handlers [share.first, share.end), from the test's only
// thread: a child forked while another thread held a lock (the allocator's,
// under a sanitizer) could wait on it forever.
bool start_share(const Handlers& all, Share& share, unsigned seconds) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    sweep_handlers(all, share.first, share.end, pipe_fds[1], seconds);
  }
  close(pipe_fds[1]);
  share.pid = pid;
  share.progress = pipe_fds[0];
  share.last.reset();
  return pid > 0;
}

// The share's child has closed its pipe: notes how it ended, and whether a new
// child goes on after the handler it failed in.
bool end_share_child(const Handlers& all, Share& share) {
  close(share.progress);
  share.progress = -1;
  int status = 0;
  waitpid(share.pid, &status, 0);
  share.pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  if (!share.last) {
    share.failures.push_back(fmt::format("{}: the child ended before its first call", all[share.first].first));
    return false;
  }
  const Progress at = *share.last;
  const std::string form = fmt::format("{} ({})", kForms[at.step / 2].name, at.step % 2 ? "length first" : "pointer first");
  const std::string& name = all[at.handler].first;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const bool hung = sig == SIGALRM || sig == SIGPROF;
    share.failures.push_back(fmt::format("{} with {}: {}", name, form, hung ? "hung" : strsignal(sig)));
  } else {
    share.failures.push_back(fmt::format("{} with {}: exit {}", name, form, WEXITSTATUS(status)));
  }
  share.first = at.handler + 1;
  return share.first < share.end;
}

// Every handler of `registry` through the sweep, in a few children at once; the failures in handler order.
std::vector<std::string> sweep(const HleRegistry& registry, unsigned seconds_per_handler) {
  Handlers all;
  for (const auto& [name, entry] : registry.exact) all.emplace_back(name, entry.handler);
  for (const auto& prefix : registry.prefixes) all.emplace_back(prefix.prefix, prefix.handler);
  constexpr size_t kChildren = 4;
  const size_t per_child = (all.size() + kChildren - 1) / kChildren;
  std::vector<Share> shares;
  for (size_t first = 0; first < all.size(); first += per_child) {
    Share& share = shares.emplace_back();
    share.first = first;
    share.end = std::min(all.size(), first + per_child);
    if (!start_share(all, share, seconds_per_handler)) return {"no child"};
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Share*> of;
    for (Share& share : shares)
      if (share.progress >= 0) {
        fds.push_back({share.progress, POLLIN, 0});
        of.push_back(&share);
      }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return {"poll failed"};
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Share& share = *of[i];
      Progress got{};
      if (::read(share.progress, &got, sizeof got) == sizeof got) {
        share.last = got;
        continue;
      }
      if (end_share_child(all, share) && !start_share(all, share, seconds_per_handler)) return {"no child"};
    }
  }
  std::vector<std::string> failures;
  for (Share& share : shares)
    for (std::string& f : share.failures) failures.push_back(std::move(f));
  return failures;
}

TEST(GuestPointerSweep, EveryHandlerAnswersHostileRanges) {
  const HleRegistry registry = build_registry();
  EXPECT_GT(registry.size(), 500u);
  const auto failures = sweep(registry, 10);
  EXPECT_EQ(failures, std::vector<std::string>{}) << fmt::format("{}", fmt::join(failures, "\n"));
}

// The sweep itself: handlers that touch host memory through an unchecked
// guest range, or hang, are named with the form that caught them.
void unchecked_copy(HleResult&, lift::Interpreter& interp) {
  std::memset(interp.machine.memory.data() + interp.cpu.x[0], 0, interp.cpu.x[1]);
}
void hangs_on_huge_counts(HleResult&, lift::Interpreter& interp) {
  if (interp.cpu.x[1] == ~uint64_t{0}) pause();
}
void checked(HleResult& result, lift::Interpreter& interp) {
  if (!interp.machine.memory.fits(interp.cpu.x[0], interp.cpu.x[1])) result = HleResult::Err{"out of range"};
}

TEST(GuestPointerSweep, NamesTheHandlerAndFormThatFailed) {
  HleRegistry registry;
  registry_add(registry, "unchecked", unchecked_copy, "");
  registry_add(registry, "hangs", hangs_on_huge_counts, "");
  registry_add(registry, "checked", checked, "");
  const auto failures = sweep(registry, 1);
  ASSERT_EQ(failures.size(), 2u) << fmt::format("{}", fmt::join(failures, "\n"));
  EXPECT_EQ(failures[0], "hangs with huge length (pointer first): hung");
  EXPECT_TRUE(failures[1].starts_with("unchecked with ")) << failures[1];
  EXPECT_TRUE(failures[1].ends_with(": Segmentation fault")) << failures[1];
}

}  // namespace
}  // namespace qv::boot
