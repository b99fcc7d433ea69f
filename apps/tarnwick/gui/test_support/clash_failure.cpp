// Linked into every launcher test program that draws: a frame in which two
// actionable widgets share a toolkit id fails the test that drew it, naming
// both. Such a pair is a button that does nothing when the player clicks it,
// while the access tree's request path would still reach it.

#include <gtest/gtest.h>

#include "tarnwick/gui/access_tree.h"

namespace {

void fail_test(const tarnwick::gui::IdClash& clash) { ADD_FAILURE() << tarnwick::gui::describe(clash); }

[[maybe_unused]] const bool kInstalled = [] {
  tarnwick::gui::set_clash_handler(&fail_test);
  return true;
}();

}  // namespace
