// Process memory on Windows: the handle is the identity (it keeps the
// process object, and so its id, from being reused while open).

#include "qv-platform/process_memory.h"

#include <algorithm>

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

// Closing is left to win32::Handle's destructor. open hands out only objects whose handle is
// non-null, so the other methods use it without a check.
struct ProcessMemory::Native {
  win32::Handle process;
};

namespace {
// Writing needs PROCESS_VM_OPERATION besides PROCESS_VM_WRITE; the query right serves
// GetExitCodeProcess and VirtualQueryEx.
constexpr DWORD kGameAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_WRITE | PROCESS_VM_READ | PROCESS_VM_OPERATION;
static_assert(kGameAccess == 0x438);
}  // namespace

ProcessMemory::ProcessMemory(uint32_t pid, std::unique_ptr<Native> native) : pid_(pid), native_(std::move(native)) {}
// Defaulted here, where Native is complete: destroying the unique_ptr needs its full definition.
ProcessMemory::~ProcessMemory() = default;

std::unique_ptr<ProcessMemory> ProcessMemory::open(uint32_t pid, std::string_view) {
  if (pid == 0) return nullptr;
  auto native = std::make_unique<Native>();
  native->process = win32::Handle(OpenProcess(kGameAccess, FALSE, pid));
  if (!native->process) return nullptr;
  return std::unique_ptr<ProcessMemory>(new ProcessMemory(pid, std::move(native)));
}

// The exit code can still be read after the process has ended, because the open handle keeps its
// object; so success alone proves nothing and the code must be STILL_ACTIVE.
bool ProcessMemory::alive() const {
  DWORD code = 0;
  return GetExitCodeProcess(native_->process.get(), &code) && code == STILL_ACTIVE;
}

bool ProcessMemory::read(uint64_t address, void* buffer, size_t size) const {
  if (size == 0) return true;
  SIZE_T moved = 0;
  // A partial transfer counts as failure.
  return ReadProcessMemory(native_->process.get(), reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer,
                           size, &moved) &&
         moved == size;
}

bool ProcessMemory::write(uint64_t address, const void* bytes, size_t size) const {
  if (size == 0) return true;
  SIZE_T moved = 0;
  return WriteProcessMemory(native_->process.get(), reinterpret_cast<LPVOID>(static_cast<uintptr_t>(address)), bytes,
                            size, &moved) &&
         moved == size;
}

// A failed piece does not stop the rest, and nothing is rolled back; 0 means that every piece was
// written.
size_t ProcessMemory::write_pieces(std::span<const WritePiece> pieces) const {
  size_t failed = 0;
  for (const WritePiece& p : pieces)
    if (!write(p.address, p.bytes, p.size)) ++failed;
  return failed;
}

std::vector<MemoryRegion> ProcessMemory::writable_regions(uint64_t start, uint64_t end) const {
  std::vector<MemoryRegion> out;
  if (start >= end) return out;
  uint64_t address = start;
  while (address < end) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQueryEx(native_->process.get(), reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), &info,
                       sizeof info) == 0 ||
        info.RegionSize == 0)
      break;
    // The base is rounded down to a page, so it can lie below the address asked for. With start
    // 0x11800, end 0x12000 and a region 0x11000 to 0x13000, the clipped entry is 0x11800 to
    // 0x12000.
    const uint64_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
    const uint64_t top = base + info.RegionSize;
    // Copy-on-write pages are left out, as neither flag covers them.
    const bool writable = (info.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) != 0;
    if (info.State == MEM_COMMIT && writable && (info.Protect & PAGE_GUARD) == 0)
      out.push_back({std::max(base, start), std::min(top, end)});
    if (top <= address) break;  // a wrapped size would loop for ever
    address = top;
  }
  return out;
}

unsigned reported_processor_count() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return static_cast<unsigned>(info.dwNumberOfProcessors);
}

}  // namespace qv::platform
