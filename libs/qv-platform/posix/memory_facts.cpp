/*
 * Returns default-constructed facts; nothing is measured here.
 */
#include "qv-platform/memory_facts.h"

namespace qv::platform {

SystemMemoryFacts system_memory_facts() { return {}; }

}  // namespace qv::platform
