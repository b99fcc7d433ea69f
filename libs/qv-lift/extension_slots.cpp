#include "qv-lift/extension_slots.h"

#include <cstdio>
#include <cstdlib>

namespace qv::lift {

void ExtensionSlots::mismatch() {
  // Unreachable while every state sits under its own type's key.
  std::fputs("internal error: extension slot holds its own type\n", stderr);
  std::abort();
}

}  // namespace qv::lift
