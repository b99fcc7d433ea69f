// The C runtime handlers on a bare interpreter, for what a C library cannot
// show: per-thread errno words, rand's first values, the stop texts, the
// va_list record vsnprintf leaves unchanged, and output that is counted
// rather than held.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "qv-boot/crt/numbers.h"
#include "qv-boot/crt/printf.h"
#include "qv-boot/crt/stdio_streams.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "tests/support/guest/served_handler.h"

namespace qv::boot {
namespace {

// The tests rely on this size for their edge cases: an address of kLibcCrtMemory or above is
// outside guest memory, and kLibcCrtMemory - 1 is the last valid byte.
constexpr uint64_t kLibcCrtMemory = 0x200000;

// A fresh interpreter with its own host state for each test, so errno words, the rand state and
// open files never carry over between tests. interp must stay declared before host_state, because
// members are initialised in that order and own_host needs a live interpreter.
struct Machine {
  lift::Interpreter interp = lift::Interpreter::create(kLibcCrtMemory).value();
  HostState& host_state = own_host(interp);
  Machine() { interp.machine.arena.reserve(0x100000, 0x200000); }

  // Copies the bytes, adds a zero and returns the address, so it can stand inside an argument list
  // and run before the handler does. There is no bounds check: address + bytes.size() must lie
  // below kLibcCrtMemory. Embedded zeros are kept when the view has an explicit length. Tests
  // reuse 0x1000 and 0x1100, so each put there destroys the string before it.
  uint64_t put(uint64_t address, std::string_view bytes) {
    std::memcpy(interp.machine.memory.data() + address, bytes.data(), bytes.size());
    interp.machine.memory.data()[address + bytes.size()] = 0;
    return address;
  }
  std::string text(uint64_t address) { return reinterpret_cast<const char*>(interp.machine.memory.data() + address); }
  uint32_t u32(uint64_t address) { return read_guest_word(interp.machine.memory, address).value(); }
  // Loads the listed values into x0 upwards and leaves every other register as it was. Tests use
  // that to pass further variadic arguments, by setting x2 or x4 to x6 before the call. The result
  // starts as an error, so a handler that never writes it fails in value() and shows "not
  // answered".
  HleResult call(HleHandler handler, std::initializer_list<uint64_t> x) {
    unsigned n = 0;
    for (uint64_t v : x) interp.cpu.x[n++] = v;
    HleResult result = HleResult::Err{"not answered"};
    handler(result, interp);
    return result;
  }
  // Expects success and hands back x0's value. It uses EXPECT because ASSERT can only return from
  // a void function. After a failure it gives all ones, which no caller expects, so the comparison
  // around it fails too.
  uint64_t value(HleHandler handler, std::initializer_list<uint64_t> x) {
    auto r = call(handler, x);
    EXPECT_TRUE(r.is<HleResult::Ok>()) << r.as<HleResult::Err>().text;
    return r.is<HleResult::Ok>() ? r.as<HleResult::Ok>().value : ~uint64_t{0};
  }
  // The counterpart of value() for calls that must stop the run. A call that succeeds by mistake
  // fails here and then yields an empty text.
  std::string stop(HleHandler handler, std::initializer_list<uint64_t> x) {
    auto r = call(handler, x);
    EXPECT_TRUE(r.is<HleResult::Err>());
    return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : std::string{};
  }
};

TEST(LibcErrno, OneWordPerThreadMadeOnFirstUse) {
  Machine m;
  host(m.interp).current_thread = 0xA00;
  const uint64_t a = m.value(testing::served("__errno_location"), {});
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(m.value(testing::served("__errno_location"), {}), a);
  // The word's address is kept among the host values under the thread's identifier in lower-case
  // hexadecimal, 0xA00 giving "errno:a00". That is why the second call finds the same word.
  EXPECT_EQ(host(m.interp).values.at("errno:a00"), a);
  host(m.interp).current_thread = 0xB00;
  const uint64_t b = m.value(testing::served("__errno_location"), {});
  EXPECT_NE(a, b);
  // The current thread is still 0xB00, so only b may change; a keeps its initial 0.
  ASSERT_TRUE(libc::set_errno(m.interp, 34));
  EXPECT_EQ(m.u32(b), 34u);
  EXPECT_EQ(m.u32(a), 0u);
}

TEST(LibcNumbers, RandLocaleAndEnvironment) {
  Machine m;
  // These values follow from a state s that starts at 0 and steps to s * 0x5851F42D4C957F2D + 1,
  // of which the top 31 bits are returned. The first state is 1, and 1 >> 33 is 0; the second is
  // the multiplier plus 1. The order of the two calls therefore matters.
  EXPECT_EQ(m.value(testing::served("rand"), {}), 0u);
  EXPECT_EQ(m.value(testing::served("rand"), {}), (0x5851F42D4C957F2Du + 1) >> 33);
  const uint64_t c = m.value(testing::served("setlocale"), {0, 0});
  EXPECT_EQ(m.text(c), "C");
  // "POSIX" and the empty name both select the C locale and must return the very same pointer as
  // the query above; an unsupported name returns null.
  EXPECT_EQ(m.value(testing::served("setlocale"), {6, m.put(0x1000, "POSIX")}), c);
  EXPECT_EQ(m.value(testing::served("setlocale"), {6, m.put(0x1000, "")}), c);
  EXPECT_EQ(m.value(testing::served("setlocale"), {6, m.put(0x1000, "de_DE")}), 0u);
  EXPECT_EQ(m.value(testing::served("fesetround"), {0}), 0u);
  // The rounding mode sits in bits 22 and 23, as in AArch64's fpcr. 0x01000000 has only bit 24
  // set, so it still means round-to-nearest, while 0x400000 sets bit 22 and is refused.
  EXPECT_EQ(m.value(testing::served("fesetround"), {0x01000000}), 0u);
  EXPECT_EQ(m.stop(testing::served("fesetround"), {0x400000}), "fesetround(0x400000): only round-to-nearest is modelled");
  // All ones is musl's FE_DFL_ENV, a marker and not an address. Reading an environment through it
  // would fall outside guest memory.
  EXPECT_EQ(m.value(testing::served("fesetenv"), {~uint64_t{0}}), 0u);
  // Little-endian, these bytes are 0x00c00000: bits 22 and 23 are set, hence mode 3. The explicit
  // length is needed because a plain literal would end at its first zero.
  m.put(0x1000, std::string_view("\0\0\xc0\0", 4));
  EXPECT_EQ(m.stop(testing::served("fesetenv"), {0x1000}), "fesetenv selects rounding mode 3, and only round-to-nearest is modelled");
  m.put(0x1000, std::string_view("\0\0\0\x01", 4));
  EXPECT_EQ(m.value(testing::served("fesetenv"), {0x1000}), 0u);
}

TEST(LibcNumbers, StopTexts) {
  Machine m;
  m.put(0x1000, "x > 0\n\x1b[2J");
  m.put(0x1100, "game.cpp");
  m.put(0x1200, "main");
  // Control bytes from the guest appear as \x escapes, so a message cannot send terminal sequences
  // to the log. The line number is printed unsigned.
  EXPECT_EQ(m.stop(testing::served("__assert_fail"), {0x1000, 0x1100, 0xffffffff, 0x1200}),
            "the game failed an assertion: `x > 0\\x0a\\x1b[2J` at game.cpp:4294967295 in main");
  // An unreadable file name becomes empty and does not replace the assertion's own text with a
  // memory error.
  EXPECT_EQ(m.stop(testing::served("__assert_fail"), {0x1000, kLibcCrtMemory + 5, 7, 0x1200}),
            "the game failed an assertion: `x > 0\\x0a\\x1b[2J` at :7 in main");
  EXPECT_EQ(m.stop(testing::served("fopen"), {m.put(0x1100, "rom:/a\x01.bin"), m.put(0x1000, "rb+")}),
            "fopen(\"rom:/a\\x01.bin\", \"rb+\"): writing through stdio is not implemented");
  EXPECT_EQ(m.stop(testing::served("fopen"), {m.put(0x1100, "nowhere:/a"), m.put(0x1000, "r")}),
            "fs path `nowhere:/a` uses mount `nowhere`, which is not mounted");
  EXPECT_EQ(m.stop(testing::served("ftell"), {0xF100000001}), "FILE* 0xf100000001 is not open");
  EXPECT_EQ(m.stop(testing::served("fread"), {0x2000, 1, 1, 0xF100000002}), "FILE* 0xf100000002 is not open");
  // Closing a handle that is not open is accepted, unlike ftell and fread on one.
  EXPECT_EQ(m.value(testing::served("fclose"), {0xF100000001}), 0u);
  // The string fills the last two bytes of guest memory without a terminator. put() cannot be
  // used, since its zero would land one byte past the end. %s then looks for the zero at
  // kLibcCrtMemory itself.
  m.interp.machine.memory.data()[kLibcCrtMemory - 2] = 'a';
  m.interp.machine.memory.data()[kLibcCrtMemory - 1] = 'b';
  EXPECT_EQ(m.stop(testing::served("snprintf"), {0x2000, 16, m.put(0x1000, "%s"), kLibcCrtMemory - 2}),
            fmt::format("host read of 1 bytes at {:#x} is outside guest memory", kLibcCrtMemory));
}

// What once stopped the run: %m, positions, hexadecimal and pointer scans.
TEST(LibcPrintf, ErrnoTextPositionsAndScansOnceStopped) {
  Machine m;
  ASSERT_TRUE(libc::set_errno(m.interp, 2));
  // The text for errno 2 is "No such file or directory", 25 characters, so the full length is 2 +
  // 25 = 27. The 16-byte buffer holds 15 of them and the zero.
  EXPECT_EQ(m.value(testing::served("snprintf"), {0x2000, 16, m.put(0x1000, "ab%m")}), 27u);
  EXPECT_EQ(m.text(0x2000), "abNo such file ");
  EXPECT_EQ(m.value(testing::served("snprintf"), {0x2000, 16, m.put(0x1000, "%2$d %1$d"), 7, 9}), 3u);
  EXPECT_EQ(m.text(0x2000), "9 7");
  m.put(0x2000, "unchanged");
  // 0x1p3 is 1 times 2 to the power 3, so 8.0f is stored.
  EXPECT_EQ(m.value(testing::served("sscanf"), {m.put(0x1100, "0x1p3"), m.put(0x1000, "%f"), 0x2000}), 1u);
  EXPECT_EQ(m.u32(0x2000), std::bit_cast<uint32_t>(8.0f));
  EXPECT_EQ(m.value(testing::served("sscanf"), {m.put(0x1100, "1f"), m.put(0x1000, "%p"), 0x2000}), 1u);
  EXPECT_EQ(read_guest_u64(m.interp.machine.memory, 0x2000).value(), 0x1fu);
}

// Positions musl reads from uninitialised memory are refused: -1, EINVAL, an empty string.
TEST(LibcPrintf, PositionsMuslLeavesUndefinedAreRefused) {
  Machine m;
  // The word's address is taken once, as it stays the same for the thread throughout the loop.
  const uint64_t err = libc::errno_word_address(m.interp).value();
  for (const char* format : {"%1$d %d", "%d %1$d", "%0$d", "%1$d %1$f", "%*1$d", "%1$*d", "%1$.*d", "%1$m"}) {
    SCOPED_TRACE(format);
    m.put(0x2000, "unchanged");
    // Errno and the buffer are reset on every round, so 22 and the empty string must come from
    // this call and not the one before.
    ASSERT_TRUE(libc::set_errno(m.interp, 0));
    EXPECT_EQ(m.value(testing::served("snprintf"), {0x2000, 16, m.put(0x1000, format), 1, 2}), 0xffffffffu);
    EXPECT_EQ(m.u32(err), 22u);
    EXPECT_EQ(m.text(0x2000), "");
  }
}

// Rules of our own where musl answers otherwise.
TEST(LibcNumbers, NanSignsAndEmptyNumbers) {
  Machine m;
  auto& cpu = m.interp.cpu;
  // The end pointer counts the leading space: 0x1000 plus the 5 characters of " -nan" is 0x1005.
  m.value(testing::served("strtod"), {m.put(0x1000, " -nan"), 0x1800});
  EXPECT_EQ(cpu.v[0][0], 0xfff8000000000000u);
  EXPECT_EQ(read_guest_u64(m.interp.machine.memory, 0x1800).value(), 0x1005u);
  m.value(testing::served("strtof"), {0x1000, 0});
  EXPECT_EQ(cpu.v[0][0], 0xffc00000u);
  const uint64_t err = libc::errno_word_address(m.interp).value();
  // A sign and a point without digits are no number, so the end pointer is the start of the text,
  // not the place after the space.
  m.value(testing::served("strtod"), {m.put(0x1000, " +."), 0x1800});
  EXPECT_EQ(cpu.v[0][0], 0u);
  EXPECT_EQ(read_guest_u64(m.interp.machine.memory, 0x1800).value(), 0x1000u);
  EXPECT_EQ(m.u32(err), 0u);
  // Three negative NaNs as the variadic doubles in v0 to v2. They print without a minus: "nan|" is
  // 4 characters, "+NAN|" 5 and "  nan|" 6, together 15.
  for (int i = 0; i < 3; ++i) cpu.v[i] = {0xfff8000000000000u, 0};
  EXPECT_EQ(m.value(testing::served("snprintf"), {0x2000, 64, m.put(0x1000, "%f|%+E|%5g|")}), 15u);
  EXPECT_EQ(m.text(0x2000), "nan|+NAN|  nan|");
}

// Pointers with sixteen digits, and a format cut inside a conversion: musl
// answers otherwise (0x1234, -1 with an empty string).
TEST(LibcPrintf, PointersAndCutFormats) {
  Machine m;
  // call() fills only x0 to x3, so these three supply the second to fourth pointers. The lengths
  // are 18, 16, 20 and 22 plus three bars, which makes 79.
  m.interp.cpu.x[4] = 0;
  m.interp.cpu.x[5] = 0xab;
  m.interp.cpu.x[6] = 1;
  EXPECT_EQ(m.value(testing::served("snprintf"), {0x2000, 128, m.put(0x1000, "%p|%p|%20p|%.20p"), 0x1234}), 79u);
  EXPECT_EQ(m.text(0x2000), "0x0000000000001234|0000000000000000|  0x00000000000000ab|0x00000000000000000001");
  for (const char* format : {"abc%", "abc%-", "abc%5.3l"}) {
    EXPECT_EQ(m.value(testing::served("snprintf"), {0x2000, 128, m.put(0x1000, format)}), 3u);
    EXPECT_EQ(m.text(0x2000), "abc");
  }
}

TEST(LibcPrintf, VaListRecordIsReadThroughACopy) {
  Machine m;
  auto& memory = m.interp.machine.memory;
  // A va_list after one named argument: two general registers and one vector register left, then the stack.
  const uint64_t gr_top = 0x3040, vr_top = 0x3100, stack = 0x3200, record = 0x3300;
  for (uint64_t i = 0; i < 2; ++i) ASSERT_TRUE(write_guest_u64(memory, gr_top - 16 + 8 * i, 10 + i));
  ASSERT_TRUE(write_guest_u64(memory, vr_top - 16, std::bit_cast<uint64_t>(2.5)));
  ASSERT_TRUE(write_guest_u64(memory, stack, 12));
  ASSERT_TRUE(write_guest_u64(memory, stack + 8, std::bit_cast<uint64_t>(-0.25)));
  ASSERT_TRUE(write_guest_u64(memory, record, stack));
  ASSERT_TRUE(write_guest_u64(memory, record + 8, gr_top));
  ASSERT_TRUE(write_guest_u64(memory, record + 16, vr_top));
  // The offsets count up from minus the bytes left to 0, below gr_top and vr_top. -16 leaves two
  // 8-byte general registers or one 16-byte vector register; after that, arguments come from the
  // stack in 8-byte slots. The format thus reads 10, 11, 2.5, then 12 and -0.25 from the stack.
  ASSERT_TRUE(write_guest_u32(memory, record + 24, static_cast<uint32_t>(-16)));
  ASSERT_TRUE(write_guest_u32(memory, record + 28, static_cast<uint32_t>(-16)));
  const std::string before(reinterpret_cast<const char*>(memory.data() + record), 32);
  const uint64_t format = m.put(0x1000, "%d %d %g %d %g");
  // The second round would start at the stack values if the first had advanced the guest's record.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(m.value(testing::served("vsnprintf"), {0x2000, 64, format, record}), 18u);
    EXPECT_EQ(m.text(0x2000), "10 11 2.5 12 -0.25");
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data() + record), 32), before);
}

TEST(LibcPrintf, OutputPastTheBufferIsCountedNotHeld) {
  Machine m;
  libc::VarArgs args = libc::VarArgs::registers(m.interp, 8);
  libc::FormatOutput out;
  // Only the first five characters are stored, while count goes on.
  out.keep = 5;
  ASSERT_TRUE(libc::printf_core(m.interp, "%2000000000d|%.1500000000f", args, out));
  EXPECT_EQ(out.bytes, "     ");
  // 2000000000 for the padded integer plus the bar, then "0." and 1500000000 digits: 3500000003,
  // which exceeds the largest int and so sets overflow.
  EXPECT_EQ(out.count, 2000000001u + 1500000002u);
  EXPECT_TRUE(out.overflow);
  // sprintf keeps what guest memory can take and stops with the write text when it cannot.
  m.interp.cpu.x[2] = 0x10;
  // x2 gives the width 16, so 16 characters and the zero make the 17 bytes, with only 8 left in
  // guest memory.
  EXPECT_EQ(m.stop(testing::served("sprintf"), {kLibcCrtMemory - 8, m.put(0x1000, "%*d")}),
            fmt::format("host write of 17 bytes at {:#x} is outside guest memory", kLibcCrtMemory - 8));
}

}  // namespace
}  // namespace qv::boot
