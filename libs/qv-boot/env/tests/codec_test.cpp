// Opus packet sample counts against libopus's own parser, and the decode
// handler's range checks, which must refuse before anything is written.

#include "qv-boot/env/codec.h"
#include "qv-boot/hle/host_state.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "tests/support/guest/served_handler.h"

namespace qv::boot::codec {
namespace {

constexpr std::array<uint32_t, 5> kOpusRates = {8000, 12000, 16000, 24000, 48000};

std::optional<uint64_t> libopus_samples(std::span<const uint8_t> bytes, uint32_t rate) {
  const auto length = static_cast<opus_int32>(bytes.size());
  const int n = opus_packet_get_nb_samples(bytes.data(), length, static_cast<opus_int32>(rate));
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

TEST(OpusPacketSamples, EveryTocAndCountByteAsLibopusCountsThem) {
  for (const uint32_t rate : kOpusRates) {
    for (unsigned toc = 0; toc < 256; ++toc) {
      const std::array<uint8_t, 1> one = {static_cast<uint8_t>(toc)};
      ASSERT_EQ(opus_packet_samples(one, rate), libopus_samples(one, rate)) << rate << " toc " << toc;
      for (unsigned count = 0; count < 256; ++count) {
        const std::array<uint8_t, 2> two = {static_cast<uint8_t>(toc), static_cast<uint8_t>(count)};
        ASSERT_EQ(opus_packet_samples(two, rate), libopus_samples(two, rate)) << rate << " " << toc << " " << count;
      }
    }
    EXPECT_EQ(opus_packet_samples({}, rate), std::nullopt);
  }
}

TEST(OpusPacketSamples, FrameLengthsCountsAndRates) {
  struct Case {
    std::vector<uint8_t> payload;
    uint32_t rate;
    std::optional<uint64_t> samples;
  } cases[] = {
      {{0xfc}, 48000, 960},             // CELT 20 ms, one frame
      {{0x0b, 0x83}, 48000, 2880},      // SILK 20 ms, code 3: three frames (VBR flag ignored)
      {{0x0b}, 48000, std::nullopt},    // code 3 without its count byte
      {{0x60}, 48000, 480},             // hybrid 10 ms
      {{0x62}, 48000, 960},             // hybrid 10 ms, code 2: two frames
      {{0x80}, 48000, 120},             // CELT 2.5 ms
      {{0x19}, 16000, 1920},            // SILK 60 ms, code 1: two frames
      {{0x1b, 0x02}, 48000, 5760},      // code 3: 2 x 60 ms, the 120 ms limit
      {{0x1b, 0x03}, 48000, std::nullopt},  // 3 x 60 ms is over 120 ms
      {{0x83, 0x30}, 48000, 5760},      // 48 x 2.5 ms
      {{0x83, 0x31}, 48000, std::nullopt},  // 49 x 2.5 ms
      {{0x83, 0x3f}, 8000, std::nullopt},   // 63 frames, the most a count byte holds
      {{0x83, 0xc0}, 48000, 0},         // code 3 of zero frames (padding and VBR bits set)
      {{0xfb, 0x06}, 48000, 5760},      // 6 x 20 ms
      {{0xfc, 0x00, 0x00}, 48000, 960}, // bytes past the count byte are not looked at
      // Any rate: (frames x 2.5 ms x rate) rounded down, with no 32-bit wrap.
      {{0x80}, 44100, 110},             // 110.25 rounded down
      {{0x80}, 0, 0},
      {{0x83, 0x30}, 0xffffffff, 515396075},  // 48 x 4294967295 / 400
      {{0x1b, 0x02}, 0x80000000, 257698037},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opus_packet_samples(c.payload, c.rate), c.samples)
        << "toc " << int(c.payload[0]) << " at " << c.rate << " Hz";
}

// The decode handler, called directly: a stop leaves no guest memory to look at
// from guest code, so these runs check the bytes the refused call left alone.
lift::Interpreter machine(uint64_t bytes) {
  auto interp = lift::Interpreter::create(bytes);
  EXPECT_TRUE(interp) << interp.error().text();
  if (interp) own_host(*interp);
  return std::move(*interp);
}

TEST(OpusDecode, EveryRangeIsCheckedBeforeTheFirstWrite) {
  constexpr uint64_t kBytes = 0x10000, kDecoder = 0x100, kConsumed = 0x200, kCount = 0x210, kPacket = 0x300;
  constexpr uint64_t kPcm = 0x1000;
  struct Case {
    const char* what;
    uint32_t channels;
    uint64_t consumed_at, count_at, pcm_at, pcm_bytes;
    const char* stop;  // nullptr: the call returns 0
  } cases[] = {
      {"all inside", 2, kConsumed, kCount, kPcm, 23040, nullptr},
      {"count outside", 2, kConsumed, kBytes - 3, kPcm, 23040,
       "host write of 4 bytes at 0xfffd is outside guest memory"},
      {"consumed outside", 2, kBytes, kCount, kPcm, 23040, "host write of 8 bytes at 0x10000 is outside guest memory"},
      {"silence past the end", 2, kConsumed, kCount, kBytes - 23039, 23040,
       "host write of 23040 bytes at 0xa601 is outside guest memory"},
      // 11,520,000,000 bytes of silence: refused by its range, never made on the host.
      {"silence of gigabytes", 1000000, kConsumed, kCount, kPcm, ~uint64_t{0},
       "host write of 11520000000 bytes at 0x1000 is outside guest memory"},
      {"silence at an address that wraps", 2, kConsumed, kCount, ~uint64_t{0} - 100, 23040,
       "host write of 23040 bytes at 0xffffffffffffff9b is outside guest memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto interp = machine(kBytes);
    auto& memory = interp.machine.memory;
    HleResult result;
    interp.cpu.x[0] = kDecoder;
    interp.cpu.x[1] = 48000;
    interp.cpu.x[2] = c.channels;
    testing::served("_ZN2nn5codec21InitializeOpusDecoderEPNS0_15OpusDecoderTypeEiiPvm")(result, interp);
    ASSERT_TRUE(result.is<HleResult::Ok>());

    const std::array<uint8_t, 10> packet = {0, 0, 0, 2, 0xde, 0xad, 0xbe, 0xef, 0xfb, 0x06};  // 6 x 20 ms
    std::memcpy(memory.data() + kPacket, packet.data(), packet.size());
    std::memset(memory.data() + kConsumed, 0xee, 0x20);
    std::memset(memory.data() + kPcm, 0xee, 0x8000);
    std::memset(memory.data() + kBytes - 0x1000, 0xee, 0x1000);
    const std::vector<uint8_t> before(memory.data(), memory.data() + kBytes);

    interp.cpu.x[1] = c.consumed_at;
    interp.cpu.x[2] = c.count_at;
    interp.cpu.x[3] = c.pcm_at;
    interp.cpu.x[4] = c.pcm_bytes;
    interp.cpu.x[5] = kPacket;
    interp.cpu.x[6] = packet.size();
    testing::served("_ZN2nn5codec21DecodeOpusInterleavedEPNS0_15OpusDecoderTypeEPmPiPsmPKvm")(result, interp);
    const std::vector<uint8_t> after(memory.data(), memory.data() + kBytes);
    if (c.stop) {
      ASSERT_TRUE(result.is<HleResult::Err>());
      EXPECT_EQ(result.as<HleResult::Err>().text, c.stop);
      EXPECT_TRUE(before == after) << "a refused decode changed guest memory";
      continue;
    }
    ASSERT_TRUE(result.is<HleResult::Ok>());
    EXPECT_EQ(result.as<HleResult::Ok>().value, 0u);
    uint64_t consumed = 0;
    uint32_t count = 0;
    std::memcpy(&consumed, memory.data() + kConsumed, 8);
    std::memcpy(&count, memory.data() + kCount, 4);
    EXPECT_EQ(consumed, 10u);
    EXPECT_EQ(count, 5760u);
    // 4 bytes a sample frame over 5760 frames: 23040 zero bytes, and not one more.
    const auto* pcm = memory.data() + kPcm;
    EXPECT_EQ(std::count(pcm, pcm + 23040, 0), 23040);
    EXPECT_EQ(pcm[23040], 0xee);
  }
}

}  // namespace
}  // namespace qv::boot::codec
