#include "qv-core/shared_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// The UI polls while a worker fills: the value arrives once, whole, and the
// worker's copy going away is seen.
TEST(SharedSlot, HandsOneValueFromAWorkerToThePoller) {
  qv::SharedSlot<std::string> slot;
  std::thread worker([copy = slot] { copy.set(std::string(4096, 'x')); });
  std::optional<std::string> got;
  while (!(got = slot.take())) std::this_thread::yield();
  worker.join();
  EXPECT_EQ(*got, std::string(4096, 'x'));
  EXPECT_FALSE(slot.take());
  EXPECT_FALSE(slot.ready());
  EXPECT_FALSE(slot.shared());
}

// A worker that outlives the page writes into the slot it still holds.
TEST(SharedSlot, OutlivesTheSideThatDropsItFirst) {
  std::optional<qv::SharedSlot<int>> page(std::in_place);
  qv::SharedSlot<int> worker = *page;
  EXPECT_TRUE(page->shared());
  page.reset();
  worker.set(1);
  worker.set(2);  // replaces the value nobody took
  EXPECT_EQ(worker.take(), 2);
}

}  // namespace
