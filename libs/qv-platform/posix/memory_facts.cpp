#include "qv-platform/memory_facts.h"

#include <fstream>
#include <sstream>

namespace qv::platform {

SystemMemoryFacts system_memory_facts() {
  SystemMemoryFacts f;
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    f = memory_facts_from_meminfo(s.str());
  }
  f.installed_mib = installed_mib_from_sysfs("/sys/devices/system/memory");
  return f;
}

}  // namespace qv::platform
