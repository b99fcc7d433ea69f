/*
 * Keeps guest memory in one reserved host range and gives bounds-checked access to it. GuestMemory
 * holds the region together with a cached base pointer and the exact byte length, and creating,
 * moving and resizing must keep the three in step. The free functions ask fits() before they form
 * a host pointer and otherwise return an error naming the length and address. Strings are found in
 * place by guest_cstr_view, and read_guest_cstr copies its result.
 */
#include "qv-lift/guest_memory.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv::lift {
namespace {

std::unexpected<Error> reserve_failed(uint64_t bytes, const Error& why) {
  return fail("could not reserve {} bytes of guest memory: {}", bytes, why.text());
}

}  // namespace

Result<GuestMemory> GuestMemory::create(uint64_t bytes) {
  auto region = platform::VirtualMemory::reserve(bytes);
  if (!region) return reserve_failed(bytes, region.error());
  GuestMemory m;
  m.region_ = std::move(*region);
  m.data_ = m.region_.data();
  m.size_ = bytes;
  return m;
}

// The source is left with no base and length 0, so a later resize on it starts afresh through
// create. The base pointer is taken over, not read again, which relies on the region's bytes
// staying put when the region is moved.
GuestMemory::GuestMemory(GuestMemory&& other) noexcept
    : region_(std::move(other.region_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

GuestMemory& GuestMemory::operator=(GuestMemory&& other) noexcept {
  if (this != &other) {
    region_ = std::move(other.region_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Result<void> GuestMemory::resize(uint64_t bytes) {
  // Default-constructed or moved-from memory has no region to resize. If create fails, QV_TRY
  // returns before the assignment.
  if (!data_) {
    *this = QV_TRY(create(bytes));
    return {};
  }
  if (auto resized = region_.resize(bytes); !resized) return reserve_failed(bytes, resized.error());
  data_ = region_.data();
  // Must run before size_ changes, as it needs the old length. With 4096-byte pages, shrinking
  // from 10000 to 5000 leaves a region of 8192, so 3192 bytes are cleared; the min keeps the write
  // inside the shrunken region.
  if (bytes < size_) {
    // The tail of the last page stays mapped; it must read as zero if the memory grows again.
    std::memset(data_ + bytes, 0, static_cast<size_t>(std::min(size_, region_.size()) - bytes));
  }
  size_ = bytes;
  return {};
}

void GuestMemory::clear() { region_.discard(0, region_.size()); }

namespace detail {

std::unexpected<Error> unsupported_width(unsigned width) { return fail("unsupported access width {} bytes", width); }

std::unexpected<Error> outside_memory(const char* what, unsigned width, uint64_t address) {
  return fail("guest {} of {} byte(s) at {:#x} is outside guest memory", what, width, address);
}

}  // namespace detail

namespace {

std::unexpected<Error> read_outside(uint64_t length, uint64_t address) {
  return fail("host read of {} bytes at {:#x} is outside guest memory", length, address);
}

std::unexpected<Error> write_outside(uint64_t length, uint64_t address) {
  return fail("host write of {} bytes at {:#x} is outside guest memory", length, address);
}

}  // namespace

Result<std::span<const uint8_t>> guest_read_view(const GuestMemory& memory, uint64_t address, uint64_t length) {
  if (!memory.fits(address, length)) return read_outside(length, address);
  return std::span<const uint8_t>(memory.data() + address, static_cast<size_t>(length));
}

Result<std::span<uint8_t>> guest_write_view(GuestMemory& memory, uint64_t address, uint64_t length) {
  if (!memory.fits(address, length)) return write_outside(length, address);
  return std::span<uint8_t>(memory.data() + address, static_cast<size_t>(length));
}

Result<uint32_t> read_guest_word(const GuestMemory& memory, uint64_t address) {
  if (!memory.fits(address, 4)) return read_outside(4, address);
  uint32_t v;
  // Copied bytewise because a guest address need not be aligned for the host type.
  std::memcpy(&v, memory.data() + address, 4);
  return v;
}

Result<uint64_t> read_guest_u64(const GuestMemory& memory, uint64_t address) {
  if (!memory.fits(address, 8)) return read_outside(8, address);
  uint64_t v;
  std::memcpy(&v, memory.data() + address, 8);
  return v;
}

Result<void> write_guest_bytes(GuestMemory& memory, uint64_t address, std::span<const uint8_t> bytes) {
  if (!memory.fits(address, bytes.size())) return write_outside(bytes.size(), address);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(memory.data() + address, bytes.data(), bytes.size());
  return {};
}

Result<std::string_view> guest_cstr_view(const GuestMemory& memory, uint64_t address, uint64_t max_length) {
  // Search only what lies inside memory; a string that runs past the end
  // fails at the first address outside.
  uint64_t available = address < memory.size() ? memory.size() - address : 0;
  uint64_t span = std::min(max_length, available);
  // An address outside memory leaves `span` at 0, so the base stands in and no out-of-range
  // pointer is formed.
  const char* start = reinterpret_cast<const char*>(memory.data()) + (address < memory.size() ? address : 0);
  if (span > 0) {
    if (const void* zero = std::memchr(start, 0, static_cast<size_t>(span)))
      return std::string_view(start, static_cast<const char*>(zero) - start);
  }
  // In 4096 bytes of memory, a search from 4090 with a limit of 100 sees 6 bytes and, finding no
  // zero, reports address 4096. When the limit itself ended the search, the error is the missing
  // terminator.
  if (span < max_length) return read_outside(1, address + span);
  return fail("host string read at {:#x} has no terminator within {} bytes", address, max_length);
}

Result<std::string> read_guest_cstr(const GuestMemory& memory, uint64_t address, uint64_t max_length) {
  return std::string(QV_TRY(guest_cstr_view(memory, address, max_length)));
}

}  // namespace qv::lift
