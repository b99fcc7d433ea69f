// Opus decoders on the host: libopus reads the TOC and frame-count bytes, the
// handlers keep the configuration and write silence of the packet's length.
// Sizes from the guest are 64-bit and every product is checked, so a huge
// channel count or output size cannot wrap into a small write.

#include "qv-boot/env/codec.h"

#include <opus.h>

#include <algorithm>
#include <cstring>

#include "qv-boot/hle/abi.h"
#include "qv-core/bytes.h"

namespace qv::boot::codec {
namespace {

using lift::Interpreter;

// The packet's samples per channel at 48 kHz, where every Opus frame length
// is a whole number of samples; nothing where libopus calls it invalid.
std::optional<uint64_t> samples_at_48k(std::span<const uint8_t> payload) {
  // Shared by decode and opus_packet_samples. An empty payload is rejected here, before libopus is
  // given a pointer to it.
  if (payload.empty()) return std::nullopt;
  // Only the TOC and count bytes matter to the count.
  const auto length = static_cast<opus_int32>(std::min<size_t>(payload.size(), 2));
  // The first byte gives the frame length and, for most packets, the frame count; packets with an
  // arbitrary count keep it in the second byte. libopus reports a malformed packet as a negative
  // number.
  const int samples = opus_packet_get_nb_samples(payload.data(), length, 48000);
  if (samples < 0) return std::nullopt;
  return static_cast<uint64_t>(samples);
}

// Chooses which stored value a getter returns; get_field takes it as a template argument.
enum class Field { SampleRate, ChannelCount, TotalStreams, StereoStreams };

// Returns a copy, so callers can use the record outside the state access. A decoder that was
// finalized is gone from the map and fails in the same way as one never set up.
Result<OpusDecoderRecord> find_record(Interpreter& interp, uint64_t decoder) {
  auto record = with_family_state<OpusDecoders>(interp, [&](OpusDecoders& s) -> std::optional<OpusDecoderRecord> {
    const auto it = s.decoders.find(decoder);
    if (it == s.decoders.end()) return std::nullopt;
    return it->second;
  });
  if (!record) return fail("Opus decoder {:#x} was never initialised", decoder);
  return *record;
}

Result<uint64_t> opus_decoder_field(Interpreter& interp, Field field) {
  const OpusDecoderRecord r = QV_TRY(find_record(interp, arg_u64(interp, 0)));
  switch (field) {
    case Field::SampleRate: return r.sample_rate;
    case Field::ChannelCount: return r.channel_count;
    case Field::TotalStreams: return r.total_stream_count;
    case Field::StereoStreams: return r.stereo_stream_count;
  }
  // Reached only by a value outside the four enumerators, since each of those returns in the
  // switch.
  return 0;
}

// Turns each Field into a separate function with the plain handler signature, so that it can be
// named as the template argument of hle_handler in the table.
template <Field F>
Result<uint64_t> get_field(Interpreter& interp) {
  return opus_decoder_field(interp, F);
}

// The key is the guest address of the decoder object in x0. Initialising the same address again
// replaces the old configuration.
void set_record(Interpreter& interp, const OpusDecoderRecord& record) {
  with_family_state<OpusDecoders>(interp, [&](OpusDecoders& s) { s.decoders[arg_u64(interp, 0)] = record; });
}

// The single-stream form gets no stream counts from the guest, so they are derived: one stream in
// total, which is stereo exactly when there are two channels. A mono decoder at 48000 Hz is stored
// as {48000, 1, 1, 0} and a stereo one as {48000, 2, 1, 1}.
Result<uint64_t> initialize(Interpreter& interp) {
  const uint32_t channels = arg_u32(interp, 2);
  set_record(interp, {arg_u32(interp, 1), channels, 1, channels == 2 ? 1u : 0u});
  return 0;
}

// Here the guest passes both stream counts, in x3 and x4. They are stored as given, and the
// channel mapping after them is not read.
Result<uint64_t> initialize_multi_stream(Interpreter& interp) {
  set_record(interp, {arg_u32(interp, 1), arg_u32(interp, 2), arg_u32(interp, 3), arg_u32(interp, 4)});
  return 0;
}

// Finalizing an unknown decoder does nothing. Afterwards decode and the getters fail for this
// address until it is initialised again.
Result<uint64_t> finalize(Interpreter& interp) {
  with_family_state<OpusDecoders>(interp, [&](OpusDecoders& s) { s.decoders.erase(arg_u64(interp, 0)); });
  return 0;
}

// Checks the packet, works out its length in samples, and fills the output with that much silence.
// A bad packet or a too small output buffer is an ordinary result code for the guest, while an
// unknown decoder or an inaccessible guest range fails the call itself.
Result<uint64_t> decode(Interpreter& interp) {
  const OpusDecoderRecord record = QV_TRY(find_record(interp, arg_u64(interp, 0)));
  const uint64_t consumed_at = arg_u64(interp, 1), count_at = arg_u64(interp, 2);
  const uint64_t pcm_at = arg_u64(interp, 3), pcm_bytes = arg_u64(interp, 4);
  const uint64_t packet_at = arg_u64(interp, 5), packet_bytes = arg_u64(interp, 6);
  // One interleaved sample frame of 16-bit samples; a channel count of 0 counts as 1.
  const uint64_t frame_bytes = 2 * uint64_t{std::max<uint32_t>(record.channel_count, 1)};
  auto& memory = interp.machine.memory;

  // Each packet begins with an 8-byte header, of which the first four bytes hold the payload
  // length; the other four are not used.
  if (packet_bytes < 8) return kOpusInvalidPacket;
  const auto header = QV_TRY(guest_read_view(memory, packet_at, 8));
  uint32_t payload_bytes = 0;  // big-endian
  // The bytes 00 00 01 2C give 0x12C, a payload of 300 bytes.
  for (int i = 0; i < 4; ++i) payload_bytes = payload_bytes << 8 | header[i];
  // The addition is done in 64 bits, so a length near 2^32 cannot wrap and pass the test. A packet
  // may be longer than header plus payload; the extra bytes are not counted as consumed.
  if (payload_bytes == 0 || uint64_t{payload_bytes} + 8 > packet_bytes) return kOpusInvalidPacket;
  // Maps at most the two bytes that samples_at_48k looks at, so the rest of the payload need not
  // be readable.
  const auto payload = QV_TRY(guest_read_view(memory, packet_at + 8, std::min<uint32_t>(payload_bytes, 2)));

  // libopus decodes no packet of zero frames, so neither does the host.
  const auto at_48k = samples_at_48k(payload);
  if (!at_48k || *at_48k == 0) return kOpusInvalidPacket;
  // A 20 ms packet has 960 samples at 48 kHz, so a 16000 Hz decoder gives 960 x 16000 / 48000 =
  // 320 per channel. In stereo that is 320 x 4 = 1280 bytes of silence.
  const uint64_t samples = *at_48k * record.sample_rate / 48000;
  uint64_t silence_bytes = 0;
  if (__builtin_mul_overflow(frame_bytes, samples, &silence_bytes) || silence_bytes > pcm_bytes)
    return kOpusInvalidPacket;

  // Every range is checked before the first byte is written.
  const auto pcm = QV_TRY(guest_write_view(memory, pcm_at, silence_bytes));
  const auto consumed = QV_TRY(guest_write_view(memory, consumed_at, 8));
  const auto count = QV_TRY(guest_write_view(memory, count_at, 4));
  std::memset(pcm.data(), 0, pcm.size());
  // Nothing can fail from here on, so the guest sees all three outputs or none. The consumed size
  // covers header and payload, 308 bytes for a 300-byte payload, and the count is per channel.
  store_le<uint64_t>(consumed.data(), uint64_t{payload_bytes} + 8);
  store_le<uint32_t>(count.data(), static_cast<uint32_t>(samples));
  return 0;
}

}  // namespace

// Takes the bare payload, without the 8-byte header that decode strips. A 2.5 ms frame at 44100 Hz
// gives 120 x 44100 / 48000 = 110.25, returned as 110. Unlike decode, it passes a count of zero on
// to the caller.
std::optional<uint64_t> opus_packet_samples(std::span<const uint8_t> payload, uint32_t sample_rate) {
  // At 48 kHz a frame of d x 2.5 ms holds d x 120 samples, so scaling the
  // count is (d x rate x frames) / 400 rounded down, exact at any rate.
  const auto at_48k = samples_at_48k(payload);
  if (!at_48k) return std::nullopt;
  return *at_48k * sample_rate / 48000;
}

namespace {

constexpr std::string_view kOpus = "Opus on the host: correct sample counts, decoded as silence until mixing lands";
// The software and hardware names can share handlers because the arguments those handlers read sit
// in the same registers in both forms; the hardware ones only add a trailing argument. Reset
// merely returns zero: the record holds configuration alone, so there is no decoding history to
// clear.
constexpr HleTableRow kOpusRows[] = {
    {"_ZN2nn5codec28GetOpusDecoderWorkBufferSizeEii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec39GetOpusMultiStreamDecoderWorkBufferSizeEiiii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec47GetHardwareOpusMultiStreamDecoderWorkBufferSizeEiiiii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec21InitializeOpusDecoderEPNS0_15OpusDecoderTypeEiiPvm", hle_handler<initialize>, kOpus},
    {"_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi", hle_handler<initialize>, kOpus},
    {"_ZN2nn5codec32InitializeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeEiiiiPKhPvm", hle_handler<initialize_multi_stream>, kOpus},
    {"_ZN2nn5codec40InitializeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeEiiiiPKhPvmi", hle_handler<initialize_multi_stream>, kOpus},
    {"_ZN2nn5codec19FinalizeOpusDecoderEPNS0_15OpusDecoderTypeE", hle_handler<finalize>, kOpus},
    {"_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", hle_handler<finalize>, kOpus},
    {"_ZN2nn5codec30FinalizeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeE", hle_handler<finalize>, kOpus},
    {"_ZN2nn5codec38FinalizeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_handler<finalize>, kOpus},
    {"_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec27ResetOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec35ResetHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec24GetOpusDecoderSampleRateEPKNS0_15OpusDecoderTypeE", hle_handler<get_field<Field::SampleRate>>, kOpus},
    {"_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE", hle_handler<get_field<Field::SampleRate>>, kOpus},
    {"_ZN2nn5codec35GetOpusMultiStreamDecoderSampleRateEPKNS0_26OpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::SampleRate>>, kOpus},
    {"_ZN2nn5codec43GetHardwareOpusMultiStreamDecoderSampleRateEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::SampleRate>>, kOpus},
    {"_ZN2nn5codec26GetOpusDecoderChannelCountEPKNS0_15OpusDecoderTypeE", hle_handler<get_field<Field::ChannelCount>>, kOpus},
    {"_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE", hle_handler<get_field<Field::ChannelCount>>, kOpus},
    {"_ZN2nn5codec37GetOpusMultiStreamDecoderChannelCountEPKNS0_26OpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::ChannelCount>>, kOpus},
    {"_ZN2nn5codec45GetHardwareOpusMultiStreamDecoderChannelCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::ChannelCount>>, kOpus},
    {"_ZN2nn5codec41GetOpusMultiStreamDecoderTotalStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::TotalStreams>>, kOpus},
    {"_ZN2nn5codec49GetHardwareOpusMultiStreamDecoderTotalStreamCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::TotalStreams>>, kOpus},
    {"_ZN2nn5codec42GetOpusMultiStreamDecoderStereoStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::StereoStreams>>, kOpus},
    {"_ZN2nn5codec50GetHardwareOpusMultiStreamDecoderStereoStreamCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_handler<get_field<Field::StereoStreams>>, kOpus},
    {"_ZN2nn5codec21DecodeOpusInterleavedEPNS0_15OpusDecoderTypeEPmPiPsmPKvm", hle_handler<decode>, kOpus},
    {"_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm", hle_handler<decode>, kOpus},
    {"_ZN2nn5codec32DecodeOpusMultiStreamInterleavedEPNS0_26OpusMultiStreamDecoderTypeEPmPiPsmPKvm", hle_handler<decode>, kOpus},
    {"_ZN2nn5codec44DecodeOpusMultiStreamInterleavedWithHardwareEPNS0_34HardwareOpusMultiStreamDecoderTypeEPmPiPsmPKvm", hle_handler<decode>, kOpus},
};

}  // namespace

}  // namespace qv::boot::codec

namespace qv::boot {

// Lives in this file because the table sits in an unnamed namespace and cannot be named from
// another source file.
void register_opus(HleRegistry& registry) { registry_add_rows(registry, codec::kOpusRows); }

}  // namespace qv::boot
