// Frame heaps under guest code: blocks from both ends in the order the game
// takes and frees them, ZeroClear, refused regions and alignments that
// would wrap past 2^64, and the stop when a destroyed heap is used again.

#include <gtest/gtest.h>

#include "tests/support/guest/crt_guest.h"

namespace qv::boot {
namespace {

// Drives frame heaps from guest code and logs each returned block as an offset from the start of
// `region`, with -1 for null, so the results do not depend on where the program is loaded. One
// heap serves blocks from both ends, with releases in between, and each call depends on where the
// earlier ones left the two cursors. Further heaps cover clearing, refused regions and addresses
// close to 2^64. The last call uses a destroyed heap and ends the run, so it has to stay last.
constexpr std::string_view kLmemSource = R"(
typedef unsigned long u64;
typedef struct { u64 words[6]; } Head;
extern void* create_in(void*, u64, int, Head*) __asm__("_ZN2nn4lmem15CreateFrameHeapEPvmiPNS0_6detail8HeapHeadE");
extern void* create(void*, u64, int) __asm__("_ZN2nn4lmem15CreateFrameHeapEPvmi");
extern void* destroy(void*) __asm__("_ZN2nn4lmem16DestroyFrameHeapEPNS0_6detail8HeapHeadE");
extern void* alloc(void*, u64, int) __asm__("_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi");
extern void release(void*, int) __asm__("_ZN2nn4lmem15FreeToFrameHeapEPNS0_6detail8HeapHeadENS0_8FreeModeE");
extern void host_record(long);
extern void host_record_hex(u64);

static unsigned char region[0x2000] __attribute__((aligned(64)));
static unsigned char other[0x100] __attribute__((aligned(16)));
static Head head, high;

static long off(void* p) { return p ? (unsigned char*)p - region : -1; }
static u64 word(void* p) { return *(volatile u64*)p; }
static void fill(unsigned char* p, u64 n) { for (u64 i = 0; i < n; ++i) p[i] = 0xab; }

__attribute__((section(".text.qv_entry"))) long nnMain(void) {
  void* h = create(region + 8, 0x1000, 0);
  host_record(off(h));                                   /* head at region + 16 */
  host_record(off((void*)((u64*)h)[1]));                 /* start 80 */
  host_record(off((void*)((u64*)h)[2]));                 /* end 0x1008 */
  host_record(off(alloc(h, 10, 4)));                     /* 80 */
  host_record(off(alloc(h, 10, 2)));                     /* 92: 2 counts as 4 */
  host_record(off(alloc(h, 0x10, -32)));                 /* 0xfe0 */
  host_record(off(alloc(h, 1, 6)));                      /* 104: 6 counts as 8 */
  host_record(off(alloc(h, 0, 16)));                     /* 112: size 0 counts as 1 */
  release(h, 2);
  host_record(off(alloc(h, 0x10, -32)));                 /* 0xfe0 again */
  host_record(off(alloc(h, 8, 4)));                      /* 116: the bottom stayed */
  release(h, 1);
  host_record(off(alloc(h, 4, 0)));                      /* 80 */
  host_record(off(alloc(h, 0x10000, 4)));                /* full: -1 */
  host_record(off(alloc(h, 0xfa0, -4)));                 /* tail-down past the head cursor: -1 */
  host_record(off(alloc(h, 0x1000000, -4)));             /* larger than the tail cursor: -1 */
  fill(region + 84, 8);
  host_record_hex(word(alloc(h, 8, 4)));             /* no ZeroClear: old bytes */
  release(h, 3);
  host_record(off(alloc(h, 0x40, 4)));                   /* everything released: 80 */

  fill(other, sizeof other);
  host_record(create_in(other, sizeof other, 1, &head) == &head);
  host_record_hex(word(alloc(&head, 8, 4)));             /* ZeroClear */
  host_record_hex(word(other + 8));                      /* the bytes past the block kept */

  host_record(off(create(region, 0x40, 0)));             /* the head takes the whole region */
  host_record(off(create((void*)0xfffffffffffffff8ul, 0x100, 0)));  /* head rounds past 2^64 */
  host_record(off(create(region, ~0ul, 0)));             /* end wraps */
  host_record(off(create_in(region, ~0ul, 0, &high)));   /* end wraps */
  host_record(off(create_in(0, 0x100, 0, &high)));       /* no region */

  /* A region high in the address space: an alignment that rounds past 2^64 is refused. */
  create_in((void*)0xfffffffffffff000ul, 0xff0, 0, &high);
  host_record(off(alloc(&high, 8, 0x40000000)));         /* -1, cursors unchanged */
  host_record_hex((u64)alloc(&high, 8, 4));              /* fffffffffffff000 */

  host_record(destroy(&head) == &head);
  host_record_hex(head.words[0]);                        /* the tag is cleared */
  host_record(off(alloc(&head, 8, 4)));                  /* stops the run */
  return 0;
}
)";

// The whole sequence is one run, compared value by value in call order. A call added to the guest
// code shifts every later entry and can also move the offsets that follow.
TEST(LmemGuest, FrameHeapCallsInGameOrder) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto run = testing::run_crt_guest("lmem", kLmemSource, {});
  ASSERT_TRUE(run) << run.error().text();
  // The region handed over starts at offset 8, so the head is aligned up to 16, blocks start at
  // 80, and the end is 8 + 4096 = 4104. From the top, 4104 - 16 = 4088 rounds down to a multiple
  // of 32, which is 4064. From the bottom, the blocks at 80 and 92 take ten bytes each, so the
  // next one is aligned from 102 up to 104. After the bottom is released and four bytes are taken,
  // the 4000-byte request from the top would begin at 4064 - 4000 = 64, below the bottom cursor at
  // 84, and gives -1.
  const std::vector<std::string> expected = {
      "16", "80", "4104", "80", "92", "4064", "104", "112", "4064", "116", "80", "-1", "-1", "-1",
      "abababababababab", "80", "1", "0", "abababababababab", "-1", "-1", "-1", "-1", "-1", "-1",
      "fffffffffffff000", "1", "0"};
  // The allocation from the destroyed heap logs nothing, so the list ends with the cleared tag.
  EXPECT_EQ(run->report.host_log, expected);
  // Checked apart from the log, since the log alone would look the same if the run had ended at
  // that point for another reason.
  EXPECT_NE(run->stop.find("is not a frame heap this host created"), std::string::npos) << run->stop;
}

}  // namespace
}  // namespace qv::boot
