/*
 * Answers one audio renderer update: it reads the guest's input sections, moves each voice's
 * playback forward by the time elapsed since the previous update, and writes back a result buffer
 * whose layout follows from the section sizes. Sizes are checked and every record is parsed into
 * host structs before playback state changes, so a malformed or unreadable input leaves the voices
 * as they were. Playback lives in AudioPlayback, keyed by renderer handle and then voice id, and
 * VoicePlayback::step advances it. The output is assembled in a host vector and copied to the
 * guest in one write at the end.
 */
#include "qv-boot/env/audio_update.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// An address `offset` bytes past `base`; an end past 2^64 counts as 2^64 - 1,
// so it fails the range check instead of wrapping onto low memory.
uint64_t past(uint64_t base, uint64_t offset) {
  uint64_t at = 0;
  return __builtin_add_overflow(base, offset, &at) ? UINT64_MAX : at;
}

// Keeps the played counter at its maximum instead of wrapping to a small number when a huge step
// is added.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The memcpy allows offsets that are not aligned for T. There is no bounds check, so the caller
// must keep offset + sizeof(T) inside the span.
template <typename T>
T load(std::span<const uint8_t> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// As with load, the caller must keep the whole value inside `out`. T is named at most calls
// because it sets how many bytes are written.
template <typename T>
void store(std::vector<uint8_t>& out, uint64_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// ---- Playback ----------------------------------------------------------------------

std::optional<size_t> next_queued(const VoicePlayback& p) {
  // Searches from ring_index and wraps, so with ring_index 3 the order is 3, 0, 1, 2. It changes
  // nothing; the caller decides whether to play or release the slot.
  for (size_t k = 0; k < kWaveBuffersPerVoice; ++k) {
    const size_t slot = (p.ring_index + k) % kWaveBuffersPerVoice;
    if (p.queued[slot]) return slot;
  }
  return std::nullopt;
}

// position belongs to the buffer being played, so it restarts at 0. ring_index moves just past the
// released slot, which may lie beyond the old ring_index when empty slots were skipped.
void release(VoicePlayback& p, size_t slot) {
  p.queued[slot] = false;
  ++p.consumed;
  p.position = 0;
  p.ring_index = static_cast<uint32_t>((slot + 1) % kWaveBuffersPerVoice);
}

// ---- The update's input --------------------------------------------------------------

// The header words at +0x04 to +0x24.
struct UpdateSizes {
  uint32_t after_header;  // +0x04, skipped
  uint32_t pools;         // +0x08
  uint32_t voices;        // +0x0C
  uint32_t before_voices;  // +0x10, skipped
  uint32_t effects;       // +0x14
  uint32_t counted_18;    // +0x18, counted in the total only
  uint32_t sinks;         // +0x1C
  uint32_t unused_20;     // +0x20, read, not used
  uint32_t counted_24;    // +0x24, counted in the total only
};

// The pointer to member lets one loop check each of these sizes against its own record length.
struct CheckedSection {
  const char* name;
  uint32_t UpdateSizes::*size;
  uint64_t record_bytes;
};
constexpr CheckedSection kCheckedSections[] = {
    {"memory pool", &UpdateSizes::pools, kPoolInputBytes},
    {"voice", &UpdateSizes::voices, kVoiceInputBytes},
    {"effect", &UpdateSizes::effects, kEffectInputBytes},
    {"sink", &UpdateSizes::sinks, kSinkInputBytes},
};

// Reads nine words from +0x04 to +0x24 (4 + 4 x 8 = 36). They fill UpdateSizes by position, so the
// order of its fields must match the input.
Result<UpdateSizes> read_sizes(const lift::GuestMemory& memory, uint64_t input) {
  std::array<uint32_t, 9> words{};
  for (size_t k = 0; k < words.size(); ++k) words[k] = QV_TRY(read_guest_word(memory, past(input, 4 + 4 * k)));
  return UpdateSizes{words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8]};
}

// Sections are summed as sizes, never as addresses that could wrap past 2^64.
uint64_t input_bytes_needed(const UpdateSizes& s) {
  // The uint64_t operands make every addition 64-bit, so eight 32-bit sizes cannot overflow the
  // sum. unused_20 is left out on purpose of the total.
  return kUpdateHeaderBytes + uint64_t{s.after_header} + s.pools + s.voices + s.before_voices + s.effects +
         s.counted_18 + s.sinks + s.counted_24;
}

// Answers the state the guest wrote for a pool: 2 becomes 3, 4 becomes 5, and any other value is
// returned unchanged.
uint32_t next_pool_state(uint32_t state) {
  if (state == 2) return 3;
  if (state == 4) return 5;
  return state;
}

}  // namespace

// Copies the fields out, so the result does not depend on the guest bytes afterwards. The last
// wave buffer starts at 0x078 + 3 x 0x38 = 0x120, well inside the 0x188-byte record.
VoiceInput parse_voice_input(std::span<const uint8_t, kVoiceInputBytes> record) {
  VoiceInput v;
  v.id = load<uint32_t>(record, 0x000);
  v.is_new = record[0x008] != 0;
  v.in_use = record[0x009] != 0;
  v.play_state = record[0x00A];
  v.sample_rate = load<uint32_t>(record, 0x00C);
  v.pitch = load<float>(record, 0x01C);
  for (size_t i = 0; i < kWaveBuffersPerVoice; ++i) {
    const size_t at = 0x078 + 0x38 * i;
    auto& w = v.wave_buffers[i];
    w.address = load<uint64_t>(record, at);
    w.start = load<uint32_t>(record, at + 0x10);
    w.end = load<uint32_t>(record, at + 0x14);
    w.loop = record[at + 0x18] != 0;
    w.sent = record[at + 0x1A] != 0;
  }
  v.flush_count = record[0x171];
  return v;
}

// The order matters: reset, queue new buffers, flush, then stop, hold or play. Buffers that arrive
// with a flush or a stop are therefore queued first and can be counted as consumed in the same
// step.
void VoicePlayback::step(const VoiceInput& voice, double dt) {
  if (voice.is_new) *this = VoicePlayback{};
  for (size_t i = 0; i < kWaveBuffersPerVoice; ++i) {
    const auto& w = voice.wave_buffers[i];
    if (w.address != 0 && !w.sent && !queued[i]) queued[i] = true;
  }
  // Ends as soon as nothing is queued, so a flush_count of 200 still releases at most four
  // buffers.
  for (unsigned k = 0; k < voice.flush_count; ++k) {
    const auto slot = next_queued(*this);
    if (!slot) break;
    release(*this, *slot);
  }
  if (voice.play_state == 1) {
    while (const auto slot = next_queued(*this)) release(*this, *slot);
    fraction = 0;
    return;
  }
  // Holding still keeps position and fraction, so play resumes from the same sample.
  if (voice.play_state != 0) return;

  // NaN fails the test, so it counts as 1 too.
  const double pitch = voice.pitch > 0 ? static_cast<double>(voice.pitch) : 1.0;
  // The whole part is played and the rest carried. With dt 0.25, rate 11025 and pitch 1, x is
  // 2756.25: 2756 samples play and 0.25 is carried, and the fourth such step in a row reaches
  // 2757.
  const double x = dt * (static_cast<double>(voice.sample_rate) * pitch) + fraction;
  uint64_t n = 0;
  if (std::isnan(x)) {
    // 0 x infinite pitch: nothing to play, and nothing to carry.
    fraction = 0;
  } else if (x >= 0x1p64) {
    // Converting a double of 2^64 or more to uint64_t is undefined in C++, so the count is capped
    // before the cast.
    n = UINT64_MAX;
    fraction = 0;
  } else {
    const double whole = std::floor(x);
    n = whole > 0 ? static_cast<uint64_t>(whole) : 0;
    fraction = x - static_cast<double>(n);
  }

  // Each pass either ends the loop or finishes one buffer. With n = 100 and two queued 60-sample
  // buffers, the first is released, n drops to 40, and the second stops at position 40.
  while (n > 0) {
    const auto slot = next_queued(*this);
    if (!slot) break;
    ring_index = static_cast<uint32_t>(*slot);
    const auto& w = voice.wave_buffers[*slot];
    // The length comes from the current record, not from the one that queued the buffer, so
    // position can already be past it.
    const uint64_t length = w.length();
    if (length > 0 && w.loop) {
      played = saturating_add(played, n);
      // Both terms are reduced first, so the sum stays below twice the length and cannot overflow.
      // With length 100, position 90 and n 250, the new position is (90 + 50) % 100 = 40.
      position = (position % length + n % length) % length;
      break;
    }
    // An empty buffer, or one whose position is past its end, has no rest and is released without
    // using up any of n.
    const uint64_t rest = position < length ? length - position : 0;
    if (n < rest) {
      played = saturating_add(played, n);
      position += n;
      break;
    }
    played = saturating_add(played, rest);
    release(*this, *slot);
    n -= rest;
  }
  // A carried fraction would otherwise leak into whatever buffer is queued after the voice ran
  // dry.
  if (!next_queued(*this)) fraction = 0;
}

Result<void> update_audio_renderer(Interpreter& interp, uint64_t now) {
  auto& memory = interp.machine.memory;
  const uint64_t handle = arg_u64(interp, 0);
  const uint64_t output_descriptor = arg_u64(interp, 1);
  const uint64_t input_descriptor = arg_u64(interp, 3);
  const uint64_t output = QV_TRY(read_guest_u64(memory, output_descriptor));
  const uint64_t output_size = QV_TRY(read_guest_u64(memory, past(output_descriptor, 8)));
  const uint64_t input = QV_TRY(read_guest_u64(memory, input_descriptor));
  const uint64_t input_size = QV_TRY(read_guest_u64(memory, past(input_descriptor, 8)));
  const UpdateSizes sizes = QV_TRY(read_sizes(memory, input));

  for (const auto& section : kCheckedSections) {
    const uint32_t size = sizes.*section.size;
    if (size % section.record_bytes != 0)
      return fail("audio update: {} section of {} bytes is not a whole number of 0x{:x}-byte entries", section.name,
                  size, section.record_bytes);
  }
  if (input_bytes_needed(sizes) > input_size) return fail("audio update: sections run past the {}-byte input", input_size);

  const uint64_t pools = sizes.pools / kPoolInputBytes;
  const uint64_t voices = sizes.voices / kVoiceInputBytes;
  const uint64_t effects = sizes.effects / kEffectInputBytes;
  const uint64_t sinks = sizes.sinks / kSinkInputBytes;
  // The results follow the header in the order pools, voices, effects, sinks, then 176 and 16
  // bytes, then the update count. One pool, two voices, no effects and one sink give voice_results
  // 80, count_offset 336 and total 352.
  const uint64_t voice_results = kUpdateHeaderBytes + 16 * pools;
  const uint64_t count_offset = voice_results + 16 * voices + 144 * effects + 32 * sinks + 176 + 16;
  const uint64_t total = count_offset + 16;
  if (total > output_size)
    return fail("audio update: {} bytes of output do not fit the {}-byte buffer", total, output_size);
  // The guest's sizes can ask for gigabytes: the host buffer is made only for
  // an output that guest memory can hold.
  QV_TRY(guest_write_view(memory, output, total));

  // The vector starts zeroed, so every output field not stored below reads as 0.
  std::vector<uint8_t> out(total);
  store<uint32_t>(out, 0x00, QV_TRY(read_guest_word(memory, input)));
  store<uint32_t>(out, 0x04, 176);
  store<uint32_t>(out, 0x08, static_cast<uint32_t>(16 * pools));
  store<uint32_t>(out, 0x0C, static_cast<uint32_t>(16 * voices));
  store<uint32_t>(out, 0x14, static_cast<uint32_t>(144 * effects));
  store<uint32_t>(out, 0x1C, static_cast<uint32_t>(32 * sinks));
  store<uint32_t>(out, 0x20, 16);
  store<uint32_t>(out, 0x28, 16);
  store<uint32_t>(out, 0x3C, static_cast<uint32_t>(total));

  const uint64_t pool_inputs = kUpdateHeaderBytes + sizes.after_header;
  for (uint64_t i = 0; i < pools; ++i) {
    const uint32_t state = QV_TRY(read_guest_word(memory, past(input, pool_inputs + kPoolInputBytes * i + 16)));
    store<uint32_t>(out, kUpdateHeaderBytes + 16 * i, next_pool_state(state));
  }

  // Every record is read before any playback changes.
  const uint64_t voice_inputs = pool_inputs + sizes.pools + sizes.before_voices;
  std::vector<VoiceInput> records;
  // Room for every record only when guest memory holds them all, so the guest's count sizes nothing on trust.
  if (memory.fits(past(input, voice_inputs), sizes.voices)) records.reserve(voices);
  for (uint64_t i = 0; i < voices; ++i) {
    const auto bytes = QV_TRY(guest_read_view(memory, past(input, voice_inputs + kVoiceInputBytes * i), kVoiceInputBytes));
    records.push_back(parse_voice_input(bytes.first<kVoiceInputBytes>()));
  }

  const uint64_t update_count = with_family_state<AudioPlayback>(interp, [&](AudioPlayback& state) {
    RendererPlayback& renderer = state.renderers[handle];
    double dt = 0;
    if (renderer.has_previous) {
      // A tick that did not advance gives dt 0 instead of a huge unsigned difference. A first
      // update also plays nothing, and a 2-second gap plays 0.25 seconds.
      const uint64_t ticks = now > renderer.previous_tick ? now - renderer.previous_tick : 0;
      dt = std::min(static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond), kMaxUpdateSeconds);
    }
    renderer.has_previous = true;
    renderer.previous_tick = now;
    ++renderer.update_count;
    uint64_t at = voice_results;
    for (const VoiceInput& voice : records) {
      uint64_t played = 0;
      uint32_t consumed = 0;
      // A voice not in use still takes up its 16-byte result, with zeros. Its playback is erased,
      // so the same id later starts from zero.
      if (!voice.in_use) {
        renderer.voices.erase(voice.id);
      } else {
        VoicePlayback& playback = renderer.voices[voice.id];
        playback.step(voice, dt);
        played = playback.played;
        consumed = playback.consumed;
      }
      // Results keep the order of the input records: 8 bytes of samples played, 4 bytes of buffers
      // consumed, and 4 bytes left at zero.
      store<uint64_t>(out, at, played);
      store<uint32_t>(out, at + 8, consumed);
      at += 16;
    }
    return renderer.update_count;
  });

  if (update_count == 1)
    host(interp).host_log.push_back(fmt::format("audio: first update: {} memory pools, {} voices, {} effects, {} sinks; {} "
                                               "bytes out of {}",
                                               pools, voices, effects, sinks, total, output_size));
  store<uint64_t>(out, count_offset, update_count);
  return write_guest_bytes(memory, output, out);
}

Result<uint64_t> request_update_audio_renderer(Interpreter& interp) {
  QV_TRY(update_audio_renderer(interp, system_tick()));
  return 0;
}

}  // namespace qv::boot
