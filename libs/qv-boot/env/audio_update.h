#pragma once
// The audio renderer on the host. A renderer is a 528-byte object in guest
// memory whose service table leads to two run-time host functions; its event
// is the game's system event laid out as a timer event that fires every 5 ms
// once the renderer starts. nnSdk's own RequestUpdateAudioRenderer builds
// each update and calls entry 8 of that table, which plays every voice
// forward by the time since the previous update (nothing is mixed) and
// writes the output nnSdk reads back.
//
// Sections: the renderer service; update records; playback; the update.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"

namespace qv::boot {

// ---- The renderer service --------------------------------------------------------

// Renderer object: +0 u64 address of its service table (the object + 16),
// +16 64 x u64 service table (entry 8 the update, the rest "unimplemented").
inline constexpr uint64_t kRendererObjectBytes = 528;
inline constexpr uint64_t kRendererServiceEntries = 64;
inline constexpr uint64_t kRendererUpdateEntry = 8;
inline constexpr uint64_t kAudioDeviceNameBytes = 256;
inline constexpr uint64_t kAudioFrameNs = 5'000'000;

inline constexpr std::string_view kRendererUpdateName = "audio:IAudioRenderer::RequestUpdate";
inline constexpr std::string_view kRendererUnimplementedName = "audio:IAudioRenderer::unimplemented";

// Family state of the service: the open renderers.
struct AudioRenderers {
  std::map<uint64_t, uint64_t> events;  // renderer handle -> guest address of its system event
};

// The event of an open renderer.
std::optional<uint64_t> find_renderer_event(lift::Interpreter& interp, uint64_t handle);

// ---- Update records ----------------------------------------------------------------

// Record sizes of the input sections the update walks or counts.
inline constexpr uint64_t kPoolInputBytes = 32;
inline constexpr uint64_t kVoiceInputBytes = 392;
inline constexpr uint64_t kEffectInputBytes = 192;
inline constexpr uint64_t kSinkInputBytes = 320;
inline constexpr uint64_t kUpdateHeaderBytes = 64;

inline constexpr size_t kWaveBuffersPerVoice = 4;

// The fields of a wave buffer (56 bytes inside the voice record) the host reads.
struct WaveBufferInput {
  uint64_t address = 0;  // +0x00; 0: no buffer
  uint32_t start = 0;    // +0x10, sample offsets
  uint32_t end = 0;      // +0x14
  bool loop = false;     // +0x18: repeats and never finishes
  bool sent = false;     // +0x1A: handed over already, not queued again

  uint64_t length() const { return end > start ? end - start : 0; }
};

// The fields of a 392-byte voice input record the host reads.
struct VoiceInput {
  uint32_t id = 0;            // +0x000
  bool is_new = false;        // +0x008: reset the playback first
  bool in_use = false;        // +0x009: false drops the playback
  uint8_t play_state = 0;     // +0x00A: 0 plays, 1 stops, other values hold still
  uint32_t sample_rate = 0;   // +0x00C, samples per second
  float pitch = 0;            // +0x01C; not above 0 counts as 1
  std::array<WaveBufferInput, kWaveBuffersPerVoice> wave_buffers{};  // +0x078 + 0x38 i
  uint8_t flush_count = 0;    // +0x171: queued buffers to release before playing
};

VoiceInput parse_voice_input(std::span<const uint8_t, kVoiceInputBytes> record);

// ---- Playback ------------------------------------------------------------------------

// One voice played forward in time, with no mixing.
struct VoicePlayback {
  uint32_t ring_index = 0;  // slot of the next wave buffer to play, 0..3
  uint64_t position = 0;    // samples played of the buffer at ring_index
  double fraction = 0;      // samples carried to the next update
  uint64_t played = 0;      // samples since the playback was created or reset
  uint32_t consumed = 0;    // wave buffers released since then
  std::array<bool, kWaveBuffersPerVoice> queued{};

  // Advances the voice by `dt` seconds of its record's rate and pitch.
  void step(const VoiceInput& voice, double dt);

  bool operator==(const VoicePlayback&) const = default;
};

struct RendererPlayback {
  bool has_previous = false;
  uint64_t previous_tick = 0;
  std::map<uint32_t, VoicePlayback> voices;  // by voice id
  uint64_t update_count = 0;
};

// Family state of the update: every renderer ever updated, kept past Close.
struct AudioPlayback {
  std::map<uint64_t, RendererPlayback> renderers;  // by renderer handle
};

// ---- The update ----------------------------------------------------------------------

// The longest step one update plays, so a stalled game does not jump far ahead.
inline constexpr double kMaxUpdateSeconds = 0.25;

// The update with x0 = handle, x1 = output descriptor, x3 = input descriptor,
// as at system tick `now`; the host function passes system_tick().
Result<void> update_audio_renderer(lift::Interpreter& interp, uint64_t now);

// The body of the run-time host function "audio:IAudioRenderer::RequestUpdate".
Result<uint64_t> request_update_audio_renderer(lift::Interpreter& interp);

}  // namespace qv::boot
