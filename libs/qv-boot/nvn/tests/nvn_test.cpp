// The NVN families on a bare interpreter: each call stands on the proc's slot,
// looked up in the built registry as the run driver would.

#include <gtest/gtest.h>

#include <cstring>

#include "libs/qv-boot/nvn/tests/nvn_device_properties.h"
#include "libs/qv-boot/nvn/tests/nvn_handler_calls.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/nvn/cmd.h"
#include "qv-boot/nvn/display.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/nvn/prog.h"
#include "qv-boot/os/guest_clock.h"

namespace qv::boot {
namespace {

// Calls registered NVN and display handlers one at a time and checks return values, guest memory,
// log lines and the records kept on the host. The fixture turns an "nvn:" key into a slot address,
// points pc at it and fills x0 upward, so a handler sees the registers of a guest call. State
// builds up within a test: builders feed objects, pools feed buffers and recordings become
// handles, so moving a call can change later addresses, handles and logs. Refusals are compared by
// their exact text. The closing tests inspect the registry itself, its row counts and its lookup
// order.
constexpr uint64_t kMemory = 0x200000;
// Slots are 16 bytes apart and the fixture allows 256 of them, so the window covers 0x1F0000 up to
// 0x1F1000. Test data has to stay out of that range; strings placed at the very end of memory do.
constexpr uint64_t kSlotBase = 0x1F0000;

class Nvn : public testing::NvnHandlerCalls<kMemory, kSlotBase> {
 protected:
  // Reads through memcpy, so the address needs no alignment, but four bytes must exist there:
  // kMemory - 4 is the highest valid argument. The expected words below assume little-endian
  // order.
  uint32_t word_at(uint64_t address) {
    uint32_t w;
    std::memcpy(&w, interp_->machine.memory.data() + address, 4);
    return w;
  }
  // Copies exactly the bytes given and adds no terminator. Callers that need a C string therefore
  // build a std::string with an explicit length that counts the '\0', because a plain literal
  // would stop at it.
  void put(uint64_t address, std::string_view bytes) {
    std::memcpy(interp_->machine.memory.data() + address, bytes.data(), bytes.size());
  }

};

TEST(OutputResolution, TextsAndTheirSizes) {
  // The cases fix the grammar. Blanks, the ideographic space U+3000 included, may surround either
  // number, and a leading plus is allowed. The separator is a small x or U+00D7, not a capital X.
  // A missing number, a stray letter or a value above 4294967295 gives 1920x1080 for the whole
  // text, while "0x0" is a valid pair of zeros.
  const std::pair<std::string_view, OutputSize> cases[] = {
      {"2560x1440", {2560, 1440}},  {" 1600 x 900 ", {1600, 900}},       {"1920\u00D71080", {1920, 1080}},
      {"\u30001280\u3000x\u3000720\u3000", {1280, 720}},                 {"+800x+600", {800, 600}},
      {"1280X720", {1920, 1080}},   {"1280x", {1920, 1080}},             {"x720", {1920, 1080}},
      {"wide", {1920, 1080}},       {"99999999999x1", {1920, 1080}},     {"4294967295x1", {4294967295u, 1}},
      {"0x0", {0, 0}},              {"+x1", {1920, 1080}},               {"12a4x5", {1920, 1080}},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parse_output_resolution(text), size) << text;
}

TEST_F(Nvn, ProcNamesComeFromTheSlotThePcStandsOn) {
  auto& table = interp_->hooks.host_functions;
  // The names are stored directly, so their positions fix the addresses: entry i covers kSlotBase
  // + 16 * i and the 15 bytes after it. The second entry carries the prefix twice, to show that
  // every leading "nvn:" is removed, and the third has none and comes back unchanged.
  table.names = {"nvn:nvnDeviceInitialize", "nvn:nvn:nvnX", "other"};
  // Offset 15 still rounds down to slot 0 and 16 starts slot 1. Offset 48 would be slot 3, past
  // the three names, and one byte below the base is no slot; both give an empty name instead of an
  // error.
  const std::pair<uint64_t, std::string_view> cases[] = {
      {kSlotBase, "nvnDeviceInitialize"}, {kSlotBase + 15, "nvnDeviceInitialize"}, {kSlotBase + 16, "nvnX"},
      {kSlotBase + 32, "other"},          {kSlotBase + 48, ""},                     {kSlotBase - 1, ""},
  };
  for (const auto& [pc, name] : cases) {
    interp_->cpu.pc = pc;
    EXPECT_EQ(nvn_proc_name_at_pc(*interp_), name) << pc;
  }
  // Takes a slot index where the function above takes an address, with the same prefix removal and
  // the same empty answer past the last name.
  EXPECT_EQ(nvn_member_name(*interp_, 1), "nvnX");
  EXPECT_EQ(nvn_member_name(*interp_, 3), "");
  // Only the first "Get" turns into "Set", as "nvnGetGet" shows, and a name without one is
  // returned as it came.
  EXPECT_EQ(setter_name_for("nvnBufferBuilderGetSize"), "nvnBufferBuilderSetSize");
  EXPECT_EQ(setter_name_for("nvnGetGet"), "nvnSetGet");
  EXPECT_EQ(setter_name_for("nvnWindowOrigin"), "nvnWindowOrigin");
}

TEST_F(Nvn, BindingNamesGivesOneSlotPerNameAndLogsOnlyTheLoader) {
  // The 20 bytes are the 19 letters of the name and its terminator.
  put(0x1000, std::string("nvnDeviceInitialize\0", 20));
  put(0x1100, std::string("\0", 1));
  // 255 letters and a terminator fill the 256-byte limit exactly, so this is the longest name that
  // can be read. The 256 letters on the next line leave no room for a terminator and are refused
  // below.
  put(0x1200, std::string(255, 'a') + '\0');
  put(0x1400, std::string(256, 'b'));
  const uint64_t first = ok("nvnBootstrapLoader", {0x1000});
  EXPECT_EQ(ok("nvnBootstrapLoader", {0x1000}), first);
  // The device is x0 here and the name x1. Both lookups share one table, so a name bound through
  // the loader keeps its address when asked for through the device.
  EXPECT_EQ(ok("nvn:nvnDeviceGetProcAddress", {0, 0x1000}), first);
  // Two lines for three lookups: the loader logs even when the name is already bound, and
  // nvnDeviceGetProcAddress logs nothing.
  EXPECT_EQ(host(*interp_).host_log, std::vector<std::string>(2, "gfx: nvnBootstrapLoader(\"nvnDeviceInitialize\")"));
  // Counted only after nvnDeviceGetProcAddress has been called once, because call() itself takes a
  // slot for an "nvn:" key on first use. Counting earlier would mistake that slot for one made by
  // the empty name.
  const size_t slots = interp_->hooks.host_functions.names.size();
  // The empty name splits the two lookups: the device answers 0 and binds nothing, while the
  // loader below binds a slot named just "nvn:" and returns its address.
  EXPECT_EQ(ok("nvn:nvnDeviceGetProcAddress", {0, 0x1100}), 0u);
  EXPECT_EQ(interp_->hooks.host_functions.names.size(), slots);
  EXPECT_NE(ok("nvnBootstrapLoader", {0x1100}), 0u);
  EXPECT_EQ(interp_->hooks.host_functions.names.back(), "nvn:");
  EXPECT_NE(ok("nvn:nvnDeviceGetProcAddress", {0, 0x1200}), 0u);
  EXPECT_EQ(err("nvnBootstrapLoader", {0x1400}), "host string read at 0x1400 has no terminator within 256 bytes");
  // The string fills the last two bytes of memory. Reading goes a byte at a time, so the error
  // names one byte at kMemory, the first address outside, and not the start of the string.
  put(kMemory - 2, "ab");
  EXPECT_EQ(err("nvnBootstrapLoader", {kMemory - 2}),
            fmt::format("host read of 1 bytes at {:#x} is outside guest memory", kMemory));
  // Bytes that are not UTF-8 are named by U+FFFD, in the slot and the log.
  put(0x1600, std::string("nvn\xffX\0", 6));
  ok("nvnBootstrapLoader", {0x1600});
  EXPECT_EQ(interp_->hooks.host_functions.names.back(), "nvn:nvn\uFFFDX");
  EXPECT_EQ(host(*interp_).host_log.back(), "gfx: nvnBootstrapLoader(\"nvn\uFFFDX\")");
}

TEST_F(Nvn, ViWritesOnlyTheOutputsItIsGiven) {
  constexpr std::string_view kHdrStatus = "_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE";
  constexpr std::string_view kCreateLayer = "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE";
  // The 0xEE fill makes the width of each write visible: whatever still reads 0xEE afterwards was
  // not touched.
  put(0x1000, std::string(16, '\xee'));
  // Null pointers for the second and third outputs are skipped. The first output is a single byte,
  // so only the low byte of the word becomes 0.
  ok(kHdrStatus, {0x1000, 0, 0});
  EXPECT_EQ(word_at(0x1000), 0xeeeeee00u);
  EXPECT_EQ(word_at(0x1004), 0xeeeeeeeeu);
  // With all three pointers given, the second output clears four bytes and the third only two,
  // which leaves 0xEEEE in the upper half of its word.
  ok(kHdrStatus, {0x1000, 0x1004, 0x1008});
  EXPECT_EQ(word_at(0x1004), 0u);
  EXPECT_EQ(word_at(0x1008), 0xeeee0000u);
  // Both calls must store the same 8-byte layer value, since there is a single layer however often
  // one is created. Each call still logs its own line.
  ok(kCreateLayer, {0x1010, 0});
  ok(kCreateLayer, {0x1018, 0});
  EXPECT_EQ(std::memcmp(interp_->machine.memory.data() + 0x1010, interp_->machine.memory.data() + 0x1018, 8), 0);
  EXPECT_EQ(host(*interp_).host_log, std::vector<std::string>(2, "gfx: nn::vi layer created"));
  // Eight bytes from kMemory - 7 would run one byte past the end. The refused call must not log
  // either, which the unchanged count of two lines confirms.
  EXPECT_EQ(err(kCreateLayer, {kMemory - 7, 0}),
            fmt::format("host write of 8 bytes at {:#x} is outside guest memory", kMemory - 7));
  EXPECT_EQ(host(*interp_).host_log.size(), 2u);
}

TEST_F(Nvn, RecordedSettersAnswerTheirGettersUntilSetDefaults) {
  constexpr uint64_t kBuilder = 0x3000, kOther = 0x3100;
  ok("nvn:nvnMemoryPoolBuilderSetFlags", {kBuilder, 5});
  EXPECT_EQ(ok("nvn:nvnMemoryPoolBuilderGetFlags", {kBuilder}), 5u);
  // The text names the getter and its setter but not the object, so one string serves both for a
  // builder that was never set and for one whose record SetDefaults has cleared.
  const std::string never =
      "nvnMemoryPoolBuilderGetFlags read state the game never set with nvnMemoryPoolBuilderSetFlags";
  // Records are kept per object: setting kBuilder says nothing about kOther, and the getter
  // reports an error instead of making up a default.
  EXPECT_EQ(err("nvn:nvnMemoryPoolBuilderGetFlags", {kOther}), never);
  ok("nvn:nvnMemoryPoolBuilderSetDefaults", {kBuilder});
  EXPECT_EQ(err("nvn:nvnMemoryPoolBuilderGetFlags", {kBuilder}), never);

  // Eleven words: x1..x7, then d0..d3.
  interp_->cpu.v[0] = {0x3FF0000000000000, 0xFFFF};
  auto& cpu = interp_->cpu;
  // The registers are loaded by hand because call() fills only the x registers, and this setter
  // must also carry a floating-point argument in v0.
  cpu.x = {kBuilder, 1, 2, 3, 4, 5, 6, 7};
  cpu.v[0] = {0x3FF0000000000000, 0xFFFF};
  // The recorder learns which setter was called from the slot that pc stands on, so pc must be set
  // before it runs.
  cpu.pc = interp_->hooks.host_functions.host_function_for("nvn:nvnSamplerBuilderSetLodBias").value();
  HleResult r;
  nvn_record_setter(r, *interp_);
  // x0 is the object and is not among the words. Of v0 only the low 64 bits are kept, so the
  // 0xFFFF in its upper half must not appear.
  const SetterWords expected{1, 2, 3, 4, 5, 6, 7, 0x3FF0000000000000, 0, 0, 0};
  EXPECT_EQ(nvn_recorded_call(*interp_, kBuilder, "nvnSamplerBuilderSetLodBias"), expected);
  EXPECT_EQ(nvn_recorded_call(*interp_, kOther, "nvnSamplerBuilderSetLodBias"), std::nullopt);
}

TEST_F(Nvn, DebugLabelsAreKeptPerObject) {
  put(0x1000, std::string("first\0", 6));
  put(0x1100, std::string("second\0", 7));
  put(0x1200, std::string(256, 'c'));
  // Two labels for 0x2000 show that the later one replaces the earlier. For 0x2100 a null pointer
  // follows a real label, which stores an empty label and does not remove the entry.
  ok("nvn:nvnTextureSetDebugLabel", {0x2000, 0x1000});
  ok("nvn:nvnTextureSetDebugLabel", {0x2000, 0x1100});
  ok("nvn:nvnSyncSetDebugLabel", {0x2100, 0x1000});
  ok("nvn:nvnSyncSetDebugLabel", {0x2100, 0});
  // The unterminated label is refused before anything is stored, so 0x2200 must be absent from the
  // map below.
  EXPECT_EQ(err("nvn:nvnQueueSetDebugLabel", {0x2200, 0x1200}),
            "host string read at 0x1200 has no terminator within 256 bytes");
  // Returns a copy of the map, so the comparison runs after with() has finished. Textures and
  // syncs share this one map, keyed by object address alone.
  const auto labels = interp_->hooks.extensions->with<NvnRecords>([](NvnRecords& r) { return r.labels; });
  EXPECT_EQ(labels, (std::map<uint64_t, std::string>{{0x2000, "second"}, {0x2100, ""}}));
}

TEST_F(Nvn, DeviceFlagsQueuesAndUpscaler) {
  // Flags are a 32-bit argument, so the bit set above them is dropped and 5 is read back.
  ok("nvn:nvnDeviceBuilderSetFlags", {0x4000, 0x100000005});
  EXPECT_EQ(ok("nvn:nvnDeviceBuilderGetFlags", {0x4000}), 5u);
  // Unlike the memory pool builder above, a device builder reads 0 after SetDefaults, not an
  // error. A device that was never touched reads 0 as well.
  ok("nvn:nvnDeviceBuilderSetDefaults", {0x4000});
  EXPECT_EQ(ok("nvn:nvnDeviceBuilderGetFlags", {0x4000}), 0u);
  EXPECT_EQ(ok("nvn:nvnDeviceGetFlags", {0x4100}), 0u);

  // 0x54000 is the answer while no size has been set. Asking for 0x10001 bytes of command memory
  // then adds one whole 0x1000 page, because the result is page aligned.
  EXPECT_EQ(ok("nvn:nvnQueueBuilderGetQueueMemorySize", {0x5000}), 0x54000u);
  ok("nvn:nvnQueueBuilderSetCommandMemorySize", {0x5000, 0x10001});
  EXPECT_EQ(ok("nvn:nvnQueueBuilderGetQueueMemorySize", {0x5000}), 0x55000u);

  EXPECT_EQ(ok("nvn:nvnDeviceGenerateDebugDomainId", {1}), 1u);
  EXPECT_EQ(ok("nvn:nvnDeviceGenerateDebugDomainId", {2}), 2u);
  EXPECT_EQ(ok("nvn:nvnDeviceGenerateDebugDomainId", {3}), 3u);

  // The guest clock starts at one second, so even the first timestamp is at least 1'000'000'000.
  const uint64_t t1 = ok("nvn:nvnDeviceGetCurrentTimestampInNanoseconds", {});
  EXPECT_GE(t1, 1'000'000'000u);
  EXPECT_GE(ok("nvn:nvnDeviceGetCurrentTimestampInNanoseconds", {}), t1);
  // The timestamp is the second 8-byte word of a 16-byte report, so it goes at 0x6008 for a report
  // at 0x6000. Its bytes are stored lowest first.
  put(0x6008, std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  EXPECT_EQ(ok("nvn:nvnDeviceGetTimestampInNanoseconds", {0, 0x6000}), 0x1122334455667788u);
  // The report begins 15 bytes before the end, so its timestamp begins 7 bytes before it and would
  // need one byte too many.
  EXPECT_EQ(err("nvn:nvnDeviceGetTimestampInNanoseconds", {0, kMemory - 15}),
            fmt::format("host read of 8 bytes at {:#x} is outside guest memory", kMemory - 7));
  // A report whose +8 would wrap to a low address is refused, not read from there.
  EXPECT_EQ(err("nvn:nvnDeviceGetTimestampInNanoseconds", {0, ~0ull - 3}),
            "host read of 16 bytes at 0xfffffffffffffffc is outside guest memory");
  // Timestamps still advance after 2^64 ns / 19.2 MHz (about 16 minutes) on the clock.
  EXPECT_EQ(ticks_to_ns(tick_after(3600 * kNanosecondsPerSecond)), 3601 * kNanosecondsPerSecond);

  EXPECT_EQ(err("nvn:nvnDlssNetworkBuilderGetOptimalSettings", {0x7000}),
            "nvnDlssNetworkBuilderGetOptimalSettings before SetOutputResolution");
  // Initializing needs no output resolution: it succeeds and logs a width of 0, although the
  // settings query just above is refused for the same builder.
  EXPECT_EQ(ok("nvn:nvnDlssNetworkInitialize", {0x7100, 0x7000}), 1u);
  EXPECT_EQ(host(*interp_).host_log.back(), "gfx: upscaler 0x7100 for output width 0");
  // The odd sizes show the rounding: 3841 / 2 is cut to 1920, and 1 / 2 would be 0 but is raised
  // to 1.
  ok("nvn:nvnDlssNetworkBuilderSetOutputResolution", {0x7000, 1, 3841});
  // The third output pointer is null and must be skipped. Its word at 0x8008 keeps the 0 it had,
  // while the outputs on either side are filled in.
  EXPECT_EQ(ok("nvn:nvnDlssNetworkBuilderGetOptimalSettings", {0x7000, 0x8000, 0x8004, 0, 0x800C, 0x8010, 0x8014}),
            1u);
  for (auto [at, value] : {std::pair{0x8000u, 1u}, {0x8004u, 1920u}, {0x8008u, 0u}, {0x800Cu, 1920u},
                           {0x8010u, 1u}, {0x8014u, 1920u}})
    EXPECT_EQ(word_at(at), value) << at;
}

TEST_F(Nvn, DeviceIntegersOnlyFromTheTable) {
  const auto expected = testing::expected_device_properties();
  for (uint32_t p = 0; p <= 140; ++p) {
    if (const auto value = expected.find(p); value != expected.end()) {
      // Fills the output first, so that a property whose value is 0 still proves that it was
      // written.
      put(0x9000, "\xee\xee\xee\xee");
      EXPECT_EQ(ok("nvn:nvnDeviceGetInteger", {0, p, 0x9000}), 0u) << p;
      EXPECT_EQ(word_at(0x9000), value->second) << p;
    } else {
      EXPECT_EQ(err("nvn:nvnDeviceGetInteger", {0, p, 0x9000}),
                fmt::format("nvnDeviceGetInteger asked for device property {}, whose value the host has not "
                            "established",
                            p));
    }
  }
  // The property is printed as an unsigned number, so all bits set reads 4294967295 and not -1.
  EXPECT_EQ(err("nvn:nvnDeviceGetInteger", {0, 0xFFFFFFFF, 0x9000}),
            "nvnDeviceGetInteger asked for device property 4294967295, whose value the host has not established");
  // Only the low word selects the property, so this asks for property 1. The failed write at the
  // end of memory shows that the lookup went through first.
  EXPECT_EQ(err("nvn:nvnDeviceGetInteger", {0, 0x1'0000'0001, kMemory - 3}),
            fmt::format("host write of 4 bytes at {:#x} is outside guest memory", kMemory - 3));
  // Every property answered, with its answer, in one map for all devices.
  const auto answered = interp_->hooks.extensions->with<NvnRecords>([](NvnRecords& r) { return r.answered; });
  EXPECT_EQ(answered, expected);
}

TEST_F(Nvn, PoolsBuffersAndSyncs) {
  // Storage-less pools are placed in 64 KiB steps above guest memory.
  for (auto [builder, size] : {std::pair{0xA000u, 1u}, {0xA100u, 0x10000u}, {0xA200u, 0u}, {0xA300u, 5u}})
    ok("nvn:nvnMemoryPoolBuilderSetStorage", {builder, 0, size});
  // Each pool takes whole 64 KiB steps: 1 byte moves the next address from 0x8000000000 to
  // 0x8000010000 and exactly 0x10000 bytes moves it by one step too. A pool of size 0 takes no
  // room, so the pool after it has the same address.
  const std::pair<uint64_t, uint64_t> virtual_pools[] = {
      {0xA000, 0x8000000000}, {0xA100, 0x8000010000}, {0xA200, 0x8000020000}, {0xA300, 0x8000020000}};
  for (auto [builder, gpu] : virtual_pools) {
    EXPECT_EQ(ok("nvn:nvnMemoryPoolInitialize", {builder + 1, builder}), 1u);
    EXPECT_EQ(ok("nvn:nvnMemoryPoolGetBufferAddress", {builder + 1}), gpu);
    // A pool without storage has an address for the GPU but nothing the CPU could map, so Map
    // answers 0.
    EXPECT_EQ(ok("nvn:nvnMemoryPoolMap", {builder + 1}), 0u);
  }
  // Storage ending at the end of guest memory is taken; one byte further is refused.
  ok("nvn:nvnMemoryPoolBuilderSetStorage", {0xB000, kMemory - 0x20000, 0x20000});
  ok("nvn:nvnMemoryPoolBuilderSetFlags", {0xB000, 9});
  EXPECT_EQ(ok("nvn:nvnMemoryPoolInitialize", {0xB001, 0xB000}), 1u);
  // A pool with storage uses its guest address as its GPU address, so the logged address is the
  // storage pointer.
  EXPECT_EQ(host(*interp_).host_log.back(),
            fmt::format("gfx: memory pool 0xb001: 0x20000 bytes, flags 0x9, GPU address {:#x}", kMemory - 0x20000));
  ok("nvn:nvnMemoryPoolBuilderSetStorage", {0xB100, kMemory - 0x20000, 0x20001});
  // The refused pool is not registered either, as the size query below shows.
  EXPECT_EQ(err("nvn:nvnMemoryPoolInitialize", {0xB101, 0xB100}),
            fmt::format("nvnMemoryPoolInitialize storage {:#x}+0x20001 is outside guest memory", kMemory - 0x20000));
  EXPECT_EQ(err("nvn:nvnMemoryPoolGetSize", {0xB101}), "nvnMemoryPoolGetSize on memory pool 0xb101, which was never initialized");
  EXPECT_EQ(err("nvn:nvnMemoryPoolInitialize", {0xB201, 0xB200}), "nvnMemoryPoolInitialize with no storage or size set");

  // The range ends exactly where the pool ends and is accepted; one byte more on the next line is
  // not.
  EXPECT_EQ(gpu_range_guest_address(*interp_, kMemory - 0x100, 0x100), kMemory - 0x100);
  EXPECT_EQ(gpu_range_guest_address(*interp_, kMemory - 0x100, 0x101), std::nullopt);
  // A range across two adjacent pools belongs to neither.
  ok("nvn:nvnMemoryPoolBuilderSetStorage", {0xB300, kMemory - 0x30000, 0x10000});
  // This pool covers 0x1D0000 up to 0x1E0000 and touches pool 0xb001, which starts there. Eight
  // bytes from 0x1DFFF8 end at the border and resolve, and sixteen cross it.
  ok("nvn:nvnMemoryPoolInitialize", {0xB301, 0xB300});
  EXPECT_EQ(gpu_range_guest_address(*interp_, kMemory - 0x20008, 8), kMemory - 0x20008);
  EXPECT_EQ(gpu_range_guest_address(*interp_, kMemory - 0x20008, 16), std::nullopt);
  EXPECT_EQ(pool_guest_address(*interp_, 0xB001, 0x10), kMemory - 0x20000 + 0x10);
  EXPECT_EQ(pool_guest_address(*interp_, 0xA001, 0x10), std::nullopt);

  ok("nvn:nvnBufferBuilderSetStorage", {0xC000, 0xA101, 0x100, 0x40});
  EXPECT_EQ(ok("nvn:nvnBufferInitialize", {0xC001, 0xC000}), 1u);
  EXPECT_EQ(ok("nvn:nvnBufferMap", {0xC001}), 0u);
  // The pool's address 0x8000010000 plus the buffer's offset 0x100.
  EXPECT_EQ(ok("nvn:nvnBufferGetAddress", {0xC001}), 0x8000010100u);
  EXPECT_EQ(ok("nvn:nvnBufferGetSize", {0xC001}), 0x40u);
  // Finalizing a pool also drops the buffers placed in it. The builder keeps naming the pool, so
  // initializing the buffer again fails on the pool.
  ok("nvn:nvnMemoryPoolFinalize", {0xA101});
  EXPECT_EQ(err("nvn:nvnBufferGetSize", {0xC001}), "nvnBufferGetSize on buffer 0xc001, which was never initialized");
  EXPECT_EQ(err("nvn:nvnBufferInitialize", {0xC001, 0xC000}),
            "nvnBufferInitialize on memory pool 0xa101, which was never initialized");
  EXPECT_EQ(err("nvn:nvnBufferInitialize", {0xC101, 0xC100}), "nvnBufferInitialize with no storage set");

  EXPECT_EQ(ok("nvn:nvnSyncInitialize", {0xD000}), 1u);
  // Nothing runs in parallel that could signal the sync, so even the longest timeout returns 2 at
  // once and does not wait. After the queue fences it the answer is 0, and initializing it again
  // clears the signal.
  EXPECT_EQ(ok("nvn:nvnSyncWait", {0xD000, ~0ull}), 2u);
  ok("nvn:nvnQueueFenceSync", {0, 0xD000});
  EXPECT_EQ(ok("nvn:nvnSyncWait", {0xD000, 0}), 0u);
  ok("nvn:nvnSyncInitialize", {0xD000});
  EXPECT_EQ(ok("nvn:nvnSyncWait", {0xD000, 0}), 2u);
  // The same storage-less pool initialised again moves on and takes the new address.
  EXPECT_EQ(ok("nvn:nvnMemoryPoolInitialize", {0xA101, 0xA100}), 1u);
  // Finalizing did not give the old range back. The four pools above took three steps of 0x10000,
  // so the next free address is 0x8000030000.
  EXPECT_EQ(ok("nvn:nvnMemoryPoolGetBufferAddress", {0xA101}), 0x8000030000u);
}

TEST_F(Nvn, CommandBuffersRecordCapturesAndIssueHandles) {
  constexpr uint64_t kCmd = 0xE000;
  EXPECT_EQ(err("nvn:nvnCommandBufferDrawArrays", {kCmd, 4}),
            "nvnCommandBufferDrawArrays on command buffer 0xe000, which is not recording");
  EXPECT_EQ(err("nvn:nvnCommandBufferBeginRecording", {kCmd}),
            "nvnCommandBufferBeginRecording on command buffer 0xe000, which was never initialized");
  EXPECT_EQ(ok("nvn:nvnCommandBufferInitialize", {kCmd}), 1u);
  // Command memory adds up over calls: 0x1000 and 0x2000 make 0x3000 free. Used stays 0, because
  // commands are held on the host.
  ok("nvn:nvnCommandBufferAddCommandMemory", {kCmd, 0, 0, 0x1000});
  ok("nvn:nvnCommandBufferAddCommandMemory", {kCmd, 0, 0, 0x2000});
  EXPECT_EQ(ok("nvn:nvnCommandBufferGetCommandMemoryFree", {kCmd}), 0x3000u);
  EXPECT_EQ(ok("nvn:nvnCommandBufferGetCommandMemoryUsed", {kCmd}), 0u);
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  EXPECT_EQ(ok("nvn:nvnCommandBufferIsRecording", {kCmd}), 1u);
  // The colour fills the last 16 bytes of memory, so a capture one byte later must fail.
  put(kMemory - 16, "0123456789abcdef");
  EXPECT_EQ(ok("nvn:nvnCommandBufferSetBlendColor", {kCmd, kMemory - 16}), 0u);
  // A bad capture is reported before the recording state is looked at.
  EXPECT_EQ(err("nvn:nvnCommandBufferSetBlendColor", {kCmd, kMemory - 15}),
            fmt::format("host read of 16 bytes at {:#x} is outside guest memory", kMemory - 15));
  EXPECT_EQ(err("nvn:nvnCommandBufferSetBlendColor", {0xEEEE, kMemory - 15}),
            fmt::format("host read of 16 bytes at {:#x} is outside guest memory", kMemory - 15));
  // A count of 0 gives one empty capture and no error. In the next call only the low word of the
  // size counts, so 0x1'0000'0003 captures three bytes.
  ok("nvn:nvnCommandBufferBindVertexBuffers", {kCmd, 0, 0, 0x1000});
  ok("nvn:nvnCommandBufferUpdateUniformBuffer", {kCmd, 0, 0, 0, 0x1'0000'0003, kMemory - 16});
  // Handles start at 0x7E0000000100 and go up by 0x100 for each recording that ends, even an empty
  // one.
  EXPECT_EQ(ok("nvn:nvnCommandBufferEndRecording", {kCmd}), 0x7E0000000100u);
  EXPECT_EQ(ok("nvn:nvnCommandBufferIsRecording", {kCmd}), 0u);
  EXPECT_EQ(err("nvn:nvnCommandBufferEndRecording", {kCmd}), "nvnCommandBufferEndRecording on 0xe000, which is not recording");
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  EXPECT_EQ(ok("nvn:nvnCommandBufferEndRecording", {kCmd}), 0x7E0000000200u);

  const auto lists = interp_->hooks.extensions->with<NvnCommandLists>([](NvnCommandLists& l) { return l.lists; });
  ASSERT_EQ(lists.size(), 2u);
  const auto& first = lists.at(0x7E0000000100);
  // Three, because the refused blend colour in between left nothing in the list.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].captures, std::vector<Bytes>{Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'})});
  EXPECT_EQ(nvn_member_name(*interp_, first[0].slot), "nvnCommandBufferSetBlendColor");
  EXPECT_EQ(first[1].captures, std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(first[2].captures, std::vector<Bytes>{Bytes({'0', '1', '2'})});
  EXPECT_TRUE(lists.at(0x7E0000000200).empty());

  // The second call finds nothing to remove and still succeeds.
  ok("nvn:nvnDeviceFinalizeCommandHandle", {0, 0x7E0000000100});
  ok("nvn:nvnDeviceFinalizeCommandHandle", {0, 0x7E0000000100});
  EXPECT_EQ(interp_->hooks.extensions->with<NvnCommandLists>([](NvnCommandLists& l) { return l.handle_order; }),
            std::deque<uint64_t>{0x7E0000000200});

  // A second BeginRecording drops what the first gathered; Initialize while
  // recording drops the open list.
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  ok("nvn:nvnCommandBufferDrawArrays", {kCmd, 4, 0, 3});
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  ok("nvn:nvnCommandBufferDrawElements", {kCmd, 4, 1, 6});
  const uint64_t third = ok("nvn:nvnCommandBufferEndRecording", {kCmd});
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  ok("nvn:nvnCommandBufferDrawArrays", {kCmd, 4, 0, 3});
  EXPECT_EQ(ok("nvn:nvnCommandBufferInitialize", {kCmd}), 1u);
  EXPECT_EQ(ok("nvn:nvnCommandBufferIsRecording", {kCmd}), 0u);
  // Initialize also forgets the command memory added earlier, not just the open recording.
  EXPECT_EQ(ok("nvn:nvnCommandBufferGetCommandMemorySize", {kCmd}), 0u);
  const auto kept = interp_->hooks.extensions->with<NvnCommandLists>([&](NvnCommandLists& l) { return l.lists.at(third); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(nvn_member_name(*interp_, kept[0].slot), "nvnCommandBufferDrawElements");
  // Index 0 of args is x1, as x0 is the command buffer, so index 2 holds the 6 passed in x3.
  EXPECT_EQ(kept[0].args[2], 6u);
}

TEST_F(Nvn, TheOldestOfTooManyHandlesGoesAndTheFirstEvictionIsLogged) {
  constexpr uint64_t kCmd = 0xE000;
  ok("nvn:nvnCommandBufferInitialize", {kCmd});
  // Two recordings more than may be live at once, so the handles ending in 0x100 and 0x200 are
  // dropped and 0x300 becomes the oldest.
  for (size_t i = 0; i < kLiveCommandHandles + 2; ++i) {
    ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
    ok("nvn:nvnCommandBufferEndRecording", {kCmd});
  }
  const auto [live, oldest] = interp_->hooks.extensions->with<NvnCommandLists>([](NvnCommandLists& l) {
    return std::pair{l.lists.size(), l.handle_order.front()};
  });
  EXPECT_EQ(live, kLiveCommandHandles);
  EXPECT_EQ(oldest, 0x7E0000000300u);
  // Finalizing an evicted or never issued handle changes nothing.
  ok("nvn:nvnDeviceFinalizeCommandHandle", {0, 0x7E0000000100});
  ok("nvn:nvnDeviceFinalizeCommandHandle", {0, 0x7E0000000180});
  EXPECT_EQ(interp_->hooks.extensions->with<NvnCommandLists>([](NvnCommandLists& l) { return l.handle_order.size(); }),
            kLiveCommandHandles);
  // Two handles were dropped but only the first drop is logged, which keeps a long run from
  // filling the log.
  EXPECT_EQ(host(*interp_).host_log,
            std::vector<std::string>{"gfx: command handle 0x7e0000000100 was dropped: more than 65536 command handles "
                                     "were live, so the oldest goes"});
}

TEST_F(Nvn, RecordedCommandsStopAtTheirBudgetAndDroppedListsGiveItBack) {
  constexpr uint64_t kCmd = 0xE000, kViewports = 0x10000;
  auto held = [&] { return interp_->hooks.extensions->with<NvnCommandLists>([](NvnCommandLists& l) { return l.held_bytes; }); };
  // 4096 viewports of 16 bytes: 64 KiB captured a call.
  const uint64_t one = sizeof(RecordedCommand) + sizeof(Bytes) + 4096 * 16;
  // Shrinks the budget to exactly three calls so that the limit is reached quickly. The third call
  // must still fit, as only going above the budget is refused.
  interp_->hooks.extensions->with<NvnCommandLists>([&](NvnCommandLists& l) { l.budget = 3 * one; });
  ok("nvn:nvnCommandBufferInitialize", {kCmd});
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  for (int i = 0; i < 3; ++i) ok("nvn:nvnCommandBufferSetViewports", {kCmd, 0, 4096, kViewports});
  EXPECT_EQ(held(), 3 * one);
  EXPECT_EQ(err("nvn:nvnCommandBufferSetViewports", {kCmd, 0, 4096, kViewports}),
            fmt::format("nvnCommandBufferSetViewports: recorded commands would hold more than {} bytes of host memory; "
                        "the game keeps recording without finalizing its command handles",
                        3 * one));
  // A finalized handle, a recording begun again, a re-initialized buffer and a
  // finalized buffer each give their bytes back.
  const uint64_t handle = ok("nvn:nvnCommandBufferEndRecording", {kCmd});
  EXPECT_EQ(held(), 3 * one) << "a handle's list stays held";
  ok("nvn:nvnDeviceFinalizeCommandHandle", {0, handle});
  EXPECT_EQ(held(), 0u);
  struct Drop {
    const char* proc;
    bool recording_after;
  };
  // Each round opens with Initialize, which closes whatever the previous round left recording, so
  // every round starts from 0 held bytes.
  for (const Drop& drop : {Drop{"nvn:nvnCommandBufferBeginRecording", true}, Drop{"nvn:nvnCommandBufferInitialize", false},
                           Drop{"nvn:nvnCommandBufferFinalize", false}}) {
    ok("nvn:nvnCommandBufferInitialize", {kCmd});
    ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
    ok("nvn:nvnCommandBufferSetViewports", {kCmd, 0, 4096, kViewports});
    ok("nvn:nvnCommandBufferSetViewports", {kCmd, 0, 4096, kViewports});
    EXPECT_EQ(held(), 2 * one) << drop.proc;
    ok(drop.proc, {kCmd});
    EXPECT_EQ(held(), 0u) << drop.proc;
  }
  // Handles dropped for the live-handle window give theirs back too.
  interp_->hooks.extensions->with<NvnCommandLists>([&](NvnCommandLists& l) { l.budget = kRecordedBytesBudget; });
  ok("nvn:nvnCommandBufferInitialize", {kCmd});
  for (size_t i = 0; i < kLiveCommandHandles + 5; ++i) {
    ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
    ok("nvn:nvnCommandBufferDrawArrays", {kCmd, 4, 0, 3});
    ok("nvn:nvnCommandBufferEndRecording", {kCmd});
  }
  // These draws capture no memory, so each live handle holds a single command record, and the five
  // dropped handles hold nothing.
  EXPECT_EQ(held(), kLiveCommandHandles * sizeof(RecordedCommand));
}

TEST_F(Nvn, EventsSignalByTheLowWordOfTheMode) {
  // Registers the event directly: the object at 0xF000 signals the word at 0xF100, with no builder
  // or pool involved.
  interp_->hooks.extensions->with<NvnProgState>([](NvnProgState& s) { s.events[0xF000] = 0xF100; });
  put(0xF100, "\xff\xff\xff\xff");
  // Mode 1 adds and wraps at 32 bits: 0xFFFFFFFF + 2 is 1. Mode 2 below leaves 5 where adding
  // would have given 6.
  ASSERT_TRUE(signal_nvn_event(*interp_, 0xF000, 1, 2));
  EXPECT_EQ(word_at(0xF100), 1u);
  ASSERT_TRUE(signal_nvn_event(*interp_, 0xF000, 2, 5));
  EXPECT_EQ(word_at(0xF100), 5u);
  EXPECT_EQ(signal_nvn_event(*interp_, 0xF200, 1, 1).error().text(), "signal of event 0xf200, which was never initialized");

  // The mode is an enum, whose register bits above 32 are undefined: mode 1
  // with a high word set still adds, from the proc and from a replayed command.
  constexpr uint64_t kModeOne = 0xFFFFFFFF'00000001;
  ok("nvn:nvnEventSignal", {0xF000, kModeOne, 3});
  EXPECT_EQ(word_at(0xF100), 8u);
  constexpr uint64_t kCmd = 0xE000, kHandles = 0xE800;
  ok("nvn:nvnCommandBufferInitialize", {kCmd});
  ok("nvn:nvnCommandBufferBeginRecording", {kCmd});
  // The command carries its value in x5, while the direct call above takes it in x3.
  ok("nvn:nvnCommandBufferSignalEvent", {kCmd, 0xF000, kModeOne, 0, 0, 4});
  const uint64_t handle = ok("nvn:nvnCommandBufferEndRecording", {kCmd});
  put(kHandles, std::string(reinterpret_cast<const char*>(&handle), 8));
  ok("nvn:nvnQueueSubmitCommands", {0x5000, 1, kHandles});
  // The word was 8 and the command adds 4 once, so 12 also shows that recording and submitting
  // together signal a single time.
  EXPECT_EQ(word_at(0xF100), 12u);
}

TEST(NvnRegistry, EachRegistrarAddsItsRows) {
  struct Case {
    void (*registrar)(HleRegistry&);
    size_t exact, prefixes;
  };
  // The counts are exact, so adding or removing a row in a registrar means changing its numbers
  // here.
  const Case cases[] = {
      {register_vi, 14, 0}, {register_nvn_device, 51, 17}, {register_nvn_mem, 30, 0}, {register_nvn_cmd, 22, 1}};
  for (const auto& c : cases) {
    HleRegistry registry;
    c.registrar(registry);
    EXPECT_EQ(registry.exact.size(), c.exact);
    EXPECT_EQ(registry.prefixes.size(), c.prefixes);
  }
}

TEST(NvnRegistry, RowsKeepTheirOrderAndExactBeatsPrefix) {
  const HleRegistry registry = build_registry();
  // The first name and the upscaler settings also match a registered prefix, yet they must find
  // their own exact row. DrawArrays has no such row and falls to the command buffer prefix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nvn:nvnCommandBufferSetDebugLabel", "debug labels kept for diagnostics"},
      {"nvn:nvnCommandBufferDrawArrays", "recorded on the host with the memory its arguments point at"},
      {"nvn:nvnQueueBuilderGetQueueMemorySize", "sum of the queue's memory areas, page aligned"},
      {"nvn:nvnQueueBuilderGetFlags", "returns what the matching builder setter recorded"},
      {"nvn:nvnDlssNetworkBuilderGetOptimalSettings", "half the output resolution for the host upscaler"},
      {"nvn:nvnDeviceRegisterFastClearDepthIndex", "a hint or debug setting with no effect on host results"},
      {"nvn:nvnDlssParametersSetFloat", "upscaler parameters recorded on the host"},
      {"nvn:nvnQueueWaitSync", "the host queue is in order and synchronous"},
      {"_ZN2nn2vi10InitializeEv", "one display and one layer, owned by the host window"},
  };
  for (const auto& [name, description] : cases) {
    const auto found = registry_lookup(registry, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->description, description) << name;
  }
  // The prefix rows in registration order: the upscaler parameters, then Set before Get for each builder kind.
  std::vector<std::string> nvn_prefixes;
  for (const auto& p : registry.prefixes)
    if (p.prefix.starts_with("nvn:")) nvn_prefixes.push_back(p.prefix);
  // Stops the test if there are too few rows, so the indexing below stays in range.
  ASSERT_GE(nvn_prefixes.size(), 23u);
  EXPECT_EQ(nvn_prefixes[0], "nvn:nvnDlssParametersSet");
  EXPECT_EQ(nvn_prefixes[1], "nvn:nvnBufferBuilderSet");
  EXPECT_EQ(nvn_prefixes[2], "nvn:nvnBufferBuilderGet");
  // Index 0 is the upscaler parameters and each builder kind takes two rows, so the eighth kind
  // ends at index 16. Five texture prefixes follow, then the command buffer one.
  EXPECT_EQ(nvn_prefixes[16], "nvn:nvnDlssNetworkBuilderGet");
  EXPECT_EQ(nvn_prefixes[17], "nvn:nvnTextureViewSet");
  EXPECT_EQ(nvn_prefixes[21], "nvn:nvnTextureGet");
  EXPECT_EQ(nvn_prefixes[22], "nvn:nvnCommandBuffer");
}

}  // namespace
}  // namespace qv::boot
