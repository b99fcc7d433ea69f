// The libc++ helpers under guest C++ built against libc++'s headers:
// std::unordered_map grows through __next_prime as libc++ itself grows it,
// __hash_memory gives std::hash<std::string_view> of libc++ for every length
// 0 to 300 (the native side runs Debian's libc++), nothrow operator new runs
// the game's own operator new, and a static whose initialiser is switched
// out mid-way is built once while a second thread waits at its guard.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "qv-boot/crt/cxx.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-platform/process.h"
#include "tests/support/guest/crt_guest.h"

namespace qv::boot {
namespace {

// Shared by the guest and the native build: RECORD, HASH and the operator
// new counter come from each side's own part.
constexpr std::string_view kCommon = R"(
#include <new>
#include <string_view>
#include <unordered_map>

static unsigned long lcg = 0x1234567;
static unsigned char next_byte() {
  lcg = lcg * 6364136223846793005ul + 1442695040888963407ul;
  return (unsigned char)(lcg >> 56);
}

static void run_tables() {
  std::unordered_map<long, long> map;
  for (long i = 0; i < 400; ++i) {
    map[i * 7] = i;
    RECORD(map.bucket_count());
  }
  map.rehash(5000);
  RECORD(map.bucket_count());
  map.reserve(100000);
  RECORD(map.bucket_count());
  static char text[301];
  for (int length = 0; length <= 300; ++length) {
    for (int i = 0; i < length; ++i) text[i] = (char)next_byte();
    RECORD(HASH(text, length));
  }
}
)";

// Goes before kCommon, which needs RECORD and HASH. operator new hands out 16-byte steps from a
// fixed heap, 24 bytes taking 32, and delete gives nothing back. The 1 MiB must therefore hold
// every allocation of the run, of which reserve(100000) alone needs at least 800000 bytes for its
// bucket pointers. news counts the calls for the nothrow check in kGuestEntry.
constexpr std::string_view kGuest = R"(
extern "C" void host_record_hex(unsigned long);
extern "C" void host_record(long);
extern "C" void host_start_thread(void* object, void (*entry)(long), long argument, void* stack_top);
extern "C" void host_wait_flag(volatile long* flag);
extern "C" void host_yield();
extern "C" int __cxa_guard_acquire(long*);
extern "C" void __cxa_guard_release(long*);
extern "C" void __cxa_guard_abort(long*);
namespace std { inline namespace __1 {
unsigned long __hash_memory(const void*, unsigned long);
} }
#define RECORD(v) host_record_hex((unsigned long)(v))
#define HASH(p, n) std::__hash_memory(p, n)

static char heap[1 << 20] __attribute__((aligned(16)));
static unsigned long used;
static long news;
void* operator new(unsigned long n) {
  ++news;
  void* p = heap + used;
  used += (n + 15) & ~15ul;
  return p;
}
void operator delete(void*) noexcept {}
void operator delete(void*, unsigned long) noexcept {}
)";

// Goes after kCommon, as nnMain calls run_tables. The yields fix the interleaving: the first,
// inside Built's constructor, lets the worker reach the static's guard while the object is half
// built. value is 41 before that yield and 42 after it, so a thread let through too early would
// record 41. The second yield lets the worker reach manual_guard, which the main thread still
// holds; the abort, unlike a release, makes the worker's acquire return 1.
constexpr std::string_view kGuestEntry = R"(
static long builds;
struct Built {
  long value;
  Built() : value(41) {
    ++builds;
    host_yield();  // the builder is switched out here
    ++value;
  }
};
static long built_value() {
  static Built b;
  return b.value;
}

static char stack[16384] __attribute__((aligned(16)));
static long thread_object[8];
static volatile long done;
static long manual_guard;
static void worker(long) {
  host_record(built_value());
  host_record(__cxa_guard_acquire(&manual_guard));  // 1 once the first thread aborted
  __cxa_guard_release(&manual_guard);
  done = 1;
}

__attribute__((section(".text.qv_entry"))) long nnMain() {
  run_tables();
  long before = news;
  void* p = ::operator new(24, std::nothrow);
  host_record(news - before);
  host_record((char*)p >= heap && (char*)p < heap + sizeof heap);

  host_start_thread(thread_object, worker, 0, stack + sizeof stack);
  host_record(__cxa_guard_acquire(&manual_guard));  // 1: this thread builds
  host_record(built_value());
  host_yield();  // the worker now waits at manual_guard
  __cxa_guard_abort(&manual_guard);
  host_wait_flag(&done);
  host_record(builds);
  host_record(__cxa_guard_acquire(&manual_guard));  // 0: released by the worker
  return 0;
}
)";

// RECORD prints bare lower-case hexadecimal, one value a line, to match what the guest's
// host_record_hex logs. HASH may use string_view without an include here, because the macro is
// expanded only in kCommon, which includes it.
constexpr std::string_view kNative = R"(
#include <cstdio>
#include <functional>
#define RECORD(v) std::printf("%lx\n", (unsigned long)(v))
#define HASH(p, n) std::hash<std::string_view>{}(std::string_view(p, n))
)";

constexpr std::string_view kCxxNativeMain = R"(
int main() { run_tables(); }
)";

void yield_wake(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0}; }
// Blocks the thread once; when it is resumed, yield_wake completes the call with 0.
void cxx_yield(HleResult& r, lift::Interpreter&) { r = HleResult::Block{yield_wake, false}; }
// Registers the thread under the address of its guest object, with entry, argument and stack top
// from x1 to x3. The stack top is the end of the guest's array, as the stack grows down.
void cxx_start_thread(HleResult& r, lift::Interpreter& interp) {
  host(interp).thread_registry[interp.cpu.x[0]] = {
      .entry = interp.cpu.x[1], .argument = interp.cpu.x[2], .stack_top = interp.cpu.x[3], .started = true};
  ++host(interp).thread_generation;
  r = HleResult::Ok{0};
}
// Names itself as the handler to run on waking, so the flag is read again each time until it is
// non-zero. The guest's worker only has to store to it and needs no signalling call.
void wait_flag(HleResult& r, lift::Interpreter& interp) {
  const uint64_t flag = lift::read_guest(interp.machine.memory, interp.cpu.x[0], 8).value();
  r = flag ? HleResult(HleResult::Ok{0}) : HleResult(HleResult::Block{wait_flag, false});
}
// The module's own operator new and delete, which its calls reach through jump slots.
Result<HleResult> own_new(lift::Interpreter& interp) { return forward_to_export(interp, "_Znwm"); }
Result<HleResult> own_delete(lift::Interpreter& interp) { return forward_to_export(interp, "_ZdlPv"); }
Result<HleResult> own_sized_delete(lift::Interpreter& interp) { return forward_to_export(interp, "_ZdlPvm"); }

// Adds the scheduling hooks that the guest declares, and routes the mangled operator new and both
// operator deletes to the guest's own definitions. Without those routes, the count in news and the
// heap range check would not describe the guest's operator new.
void add_test_rows(HleRegistry& registry) {
  registry_add(registry, "host_yield", cxx_yield, "switches the thread out once");
  registry_add(registry, "host_start_thread", cxx_start_thread, "starts a guest thread");
  registry_add(registry, "host_wait_flag", wait_flag, "waits for the word");
  registry_add(registry, "_Znwm", hle_handler<own_new>, "the module's own");
  registry_add(registry, "_ZdlPv", hle_handler<own_delete>, "the module's own");
  registry_add(registry, "_ZdlPvm", hle_handler<own_sized_delete>, "the module's own");
}

// Splits at newlines without keeping them; a final newline adds no empty entry, so the result can
// be counted line by line.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds and runs the native side and returns its output as lines. The directory must already
// exist. An error from writing, compiling or running is returned to the caller at once.
Result<std::vector<std::string>> native_lines(const std::filesystem::path& dir) {
  const auto file = dir / "tables.cpp";
  QV_TRY(write_file_atomic(file, fmt::format("{}{}{}", kNative, kCommon, kCxxNativeMain)));
  const auto program = dir / "tables";
  QV_TRY(testing::detail::run_tool(
      {"clang++-14", "-std=c++20", "-stdlib=libc++", "-O2", file.string(), "-o", program.string()}));
  return lines_of(QV_TRY(testing::detail::run_tool({program.string()})));
}

// Checks for a header as well as the compiler, since clang can be installed without libc++.
bool libcxx_available() {
  return platform::find_program("clang++-14") && std::filesystem::exists("/usr/lib/llvm-14/include/c++/v1/unordered_map");
}

TEST(CxxGuest, LibcxxTablesGuardsAndNothrowNew) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  if (!libcxx_available()) GTEST_SKIP() << "libc++ headers missing (scripts/deps.sh installs libc++-14-dev)";
  // The process number keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("cxx-native.{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto native = native_lines(dir);
  // Removed before the assertion, so a failed native build leaves no directory behind either.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(native) << native.error().text();
  // 400 bucket counts from the inserts and one each from rehash and reserve make 402; the hash
  // lengths 0 to 300 make 301.
  ASSERT_EQ(native->size(), 402u + 301u);

  auto run = testing::run_crt_guest("cxx-tables", fmt::format("{}{}{}", kGuest, kCommon, kGuestEntry),
                                    {.cflags = {"-stdlib=libc++", "-fvisibility=hidden"}, .cxx = true}, add_test_rows);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->stop, "");
  const auto& log = run->report.host_log;
  // The slices below start at begin() + native->size(), so a shorter log must end the test here.
  ASSERT_GE(log.size(), native->size());
  EXPECT_EQ(std::vector(log.begin(), log.begin() + native->size()), *native);
  const std::vector<std::string> rest(log.begin() + native->size(), log.end());
  // nothrow new ran the module's operator new once, inside its heap; then the
  // main thread takes the manual guard, builds the static (switched out mid-way)
  // while the worker waits at the static's guard, and aborts the manual one,
  // which the worker then takes.
  EXPECT_EQ(rest, (std::vector<std::string>{"1", "1", "1", "42", "42", "1", "1", "0"}));
}

// __next_prime against coreutils' factor: the result is prime and nothing between n and it is.
TEST(CxxGuest, NextPrimeAgreesWithFactor) {
  if (!platform::find_program("factor")) GTEST_SKIP() << "factor missing";
  // Includes both sides of the 32-bit boundary and the largest prime that fits in 64 bits,
  // 0xFFFFFFFFFFFFFFC5, which must return itself.
  const std::vector<uint64_t> starts = {1, 2, 3, 24, 90, 1000000000000000000ull, 0xFFFFFFFFFFFFFF00ull,
                                        0xFFFFFFFFFFFFFFC5ull, 4294967291ull, 4294967296ull, 18446744073709551557ull - 100,
                                        9007199254740881ull, 3825123056546413050ull, 7577332735501776869ull};
  std::vector<std::string> argv = {"factor"};
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (uint64_t n : starts) {
    const auto p = next_prime(n);
    ASSERT_TRUE(p) << n;
    spans.emplace_back(n, *p);
    // Passes every number from n to the result, not just the result, so that a skipped prime is
    // noticed: for 24 that is 24 to 29. It starts at 2 because 1 has no prime factors.
    for (uint64_t k = std::max<uint64_t>(n, 2); k <= *p; ++k) argv.push_back(std::to_string(k));
  }
  auto out = testing::detail::run_tool(argv);
  ASSERT_TRUE(out) << out.error().text();
  std::set<uint64_t> primes;
  for (const auto& line : lines_of(*out)) {
    std::istringstream in(line);
    std::string number, factor;
    in >> number;
    number.pop_back();  // the colon
    std::vector<std::string> factors;
    while (in >> factor) factors.push_back(factor);
    // A prime is listed with itself as its only factor, as in "29: 29", while 25 gives "25: 5 5".
    if (factors.size() == 1 && factors[0] == number) primes.insert(std::stoull(number));
  }
  for (const auto& [n, p] : spans) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(primes.contains(p));
    // The first known prime at or above n must be the result itself, so none was passed over.
    EXPECT_EQ(primes.lower_bound(std::max<uint64_t>(n, 2)), primes.find(p));
  }
  // 0 stays 0 and is not moved up to 2, which the loop above cannot cover.
  EXPECT_EQ(next_prime(0), 0u);
  EXPECT_EQ(next_prime(24), 29u);
  EXPECT_EQ(next_prime(1000000000000000000ull), 1000000000000000003ull);
  // No prime from here upwards fits in 64 bits, so the call must fail and not wrap round to a
  // small one.
  EXPECT_FALSE(next_prime(0xFFFFFFFFFFFFFFC6ull));
}

}  // namespace
}  // namespace qv::boot
