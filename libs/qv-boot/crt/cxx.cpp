// libc++ and libc++abi helpers. The guard follows libc++abi's two-byte form
// on guest memory: byte 0 set once the static is built, byte 1 while a thread
// builds it. A second guest thread reaching the guard mid-initialisation
// waits until the first releases (byte 0: nothing to do) or aborts (it takes
// over), so the static is never built twice.

#include "qv-boot/crt/cxx.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "qv-boot/crt/hash.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// ---- Primes ---------------------------------------------------------------------

constexpr uint64_t kLargestPrime = 0xFFFFFFFFFFFFFFC5;
// Used twice by is_prime: first as trial divisors, then as Miller-Rabin bases. Since any n
// divisible by one of them has been settled before the second use, no base is ever 0 modulo n.
constexpr std::array<uint64_t, 12> kSmallPrimes = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};

// The product of two 64-bit values can need 128 bits, so it is formed in that width before the
// reduction; the remainder is below m and fits again. m must not be 0.
uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

// Square and multiply, one exponent bit per round from the lowest. For 3^5 mod 7 the exponent is
// 101 in binary: result becomes 3, base goes 3, 2, 4, and the last bit gives 3 * 4 mod 7 = 5.
uint64_t pow_mod(uint64_t base, uint64_t exponent, uint64_t m) {
  uint64_t result = 1;
  base %= m;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = mul_mod(result, base, m);
    base = mul_mod(base, base, m);
  }
  return result;
}

// Miller-Rabin to the bases 2 to 37, exact below 2^64.
bool is_prime(uint64_t n) {
  if (n < 2) return false;
  // A multiple of a small prime is prime only if it is that prime itself. Past this loop n is odd
  // and above 37.
  for (uint64_t p : kSmallPrimes)
    if (n % p == 0) return n == p;
  // Splits n - 1 into d * 2^s with d odd. n - 1 is even here, so s is at least 1; for n = 41 this
  // gives d = 5 and s = 3.
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (uint64_t a : kSmallPrimes) {
    uint64_t x = pow_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    // A prime n must reach n - 1 within s - 1 squarings, unless a^d was already 1 or n - 1. For n
    // = 41 and base 2, 2^5 = 32, and 32 squared is 1024, which is 40 modulo 41, so this base
    // passes. One base that fails proves n composite.
    bool composite = true;
    for (int r = 1; r < s && composite; ++r) {
      x = mul_mod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// Next_prime has no answer only for n above kLargestPrime; that case becomes a failed call instead
// of a made-up number.
Result<uint64_t> next_prime_call(Interpreter& interp) {
  const uint64_t n = arg_u64(interp, 0);
  if (auto p = next_prime(n)) return *p;
  return fail("__next_prime({}) throws std::overflow_error in libc++, and the host does not model C++ exceptions", n);
}

// ---- random_device ------------------------------------------------------------------

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15;

// Nanoseconds since the Unix epoch at the precision of a file time (100 ns).
uint64_t clock_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Dividing by 100 here and multiplying back below drops the last two digits: 1,234,567 ns
  // becomes 1,234,500. A clock set before 1970 gives a negative count and falls back to the
  // constant.
  const int64_t units = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  if (units < 0) return kGolden;
  return (static_cast<uint64_t>(units) * 100) ^ kGolden;
}

// The state lives in the host, not in the guest's object, so all random_device objects of one host
// draw from a single sequence. Zero means not yet seeded. The state advances before it is mixed,
// and only the low 32 bits of the mixed value are returned.
uint64_t random_device_call(Interpreter& interp) {
  uint64_t& state = host(interp).random_device_state;
  if (state == 0) state = clock_seed();
  state += kGolden;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

// ---- Static-initialisation guards ---------------------------------------------------

Result<std::array<uint8_t, 2>> guard_bytes(const Interpreter& interp, uint64_t guard) {
  // The two bytes are copied out of the view, so the result stays as read when the guard is
  // written afterwards.
  auto bytes = QV_TRY(guest_read_view(interp.machine.memory, guard, 2));
  return std::array<uint8_t, 2>{bytes[0], bytes[1]};
}

// A thread that finds the static being built waits with guard_acquire itself
// as its wake predicate: x0 still holds the guard.
Result<HleResult> guard_acquire(Interpreter& interp) {
  const uint64_t guard = arg_u64(interp, 0);
  const auto bytes = QV_TRY(guard_bytes(interp, guard));
  // Byte 0 is tested first: a built static needs no wait, whatever byte 1 holds. The answer 0
  // tells the guest to skip the initialiser.
  if (bytes[0] != 0) return HleResult(HleResult::Ok{0});
  if (bytes[1] != 0) return HleResult(HleResult::Block{hle_handler<guard_acquire>, false});
  // Both bytes were 0, so this caller claims the guard, and the 1 returned tells it to run the
  // initialiser and then release or abort. A waiter that is tried again after an abort arrives
  // here too and takes over the claim.
  QV_TRY(write_guest_bytes(interp.machine.memory, guard + 1, std::array<uint8_t, 1>{1}));
  return HleResult(HleResult::Ok{1});
}

// One write sets byte 0 and clears byte 1, so the next guard_acquire, a waiter's retry included,
// returns 0.
Result<uint64_t> guard_release(Interpreter& interp) {
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), std::array<uint8_t, 2>{1, 0}));
  return 0;
}

Result<uint64_t> guard_abort(Interpreter& interp) {
  const uint64_t guard = arg_u64(interp, 0);
  // Only the in-progress byte is cleared. Byte 0 was 0 when the guard was claimed and has to stay
  // so, or the static would count as built.
  QV_TRY(write_guest_bytes(interp.machine.memory, guard + 1, std::array<uint8_t, 1>{0}));
  return 0;
}

// ---- __hash_memory -----------------------------------------------------------------------

constexpr uint64_t kMostHashedBytes = 0x100000;

// The length is checked before memory is touched, so a wild value fails with its address in the
// message. Exactly 0x100000 = 1,048,576 bytes is still accepted.
Result<uint64_t> hash_memory(Interpreter& interp) {
  const uint64_t address = arg_u64(interp, 0), length = arg_u64(interp, 1);
  if (length > kMostHashedBytes)
    return fail("__hash_memory was asked for {} bytes at {:#x}, which is not a plausible string length", length, address);
  return cityhash64(QV_TRY(guest_read_view(interp.machine.memory, address, length)));
}

// ---- Handlers and rows --------------------------------------------------------------------

constexpr std::string_view kNew = "_Znwm";
constexpr std::string_view kNewArray = "_Znam";
// The symbol is a template argument, so each operator gets a plain function of its own to put in
// the table. A string_view can only be passed this way by reference to an object with static
// storage, hence the named constants above.
template <const std::string_view& Symbol>
Result<HleResult> nothrow_new(Interpreter& interp) {
  return forward_to_export(interp, Symbol);
}

// Already in the handler's own form, because drawing a number cannot fail and needs no Result to
// unwrap.
void random_device(HleResult& r, Interpreter& i) { r = HleResult::Ok{random_device_call(i)}; }

constexpr HleTableRow kCxxRows[] = {
    {"_ZnwmRKSt9nothrow_t", hle_handler<nothrow_new<kNew>>, "forwards to the game's own operator new, as libc++ does"},
    {"_ZnamRKSt9nothrow_t", hle_handler<nothrow_new<kNewArray>>,
     "forwards to the game's own operator new[], as libc++ does"},
    {"_ZNSt3__112__next_primeEm", hle_handler<next_prime_call>,
     "smallest prime not less than n (0 maps to 0 as in libc++), exact Miller-Rabin; overflow is reported"},
    {"_ZNSt3__113random_deviceC2ERKNS_12basic_stringIcNS_11char_traitsIcEENS_9allocatorIcEEEE", hle_zero_u64_at_x0,
     "constructs the object; the host is the entropy source, so the token string is not consulted"},
    {"_ZNSt3__113random_deviceclEv", random_device,
     "splitmix64 seeded from the host clock, truncated to the unsigned int the interface returns"},
    {"__cxa_guard_acquire", hle_handler<guard_acquire>,
     "the two-byte static-initialisation guard from libc++abi, implemented on guest memory"},
    {"__cxa_guard_release", hle_handler<guard_release>, "marks the static initialised, exactly as libc++abi does"},
    {"__cxa_guard_abort", hle_handler<guard_abort>, "clears the in-progress byte so a later attempt can retry"},
    {"_ZNSt3__113__hash_memoryEPKvm", hle_handler<hash_memory>,
     "cityhash64, ported from libc++ and checked against reference vectors from a real libc++ build"},
};

}  // namespace

// Counts up from n, testing every candidate: 14 tries 14, 15 and 16 and returns 17, while a prime
// returns itself. kLargestPrime is 2^64 - 59, the largest prime below 2^64, so the check against
// it also guarantees that the loop ends before the candidate can wrap to 0.
std::optional<uint64_t> next_prime(uint64_t n) {
  if (n == 0) return 0;
  if (n > kLargestPrime) return std::nullopt;
  for (uint64_t candidate = n;; ++candidate)
    if (is_prime(candidate)) return candidate;
}

// Looks up `export._Znwm` or the like among the host's values and jumps to the address found. The
// argument registers are left alone, so the size in x0 reaches the game's operator, which takes no
// second argument and ignores the nothrow tag.
Result<HleResult> forward_to_export(Interpreter& interp, std::string_view symbol) {
  const auto found = host(interp).values.find(fmt::format("export.{}", symbol));
  if (found == host(interp).values.end())
    return fail("nothrow operator new forwards to `{}`, which this module does not export", symbol);
  return HleResult::Jump{found->second};
}

void register_cxx(HleRegistry& registry) { registry_add_rows(registry, kCxxRows); }

// Zero is what atexit, at_quick_exit and __cxa_atexit return on success, so guest start-up code
// carries on as if its handler had been registered.
void register_exit(HleRegistry& registry) {
  static constexpr std::string_view kExitHandler =
      "registers an exit handler; the host has no guest exit path to run it from yet";
  // Static, so the rows and their texts outlive this call.
  static constexpr HleTableRow kExitRows[] = {
      {"atexit", hle_return_zero, kExitHandler},
      {"at_quick_exit", hle_return_zero, kExitHandler},
      {"__cxa_finalize", hle_return_zero, kExitHandler},
      {"__cxa_atexit", hle_return_zero, "same contract as atexit for C++ static destructors", true},
  };
  registry_add_rows(registry, kExitRows);
}

}  // namespace qv::boot
