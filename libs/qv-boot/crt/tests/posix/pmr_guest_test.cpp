// The pmr resources under guest C++: the default resource is the host-built
// new_delete object, whose virtual calls reach the module's own operator new
// and delete with the arguments they take (over-aligned requests to the
// aligned forms); set_default_resource swaps and restores; deleting the
// object stops the run.

#include <gtest/gtest.h>

#include "tests/support/guest/crt_guest.h"

namespace qv::boot {
namespace {

// libc++ 14 has no std::pmr, so the guest declares memory_resource as libc++
// lays it out; its operator new and delete log what they were given.
constexpr std::string_view kPmrSource = R"(
typedef unsigned long size_t;
namespace std {
enum class align_val_t : size_t {};
inline namespace __1 { namespace pmr {
class memory_resource {
 public:
  virtual ~memory_resource();
  void* allocate(size_t bytes, size_t align) { return do_allocate(bytes, align); }
  void deallocate(void* p, size_t bytes, size_t align) { do_deallocate(p, bytes, align); }
  bool is_equal(const memory_resource& other) const noexcept { return do_is_equal(other); }
 private:
  virtual void* do_allocate(size_t, size_t) = 0;
  virtual void do_deallocate(void*, size_t, size_t) = 0;
  virtual bool do_is_equal(const memory_resource&) const noexcept = 0;
};
memory_resource* get_default_resource() noexcept;
memory_resource* set_default_resource(memory_resource*) noexcept;
} }
}
extern "C" void host_record(long);
extern "C" void host_record_hex(unsigned long);

static char heap[4096] __attribute__((aligned(64)));
static unsigned long used;
static long off(void* p) { return (char*)p - heap; }

void* operator new(size_t n) {
  host_record(1000 + (long)n);
  void* p = heap + used;
  used += (n + 15) & ~15ul;
  return p;
}
void* operator new(size_t n, std::align_val_t a) {
  host_record(2000 + (long)n);
  host_record((long)a);
  used = (used + (size_t)a - 1) & ~((size_t)a - 1);
  void* p = heap + used;
  used += n;
  return p;
}
void operator delete(void* p) noexcept { host_record(3000 + off(p)); }
void operator delete(void* p, std::align_val_t a) noexcept {
  host_record(4000 + off(p));
  host_record((long)a);
}

__attribute__((section(".text.qv_entry"))) long nnMain() {
  using namespace std::pmr;
  memory_resource* r = get_default_resource();
  host_record(*(long*)r - (long)r);                       /* the vtable pointer: block + 16 = object - 40 */
  void* a = r->allocate(24, 8);
  host_record(off(a));
  void* b = r->allocate(64, 32);
  host_record(off(b));
  r->deallocate(a, 24, 8);
  r->deallocate(b, 64, 32);
  void* c = r->allocate(8, 16);
  host_record(off(c));
  host_record(r->is_equal(*r));
  host_record(r->is_equal(*(memory_resource*)heap));
  memory_resource* mine = (memory_resource*)(heap + 1024);
  host_record(set_default_resource(mine) == r);
  host_record(get_default_resource() == mine);
  host_record(set_default_resource(nullptr) == mine);
  host_record(get_default_resource() == r);
  host_record_hex((unsigned long)r);
  delete r;                                                /* stops the run */
  return 0;
}
)";

TEST(PmrGuest, NewDeleteResourceForwardsToTheModulesOperators) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  // Protected: the module's own calls bind to its operators, which it still exports.
  auto run = testing::run_crt_guest("pmr", kPmrSource, {.cflags = {"-fvisibility=protected"}, .cxx = true});
  ASSERT_TRUE(run) << run.error().text();
  const auto& log = run->report.host_log;
  const std::vector<std::string> expected = {
      "-40", "1024", "0", "2064", "32", "32", "3000", "4032", "32", "1008", "96", "1", "0", "1", "1", "1", "1"};
  ASSERT_EQ(log.size(), expected.size() + 1);
  EXPECT_EQ(std::vector(log.begin(), log.end() - 1), expected);
  const std::string deleted = fmt::format(
      "the guest deleted std::pmr::new_delete_resource (object 0x{}), which libc++ never does", log.back());
  EXPECT_NE(run->stop.find(deleted), std::string::npos) << run->stop;
}

}  // namespace
}  // namespace qv::boot
