#pragma once
// nn::codec's Opus decoders, single- and multi-stream, software and hardware.
// A decoder is a host record of its configuration keyed by the guest address
// of the game's decoder object (whose bytes, like the work buffer, are never
// touched). A decode reads the packet's framing and TOC byte, reports the
// exact sample count and the bytes consumed, and writes that many samples of
// silence, so the game's timing and buffer bookkeeping run as with real sound.

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "qv-boot/hle/registry.h"

namespace qv::boot::codec {

// The result a decode returns for a packet it cannot take (short, empty,
// truncated, malformed) or an output too small for the packet's samples.
inline constexpr uint32_t kOpusInvalidPacket = 28191;  // 0x6E1F

struct OpusDecoderRecord {
  uint32_t sample_rate = 0;
  uint32_t channel_count = 0;
  uint32_t total_stream_count = 0;
  uint32_t stereo_stream_count = 0;
};

// The family state: decoder records by the decoder object's guest address.
struct OpusDecoders {
  std::map<uint64_t, OpusDecoderRecord> decoders;
};

// Samples per channel in the Opus packet whose payload starts with `payload`
// (its TOC byte, then the frame-count byte of a code-3 packet) at
// `sample_rate`; nothing where the packet is invalid: no bytes, a code-3
// packet without its count byte, or more than 120 ms of audio. A code-3
// packet of zero frames holds 0 samples.
std::optional<uint64_t> opus_packet_samples(std::span<const uint8_t> payload, uint32_t sample_rate);

}  // namespace qv::boot::codec
