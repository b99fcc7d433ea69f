/*
 * Exercises the helpers that handlers are built from: reading arguments out of the x and v
 * registers, shaping integer and floating-point answers, the adapter that turns a body returning a
 * Result into an HleHandler, checked guest words, per-run family records and tag words. Each test
 * makes its own interpreter with machine(), pokes registers or guest bytes directly and compares
 * exact bit patterns or error texts, so no state passes from one test to another.
 */
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv::boot {
namespace {

lift::Interpreter machine(uint64_t bytes) {
  auto interp = lift::Interpreter::create(bytes);
  EXPECT_TRUE(interp) << interp.error().text();
  if (interp) own_host(*interp);
  return std::move(*interp);
}

TEST(HleArguments, NarrowTypesAreTheLowBits) {
  auto interp = machine(0x1000);
  interp.cpu.x[2] = 0x123456789abcdef0;
  interp.cpu.x[7] = 0xffffffff80000041;
  interp.cpu.v[1] = {0xdeadbeef3fc00000, 0x1111};  // s1 = 1.5, upper bits garbage
  interp.cpu.v[7] = {std::bit_cast<uint64_t>(-2.25), 0x2222};
  EXPECT_EQ(arg_u64(interp, 2), 0x123456789abcdef0u);
  EXPECT_EQ(arg_u32(interp, 2), 0x9abcdef0u);
  // The low word of x7 is 0x80000041; its top bit is set, so as a signed value it is INT32_MIN +
  // 0x41, while the low byte alone is 0x41.
  EXPECT_EQ(arg_i32(interp, 7), INT32_MIN + 0x41);
  EXPECT_EQ(arg_u8(interp, 7), 0x41u);
  EXPECT_EQ(arg_float(interp, 1), 1.5f);
  EXPECT_EQ(arg_double(interp, 7), -2.25);
}

TEST(HleResults, IntegerAndFloatForms) {
  // A C int is widened with zeros, so -1 fills just the low 32 bits; signed_result below extends
  // the sign through all 64.
  EXPECT_EQ(c_int_result(-1).value, 0xffffffffu);
  EXPECT_EQ(c_int_result(7).value, 7u);
  EXPECT_EQ(signed_result(-1).value, UINT64_MAX);

  auto interp = machine(0x1000);
  // Distinct values in every register, and all ones in v0, make a stray write or a leftover bit
  // visible.
  for (unsigned i = 0; i < 31; ++i) interp.cpu.x[i] = 100 + i;
  interp.cpu.v[0] = {UINT64_MAX, UINT64_MAX};
  interp.cpu.v[1] = {5, 6};
  const auto x = interp.cpu.x;
  auto f = float_result(interp, -0.5f);
  EXPECT_EQ(f.value, 100u);  // x0 as it was
  // 0xbf000000 is -0.5f; the zeros around it show that the write clears the rest of v0, which held
  // all ones.
  EXPECT_EQ(interp.cpu.v[0], (lift::VReg{0xbf000000, 0}));
  auto d = double_result(interp, 3.0);
  EXPECT_EQ(d.value, 100u);
  EXPECT_EQ(interp.cpu.v[0], (lift::VReg{0x4008000000000000, 0}));
  EXPECT_EQ(interp.cpu.x, x);
  EXPECT_EQ(interp.cpu.v[1], (lift::VReg{5, 6}));
}

// Bodies of each shape the adapter takes.
Result<uint64_t> body_value(lift::Interpreter& interp) { return QV_TRY(read_guest_u64(interp.machine.memory, interp.cpu.x[0])) + 1; }
Result<HleResult> body_jump(lift::Interpreter& interp) { return HleResult::Jump{interp.cpu.x[1]}; }
Result<HleResult::Ok> body_ok(lift::Interpreter&) { return c_int_result(-2); }
Result<uint64_t> body_context(lift::Interpreter& interp) {
  return QV_TRY_CONTEXT(read_guest_word(interp.machine.memory, interp.cpu.x[0]), "GetThing(0x{:x})", interp.cpu.x[0]);
}

TEST(HleHandlerAdapter, ValuesFormsAndStopTexts) {
  // The alternative held by `want` selects the expected form: a number for Ok, a Jump, or a string
  // for the text of an Err.
  struct Case {
    HleHandler handler;
    uint64_t x0;
    std::variant<uint64_t, HleResult::Jump, std::string> want;
  } cases[] = {
      {hle_handler<body_value>, 0x10, uint64_t{0x0807060504030202}},
      {hle_handler<body_value>, 0xff9, std::string("host read of 8 bytes at 0xff9 is outside guest memory")},
      {hle_handler<body_jump>, 0, HleResult::Jump{0x4321}},
      {hle_handler<body_ok>, 0, uint64_t{0xfffffffe}},
      {hle_handler<body_context>, 0x1000,
       std::string("GetThing(0x1000): host read of 4 bytes at 0x1000 is outside guest memory")},
  };
  for (const auto& c : cases) {
    auto interp = machine(0x1000);
    // Read as a little-endian word these are 0x0807060504030201, and body_value adds 1. At 0xff9
    // the same read would end at 0x1001, one byte past memory.
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(write_guest_bytes(interp.machine.memory, 0x10, bytes));
    interp.cpu.x[0] = c.x0;
    interp.cpu.x[1] = 0x4321;
    // Starts as an Err because a default HleResult is already Ok{0}, which would hide an adapter
    // that stores nothing.
    HleResult result = HleResult::Err{"not answered"};
    c.handler(result, interp);
    if (auto* value = std::get_if<uint64_t>(&c.want)) {
      ASSERT_TRUE(result.is<HleResult::Ok>()) << c.x0;
      EXPECT_EQ(result.as<HleResult::Ok>().value, *value);
    } else if (auto* jump = std::get_if<HleResult::Jump>(&c.want)) {
      ASSERT_TRUE(result.is<HleResult::Jump>());
      EXPECT_EQ(result.as<HleResult::Jump>().address, jump->address);
    } else {
      ASSERT_TRUE(result.is<HleResult::Err>());
      EXPECT_EQ(result.as<HleResult::Err>().text, std::get<std::string>(c.want));
    }
  }
}

TEST(HleGuestMemory, WordStoresWholeOrNothing) {
  auto interp = machine(0x100);
  auto& m = interp.machine.memory;
  ASSERT_TRUE(write_guest_u64(m, 0xf8, 0x0102030405060708));
  EXPECT_EQ(m.data()[0xf8], 0x08);
  EXPECT_EQ(m.data()[0xff], 0x01);
  ASSERT_TRUE(write_guest_u32(m, 0xfc, 0xaabbccdd));
  // The four bytes at 0xfc are the high half of the word at 0xf8, so 0x01020304 becomes 0xaabbccdd
  // and the low half stays.
  EXPECT_EQ(*read_guest_u64(m, 0xf8), 0xaabbccdd05060708u);
  EXPECT_EQ(write_guest_u32(m, 0xfd, 0).error().text(), "host write of 4 bytes at 0xfd is outside guest memory");
  // The address plus 8 wraps round to 4, so a bounds check that merely compared the sum with the
  // size would let it through.
  EXPECT_EQ(write_guest_u64(m, UINT64_MAX - 3, 0).error().text(),
            "host write of 8 bytes at 0xfffffffffffffffc is outside guest memory");
  // Three bytes of the refused store at 0xfd would have fitted; the unchanged word shows that none
  // were written.
  EXPECT_EQ(*read_guest_u64(m, 0xf8), 0xaabbccdd05060708u);
}

struct Counter {
  int calls = 0;
};

TEST(HleFamilyState, OneRecordPerRun) {
  auto interp = machine(0x100);
  EXPECT_EQ(with_family_state<Counter>(interp, [](Counter& c) { return ++c.calls; }), 1);
  // The second call continues from the first one's count, while the other interpreter below starts
  // from a fresh zero.
  EXPECT_EQ(with_family_state<Counter>(interp, [](Counter& c) { return ++c.calls; }), 2);
  auto other = machine(0x100);
  EXPECT_EQ(with_family_state<Counter>(other, [](Counter& c) { return c.calls; }), 0);
}

TEST(HleTagWords, LettersInMemoryOrder) {
  constexpr uint32_t kEvent = tag_word("QVEV");
  auto interp = machine(0x100);
  ASSERT_TRUE(write_guest_u32(interp.machine.memory, 0x20, kEvent));
  EXPECT_EQ(std::memcmp(interp.machine.memory.data() + 0x20, "QVEV", 4), 0);
  // The first letter goes in the lowest byte: Q is 0x51, V 0x56, S 0x53 and M 0x4d, which a
  // little-endian store lays out in reading order.
  EXPECT_EQ(tag_word("QVSM"), 0x4d535651u);
}

}  // namespace
}  // namespace qv::boot
