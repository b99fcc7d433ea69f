#include "qv-lift/guest_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "qv-core/checked.h"

namespace qv::lift {
namespace {

uint64_t host_page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// A mapping never has zero length; an empty memory still maps one page.
std::optional<uint64_t> mapping_size(uint64_t bytes) {
  return align_up(bytes == 0 ? 1 : bytes, host_page_size());
}

std::unexpected<Error> reserve_failed(uint64_t bytes, int code) {
  return fail("could not reserve {} bytes of guest memory: {}", bytes, std::strerror(code));
}

}  // namespace

Result<GuestMemory> GuestMemory::create(uint64_t bytes) {
  auto mapped = mapping_size(bytes);
  if (!mapped || *mapped > static_cast<uint64_t>(SIZE_MAX)) return reserve_failed(bytes, ENOMEM);
  void* p = mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return reserve_failed(bytes, errno);
  GuestMemory m;
  m.data_ = static_cast<uint8_t*>(p);
  m.size_ = bytes;
  m.mapped_ = *mapped;
  return m;
}

GuestMemory::GuestMemory(GuestMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

GuestMemory& GuestMemory::operator=(GuestMemory&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

GuestMemory::~GuestMemory() {
  if (data_) munmap(data_, mapped_);
}

Result<void> GuestMemory::resize(uint64_t bytes) {
  if (!data_) {
    *this = QV_TRY(create(bytes));
    return {};
  }
  auto mapped = mapping_size(bytes);
  if (!mapped || *mapped > static_cast<uint64_t>(SIZE_MAX)) return reserve_failed(bytes, ENOMEM);
  if (bytes < size_) {
    // The tail must read as zero if the memory grows again.
    std::memset(data_ + bytes, 0, static_cast<size_t>(std::min(size_, *mapped) - bytes));
  }
  if (*mapped != mapped_) {
    void* p = mremap(data_, mapped_, *mapped, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return reserve_failed(bytes, errno);
    data_ = static_cast<uint8_t*>(p);
    mapped_ = *mapped;
  }
  size_ = bytes;
  return {};
}

void GuestMemory::clear() {
  if (data_) madvise(data_, mapped_, MADV_DONTNEED);  // private anonymous pages read back as zero
}

namespace detail {

std::unexpected<Error> unsupported_width(unsigned width) { return fail("unsupported access width {} bytes", width); }

std::unexpected<Error> outside_memory(const char* what, unsigned width, uint64_t address) {
  return fail("guest {} of {} byte(s) at {:#x} is outside guest memory", what, width, address);
}

}  // namespace detail

Result<uint32_t> read_guest_word(const GuestMemory& memory, uint64_t address) {
  if (!memory.fits(address, 4)) return fail("host read of {} bytes at {:#x} is outside guest memory", 4, address);
  uint32_t v;
  std::memcpy(&v, memory.data() + address, 4);
  return v;
}

Result<uint64_t> read_guest_u64(const GuestMemory& memory, uint64_t address) {
  if (!memory.fits(address, 8)) return fail("host read of {} bytes at {:#x} is outside guest memory", 8, address);
  uint64_t v;
  std::memcpy(&v, memory.data() + address, 8);
  return v;
}

Result<void> write_guest_bytes(GuestMemory& memory, uint64_t address, std::span<const uint8_t> bytes) {
  if (!memory.fits(address, bytes.size()))
    return fail("host write of {} bytes at {:#x} is outside guest memory", bytes.size(), address);
  if (!bytes.empty()) std::memcpy(memory.data() + address, bytes.data(), bytes.size());
  return {};
}

Result<std::string> read_guest_cstr(const GuestMemory& memory, uint64_t address, uint64_t max_length) {
  // Search only what lies inside memory; a string that runs past the end
  // fails at the first address outside.
  uint64_t available = address < memory.size() ? memory.size() - address : 0;
  uint64_t span = std::min(max_length, available);
  const uint8_t* start = memory.data() + (address < memory.size() ? address : 0);
  if (span > 0) {
    if (const void* zero = std::memchr(start, 0, static_cast<size_t>(span)))
      return std::string(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(zero) - start);
  }
  if (span < max_length)
    return fail("host read of {} bytes at {:#x} is outside guest memory", 1, address + span);
  return fail("host string read at {:#x} has no terminator within {} bytes", address, max_length);
}

}  // namespace qv::lift
