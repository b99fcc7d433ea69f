// The dependency snapshot under ThreadSanitizer: eight re-check threads
// replace it while this thread reads it in a loop. Built with
// -fsanitize=thread as a program of its own; a race fails the run.

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "qv-platform/thread.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/facts.h"

namespace {

using namespace tarnwick;

TEST(DependencySnapshotThreads, EightRechecksWhileTheUiReads) {
  std::atomic<int> next{0};
  set_dependency_checker([&] {
    // Every list a thread makes is uniform, so a torn copy would show.
    const std::string text = std::to_string(next.fetch_add(1));
    std::vector<DependencyCheck> checks;
    for (const auto& row : requirements())
      checks.push_back({DependencyStatus::found(std::filesystem::path("/t") / text, text), &row, true});
    return checks;
  });
  // Each re-check forgets the toolchain's facts. Their holders are statics of
  // the uninstrumented library, whose guarded first use ThreadSanitizer cannot
  // see: they are made here, before the threads start.
  forget_toolchain_facts();
  // Detached, as the launcher starts them; each says when its write is done.
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    auto started = qv::platform::start_thread("recheck", qv::platform::kWorkerStackSize, [&done] {
      recheck_deps_thread();
      done.fetch_add(1);
    });
    ASSERT_TRUE(started) << started.error().text();
  }

  size_t reads = 0;
  while (done.load() < 8) {
    if (auto s = dependency_snapshot()) {
      ASSERT_EQ(s->size(), requirements().size());
      for (const auto& c : *s) EXPECT_EQ(c.status.text, s->front().status.text);
      ++reads;
    }
    (void)missing_build_dependencies();
  }
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(dependency_snapshot());
  set_dependency_checker({});
  RecordProperty("reads", static_cast<int>(reads));
}

}  // namespace
