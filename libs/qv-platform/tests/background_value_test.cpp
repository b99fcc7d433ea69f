// Values worked out on a worker: the asking thread never waits unless told
// to, gets the latest value at once, only the latest of the requests made
// during a computation runs after it, the wake follows each new value, and
// the owner may go while the worker still runs.

#include "qv-platform/background_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using qv::platform::BackgroundValue;

// Each test sets the mode it checks; every other test runs awaited.
struct Mode {
  explicit Mode(bool awaited) { qv::platform::set_background_values_awaited(awaited); }
  ~Mode() {
    qv::platform::set_background_values_awaited(true);
    qv::platform::set_background_value_wake(nullptr);
  }
};

// A one-shot gate on a mutex: the Windows build's std::latch waits forever under its emulator.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(BackgroundValue, NotAwaitedTheAskerGoesOnWithWhatIsKnown) {
  Mode mode(false);
  std::atomic<int> wakes{0};
  qv::platform::set_background_value_wake([&] { ++wakes; });
  BackgroundValue<std::string> value;
  Gate first_started, first_gate;
  std::vector<std::string> ran;
  std::mutex ran_mutex;
  auto job = [&](std::string text, Gate* gate) {
    return [&, text, gate] {
      if (gate) {
        first_started.open();
        gate->wait();
      }
      std::lock_guard lock(ran_mutex);
      ran.push_back(text);
      return std::make_shared<const std::string>(text);
    };
  };
  value.request(job("one", &first_gate));
  EXPECT_EQ(value.latest(), nullptr) << "nothing known yet, and no wait";
  EXPECT_TRUE(value.pending());
  first_started.wait();
  value.request(job("two", nullptr));
  value.request(job("three", nullptr));
  first_gate.open();
  wait_until([&] { return !value.pending(); });
  EXPECT_EQ(*value.latest(), "three");
  std::lock_guard lock(ran_mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "three"})) << "only the latest waiting request runs";
  EXPECT_EQ(wakes, 2);
}

TEST(BackgroundValue, AwaitedTheAskerSeesItsRequestDoneAndNullKeepsTheValue) {
  Mode mode(true);
  std::atomic<int> wakes{0};
  qv::platform::set_background_value_wake([&] { ++wakes; });
  BackgroundValue<int> value;
  const auto here = std::this_thread::get_id();
  std::thread::id worker;
  value.request([&] {
    worker = std::this_thread::get_id();
    return std::make_shared<const int>(7);
  });
  EXPECT_EQ(*value.latest(), 7);
  EXPECT_NE(worker, here) << "the work runs on the worker even when awaited";
  value.request([] { return std::shared_ptr<const int>(); });
  EXPECT_EQ(*value.latest(), 7) << "no news keeps the value";
  EXPECT_EQ(wakes, 1);
}

TEST(BackgroundValue, TheOwnerMayGoWhileItsWorkerRuns) {
  Mode mode(false);
  Gate gate;
  std::atomic<bool> finished{false};
  {
    BackgroundValue<std::vector<int>> value;
    value.request([&] {
      gate.wait();
      finished = true;
      return std::make_shared<const std::vector<int>>(1000, 1);
    });
  }
  gate.open();
  wait_until([&] { return finished.load(); });
}

// The folder value on its worker, awaited as tests keep it: each look after a
// change shows it, and a dropped value is read again.
TEST(BackgroundFolderValue, ReadsOnTheWorkerAndShowsEachChange) {
  qv::test::TempDir tmp;
  const auto root = tmp / "mods";
  std::filesystem::create_directories(root / "A");
  qv::platform::BackgroundFolderValue<size_t> value;
  std::atomic<int> reads{0};
  const auto count = [&](const std::filesystem::path& folder) {
    ++reads;
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  };
  EXPECT_EQ(*value.get(root, count), 1u);
  EXPECT_EQ(*value.get(root, count), 1u);
  EXPECT_EQ(reads, 1);
  std::filesystem::create_directories(root / "B");
  // A system may tell of the change a moment later (Windows' notifications).
  size_t seen = 0;
  for (int i = 0; i < 200 && (seen = *value.get(root, count)) != 2u; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen, 2u);
  const int before = reads;
  value.invalidate();
  EXPECT_EQ(*value.get(root, count), 2u);
  EXPECT_EQ(reads, before + 1) << "dropped by hand";
}

}  // namespace
