// NVN memory pools, buffers, syncs and the fixed nvnQueue answers.
//
// Sections: lookups for the other NVN families; pools; buffers; syncs and
// queues; the registrar.

#include "qv-boot/nvn/mem.h"

#include <fmt/format.h>

#include <array>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/nvn.h"

namespace qv::boot {

namespace {

// Answers NVN calls on memory pools, buffers, syncs and queue completion from maps keyed by guest
// object address. Set-up takes two steps: the builder's setters are recorded in the shared NVN
// records, then the initialize handler reads those words back and stores a record in
// NvnMemoryState. A buffer keeps only its pool's object address, so the pool must be initialized
// first and must still be known when the buffer is used. Lookups copy what they find out of the
// state, so results and error texts are built after with_memory has returned. The two public
// lookups let other families turn pools and GPU ranges into guest addresses.
template <typename Work>
decltype(auto) with_memory(lift::Interpreter& interp, Work&& work) {
  return with_family_state<NvnMemoryState>(interp, std::forward<Work>(work));
}

}  // namespace

// ---- Lookups for the other NVN families -----------------------------------------------

std::optional<uint64_t> pool_guest_address(lift::Interpreter& interp, uint64_t pool, uint64_t offset) {
  return with_memory(interp, [&](NvnMemoryState& state) -> std::optional<uint64_t> {
    const auto record = state.pools.find(pool);
    // Without this test a pool with no storage would yield the bare offset, which looks like a low
    // guest address.
    if (record == state.pools.end() || record->second.storage == 0) return std::nullopt;
    return record->second.storage + offset;
  });
}

// Pools with storage have a GPU address equal to their storage address, so a hit returns `start`
// itself; the search proves that one pool covers the whole range.
std::optional<uint64_t> gpu_range_guest_address(lift::Interpreter& interp, uint64_t start, uint64_t length) {
  return with_memory(interp, [&](NvnMemoryState& state) -> std::optional<uint64_t> {
    for (const auto& [object, pool] : state.pools) {
      // The second test also keeps the subtraction below from wrapping when the range starts under
      // the pool.
      if (pool.storage == 0 || start < pool.gpu_address) continue;
      const uint64_t into = start - pool.gpu_address;
      // Compares against the bytes left instead of adding start and length, which could wrap. For
      // a pool of 0x100 bytes, into = 0xF0 leaves 0x10, so a length of 0x10 fits and 0x20 moves on
      // to the next pool.
      if (into <= pool.size && length <= pool.size - into) return pool.storage + into;
    }
    return std::nullopt;
  });
}

// ---- Pools -------------------------------------------------------------------------------

namespace {

Result<uint64_t> pool_initialize(lift::Interpreter& interp) {
  const uint64_t pool = arg_u64(interp, 0), builder = arg_u64(interp, 1);
  // The words follow the setter's arguments after the builder: word 0 is the storage address, word
  // 1 the size.
  const auto storage_call = nvn_recorded_call(interp, builder, "nvnMemoryPoolBuilderSetStorage");
  if (!storage_call) return fail("nvnMemoryPoolInitialize with no storage or size set");
  MemoryPoolRecord record{.storage = (*storage_call)[0],
                          .size = (*storage_call)[1],
                          .flags = nvn_recorded_value(interp, builder, "nvnMemoryPoolBuilderSetFlags").value_or(0)};
  // Checked before the state is touched, so a refused pool leaves no record and takes no virtual
  // GPU space.
  if (record.storage != 0 && !interp.machine.memory.fits(record.storage, record.size))
    return fail("nvnMemoryPoolInitialize storage {:#x}+{:#x} is outside guest memory", record.storage, record.size);
  with_memory(interp, [&](NvnMemoryState& state) {
    if (record.storage != 0) {
      record.gpu_address = record.storage;
    } else {
      record.gpu_address = kVirtualPoolBase + state.virtual_cursor;
      // Rounds the size up to the next 64 KiB step. With the cursor at 0, a pool of 0x18000 bytes
      // gets 0x8000000000 and moves the cursor to 0x20000, so the next such pool starts at
      // 0x8000020000. Finalizing a pool does not move the cursor back.
      state.virtual_cursor += (record.size + kVirtualPoolAlign - 1) / kVirtualPoolAlign * kVirtualPoolAlign;
    }
    // Initializing again at the same object address replaces the old record.
    state.pools[pool] = record;
  });
  host(interp).host_log.push_back(fmt::format("gfx: memory pool {:#x}: {:#x} bytes, flags {:#x}, GPU address {:#x}", pool,
                                             record.size, record.flags, record.gpu_address));
  return 1;
}

// Finds the pool named by x0 and returns a copy, so callers can use it after the state has been
// left. The error names the procedure being called, which lets all the pool getters share this
// lookup.
Result<MemoryPoolRecord> pool_of_call(lift::Interpreter& interp) {
  const uint64_t pool = arg_u64(interp, 0);
  auto record = with_memory(interp, [&](NvnMemoryState& state) -> std::optional<MemoryPoolRecord> {
    const auto found = state.pools.find(pool);
    if (found == state.pools.end()) return std::nullopt;
    return found->second;
  });
  if (!record) return fail("{} on memory pool {:#x}, which was never initialized", nvn_proc_name_view(interp), pool);
  return *record;
}

// The member pointer picks the field at compile time, so one body serves four rows of kMemRows.
// For a pool without storage the `storage` variant, used for mapping, returns 0.
template <uint64_t MemoryPoolRecord::*Field>
Result<uint64_t> pool_field(lift::Interpreter& interp) {
  return QV_TRY(pool_of_call(interp)).*Field;
}

// Erasing an unknown pool does nothing. Buffers placed on the pool stay in their own map, but
// buffer_of_call fails for them until a pool is initialized at that address again.
void pool_finalize(HleResult& result, lift::Interpreter& interp) {
  with_memory(interp, [&](NvnMemoryState& state) { state.pools.erase(arg_u64(interp, 0)); });
  result = HleResult::Ok{0};
}

// ---- Buffers ----------------------------------------------------------------------------

Result<uint64_t> buffer_initialize(lift::Interpreter& interp) {
  const uint64_t buffer = arg_u64(interp, 0);
  const auto storage_call = nvn_recorded_call(interp, arg_u64(interp, 1), "nvnBufferBuilderSetStorage");
  if (!storage_call) return fail("nvnBufferInitialize with no storage set");
  // Word order is pool object, offset, size, matching the field order of BufferRecord.
  const BufferRecord record{(*storage_call)[0], (*storage_call)[1], (*storage_call)[2]};
  // The pool test and the insertion share one visit to the state, and a failed test leaves any
  // earlier record of this buffer unchanged.
  const bool pool_known = with_memory(interp, [&](NvnMemoryState& state) {
    if (!state.pools.contains(record.pool)) return false;
    state.buffers[buffer] = record;
    return true;
  });
  if (!pool_known) return fail("nvnBufferInitialize on memory pool {:#x}, which was never initialized", record.pool);
  return 1;
}

// A buffer joined with its pool, both copied, since an address needs the pool's base and the
// buffer's offset.
struct BufferView {
  BufferRecord buffer;
  MemoryPoolRecord pool;
};

// Looks the pool up anew on each call instead of caching its base in the buffer, so a pool
// initialized again at the same address is seen at once. A missing buffer and a missing pool give
// the same error.
Result<BufferView> buffer_of_call(lift::Interpreter& interp) {
  const uint64_t buffer = arg_u64(interp, 0);
  auto view = with_memory(interp, [&](NvnMemoryState& state) -> std::optional<BufferView> {
    const auto found = state.buffers.find(buffer);
    if (found == state.buffers.end()) return std::nullopt;
    const auto pool = state.pools.find(found->second.pool);
    if (pool == state.pools.end()) return std::nullopt;
    return BufferView{found->second, pool->second};
  });
  if (!view) return fail("{} on buffer {:#x}, which was never initialized", nvn_proc_name_view(interp), buffer);
  return *view;
}

// For a pool at storage 0x10000000 and offset 0x200 this gives 0x10000200, the same as buffer_map.
// On a pool without storage at 0x8000000000 it gives 0x8000000200, while buffer_map gives 0.
Result<uint64_t> buffer_address(lift::Interpreter& interp) {
  const auto v = QV_TRY(buffer_of_call(interp));
  return v.pool.gpu_address + v.buffer.offset;
}

Result<uint64_t> buffer_map(lift::Interpreter& interp) {
  const auto v = QV_TRY(buffer_of_call(interp));
  return v.pool.storage == 0 ? 0 : v.pool.storage + v.buffer.offset;
}

// Goes through buffer_of_call even though only the buffer's field is returned, so these getters
// also fail once the pool is gone.
template <uint64_t BufferRecord::*Field>
Result<uint64_t> buffer_field(lift::Interpreter& interp) {
  return QV_TRY(buffer_of_call(interp)).buffer.*Field;
}

void buffer_finalize(HleResult& result, lift::Interpreter& interp) {
  with_memory(interp, [&](NvnMemoryState& state) { state.buffers.erase(arg_u64(interp, 0)); });
  result = HleResult::Ok{0};
}

// ---- Syncs and queues -----------------------------------------------------------------------
// Queue work runs before the submitting call returns, so a fence is signalled
// when it is placed and a wait never blocks.

void sync_initialize(HleResult& result, lift::Interpreter& interp) {
  with_memory(interp, [&](NvnMemoryState& state) { state.syncs[arg_u64(interp, 0)] = false; });
  result = HleResult::Ok{1};
}

void sync_finalize(HleResult& result, lift::Interpreter& interp) {
  with_memory(interp, [&](NvnMemoryState& state) { state.syncs.erase(arg_u64(interp, 0)); });
  result = HleResult::Ok{0};
}

// The sync is the second argument; x0 is not needed because queue work has already run. The
// assignment also creates an entry for a sync that was not initialized.
void queue_fence_sync(HleResult& result, lift::Interpreter& interp) {
  with_memory(interp, [&](NvnMemoryState& state) { state.syncs[arg_u64(interp, 1)] = true; });
  result = HleResult::Ok{0};
}

// Leaves the flag set, so repeated waits on a fenced sync keep returning 0. An unknown sync and
// one not yet fenced both return 2 at once, and the timeout argument is not read.
void sync_wait(HleResult& result, lift::Interpreter& interp) {
  constexpr uint64_t kAlreadySignaled = 0, kTimeoutExpired = 2;
  const bool signalled = with_memory(interp, [&](NvnMemoryState& state) {
    const auto found = state.syncs.find(arg_u64(interp, 0));
    return found != state.syncs.end() && found->second;
  });
  result = HleResult::Ok{signalled ? kAlreadySignaled : kTimeoutExpired};
}

// Marks the queue through the shared "live" property. Its other properties and its recorded setter
// calls stay in NvnRecords.
void queue_finalize(HleResult& result, lift::Interpreter& interp) {
  set_nvn_property(interp, arg_u64(interp, 0), "live", 0);
  result = HleResult::Ok{0};
}

// ---- The registrar ------------------------------------------------------------------------------

constexpr std::string_view kCoherent = "guest memory is read in place, so it is coherent";
constexpr std::string_view kExecuted = "submitted work has executed";
constexpr std::string_view kNoQueueMemory = "host queues use none of the game's queue memory";

// The array size has to follow the rows: too small does not compile, and too large leaves empty
// rows at the end that would still be registered. Names omit "nvn:", which register_nvn_rows adds.
constexpr std::array<HleTableRow, 30> kMemRows{{
    {"nvnMemoryPoolInitialize", hle_handler<pool_initialize>,
     "a pool over the game's guest storage, GPU address = guest address"},
    {"nvnMemoryPoolGetBufferAddress", hle_handler<pool_field<&MemoryPoolRecord::gpu_address>>,
     "the pool's GPU address"},
    {"nvnMemoryPoolMap", hle_handler<pool_field<&MemoryPoolRecord::storage>>, "the pool's guest storage"},
    {"nvnMemoryPoolGetSize", hle_handler<pool_field<&MemoryPoolRecord::size>>, "the size the pool was created with"},
    {"nvnMemoryPoolGetFlags", hle_handler<pool_field<&MemoryPoolRecord::flags>>, "the flags the pool was created with"},
    {"nvnMemoryPoolFlushMappedRange", hle_return_zero, kCoherent},
    {"nvnMemoryPoolInvalidateMappedRange", hle_return_zero, kCoherent},
    {"nvnMemoryPoolFinalize", pool_finalize, "forgets the pool"},
    {"nvnBufferInitialize", hle_handler<buffer_initialize>, "a range of an initialized pool"},
    {"nvnBufferGetAddress", hle_handler<buffer_address>, "pool GPU address plus offset"},
    {"nvnBufferMap", hle_handler<buffer_map>, "pool guest storage plus offset"},
    {"nvnBufferGetSize", hle_handler<buffer_field<&BufferRecord::size>>, "the buffer's size"},
    {"nvnBufferGetMemoryPool", hle_handler<buffer_field<&BufferRecord::pool>>, "the buffer's pool"},
    {"nvnBufferGetMemoryOffset", hle_handler<buffer_field<&BufferRecord::offset>>, "the buffer's offset in its pool"},
    {"nvnBufferFlushMappedRange", hle_return_zero, kCoherent},
    {"nvnBufferInvalidateMappedRange", hle_return_zero, kCoherent},
    {"nvnBufferFinalize", buffer_finalize, "forgets the buffer"},
    {"nvnSyncInitialize", sync_initialize, "a host fence"},
    {"nvnSyncFinalize", sync_finalize, "forgets the fence"},
    {"nvnQueueFenceSync", queue_fence_sync, "signalled at once: queue work completes before the call returns"},
    {"nvnSyncWait", sync_wait, "already signalled when fenced, timeout otherwise"},
    {"nvnQueueWaitSync", hle_return_one, "the host queue is in order and synchronous"},
    {"nvnQueueFlush", hle_return_zero, kExecuted},
    {"nvnQueueFinish", hle_return_zero, kExecuted},
    {"nvnQueueGetError", hle_return_zero, "no GPU error has occurred"},
    {"nvnQueueFinalize", queue_finalize, "forgets the queue"},
    {"nvnQueueGetTotalCommandMemoryUsed", hle_return_zero, kNoQueueMemory},
    {"nvnQueueGetTotalControlMemoryUsed", hle_return_zero, kNoQueueMemory},
    {"nvnQueueGetTotalComputeMemoryUsed", hle_return_zero, kNoQueueMemory},
    {"nvnQueueResetMemoryUsageCounts", hle_return_zero, "nothing to reset"},
}};

}  // namespace

void register_nvn_mem(HleRegistry& registry) {
  register_nvn_rows(registry, kMemRows);
}

}  // namespace qv::boot
