// Frame heaps: blocks from the bottom of the region move the head cursor up,
// blocks from the top move the tail cursor down, and a free resets either
// cursor. The host keeps nothing, so the game may copy or inspect the head.
// Every sum of an address and a size is checked against 2^64: a region or a
// block that would wrap is refused rather than handed out at a small address.

#include "qv-boot/os/lmem.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "qv-boot/hle/abi.h"

namespace qv::boot::lmem {
namespace {

using lift::Interpreter;

struct Head {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t head = 0;  // bottom end of the free space
  uint64_t tail = 0;  // top end of the free space
  uint64_t options = 0;
};

constexpr uint64_t kZeroClear = 1;

Result<Head> read_head(const Interpreter& interp, uint64_t handle) {
  auto bytes = QV_TRY(guest_read_view(interp.machine.memory, handle, kHeadBytes));
  std::array<uint64_t, 6> words;
  std::memcpy(words.data(), bytes.data(), kHeadBytes);
  if (words[0] != kFrameHeapTag) return fail("{:#x} is not a frame heap this host created", handle);
  return Head{words[1], words[2], words[3], words[4], words[5]};
}

Result<void> write_head(Interpreter& interp, uint64_t address, const Head& h) {
  const std::array<uint64_t, 6> words = {kFrameHeapTag, h.start, h.end, h.head, h.tail, h.options};
  return write_guest_bytes(interp.machine.memory, address, std::bit_cast<std::array<uint8_t, kHeadBytes>>(words));
}

// x + y, or nothing when the sum passes 2^64 - 1.
std::optional<uint64_t> checked_add(uint64_t x, uint64_t y) {
  if (x > UINT64_MAX - y) return std::nullopt;
  return x + y;
}

// The magnitude of an int alignment, at least 4, rounded up to a power of two.
uint64_t alignment_of(int32_t alignment) {
  const uint64_t magnitude = alignment < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{alignment}) : uint64_t(alignment);
  return std::bit_ceil(std::max<uint64_t>(magnitude, 4));
}

Result<uint64_t> create_in_region(Interpreter& interp) {
  const uint64_t address = arg_u64(interp, 0), size = arg_u64(interp, 1), options = arg_u64(interp, 2);
  const auto head = checked_add(address, 15);
  if (!head) return 0;
  const uint64_t at = *head & ~uint64_t{15};
  const auto start = checked_add(at, 64);
  const auto end = checked_add(address, size);
  if (at == 0 || !start || !end || *start >= *end) return 0;
  QV_TRY(write_head(interp, at, {*start, *end, *start, *end, options}));
  return at;
}

Result<uint64_t> create_in_head(Interpreter& interp) {
  const uint64_t address = arg_u64(interp, 0), size = arg_u64(interp, 1), options = arg_u64(interp, 2);
  const uint64_t at = arg_u64(interp, 3);
  if (address == 0 || size == 0 || at == 0) return 0;
  const auto end = checked_add(address, size);
  if (!end) return 0;
  QV_TRY(write_head(interp, at, {address, *end, address, *end, options}));
  return at;
}

Result<uint64_t> destroy(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  QV_TRY(read_head(interp, handle));
  QV_TRY(write_guest_u64(interp.machine.memory, handle, 0));
  return handle;
}

Result<uint64_t> allocate(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  Head h = QV_TRY(read_head(interp, handle));
  const uint64_t size = std::max<uint64_t>(arg_u64(interp, 1), 1);
  const int32_t alignment = arg_i32(interp, 2);
  const uint64_t a = alignment_of(alignment);
  uint64_t p = 0;
  if (alignment >= 0) {
    const auto up = checked_add(h.head, a - 1);
    if (!up) return 0;
    p = *up & ~(a - 1);
    const auto block_end = checked_add(p, size);
    if (!block_end || *block_end > h.tail) return 0;
    h.head = *block_end;
  } else {
    if (size > h.tail) return 0;
    p = (h.tail - size) & ~(a - 1);
    if (p < h.head) return 0;
    h.tail = p;
  }
  if (h.options & kZeroClear) {
    auto block = QV_TRY(guest_write_view(interp.machine.memory, p, size));
    std::ranges::fill(block, uint8_t{0});
  }
  QV_TRY(write_head(interp, handle, h));
  return p;
}

Result<uint64_t> free_blocks(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0), mode = arg_u64(interp, 1);
  Head h = QV_TRY(read_head(interp, handle));
  if (mode & 1) h.head = h.start;
  if (mode & 2) h.tail = h.end;
  QV_TRY(write_head(interp, handle, h));
  return 0;
}

constexpr HleTableRow kLmemRows[] = {
    {"_ZN2nn4lmem15CreateFrameHeapEPvmiPNS0_6detail8HeapHeadE", hle_handler<create_in_head>,
     "frame heap state kept in the caller's HeapHead"},
    {"_ZN2nn4lmem15CreateFrameHeapEPvmi", hle_handler<create_in_region>,
     "head placed at the start of the region, as nnSdk does"},
    {"_ZN2nn4lmem16DestroyFrameHeapEPNS0_6detail8HeapHeadE", hle_handler<destroy>,
     "clears the tag; the memory stays the caller's"},
    {"_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", hle_handler<allocate>,
     "head-up for positive alignment, tail-down for negative; null when full; ZeroClear honoured"},
    {"_ZN2nn4lmem15FreeToFrameHeapEPNS0_6detail8HeapHeadENS0_8FreeModeE", hle_handler<free_blocks>,
     "releases the head side, the tail side, or both"},
};

}  // namespace

}  // namespace qv::boot::lmem

namespace qv::boot {

void register_lmem(HleRegistry& registry) { registry_add_rows(registry, lmem::kLmemRows); }

}  // namespace qv::boot
