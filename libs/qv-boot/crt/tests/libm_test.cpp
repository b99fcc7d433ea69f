// The math handlers' register conventions, which a guest program cannot see
// whole: a float result fills v0's low 32 bits and clears the other 96, x0
// comes back unchanged, ilogbf answers in w0 and leaves v0 alone, and a bad
// out pointer stops the run without touching v0. Guest rounding modes in
// fpcr do not change a result, and NaNs carry AArch64's bits.

#include "qv-boot/crt/libm.h"

#include <gtest/gtest.h>

#include <bit>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot {
namespace {

#if QV_HAVE_MUSL_MATH

constexpr uint64_t kLibmMemory = 0x10000;
constexpr uint64_t kJunk = 0xdeadbeefcafef00d;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
lift::VReg s_reg(float f) { return {kJunk << 32 | bits(f), kJunk}; }

struct FloatCase {
  const char* what;
  HleHandler handler;
  float s0, s1;
  uint64_t x0;
  uint32_t want;
};

TEST(LibmHandlers, FloatResultsClearTheRestOfV0AndKeepX0) {
  auto interp = lift::Interpreter::create(kLibmMemory).value();
  own_host(interp);
  interp.cpu.fpcr = 3u << 22;  // round toward zero in the guest: not the handlers' mode
  const FloatCase cases[] = {
      {"cosf 0", libm::cosf_handler, 0.0f, 0, 0x1234, 0x3f800000},
      {"ldexpf 1, 200", libm::ldexpf_handler, 1.0f, 0, 200, 0x7f800000},
      {"scalbnf 1, -149", libm::ldexpf_handler, 1.0f, 0, static_cast<uint32_t>(-149), 0x00000001},
      {"roundf 0.5", libm::roundf_handler, 0.5f, 0, 7, bits(1.0f)},
      {"roundf -2.5", libm::roundf_handler, -2.5f, 0, 7, bits(-3.0f)},
      {"rintf 2.5", libm::rintf_handler, 2.5f, 0, 7, bits(2.0f)},
      {"rintf 3.5", libm::rintf_handler, 3.5f, 0, 7, bits(4.0f)},
      {"fmaxf NaN, 1", libm::fmaxf_handler, std::bit_cast<float>(0x7fc00000u), 1.0f, 7, bits(1.0f)},
      {"fmaxf -0, +0", libm::fmaxf_handler, -0.0f, 0.0f, 7, 0x80000000},
      {"fminf 1, NaN", libm::fminf_handler, 1.0f, std::bit_cast<float>(0x7fc00000u), 7, bits(1.0f)},
      {"fminf -0, +0", libm::fminf_handler, -0.0f, 0.0f, 7, 0},
      {"fdimf 1, 2", libm::fdimf_handler, 1.0f, 2.0f, 7, 0},
      {"fdimf 3, 1", libm::fdimf_handler, 3.0f, 1.0f, 7, bits(2.0f)},
      {"nanf", libm::nanf_handler, 1.0f, 0, 0xfffffff0, 0x7fc00000},
      // NaNs as AArch64 makes them: a new one is positive, frint quiets, a NaN argument passes.
      {"sqrtf -1", libm::sqrtf_handler, -1.0f, 0, 7, 0x7fc00000},
      {"fmodf inf, 1", libm::fmodf_handler, INFINITY, 1.0f, 7, 0x7fc00000},
      {"floorf sNaN", libm::floorf_handler, std::bit_cast<float>(0x7fa00000u), 0, 7, 0x7fe00000},
      {"fabsf -sNaN", libm::fabsf_handler, std::bit_cast<float>(0xffa00000u), 0, 7, 0x7fa00000},
      {"sinf -NaN", libm::sinf_handler, std::bit_cast<float>(0xffc00001u), 0, 7, 0xffc00001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    interp.cpu.v[0] = s_reg(c.s0);
    interp.cpu.v[1] = s_reg(c.s1);
    interp.cpu.x[0] = c.x0;
    HleResult result;
    c.handler(result, interp);
    ASSERT_TRUE(result.is<HleResult::Ok>());
    EXPECT_EQ(result.as<HleResult::Ok>().value, c.x0);
    EXPECT_EQ(interp.cpu.v[0][0], c.want);
    EXPECT_EQ(interp.cpu.v[0][1], 0u);
    EXPECT_EQ(interp.cpu.fpcr, 3u << 22);
  }
}

TEST(LibmHandlers, IntegerAndOutPointerResults) {
  auto interp = lift::Interpreter::create(kLibmMemory).value();
  own_host(interp);
  auto call = [&](HleHandler handler, float s0, float s1, uint64_t x0) {
    interp.cpu.v[0] = s_reg(s0);
    interp.cpu.v[1] = s_reg(s1);
    interp.cpu.x[0] = x0;
    HleResult result;
    handler(result, interp);
    return result;
  };
  auto word_at = [&](uint64_t at) { return lift::read_guest_word(interp.machine.memory, at).value(); };

  EXPECT_EQ(call(libm::ilogbf_handler, 0.0f, 0, kJunk).as<HleResult::Ok>().value, 0x80000000u);
  EXPECT_EQ(interp.cpu.v[0], s_reg(0.0f));  // v0 untouched
  EXPECT_EQ(call(libm::ilogbf_handler, 8.0f, 0, kJunk).as<HleResult::Ok>().value, 3u);
  EXPECT_EQ(call(libm::ilogbf_handler, INFINITY, 0, kJunk).as<HleResult::Ok>().value, 0x7fffffffu);

  EXPECT_EQ(call(libm::frexpf_handler, 8.0f, 0, 0x100).as<HleResult::Ok>().value, 0x100u);
  EXPECT_EQ(interp.cpu.v[0], (lift::VReg{bits(0.5f), 0}));
  EXPECT_EQ(word_at(0x100), 4u);
  call(libm::modff_handler, -2.5f, 0, 0x104);
  EXPECT_EQ(interp.cpu.v[0][0], bits(-0.5f));
  EXPECT_EQ(word_at(0x104), bits(-2.0f));
  call(libm::remquof_handler, 7.0f, 2.0f, 0x108);
  EXPECT_EQ(interp.cpu.v[0][0], bits(-1.0f));
  EXPECT_EQ(word_at(0x108) & 7, 4u);

  for (HleHandler handler : {libm::frexpf_handler, libm::modff_handler, libm::remquof_handler}) {
    const auto result = call(handler, 8.0f, 2.0f, kLibmMemory - 3);
    ASSERT_TRUE(result.is<HleResult::Err>());
    EXPECT_EQ(result.as<HleResult::Err>().text, fmt::format("host write of 4 bytes at {:#x} is outside guest memory", kLibmMemory - 3));
    EXPECT_EQ(interp.cpu.v[0], s_reg(8.0f));
  }
}

#else

TEST(LibmHandlers, NotBuiltWithoutMusl) { GTEST_SKIP() << "this build has no musl math objects"; }

#endif

}  // namespace
}  // namespace qv::boot
