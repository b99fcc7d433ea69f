// The C library's memory and string handlers on one 2 MiB guest memory:
// results and stores as C gives them, and the exact texts at the edges of
// guest memory (last bytes, ranges straddling the end, ends that would wrap).

#include "qv-boot/hle/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-boot/hle/abi.h"
#include "tests/support/guest/served_handler.h"

namespace qv::boot {
namespace {

using namespace std::literals;

// Also the first address outside guest memory. Cases write their edges relative to it, such as
// kLibcMemory - 4 for the last four bytes.
constexpr uint64_t kLibcMemory = 0x200000;
// Serves both as the highest address or length and as -1 in a 64-bit x0, which is what memcmp,
// strcmp and strncmp are expected to give for "less".
constexpr uint64_t kMax = UINT64_MAX;

// Bytes placed in guest memory before a call, or expected there after it. The view does not own
// its bytes, so they must outlive the table. A plain literal ends before its first zero; a case
// that needs a terminator or an embedded zero uses the sv suffix, so "ab\0"sv is three bytes.
struct Put {
  uint64_t address;
  std::string_view bytes;
};

// One call with its whole expected effect. The alternative held in want decides the check: an
// integer means the call must succeed with that x0, a string means it must stop with exactly that
// text. Integers are written as uint64_t so that they select the right alternative.
struct Case {
  const char* what;
  HleHandler handler;
  uint64_t x0, x1, x2;
  std::vector<Put> setup;
  std::variant<uint64_t, std::string> want;  // the x0 value, or the stop text
  // Left empty, this asserts that the call stored nothing, which is also what a failing case
  // expects.
  std::vector<Put> after = {};               // bytes the call stored
};

// The wanted text for a refused access. The length and address must be those of the access the
// handler checks, which shows whether it tests a whole range at once or goes byte by byte.
std::string outside(const char* access, uint64_t length, uint64_t address) {
  return fmt::format("host {} of {} bytes at {:#x} is outside guest memory", access, length, address);
}

// Runs the cases in order on one interpreter, refilling guest memory for each. A failed ASSERT
// leaves the function, so later cases do not run after it, while a failed EXPECT lets them
// continue.
void run_cases(std::span<const Case> cases) {
  auto created = lift::Interpreter::create(kLibcMemory);
  ASSERT_TRUE(created) << created.error().text();
  auto& interp = *created;
  own_host(interp);
  auto& memory = interp.machine.memory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fill is a non-zero byte, so a string without its own terminator finds none by accident.
    // Several cases depend on it, such as strlen running off the end and strnlen returning its
    // full maxlen of 100.
    std::memset(memory.data(), 0x5a, kLibcMemory);
    for (const auto& put : c.setup) std::memcpy(memory.data() + put.address, put.bytes.data(), put.bytes.size());
    // The snapshot is taken after the setup bytes are in place, so only what the handler itself
    // stores counts as a change.
    const std::vector<uint8_t> before(memory.data(), memory.data() + kLibcMemory);
    // Only these three registers are set, which is enough as no function in the tables takes more
    // than three arguments.
    interp.cpu.x[0] = c.x0;
    interp.cpu.x[1] = c.x1;
    interp.cpu.x[2] = c.x2;
    // Starts as an error so that a handler which leaves the result alone cannot pass as a success.
    HleResult result = HleResult::Err{"not answered"};
    c.handler(result, interp);
    if (const auto* value = std::get_if<uint64_t>(&c.want)) {
      ASSERT_TRUE(result.is<HleResult::Ok>()) << result.as<HleResult::Err>().text;
      EXPECT_EQ(result.as<HleResult::Ok>().value, *value);
    } else {
      ASSERT_TRUE(result.is<HleResult::Err>());
      EXPECT_EQ(result.as<HleResult::Err>().text, std::get<std::string>(c.want));
    }
    // Exactly the listed bytes changed; a failed call changed none.
    std::vector<uint8_t> expected = before;
    // The expected stores are laid over the snapshot and all 2 MiB are compared. This catches a
    // stray byte anywhere, for example a terminator written by strncpy when it cuts "abcdef" at 3.
    for (const auto& put : c.after) std::memcpy(expected.data() + put.address, put.bytes.data(), put.bytes.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.data()));
  }
}

TEST(LibcHandlers, ResultsAndStores) {
  // Some wanted values come from narrowing: memset with 0x341 stores 0x41, "A", and strchr with
  // 0x100 searches for 0. wmemchr uses the low 32 bits of 0x100000041, which is 0x41; the first
  // element is 0x01000041, so the match is the second, at 0x104. strcasecmp returns a 32-bit
  // difference after lowering letters: "[" is 91 and "Z" becomes "z", 122, so the result is -31,
  // or 0xffffffe1.
  const Case cases[] = {
      {"memcpy over dst = src + 1 moves the old bytes", testing::served("memcpy"), 0x101, 0x100, 4, {{0x100, "abcd"}}, uint64_t{0x101},
       {{0x101, "abcd"}}},
      {"memset takes the low byte", testing::served("memset"), 0x100, 0x341, 3, {}, uint64_t{0x100}, {{0x100, "AAA"}}},
      {"memcmp ab/ac over 2", testing::served("memcmp"), 0x100, 0x110, 2, {{0x100, "ab"}, {0x110, "ac"}}, kMax},
      {"memcmp ab/ac over 1", testing::served("memcmp"), 0x100, 0x110, 1, {{0x100, "ab"}, {0x110, "ac"}}, uint64_t{0}},
      {"memcmp compares unsigned", testing::served("memcmp"), 0x100, 0x110, 1, {{0x100, "\x80"}, {0x110, "\x01"}}, uint64_t{1}},
      {"memchr low byte", testing::served("memchr"), 0x100, 0x141, 4, {{0x100, "xxAx"}}, uint64_t{0x102}},
      {"memchr n = 0", testing::served("memchr"), 0x100, 'x', 0, {{0x100, "x"}}, uint64_t{0}},
      {"wmemchr 32-bit elements", testing::served("wmemchr"), 0x100, 0x100000041, 3, {{0x100, "A\0\0\1A\0\0\0"sv}},
       uint64_t{0x104}},
      {"strlen", testing::served("strlen"), 0x100, 0, 0, {{0x100, "hello\0"sv}}, uint64_t{5}},
      {"strnlen below maxlen", testing::served("strnlen"), 0x100, 4, 0, {{0x100, "abcdefghij\0"sv}}, uint64_t{4}},
      {"strnlen maxlen 0", testing::served("strnlen"), 0x100, 0, 0, {{0x100, "abcdefghij\0"sv}}, uint64_t{0}},
      {"strnlen found", testing::served("strnlen"), 0x100, 40, 0, {{0x100, "abc\0"sv}}, uint64_t{3}},
      {"strcmp shorter first", testing::served("strcmp"), 0x100, 0x110, 0, {{0x100, "ab\0"sv}, {0x110, "abc\0"sv}}, kMax},
      {"strcmp unsigned bytes", testing::served("strcmp"), 0x100, 0x110, 0, {{0x100, "\xff\0"sv}, {0x110, "a\0"sv}}, uint64_t{1}},
      {"strncmp abc/abd over 2", testing::served("strncmp"), 0x100, 0x110, 2, {{0x100, "abc\0"sv}, {0x110, "abd\0"sv}}, uint64_t{0}},
      {"strncmp ab/abc over 3", testing::served("strncmp"), 0x100, 0x110, 3, {{0x100, "ab\0"sv}, {0x110, "abc\0"sv}}, kMax},
      {"strcasecmp ABC/abc", testing::served("strcasecmp"), 0x100, 0x110, 0, {{0x100, "ABC\0"sv}, {0x110, "abc\0"sv}}, uint64_t{0}},
      {"strcasecmp a/b", testing::served("strcasecmp"), 0x100, 0x110, 0, {{0x100, "a\0"sv}, {0x110, "b\0"sv}}, uint64_t{0xffffffff}},
      {"strcasecmp Z/[ maps letters only", testing::served("strcasecmp"), 0x100, 0x110, 0, {{0x100, "[\0"sv}, {0x110, "Z\0"sv}},
       uint64_t{0xffffffe1}},
      {"strchr 0 is the terminator", testing::served("strchr"), 0x100, 0x100, 0, {{0x100, "abc\0"sv}}, uint64_t{0x103}},
      {"strrchr 0 is the terminator", testing::served("strrchr"), 0x100, 0, 0, {{0x100, "abc\0"sv}}, uint64_t{0x103}},
      {"strrchr the last", testing::served("strrchr"), 0x100, 'b', 0, {{0x100, "abcb\0"sv}}, uint64_t{0x103}},
      {"strchr none", testing::served("strchr"), 0x100, 'z', 0, {{0x100, "abc\0"sv}}, uint64_t{0}},
      {"strstr empty needle", testing::served("strstr"), 0x100, 0x110, 0, {{0x100, "abc\0"sv}, {0x110, "\0"sv}}, uint64_t{0x100}},
      {"strstr longer needle", testing::served("strstr"), 0x100, 0x110, 0, {{0x100, "ab\0"sv}, {0x110, "abc\0"sv}}, uint64_t{0}},
      {"strstr found", testing::served("strstr"), 0x100, 0x110, 0, {{0x100, "xabab\0"sv}, {0x110, "bab\0"sv}}, uint64_t{0x102}},
      {"strcpy with its terminator", testing::served("strcpy"), 0x200, 0x100, 0, {{0x100, "ab\0"sv}}, uint64_t{0x200},
       {{0x200, "ab\0"sv}}},
      {"strncpy pads", testing::served("strncpy"), 0x200, 0x100, 5, {{0x100, "ab\0"sv}}, uint64_t{0x200}, {{0x200, "ab\0\0\0"sv}}},
      {"strncpy cuts", testing::served("strncpy"), 0x200, 0x100, 3, {{0x100, "abcdef\0"sv}}, uint64_t{0x200}, {{0x200, "abc"}}},
      {"strncpy n = 0 at the end", testing::served("strncpy"), kLibcMemory, 0x100, 0, {{0x100, "ab\0"sv}}, uint64_t{kLibcMemory}},
      {"strcat", testing::served("strcat"), 0x200, 0x100, 0, {{0x100, "cd\0"sv}, {0x200, "ab\0"sv}}, uint64_t{0x200},
       {{0x202, "cd\0"sv}}},
      {"strncat cut at n", testing::served("strncat"), 0x200, 0x100, 2, {{0x100, "xyz\0"sv}, {0x200, "\0"sv}}, uint64_t{0x200},
       {{0x200, "xy\0"sv}}},
      {"strncat stops at the zero", testing::served("strncat"), 0x200, 0x100, 9, {{0x100, "x\0z"sv}, {0x200, "a\0"sv}},
       uint64_t{0x200}, {{0x201, "x\0"sv}}},
  };
  run_cases(cases);
}

// Checks which accesses are refused and how they are reported. memcpy, memset, memcmp and memchr
// test the whole range first, so their texts give the full length. strlen reports the single byte
// it could not read, and wmemchr the 4-byte element. Where both ranges are bad the first is named;
// for strncat that is a read, because it must find the end of the destination before it writes.
TEST(LibcHandlers, BoundsAndTexts) {
  // 0x100000 bytes placed at 0x1000 fit inside guest memory, and the fill after them holds no zero
  // either. strlen therefore stops at its 1 MiB limit, while strncmp of the string with itself and
  // n all ones answers 0 instead of stopping.
  const std::string big(0x100000, 'a');  // no terminator within the C-string bound
  // A length of 0 is not treated alike everywhere. memcpy and memcmp accept the address just past
  // the end, but memcmp refuses one byte further; wmemchr and strncmp never look at the address.
  // In the wrapping cases a plain sum would mislead: kMax - 3 plus 8 is 4, which seems to lie
  // inside guest memory. With n all ones, strncat succeeds because the source's zero ends the
  // copy, whereas strncpy stops because it would have to pad all n bytes.
  const Case cases[] = {
      // Last bytes of guest memory.
      {"memcpy to the last bytes", testing::served("memcpy"), kLibcMemory - 4, 0x100, 4, {{0x100, "abcd"}}, uint64_t{kLibcMemory - 4}, {{kLibcMemory - 4, "abcd"}}},
      {"memcpy n = 0 at the end", testing::served("memcpy"), kLibcMemory, kLibcMemory, 0, {}, uint64_t{kLibcMemory}},
      {"strlen terminator is the last byte", testing::served("strlen"), kLibcMemory - 3, 0, 0, {{kLibcMemory - 3, "ab\0"sv}}, uint64_t{2}},
      {"strcat ends at the last byte", testing::served("strcat"), kLibcMemory - 4, 0x100, 0, {{kLibcMemory - 4, "a\0"sv}, {0x100, "b\0"sv}},
       uint64_t{kLibcMemory - 4}, {{kLibcMemory - 3, "b\0"sv}}},
      {"wmemchr last element, none after", testing::served("wmemchr"), kLibcMemory - 4, 7, 1, {}, uint64_t{0}},
      {"memcmp n = 0 at the end", testing::served("memcmp"), kLibcMemory, kLibcMemory, 0, {}, uint64_t{0}},
      // Straddling the end.
      {"memcpy dst", testing::served("memcpy"), kLibcMemory - 3, 0x100, 4, {}, outside("write", 4, kLibcMemory - 3)},
      {"memcpy src", testing::served("memcpy"), 0x100, kLibcMemory - 3, 4, {}, outside("read", 4, kLibcMemory - 3)},
      {"memset", testing::served("memset"), kLibcMemory - 1, 0, 2, {}, outside("write", 2, kLibcMemory - 1)},
      {"memcmp b", testing::served("memcmp"), 0x100, kLibcMemory - 1, 2, {}, outside("read", 2, kLibcMemory - 1)},
      {"memcmp n = 0 past the end", testing::served("memcmp"), kLibcMemory + 1, 0x100, 0, {}, outside("read", 0, kLibcMemory + 1)},
      {"memchr", testing::served("memchr"), kLibcMemory - 2, 'q', 3, {}, outside("read", 3, kLibcMemory - 2)},
      {"wmemchr the element outside", testing::served("wmemchr"), kLibcMemory - 4, 7, 2, {}, outside("read", 4, kLibcMemory)},
      {"wmemchr n = 0 reads nothing", testing::served("wmemchr"), kLibcMemory + 8, 7, 0, {}, uint64_t{0}},
      {"strlen runs off the end", testing::served("strlen"), kLibcMemory - 2, 0, 0, {}, outside("read", 1, kLibcMemory)},
      {"strlen past the end", testing::served("strlen"), kLibcMemory + 5, 0, 0, {}, outside("read", 1, kLibcMemory + 5)},
      {"strlen 1 MiB bound", testing::served("strlen"), 0x1000, 0, 0, {{0x1000, big}},
       "host string read at 0x1000 has no terminator within 1048576 bytes"s},
      {"strnlen runs off the end", testing::served("strnlen"), kLibcMemory - 2, 100, 0, {}, uint64_t{100}},
      {"strncmp byte outside", testing::served("strncmp"), 0x100, kLibcMemory - 2, 5, {{0x100, "ZZZ\0"sv}}, outside("read", 1, kLibcMemory)},
      {"strncmp unterminated within n", testing::served("strncmp"), kLibcMemory - 2, 0x100, 2, {{kLibcMemory - 2, "ab"}, {0x100, "ab"}}, uint64_t{0}},
      {"strncmp n = 0 reads nothing", testing::served("strncmp"), kMax, kMax, 0, {}, uint64_t{0}},
      {"strncmp over the bound", testing::served("strncmp"), 0x1000, 0x1000, kMax, {{0x1000, big}}, uint64_t{0}},
      {"strcpy dst", testing::served("strcpy"), kLibcMemory - 2, 0x100, 0, {{0x100, "abc\0"sv}}, outside("write", 4, kLibcMemory - 2)},
      {"strcat past the end", testing::served("strcat"), kLibcMemory - 2, 0x100, 0, {{kLibcMemory - 2, "a\0"sv}, {0x100, "b\0"sv}},
       outside("write", 2, kLibcMemory - 1)},
      {"strncat falls back to n raw bytes", testing::served("strncat"), 0x200, kLibcMemory - 2, 2, {{kLibcMemory - 2, "ab"}, {0x200, "\0"sv}},
       uint64_t{0x200}, {{0x200, "ab\0"sv}}},
      {"strncat raw bytes outside", testing::served("strncat"), 0x200, kLibcMemory - 2, 3, {{kLibcMemory - 2, "ab"}, {0x200, "\0"sv}},
       outside("read", 3, kLibcMemory - 2)},
      {"strncat n all ones", testing::served("strncat"), 0x200, 0x100, kMax, {{0x100, "q\0"sv}, {0x200, "\0"sv}}, uint64_t{0x200},
       {{0x200, "q\0"sv}}},
      {"strstr needle", testing::served("strstr"), 0x100, kLibcMemory - 1, 0, {{0x100, "a\0"sv}}, outside("read", 1, kLibcMemory)},
      // Ends that would wrap past 2^64.
      {"memcpy dst wraps", testing::served("memcpy"), kMax - 3, 0x100, 8, {}, outside("write", 8, kMax - 3)},
      {"memset all ones", testing::served("memset"), 0x100, 0, kMax, {}, outside("write", kMax, 0x100)},
      {"memchr wraps", testing::served("memchr"), kMax, 0, 2, {}, outside("read", 2, kMax)},
      {"strlen at the top address", testing::served("strlen"), kMax, 0, 0, {}, outside("read", 1, kMax)},
      {"strncpy all ones", testing::served("strncpy"), 0x200, 0x100, kMax, {{0x100, "ab\0"sv}}, outside("write", kMax, 0x200)},
      {"wmemchr wraps", testing::served("wmemchr"), kMax - 1, 0, 1, {}, outside("read", 4, kMax - 1)},
      // Of two bad ranges, the first in the prototype is named.
      {"memcpy both", testing::served("memcpy"), kLibcMemory - 1, kLibcMemory - 2, 4, {}, outside("write", 4, kLibcMemory - 1)},
      {"memcmp both", testing::served("memcmp"), kLibcMemory - 1, kLibcMemory - 2, 4, {}, outside("read", 4, kLibcMemory - 1)},
      {"strcmp both", testing::served("strcmp"), kLibcMemory + 1, kLibcMemory + 2, 0, {}, outside("read", 1, kLibcMemory + 1)},
      {"strncpy both", testing::served("strncpy"), kLibcMemory - 1, kLibcMemory + 2, 4, {}, outside("write", 4, kLibcMemory - 1)},
      {"strncat both", testing::served("strncat"), kLibcMemory + 1, kLibcMemory + 2, 4, {}, outside("read", 1, kLibcMemory + 1)},
  };
  // The table and big both live until this returns, as the Put views point into them.
  run_cases(cases);
}

TEST(LibcHandlers, RegisteredUnderTheirNames) {
  // Builds the full registry and looks the names up in it, so a missing row or a changed alias
  // shows here even if the handler itself works.
  const HleRegistry registry = build_registry();
  // Aliases share their function's handler; every row says what it serves.
  struct Row {
    const char* name;
    // Names the function whose handler this row must share. memmove can share memcpy's only
    // because that handler copies overlapping ranges correctly, which the first case of
    // ResultsAndStores checks.
    const char* same_as;  // nullptr: no alias
    const char* contract;
  } rows[] = {
      {"memcpy", nullptr, "standard C memcpy semantics"},
      {"memmove", "memcpy", "standard C memmove semantics"},
      {"bcmp", "memcmp", "memcmp semantics, boolean result unused"},
      {"strstr", nullptr, "standard C strstr semantics"},
      {"strcat", nullptr, "standard C"},
      {"strncat", nullptr, "standard C"},
      {"strcasecmp", nullptr, "C locale"},
      {"wmemchr", nullptr, "32-bit wchar_t"},
  };
  // ASSERT guards the lookup because hit is dereferenced below.
  for (const auto& row : rows) {
    auto hit = registry_lookup(registry, row.name);
    ASSERT_TRUE(hit) << row.name;
    // Compares handler pointers, so a separate handler with equal behaviour would fail too.
    if (row.same_as) {
      EXPECT_EQ(hit->handler, testing::served(row.same_as)) << row.name;
    }
    // The description must match word for word; rewording a registry row means changing this table
    // as well.
    EXPECT_EQ(hit->description, row.contract) << row.name;
  }
  // The fifteen string and block functions are all served.
  for (const char* name : {"memcpy", "memmove", "memset", "memcmp", "bcmp", "memchr", "strlen", "strnlen", "strcmp",
                           "strncmp", "strcpy", "strncpy", "strchr", "strrchr", "strstr"})
    EXPECT_TRUE(registry_lookup(registry, name)) << name;
}

}  // namespace
}  // namespace qv::boot
