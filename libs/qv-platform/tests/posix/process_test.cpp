// POSIX-only process facts: how PATH is searched, and what a flooding child
// costs (measured in a forked child under a memory limit).
#include "qv-platform/process.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::platform::Process;
using qv::platform::ProcessOptions;
using qv::test::TempDir;

// A child printing `lines` empty lines as fast as it can.
ProcessOptions empty_lines(uint64_t lines) {
  return {.argv = {"/bin/sh", "-c", "head -c " + std::to_string(lines) + " /dev/zero | tr '\\0' '\\n'"}};
}

TEST(FindProgram, SearchesThePathList) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  for (auto sub : {"a", "b"}) std::ofstream(dir / sub / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  // a/tool is not executable and is passed over; empty entries are never the current folder.
  const auto list = "::" + (dir / "a").string() + ":" + (dir / "b").string();
  auto found = qv::platform::find_program("tool", list);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, dir / "b" / "tool");
  EXPECT_FALSE(qv::platform::find_program("tool", "::"));
  auto sh = qv::platform::find_program("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_TRUE(sh->is_absolute());
}

TEST(ProcessQueue, AFloodOfEmptyLinesCannotExhaustMemory) {
  // 13 MB of empty lines once cost about 1 GB queued; the queue now holds the
  // child back while the consumer falls behind, and every line still arrives.
  constexpr uint64_t kLines = 13'000'000;
  const int code = qv::test::run_in_child({.address_space = 256ull << 20}, [&] {
    auto p = Process::start(empty_lines(kLines));
    if (!p) return std::fprintf(stderr, "%s\n", p.error().text().c_str()), 10;
    // The consumer falls behind: it takes nothing for a while (the child,
    // unchecked, would be done long before), then drains in slow batches.
    (void)p->wait_for(1s);
    uint64_t got = 0, bad = 0;
    while (auto line = p->next_line(30s)) {
      auto batch = p->take_lines();
      got += 1 + batch.size();
      bad += !line->text.empty() + std::ranges::count_if(batch, [](const auto& l) { return !l.text.empty(); });
      std::this_thread::sleep_for(1ms);  // a slow consumer
    }
    if (!p->wait().success()) return 11;
    return got == kLines && bad == 0 ? 0 : (std::fprintf(stderr, "%llu lines, %llu not empty\n",
                                                         static_cast<unsigned long long>(got),
                                                         static_cast<unsigned long long>(bad)), 12);
  });
  EXPECT_EQ(code, 0);
}

TEST(ProcessQueue, AFullQueueNeverHangsRunOrTheOwnerGoingAway) {
  // More lines than the queue takes at once: run() drains while it waits.
  constexpr uint64_t kLines = 600'000;
  auto done = qv::platform::run(empty_lines(kLines));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->status.success());
  EXPECT_EQ(done->lines.size(), kLines);
  // An owner that never takes a line can still let go (the Process goes out
  // of scope): the reader, waiting for room, stops waiting.
  {
    auto p = Process::start(empty_lines(kLines));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->wait_for(50ms), std::nullopt);
  }
}

// A launcher (a forked copy of this test) that starts two children and is
// killed: the one it did not release ends with it, the one started to
// outlive it (as the game is) goes on. Their ids come back through a pipe.
TEST(ProcessLifetime, ChildrenEndWithTheLauncherUnlessStartedToOutliveIt) {
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    auto tied = Process::start({.argv = {"sleep", "600"}});
    ProcessOptions free_options{.argv = {"sleep", "600"}};
    free_options.outlives_launcher = true;
    auto free = Process::start(std::move(free_options));
    if (!tied || !free) ::_exit(1);
    free->release();
    const int64_t pids[2] = {tied->pid(), free->pid()};
    [[maybe_unused]] auto n = ::write(ids[1], pids, sizeof pids);
    for (;;) ::pause();  // until the kill
  }
  ::close(ids[1]);
  int64_t pids[2] = {0, 0};
  ASSERT_EQ(::read(ids[0], pids, sizeof pids), ssize_t(sizeof pids));
  ::close(ids[0]);
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  bool tied_alive = true;
  for (int i = 0; i < 1000 && tied_alive; ++i) {
    tied_alive = qv::platform::process_alive(pids[0]);
    if (tied_alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(tied_alive) << "a child outlived the launcher that was killed";
  EXPECT_TRUE(qv::platform::process_alive(pids[1])) << "the child started to outlive the launcher ended with it";
  ::kill(pid_t(pids[1]), SIGKILL);
}

}  // namespace
