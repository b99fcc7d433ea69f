/*
 * Hands out process-wide slot numbers from one atomic counter, without repeats.
 */
#include "qv-lift/extension_slots.h"

#include <atomic>

namespace qv::lift {

size_t ExtensionSlots::next_slot_id() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qv::lift
