// The new_delete resource and the default-resource pair. Allocation and
// deallocation continue in the game's own operator new and delete, so the
// block comes straight back to the caller of do_allocate; the size and
// alignment of a deallocation are not passed on beyond what delete takes.

#include "qv-boot/crt/pmr.h"

#include <bit>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// Eight 64-bit words: a seven-word vtable followed by the resource object, which is nothing but
// its vtable pointer.
constexpr uint64_t kBlockBytes = 64;
// The object is the last word, 7 x 8 = 56 bytes into the block.
constexpr uint64_t kObjectOffset = 56;
constexpr uint64_t kNewAlignment = 16;  // the guest ABI's default new alignment
constexpr std::string_view kNewDelete = "pmr.new_delete";
constexpr std::string_view kDefault = "pmr.default";

// An absent key gives nullopt, which callers must tell apart from a stored address.
std::optional<uint64_t> value_of(const Interpreter& interp, std::string_view key) {
  const auto found = host(interp).values.find(key);
  if (found == host(interp).values.end()) return std::nullopt;
  return found->second;
}

// Looks up the address install_pmr_resources stored for the symbol. A missing operator is reported
// here, on first use, and not at installation.
HleResult continue_in(Interpreter& interp, std::string_view symbol) {
  const auto address = value_of(interp, fmt::format("export.{}", symbol));
  if (!address) return HleResult::Err{fmt::format("new_delete_resource needs `{}`, which this module does not export", symbol)};
  return HleResult::Jump{*address};
}

void do_allocate(HleResult& r, Interpreter& interp) {
  auto& x = interp.cpu.x;
  // On entry x0 is the resource, x1 the byte count and x2 the alignment. An alignment above 16
  // needs the aligned form of operator new; 16 itself still uses the plain one.
  const std::string_view symbol = x[2] > kNewAlignment ? kPmrOperatorNames[1] : kPmrOperatorNames[0];
  r = continue_in(interp, symbol);
  // The registers are rewritten only when the jump will happen, so an error leaves the guest's
  // arguments as they were.
  if (!r.is<HleResult::Jump>()) return;
  // x1 must be copied before it is overwritten. A request for 100 bytes aligned to 32 enters
  // operator new with x0 = 100 and x1 = 32; the plain form does not read x1.
  x[0] = x[1];
  x[1] = x[2];
}

void do_deallocate(HleResult& r, Interpreter& interp) {
  auto& x = interp.cpu.x;
  // Here x1 is the block, x2 its size and x3 the alignment. The threshold must match
  // do_allocate's, so that a block from the aligned operator new goes to the aligned delete.
  const std::string_view symbol = x[3] > kNewAlignment ? kPmrOperatorNames[3] : kPmrOperatorNames[2];
  r = continue_in(interp, symbol);
  if (!r.is<HleResult::Jump>()) return;
  x[0] = x[1];
  // The alignment takes the second place, where the aligned delete expects it; the size is dropped
  // from there.
  x[1] = x[3];
}

// Two resources are equal only when they are the same object.
void do_is_equal(HleResult& r, Interpreter& interp) { r = HleResult::Ok{interp.cpu.x[0] == interp.cpu.x[1] ? 1u : 0u}; }

void deleting_destructor(HleResult& r, Interpreter& interp) {
  r = HleResult::Err{fmt::format("the guest deleted std::pmr::new_delete_resource (object {:#x}), which libc++ never does",
                                 interp.cpu.x[0])};
}

constexpr std::string_view kNotInstalled = "the pmr resources were not installed";

void get_default_resource(HleResult& r, Interpreter& interp) {
  const auto current = value_of(interp, kDefault);
  r = current ? HleResult(HleResult::Ok{*current}) : HleResult(HleResult::Err{std::string(kNotInstalled)});
}

void set_default_resource(HleResult& r, Interpreter& interp) {
  const auto new_delete = value_of(interp, kNewDelete);
  if (!new_delete) {
    r = HleResult::Err{std::string(kNotInstalled)};
    return;
  }
  // The old default is read before the entry is replaced, because the guest expects it as the
  // return value.
  const uint64_t previous = value_of(interp, kDefault).value_or(*new_delete);
  const uint64_t wanted = interp.cpu.x[0];
  // Null is replaced by the new_delete object before storing, so get_default_resource does not
  // hand out a null set here.
  host(interp).values.insert_or_assign(std::string(kDefault), wanted ? wanted : *new_delete);
  r = HleResult::Ok{previous};
}

constexpr std::string_view kResource = "libc++ new_delete_resource, forwarding to the game's own operator new/delete";

// The first five rows follow the order of the vtable slots: two destructors, allocate, deallocate,
// is_equal. Reordering the names means reordering the words written by install_pmr_resources too.
constexpr HleTableRow kPmrRows[] = {
    {kPmrHostFunctionNames[0], hle_return_zero, kResource},
    {kPmrHostFunctionNames[1], deleting_destructor, kResource},
    {kPmrHostFunctionNames[2], do_allocate, kResource},
    {kPmrHostFunctionNames[3], do_deallocate, kResource},
    {kPmrHostFunctionNames[4], do_is_equal, kResource},
    {"_ZNSt3__13pmr20set_default_resourceEPNS0_15memory_resourceE", set_default_resource,
     "stores the new default, null restores new_delete_resource(), returns the previous one"},
    {"_ZNSt3__13pmr20get_default_resourceEv", get_default_resource,
     "returns the current default, initially new_delete_resource()"},
    {"_ZNSt3__13pmr15memory_resourceD2Ev", hle_return_zero, "the base destructor of memory_resource is trivial"},
};

}  // namespace

// Builds the vtable and object in guest memory, then records the addresses the handlers look up.
// Until it has run, the default-resource pair returns errors.
Result<void> install_pmr_resources(Interpreter& interp, const std::array<uint64_t, 5>& host_functions,
                                   const std::array<PmrExport, 4>& exports) {
  const uint64_t block = QV_TRY(interp.machine.arena.alloc(kBlockBytes, 16));
  if (!interp.machine.memory.fits(block, kBlockBytes)) return fail("no room for the pmr resource object");
  // The two leading zeros are the C++ ABI's offset-to-top and type information, left null. The
  // object's vtable pointer skips these 16 bytes and points at the first function slot.
  const std::array<uint64_t, 8> words = {0,
                                         0,
                                         host_functions[0],
                                         host_functions[1],
                                         host_functions[2],
                                         host_functions[3],
                                         host_functions[4],
                                         block + 16};
  // The cast compiles only if the words fill exactly kBlockBytes, which ties the constant to the
  // table above.
  QV_TRY(write_guest_bytes(interp.machine.memory, block, std::bit_cast<std::array<uint8_t, kBlockBytes>>(words)));
  const uint64_t object = block + kObjectOffset;
  // Both entries start with the same object, so new_delete is the default until the guest sets
  // another.
  host(interp).values.insert_or_assign(std::string(kNewDelete), object);
  host(interp).values.insert_or_assign(std::string(kDefault), object);
  // Operators the module does not export get no entry, which is what continue_in reports as an
  // error.
  for (const auto& e : exports)
    if (e.exported) host(interp).values.insert_or_assign(fmt::format("export.{}", e.symbol), e.address);
  return {};
}

void register_pmr(HleRegistry& registry) { registry_add_rows(registry, kPmrRows); }

}  // namespace qv::boot
