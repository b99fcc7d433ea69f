/*
 * Reports the machine's memory in MiB, shifting bytes by 20 and KiB by 10; a figure that Windows
 * does not give keeps its default from SystemMemoryFacts.
 */
#include "qv-platform/memory_facts.h"

#include <windows.h>

namespace qv::platform {

SystemMemoryFacts system_memory_facts() {
  SystemMemoryFacts f;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) {
    f.total_mib = status.ullTotalPhys >> 20;
    f.available_mib = status.ullAvailPhys >> 20;
    if (status.ullTotalPageFile != 0) f.commit_free_mib = status.ullAvailPageFile >> 20;
  }
  ULONGLONG kib = 0;
  if (GetPhysicallyInstalledSystemMemory(&kib) && kib != 0) f.installed_mib = kib >> 10;
  return f;
}

}  // namespace qv::platform
