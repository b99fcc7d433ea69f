#pragma once
// NVN memory pools, buffers and syncs. There is no GPU memory: a pool's GPU
// address is the guest address of its storage, so every GPU address the game
// writes points straight into guest memory. Pools without storage get
// addresses far above guest memory, which never alias guest bytes.

#include <cstdint>
#include <map>
#include <optional>

#include "qv-lift/interpreter.h"

namespace qv::boot {

struct MemoryPoolRecord {
  uint64_t storage = 0;  // guest address of the pool's memory; 0 when the builder gave none
  uint64_t size = 0;     // bytes
  uint64_t flags = 0;    // as the builder set them; never interpreted
  uint64_t gpu_address = 0;
};

struct BufferRecord {
  uint64_t pool = 0;    // the memory pool object
  uint64_t offset = 0;  // bytes into the pool
  uint64_t size = 0;
};

struct NvnMemoryState {
  std::map<uint64_t, MemoryPoolRecord> pools;  // by pool object address
  uint64_t virtual_cursor = 0;                 // GPU space handed to pools without storage
  std::map<uint64_t, BufferRecord> buffers;    // by buffer object address
  std::map<uint64_t, bool> syncs;              // signalled flag by sync object address
};

// Pools without storage are placed from here up, in 64 KiB steps.
inline constexpr uint64_t kVirtualPoolBase = 0x8000000000;
inline constexpr uint64_t kVirtualPoolAlign = 0x10000;

// The guest address of byte `offset` of pool `pool`; none when the pool is
// unknown or has no storage.
std::optional<uint64_t> pool_guest_address(lift::Interpreter& interp, uint64_t pool, uint64_t offset);
// The guest address of GPU range [start, start + length): the first pool with
// storage, by object address, that holds the whole range; none otherwise.
std::optional<uint64_t> gpu_range_guest_address(lift::Interpreter& interp, uint64_t start, uint64_t length);

}  // namespace qv::boot
