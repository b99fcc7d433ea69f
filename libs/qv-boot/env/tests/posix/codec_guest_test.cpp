// nn::codec Opus decoders under guest code, fed real packets that libopus's
// encoder and repacketizer make at test time (SILK, hybrid and CELT; 2.5 to
// 60 ms frames; code-3 packets up to 120 ms; padding; multi-stream). Every
// decode must report what libopus's own decoder reports natively for the same
// packet and decoder: the bytes consumed and the samples per channel. The
// host decodes to silence, so the PCM must be exactly that many zero sample
// frames, with the byte after them untouched.

#include <gtest/gtest.h>
#include <opus.h>
#include <opus_multistream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/guest/crt_guest.h"

namespace qv::boot {
namespace {

// Compares the host's Opus handlers with libopus by generating C source, running it as a guest and
// matching its log line by line. In the main test, make_packets produces the data, native_samples
// gets libopus's answer, and both are printed into a guest table and an expected list in the same
// order. The other two tests run fixed sources for edge cases and for calls that end the run. This
// prefix holds the guest state they share: fill must run before a decode, or silence_of and
// untouched would judge bytes left by an earlier call. The output buffer has room for 8 channels
// of 5760 16-bit samples plus 64 bytes.
constexpr std::string_view kCodecDeclarations = R"(
typedef unsigned long u64;
typedef unsigned char u8;
typedef struct { int rate, channels, streams, coupled, at, size; } Entry;
extern long work_size(int, int) __asm__("_ZN2nn5codec28GetOpusDecoderWorkBufferSizeEii");
extern long work_size_hw(int, int, int) __asm__("_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii");
extern long work_size_ms(int, int, int, int) __asm__("_ZN2nn5codec39GetOpusMultiStreamDecoderWorkBufferSizeEiiii");
extern long work_size_ms_hw(int, int, int, int, int)
    __asm__("_ZN2nn5codec47GetHardwareOpusMultiStreamDecoderWorkBufferSizeEiiiii");
extern int init(void*, int, int, void*, u64) __asm__("_ZN2nn5codec21InitializeOpusDecoderEPNS0_15OpusDecoderTypeEiiPvm");
extern int init_hw(void*, int, int, void*, u64, int)
    __asm__("_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi");
extern int init_ms(void*, int, int, int, int, const u8*, void*, u64)
    __asm__("_ZN2nn5codec32InitializeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeEiiiiPKhPvm");
extern int init_ms_hw(void*, int, int, int, int, const u8*, void*, u64, int)
    __asm__("_ZN2nn5codec40InitializeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeEiiiiPKhPvmi");
extern void finalize(void*) __asm__("_ZN2nn5codec19FinalizeOpusDecoderEPNS0_15OpusDecoderTypeE");
extern void finalize_ms_hw(void*)
    __asm__("_ZN2nn5codec38FinalizeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE");
extern int reset(void*) __asm__("_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE");
extern int sample_rate(const void*) __asm__("_ZN2nn5codec24GetOpusDecoderSampleRateEPKNS0_15OpusDecoderTypeE");
extern int channel_count(const void*) __asm__("_ZN2nn5codec26GetOpusDecoderChannelCountEPKNS0_15OpusDecoderTypeE");
extern int channel_count_ms_hw(const void*)
    __asm__("_ZN2nn5codec45GetHardwareOpusMultiStreamDecoderChannelCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE");
extern int total_streams(const void*)
    __asm__("_ZN2nn5codec41GetOpusMultiStreamDecoderTotalStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE");
extern int stereo_streams(const void*)
    __asm__("_ZN2nn5codec42GetOpusMultiStreamDecoderStereoStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE");
extern int decode(void*, u64*, int*, short*, u64, const void*, u64)
    __asm__("_ZN2nn5codec21DecodeOpusInterleavedEPNS0_15OpusDecoderTypeEPmPiPsmPKvm");
extern int decode_hw(void*, u64*, int*, short*, u64, const void*, u64)
    __asm__("_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm");
extern int decode_ms(void*, u64*, int*, short*, u64, const void*, u64)
    __asm__("_ZN2nn5codec32DecodeOpusMultiStreamInterleavedEPNS0_26OpusMultiStreamDecoderTypeEPmPiPsmPKvm");
extern int decode_ms_hw(void*, u64*, int*, short*, u64, const void*, u64)
    __asm__("_ZN2nn5codec44DecodeOpusMultiStreamInterleavedWithHardwareEPNS0_34HardwareOpusMultiStreamDecoderTypeEPmPiPsmPKvm");
extern void host_record(long);
extern void host_record_hex(u64);

static u64 decoder[32];
static u8 work[4096] __attribute__((unused));
static const u8 mapping[8] __attribute__((unused)) = {0, 1, 2, 3, 4, 5, 6, 7};
static u8 out[2 * 8 * 5760 + 64] __attribute__((aligned(16)));
static u64 consumed;
static int count;

__attribute__((unused)) static void fill(void) {
  for (u64 i = 0; i < sizeof out; ++i) out[i] = 0xab;
  consumed = 0x5555;
  count = -7;
}
/* 1 when the first n bytes are zero and every byte after them is as fill left it. */
__attribute__((unused)) static long silence_of(u64 n) {
  u8 bad = 0;
  if (n > sizeof out) return 0;
  for (u64 i = 0; i < n; ++i) bad |= out[i];
  for (u64 i = n; i < sizeof out; ++i) bad |= out[i] ^ 0xab;
  return bad == 0;
}
__attribute__((unused)) static long untouched(void) { return silence_of(0) && consumed == 0x5555 && count == -7; }
)";

// The table's part: each packet decoded once with room for 120 ms, then once
// with one byte too few.
constexpr std::string_view kTableBody = R"(
static int call(int kind, u64 room, const void* packet, u64 size) {
  short* pcm = (short*)out;
  if (kind == 0) return decode(decoder, &consumed, &count, pcm, room, packet, size);
  if (kind == 1) return decode_hw(decoder, &consumed, &count, pcm, room, packet, size);
  if (kind == 2) return decode_ms(decoder, &consumed, &count, pcm, room, packet, size);
  return decode_ms_hw(decoder, &consumed, &count, pcm, room, packet, size);
}
__attribute__((section(".text.qv_entry"))) long nnMain(void) {
  for (int i = 0; i < (int)(sizeof entries / sizeof entries[0]); ++i) {
    const Entry* e = &entries[i];
    const int kind = (e->streams ? 2 : 0) + (i & 1);  /* software or hardware, single or multi-stream */
    if (kind == 0) init(decoder, e->rate, e->channels, work, sizeof work);
    else if (kind == 1) init_hw(decoder, e->rate, e->channels, work, sizeof work, 0);
    else if (kind == 2) init_ms(decoder, e->rate, e->channels, e->streams, e->coupled, mapping, work, sizeof work);
    else init_ms_hw(decoder, e->rate, e->channels, e->streams, e->coupled, mapping, work, sizeof work, 0);
    fill();
    host_record(call(kind, sizeof out, packets + e->at, e->size));
    host_record((long)consumed);
    host_record(count);
    const u64 bytes = 2ul * e->channels * (u64)count;
    host_record(silence_of(bytes));
    fill();
    host_record(call(kind, bytes - 1, packets + e->at, e->size));
    host_record(untouched());
    finalize(decoder);
  }
  return 0;
}
)";

// Fixed cases: configuration getters, framing refusals, odd channel counts.
constexpr std::string_view kEdgeSource = R"(
static const u8 stereo_20ms[108] = {0, 0, 0, 100, 1, 2, 3, 4, 0xfc};
static const u8 silk_3x20ms[10] = {0, 0, 0, 2, 0, 0, 0, 0, 0x0b, 0x83};
static const u8 silk_no_count[9] = {0, 0, 0, 1, 0, 0, 0, 0, 0x0b};
static const u8 no_frames[10] = {0, 0, 0, 2, 0, 0, 0, 0, 0x83, 0xc0};
static const u8 over_120ms[10] = {0, 0, 0, 2, 0, 0, 0, 0, 0x83, 0x31};
static const u8 empty[16] = {0, 0, 0, 0};
static const u8 celt_2ms5[9] = {0, 0, 0, 1, 0, 0, 0, 0, 0x80};

static void refused(const void* packet, u64 size) {
  fill();
  host_record(decode(decoder, &consumed, &count, (short*)out, sizeof out, packet, size));
  host_record(untouched());
}

__attribute__((section(".text.qv_entry"))) long nnMain(void) {
  host_record(work_size(48000, 2) + work_size_hw(48000, 2, 0) + work_size_ms(48000, 6, 4, 2) +
              work_size_ms_hw(48000, 6, 4, 2, 0));                                 /* 4 x 4096 */
  init(decoder, 48000, 2, work, sizeof work);
  host_record(sample_rate(decoder)); host_record(channel_count(decoder));
  host_record(total_streams(decoder)); host_record(stereo_streams(decoder));     /* 48000 2 1 1 */
  init(decoder, 24000, 1, work, sizeof work);                                    /* replaces the record */
  host_record(reset(decoder));
  host_record(sample_rate(decoder)); host_record(channel_count(decoder));
  host_record(total_streams(decoder)); host_record(stereo_streams(decoder));     /* 0 24000 1 1 0 */
  init_ms_hw(decoder + 8, 48000, 6, 4, 2, mapping, work, sizeof work, 0);
  host_record(channel_count_ms_hw(decoder + 8)); host_record(total_streams(decoder + 8));
  host_record(stereo_streams(decoder + 8));                                      /* 6 4 2 */
  finalize_ms_hw(decoder + 8);
  finalize(decoder + 8);                                                         /* twice: nothing happens */

  init(decoder, 48000, 2, work, sizeof work);
  fill();
  host_record(decode(decoder, &consumed, &count, (short*)out, sizeof out, stereo_20ms, sizeof stereo_20ms));
  host_record((long)consumed); host_record(count); host_record(silence_of(3840)); /* 0 108 960 1 */
  fill();
  host_record(decode(decoder, &consumed, &count, (short*)out, 3839, stereo_20ms, sizeof stereo_20ms));
  host_record(untouched());                                                      /* 28191 1 */
  fill();
  host_record(decode(decoder, &consumed, &count, (short*)out, sizeof out, silk_3x20ms, sizeof silk_3x20ms));
  host_record(count);                                                            /* 0 2880 */

  refused((const void*)0xfffffffffffff000ul, 7);    /* under 8 bytes: memory is not read */
  refused(empty, sizeof empty);                      /* G = 0 */
  refused(stereo_20ms, 107);                         /* G + 8 past the input */
  refused(silk_no_count, sizeof silk_no_count);      /* code 3 without its count byte */
  refused(no_frames, sizeof no_frames);              /* code 3 of zero frames */
  refused(over_120ms, sizeof over_120ms);            /* 49 x 2.5 ms */

  init(decoder, 48000, 0, work, sizeof work);        /* 0 channels count as 1 */
  fill();
  host_record(decode(decoder, &consumed, &count, (short*)out, sizeof out, celt_2ms5, sizeof celt_2ms5));
  host_record(count); host_record(silence_of(240));                               /* 0 120 1 */
  init(decoder, 48000, -1, work, sizeof work);       /* 2^33 - 2 bytes a sample frame: no wrap */
  refused(celt_2ms5, sizeof celt_2ms5);
  init_ms(decoder, 48000, 0x7fffffff, 1, 0, mapping, work, sizeof work);
  fill();
  host_record(decode_ms(decoder, &consumed, &count, (short*)out, 0xfffffffffff, celt_2ms5, sizeof celt_2ms5));
  return 0;  /* not reached: 120 x 2^32 - 240 bytes of silence do not fit guest memory */
}
)";

// Each ends the run; STOP selects which.
constexpr std::string_view kStopSource = R"(
static const u8 celt_120ms[10] __attribute__((unused)) = {0, 0, 0, 2, 0, 0, 0, 0, 0xfb, 0x06};
__attribute__((section(".text.qv_entry"))) long nnMain(void) {
  host_record_hex((u64)decoder);
#if STOP == 0
  init(decoder, 48000, 2, work, sizeof work);
  finalize(decoder);
  return sample_rate(decoder);
#elif STOP == 1
  return decode(decoder, &consumed, &count, (short*)out, sizeof out, celt_120ms, sizeof celt_120ms);
#elif STOP == 2
  init(decoder, 48000, 1000000, work, sizeof work);  /* 11,520,000,000 bytes of silence */
  return decode(decoder, &consumed, &count, (short*)out, ~0ul, celt_120ms, sizeof celt_120ms);
#else
  init(decoder, 48000, 2, work, sizeof work);
  return decode(decoder, &consumed, &count, (short*)out, sizeof out, (const void*)0xfffffffffffff000ul, 100);
#endif
}
)";

// ---- Packets from libopus -----------------------------------------------------

struct Packet {
  // The bare Opus packet. The 8-byte header the decoder expects is added later by framed, so sizes
  // given to the guest are 8 larger than this one.
  std::vector<uint8_t> bytes;
  int rate = 48000;  // the encoder's
  // Together with the rate this also configures the first decoder each packet is tried with.
  int channels = 2;
  // Zero marks an ordinary packet. Both native_samples and the guest's table loop use this value
  // to choose between the single-stream and multi-stream functions.
  int streams = 0;  // multi-stream: streams and coupled streams
  int coupled = 0;
};

// Makes interleaved test sound in which each channel has its own pitch, 330 Hz for the first and
// 110 Hz more for each one after it. The two sines peak at 9000 + 3000 = 12000 at most, well
// inside 16 bits.
std::vector<int16_t> tone(int rate, int channels, int frames, int start) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      // Time counts from the start of the whole tone and not of this block. With 960-sample blocks
      // at 48 kHz, block 1 begins at 0.02 s, just where block 0 ended, so the encoder sees no jump
      // between packets.
      const double t = double(start + i) / rate;
      pcm[size_t(i) * channels + c] =
          static_cast<int16_t>(9000 * std::sin(2 * M_PI * (330 + 110 * c) * t) + 3000 * std::sin(2 * M_PI * 2700 * t));
    }
  return pcm;
}

// `packets` packets of `frame` samples each, from one encoder over a continuing tone.
std::vector<std::vector<uint8_t>> encode(int rate, int channels, int application, int bitrate, int frame, int packets,
                                         int bandwidth = OPUS_AUTO) {
  // One encoder makes all the packets of a call, so they share its settings. repacketize depends
  // on that, because libopus joins only packets of the same mode, bandwidth, frame length and
  // channel layout.
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(rate, channels, application, &error);
  EXPECT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  // Left on automatic, the encoder picks the bandwidth itself. The hybrid cases force
  // super-wideband.
  if (bandwidth != OPUS_AUTO) opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(bandwidth));
  std::vector<std::vector<uint8_t>> out;
  for (int p = 0; p < packets; ++p) {
    const auto pcm = tone(rate, channels, frame, p * frame);
    std::vector<uint8_t> bytes(4000);
    // frame counts samples per channel, not the total in pcm. The result is the packet's length in
    // bytes, or a negative error code.
    const int n = opus_encode(enc, pcm.data(), frame, bytes.data(), static_cast<opus_int32>(bytes.size()));
    EXPECT_GT(n, 0) << "opus_encode " << rate << " " << frame;
    // The expectation above does not end the function, and a negative n passed to resize would
    // turn into an enormous size. A failed encode leaves an empty packet instead.
    bytes.resize(std::max(n, 0));
    out.push_back(std::move(bytes));
  }
  // The encoder is a plain C handle with no owner object, so the function has no early return that
  // would skip this call.
  opus_encoder_destroy(enc);
  return out;
}

// Joins several packets into one. The repacketizer keeps pointers into the parts and does not copy
// them, so they have to stay alive and unchanged until opus_repacketizer_out has written the
// result. A temporary passed as the argument lives long enough.
std::vector<uint8_t> repacketize(const std::vector<std::vector<uint8_t>>& parts) {
  OpusRepacketizer* rp = opus_repacketizer_create();
  for (const auto& p : parts)
    EXPECT_EQ(opus_repacketizer_cat(rp, p.data(), static_cast<opus_int32>(p.size())), OPUS_OK);
  std::vector<uint8_t> bytes(20000);
  const int n = opus_repacketizer_out(rp, bytes.data(), static_cast<opus_int32>(bytes.size()));
  EXPECT_GT(n, 0);
  // As in encode, a negative error code must not reach resize as a huge unsigned number.
  bytes.resize(std::max(n, 0));
  opus_repacketizer_destroy(rp);
  return bytes;
}

// Collects the single-stream packets first and the two multi-stream packets last. The test relies
// on the encoder to choose the modes and checks afterwards that all of them turned up.
std::vector<Packet> make_packets() {
  std::vector<Packet> packets;
  // Leaves streams and coupled at their default of 0, which makes the packet single-stream.
  auto add = [&](std::vector<uint8_t> bytes, int rate, int channels) {
    packets.push_back({std::move(bytes), rate, channels});
  };
  // CELT: every frame length, stereo at 48 kHz (the last packet of a few, past the encoder's start).
  for (const int frame : {120, 240, 480, 960, 1920, 2880})
    add(encode(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, 96000, frame, 3).back(), 48000, 2);
  // SILK: mono voice at 16 kHz, 10 to 60 ms.
  for (const int frame : {160, 320, 640, 960})
    add(encode(16000, 1, OPUS_APPLICATION_VOIP, 12000, frame, 3).back(), 16000, 1);
  // Hybrid: super-wideband voice at 48 kHz, 10 and 20 ms.
  for (const int frame : {480, 960})
    add(encode(48000, 1, OPUS_APPLICATION_VOIP, 24000, frame, 3, OPUS_BANDWIDTH_SUPERWIDEBAND).back(), 48000, 1);
  // Code-3 packets from the repacketizer: 3 x 20 ms, 6 x 20 ms, 48 x 2.5 ms, 2 x 60 ms SILK, 12 x 10 ms hybrid.
  add(repacketize(encode(48000, 2, OPUS_APPLICATION_AUDIO, 64000, 960, 3)), 48000, 2);
  // 6 x 960 = 5760 samples, exactly 120 ms at 48 kHz. This is the longest an Opus packet may last,
  // and one more part would be refused by the repacketizer.
  add(repacketize(encode(48000, 2, OPUS_APPLICATION_AUDIO, 64000, 960, 6)), 48000, 2);
  add(repacketize(encode(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, 128000, 120, 48)), 48000, 2);
  // Frame lengths are in samples at the encoder's rate, so 960 at 16 kHz is 60 ms. The joined
  // packet gives 1920 samples at 16 kHz, 960 at 8 kHz and 2880 at 24 kHz.
  add(repacketize(encode(16000, 1, OPUS_APPLICATION_VOIP, 12000, 960, 2)), 16000, 1);
  add(repacketize(encode(48000, 1, OPUS_APPLICATION_VOIP, 24000, 480, 12, OPUS_BANDWIDTH_SUPERWIDEBAND)), 48000, 1);
  // A 20 ms packet padded by 40 bytes: code 3 with padding.
  {
    auto bytes = encode(48000, 2, OPUS_APPLICATION_AUDIO, 64000, 960, 2).back();
    // Taken before the resize, because the padding call needs the old length as well as the new
    // one.
    const auto len = static_cast<opus_int32>(bytes.size());
    // Padding happens in place, so the vector must already have the final size. The sample count
    // stays that of a 20 ms packet, while the consumed byte count has to include the 40 extra
    // bytes.
    bytes.resize(bytes.size() + 40);
    EXPECT_EQ(opus_packet_pad(bytes.data(), len, len + 40), OPUS_OK);
    add(std::move(bytes), 48000, 2);
  }
  // Multi-stream: four channels in two coupled streams, 20 ms and 10 ms.
  for (const int frame : {960, 480}) {
    // Output channel i takes decoded channel i. Two coupled streams supply two channels each, so
    // stream 0 feeds channels 0 and 1 and stream 1 feeds 2 and 3.
    const unsigned char map[4] = {0, 1, 2, 3};
    int error = 0;
    OpusMSEncoder* enc = opus_multistream_encoder_create(48000, 4, 2, 2, map, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<uint8_t> bytes(8000);
    int n = 0;
    // Both rounds write into the same buffer, so only the second packet and its length are kept.
    for (int p = 0; p < 2; ++p)
      n = opus_multistream_encode(enc, tone(48000, 4, frame, p * frame).data(), frame, bytes.data(),
                                  static_cast<opus_int32>(bytes.size()));
    EXPECT_GT(n, 0);
    bytes.resize(std::max(n, 0));
    opus_multistream_encoder_destroy(enc);
    // Set directly and not through add, because the stream counts are needed here: 2 streams, both
    // coupled, for 4 channels.
    packets.push_back({std::move(bytes), 48000, 4, 2, 2});
  }
  return packets;
}

// A decoder configuration for one packet, and what libopus decodes natively.
struct Entry {
  // Index into the packet list, and into the offsets computed in the same order. Several entries
  // can point to one packet, so its bytes are written into the guest source once. The guest text
  // has its own Entry with other fields, and the table rows follow that one.
  size_t packet;
  int rate, channels;
  int samples;  // libopus's count per channel
};

// Decodes one packet with a fresh decoder, so nothing from an earlier packet carries over. The
// guest loop likewise sets up its decoder again for each entry.
int native_samples(const Packet& p, int rate, int channels) {
  int error = 0;
  // 5760 samples per channel is 120 ms at 48 kHz, the highest rate used, so the packet always fits
  // at lower rates too.
  std::vector<int16_t> pcm(static_cast<size_t>(5760) * channels);
  const auto len = static_cast<opus_int32>(p.bytes.size());
  int n = 0;
  if (p.streams) {
    // Has four entries, and libopus reads one for each channel, so a multi-stream packet with more
    // than four channels needs a longer map here.
    const unsigned char map[4] = {0, 1, 2, 3};
    OpusMSDecoder* dec = opus_multistream_decoder_create(rate, channels, p.streams, p.coupled, map, &error);
    EXPECT_EQ(error, OPUS_OK);
    // Returns samples per channel, not the total over all channels, which is also what the guest's
    // count must hold. The final 0 turns off forward error correction, so the packet itself is
    // decoded.
    n = opus_multistream_decode(dec, p.bytes.data(), len, pcm.data(), 5760, 0);
    opus_multistream_decoder_destroy(dec);
  } else {
    OpusDecoder* dec = opus_decoder_create(rate, channels, &error);
    EXPECT_EQ(error, OPUS_OK);
    n = opus_decode(dec, p.bytes.data(), len, pcm.data(), 5760, 0);
    opus_decoder_destroy(dec);
  }
  EXPECT_GT(n, 0) << "libopus refused a packet of its own encoder";
  return n;
}

// The game's framing: big-endian payload size, a word not read, the payload.
std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
  // The size field covers the payload alone, without the 8 header bytes, while the decoder's
  // consumed count covers both.
  const auto g = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out(payload.size() + 8);
  // Most significant byte first, so a payload of 300 bytes starts 00 00 01 2c. The second word is
  // non-zero on purpose-neutral data: a handler that added it to the size would report a wrong
  // consumed count.
  const uint8_t header[8] = {uint8_t(g >> 24), uint8_t(g >> 16), uint8_t(g >> 8), uint8_t(g), 0x12, 0x34, 0x56, 0x78};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}

TEST(CodecGuest, EncodedPacketsReportWhatLibopusDecodes) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  const auto packets = make_packets();

  // The packets cover the three modes and the code-3 framing.
  bool silk = false, hybrid = false, celt = false, code3 = false;
  for (const auto& p : packets) {
    // The top five bits of the first byte select mode, bandwidth and frame length: below 12 is
    // SILK, 12 to 15 hybrid, 16 and up CELT. The low two bits tell how frames are packed. For
    // example, 0xfc gives 31, so CELT, with code 0, and 0x0b gives 1, so SILK, with code 3.
    const int config = p.bytes[0] >> 3;
    silk |= config < 12;
    hybrid |= config >= 12 && config < 16;
    celt |= config >= 16;
    code3 |= (p.bytes[0] & 3) == 3;
  }
  // The encoder chooses the mode itself, so a different choice would quietly shrink what the test
  // covers. This makes such a loss visible.
  EXPECT_TRUE(silk && hybrid && celt && code3);

  // The position in this list matters, because the guest uses the software functions for even
  // entries and the hardware ones for odd entries. Three entries per single-stream packet make
  // neighbouring packets alternate. The two multi-stream entries come last and side by side, so
  // one of them goes each way.
  std::vector<Entry> entries;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    // The first entry uses the encoder's own rate and channel count. Multi-stream packets get just
    // this one, since their streams and channel map are tied to four channels.
    entries.push_back({i, p.rate, p.channels, native_samples(p, p.rate, p.channels)});
    // The same packet through decoders of another rate and channel count.
    if (!p.streams)
      for (const auto& [rate, channels] : {std::pair{8000, 1}, std::pair{24000, 2}})
        entries.push_back({i, rate, channels, native_samples(p, rate, channels)});
  }

  // C source text: the framed packets as one long byte list, and one initialiser row per entry.
  std::string bytes, table;
  std::vector<size_t> at;
  size_t offset = 0;
  for (const auto& p : packets) {
    // Stored before the offset moves on, so it is where this packet's header begins.
    at.push_back(offset);
    // Writes each byte as 0x and two digits. The comma after the last one is allowed in a C
    // initialiser.
    for (uint8_t b : framed(p.bytes)) bytes += fmt::format("{:#04x},", b);
    // The 8 is the header from framed. Without it, every later row would point into the wrong
    // packet.
    offset += p.bytes.size() + 8;
  }
  std::vector<std::string> expected;
  for (const auto& e : entries) {
    const auto& p = packets[e.packet];
    const size_t size = p.bytes.size() + 8;
    table += fmt::format("{{{}, {}, {}, {}, {}, {}}},\n", e.rate, e.channels, p.streams, p.coupled, at[e.packet], size);
    // Six records per entry, in the order the guest makes them: result 0, bytes consumed, samples
    // per channel, silence confirmed, then 28191 and "untouched" for the call with one byte too
    // little room. For 960 stereo samples the output takes 3840 bytes, so that second call offers
    // 3839.
    for (auto v : {0, int(size), e.samples, 1, 28191, 1}) expected.push_back(std::to_string(v));
  }
  // Doubled braces in the format string come out as single ones, giving the C arrays their braces.
  // The inserted texts are arguments and are not scanned, so the braces in the guest code need no
  // doubling.
  const std::string source = fmt::format(
      "{}\nstatic const u8 packets[] = {{{}}};\nstatic const Entry entries[] = {{\n{}}};\n{}", kCodecDeclarations, bytes,
      table, kTableBody);
  auto run = testing::run_crt_guest("codec-packets", source, {});
  ASSERT_TRUE(run) << run.error().text();
  // An empty stop text means the guest ran to its end. Checked apart from the log, so a run that
  // broke off also shows its reason.
  EXPECT_EQ(run->stop, "");
  EXPECT_EQ(run->report.host_log, expected);
}

TEST(CodecGuest, ConfigurationFramingAndChannelCounts) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto run = testing::run_crt_guest("codec-edges", fmt::format("{}{}", kCodecDeclarations, kEdgeSource), {});
  ASSERT_TRUE(run) << run.error().text();
  // Follows the host_record calls of kEdgeSource, whose trailing comments give most of the values.
  // The first is 4 x 4096 = 16384. The six pairs of 28191 and 1 are the refused packets, each
  // leaving the outputs as fill set them. The last pair is the decoder with -1 channels, whose
  // output is too large for the room offered. The final decode ends the run, so it adds no record.
  const std::vector<std::string> expected = {
      "16384", "48000", "2", "1", "1", "0", "24000", "1", "1", "0", "6", "4", "2",
      "0", "108", "960", "1", "28191", "1", "0", "2880",
      "28191", "1", "28191", "1", "28191", "1", "28191", "1", "28191", "1", "28191", "1",
      "0", "120", "1", "28191", "1"};
  EXPECT_EQ(run->report.host_log, expected);
  // 120 samples x 0x7fffffff channels x 2 bytes = 515396075280. The room the guest claims is
  // larger still, so the call gets past the room check and is stopped by the memory range. The
  // address depends on where the buffer was placed, so only the text before it is compared.
  EXPECT_NE(run->stop.find("host write of 515396075280 bytes at 0x"), std::string::npos) << run->stop;
}

// Each case compiles the same source with another STOP value, because each of these calls ends its
// run. Cases 0 and 1 expect the same text: a finalized decoder counts as one that was never set
// up. In case 2 the size is 5760 samples x 1000000 channels x 2 bytes, and in case 3 the read that
// fails is that of the 8-byte header.
TEST(CodecGuest, StopsNameTheDecoderOrTheRange) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  struct Case {
    int stop;
    const char* text;  // after the decoder's address is known: {} is it
  } cases[] = {
      {0, "Opus decoder 0x{} was never initialised"},
      {1, "Opus decoder 0x{} was never initialised"},
      {2, "host write of 11520000000 bytes at 0x"},
      {3, "host read of 8 bytes at 0xfffffffffffff000 is outside guest memory"},
  };
  for (const auto& c : cases) {
    const std::string source = fmt::format("{}{}", kCodecDeclarations, kStopSource);
    auto run = testing::run_crt_guest(fmt::format("codec-stop{}", c.stop), source,
                                      {.cflags = {fmt::format("-DSTOP={}", c.stop)}});
    ASSERT_TRUE(run) << run.error().text();
    // The guest records its decoder's address before anything else and nothing after it, so
    // exactly one line is expected. The next line also needs it to exist.
    ASSERT_EQ(run->report.host_log.size(), 1u) << c.stop;
    // The record has no 0x, which is why the texts supply it. Cases 2 and 3 have no placeholder,
    // and fmt ignores the unused argument. The pattern comes from a table at run time, hence
    // fmt::runtime.
    const std::string text = fmt::format(fmt::runtime(c.text), run->report.host_log[0]);
    EXPECT_NE(run->stop.find(text), std::string::npos) << c.stop << ": " << run->stop;
  }
}

}  // namespace
}  // namespace qv::boot
