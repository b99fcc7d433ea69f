// The audio renderer update: one voice stepped through a table of dt and
// record fields, and whole updates on a small machine at chosen system ticks,
// their output compared byte for byte and their refusals by text.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qv-boot/env/audio_update.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

// ---- VoicePlayback::step ------------------------------------------------------------

constexpr float kInf = std::numeric_limits<float>::infinity();
// Serves both as the largest count of samples a step can play and, in the whole updates, as a
// descriptor size that no section total can exceed.
constexpr uint64_t kAudioMax = UINT64_MAX;

// The address is the same non-zero value in each buffer made here, so cases differ only in sample
// range and flags. `end` is exclusive: buffer(0, 480) holds 480 samples.
WaveBufferInput buffer(uint32_t start, uint32_t end, bool loop = false, bool sent = false) {
  return {.address = 0x1000, .start = start, .end = end, .loop = loop, .sent = sent};
}

// One call of step: `before` is the state it starts from, `after` the state it must leave. Fields
// left out of either take VoicePlayback's defaults, so an `after` of {} says that nothing was
// queued, played or released.
struct StepCase {
  const char* what;
  VoicePlayback before;
  VoiceInput voice;
  double dt;
  VoicePlayback after;
};

// An in-use voice with id 1. The table shows how play_state is read: 0 plays, 1 stops and releases
// the queue, and the other values tried, 2 and 7, hold the position. A flush or the reset of a new
// voice still takes effect while holding.
VoiceInput voice(uint32_t rate, float pitch, std::array<WaveBufferInput, 4> buffers, uint8_t play_state = 0) {
  return {.id = 1, .in_use = true, .play_state = play_state, .sample_rate = rate, .pitch = pitch,
          .wave_buffers = buffers};
}
// Takes the voice by value and returns the changed copy, so it can wrap a call of voice() inside
// the table's initialisers.
VoiceInput with_flush(VoiceInput v, uint8_t flushes) {
  v.flush_count = flushes;
  return v;
}
VoiceInput made_new(VoiceInput v) {
  v.is_new = true;
  return v;
}

// dt = 1/256 s keeps every product exact: 25,600 Hz plays 100 samples.
constexpr double kDt = 1.0 / 256;
// An unused slot of the ring. The expected states never show it as queued, unlike the empty
// buffer(5, 5), which does queue and waits to be released.
const WaveBufferInput kNone{};

const StepCase kStepCases[] = {
    {"plays into a buffer and carries the fraction", {}, voice(48000, 1, {buffer(0, 480), kNone, kNone, kNone}), kDt,
     {.position = 187, .fraction = 0.5, .played = 187, .queued = {true, false, false, false}}},
    {"the carried fraction completes a sample",
     {.position = 187, .fraction = 0.5, .played = 187, .queued = {true, false, false, false}},
     voice(48000, 1, {buffer(0, 480), kNone, kNone, kNone}), kDt,
     {.position = 375, .fraction = 0, .played = 375, .queued = {true, false, false, false}}},
    {"a finished buffer is released and the rest plays on in the next", {},
     voice(51200, 1, {buffer(0, 100), buffer(0, 300), kNone, kNone}), kDt,
     {.ring_index = 1, .position = 100, .played = 200, .consumed = 1, .queued = {false, true, false, false}}},
    {"nothing left queued: the fraction is dropped", {}, voice(25728, 1, {buffer(0, 100), kNone, kNone, kNone}), kDt,
     {.ring_index = 1, .played = 100, .consumed = 1}},
    {"samples beyond the last buffer are not played", {}, voice(25600, 1, {buffer(10, 60), kNone, kNone, kNone}), kDt,
     {.ring_index = 1, .played = 50, .consumed = 1}},
    {"buffers play in ring order from the ring index", {.ring_index = 2},
     voice(3840, 1, {buffer(0, 10), kNone, kNone, buffer(0, 10)}), kDt,
     {.ring_index = 0, .position = 5, .played = 15, .consumed = 1, .queued = {true, false, false, false}}},
    {"a looping buffer wraps and never finishes",
     {.position = 90, .played = 7, .queued = {true, false, false, false}},
     voice(315904, 1, {buffer(0, 100, true), kNone, kNone, kNone}), kDt,
     {.position = 24, .played = 1241, .queued = {true, false, false, false}}},
    {"a sent buffer is never queued", {}, voice(25600, 1, {buffer(0, 100, false, true), kNone, kNone, kNone}), kDt, {}},
    {"a zero-length buffer is released with no samples", {}, voice(25600, 1, {buffer(9, 3), kNone, kNone, kNone}), kDt,
     {.ring_index = 1, .consumed = 1}},
    {"a zero-length buffer waits for a playing update", {}, voice(25600, 1, {buffer(5, 5), kNone, kNone, kNone}), 0,
     {.queued = {true, false, false, false}}},
    {"new resets before the buffers are queued again",
     {.ring_index = 3, .position = 40, .fraction = 0.25, .played = 500, .consumed = 7, .queued = {false, false, false, true}},
     made_new(voice(25600, 1, {kNone, buffer(0, 100), kNone, kNone}, 2)), kDt, {.queued = {false, true, false, false}}},
    {"a flush count past the queue releases what there is", {},
     with_flush(voice(25600, 1, {buffer(0, 100), kNone, kNone, kNone}, 2), 2), kDt, {.ring_index = 1, .consumed = 1}},
    {"a flush goes before playing", {}, with_flush(voice(25600, 1, {buffer(0, 100), buffer(0, 300), kNone, kNone}), 1),
     kDt, {.ring_index = 1, .position = 100, .played = 100, .consumed = 1, .queued = {false, true, false, false}}},
    {"stop releases every queued buffer and drops the fraction", {.fraction = 0.75, .played = 40},
     voice(25600, 1, {buffer(0, 100), buffer(0, 100), buffer(0, 100), kNone}, 1), kDt,
     {.ring_index = 3, .played = 40, .consumed = 3}},
    {"another play state holds still",
     {.position = 20, .fraction = 0.5, .played = 20, .queued = {true, false, false, false}},
     voice(25600, 1, {buffer(0, 100), kNone, kNone, kNone}, 7), kDt,
     {.position = 20, .fraction = 0.5, .played = 20, .queued = {true, false, false, false}}},
    {"pitch scales the rate", {}, voice(51200, 0.5f, {buffer(0, 480), kNone, kNone, kNone}), kDt,
     {.position = 100, .played = 100, .queued = {true, false, false, false}}},
    {"a pitch of 0 counts as 1", {}, voice(25600, 0, {buffer(0, 480), kNone, kNone, kNone}), kDt,
     {.position = 100, .played = 100, .queued = {true, false, false, false}}},
    {"a negative pitch counts as 1", {}, voice(25600, -3, {buffer(0, 480), kNone, kNone, kNone}), kDt,
     {.position = 100, .played = 100, .queued = {true, false, false, false}}},
    {"a NaN pitch counts as 1", {}, voice(25600, std::nanf(""), {buffer(0, 480), kNone, kNone, kNone}), kDt,
     {.position = 100, .played = 100, .queued = {true, false, false, false}}},
    {"0 x infinite pitch plays nothing and carries nothing", {.fraction = 0.5, .queued = {true, false, false, false}},
     voice(0, kInf, {buffer(0, 480), kNone, kNone, kNone}), kDt, {.queued = {true, false, false, false}}},
    {"dt 0 x infinite pitch plays nothing", {.fraction = 0.5, .queued = {true, false, false, false}},
     voice(48000, kInf, {buffer(0, 480), kNone, kNone, kNone}), 0, {.queued = {true, false, false, false}}},
    {"an infinite count clamps to 2^64 - 1 samples", {}, voice(48000, kInf, {buffer(0, 100, true), kNone, kNone, kNone}),
     kDt, {.position = 15, .played = kAudioMax, .queued = {true, false, false, false}}},
    {"a finite count past 2^64 clamps as well", {.position = 3, .queued = {true, false, false, false}},
     voice(48000, 3e38f, {buffer(0, 100, true), kNone, kNone, kNone}), 0.25,
     {.position = 18, .played = kAudioMax, .queued = {true, false, false, false}}},
    {"a clamped count plays out the queue", {}, voice(48000, kInf, {buffer(0, 100), buffer(0, 7), kNone, kNone}), kDt,
     {.ring_index = 2, .played = 107, .consumed = 2}},
    {"played saturates instead of wrapping", {.played = 10, .queued = {true, false, false, false}},
     voice(48000, kInf, {buffer(0, 100, true), kNone, kNone, kNone}), kDt,
     {.position = 15, .played = kAudioMax, .queued = {true, false, false, false}}},
};

// The fields are compared one by one so that a failure names the field as well as the case. A
// field added to VoicePlayback goes unchecked until it gets a line here.
TEST(VoicePlaybackStep, TableOfDtAndVoiceFields) {
  for (const auto& c : kStepCases) {
    VoicePlayback p = c.before;
    p.step(c.voice, c.dt);
    EXPECT_EQ(p.ring_index, c.after.ring_index) << c.what;
    EXPECT_EQ(p.position, c.after.position) << c.what;
    // Exact comparison works because the finite products are exact. It also catches a NaN left
    // over from 0 x infinity, since NaN equals nothing.
    EXPECT_EQ(p.fraction, c.after.fraction) << c.what;
    EXPECT_EQ(p.played, c.after.played) << c.what;
    EXPECT_EQ(p.consumed, c.after.consumed) << c.what;
    EXPECT_EQ(p.queued, c.after.queued) << c.what;
  }
}

// ---- Whole updates ----------------------------------------------------------------------

constexpr uint64_t kAudioMemory = 0x100000;
// The addresses keep the pieces apart in guest memory: two 16-byte descriptors, then the input,
// whose default size of 0x20000 ends at 0x21000, well below the output at 0x40000.
constexpr uint64_t kHandle = 0x7000;
constexpr uint64_t kOutDesc = 0x100, kInDesc = 0x110;
constexpr uint64_t kInput = 0x1000, kOutput = 0x40000;
// A start well above zero leaves room for a test to step the clock back without going below zero.
constexpr uint64_t kTick0 = 1'000'000'000;
// A frame of 1/200 s, which is 240 samples at 48,000 Hz.
constexpr uint64_t kFiveMs = kTicksPerSecond / 200;

// The guest's bytes of one voice input record.
std::vector<uint8_t> voice_record(const VoiceInput& v) {
  // The record starts zeroed, so bytes that no field below covers reach the update as 0.
  std::vector<uint8_t> r(kVoiceInputBytes);
  store_le<uint32_t>(r.data() + 0x00, v.id);
  r[0x08] = v.is_new;
  r[0x09] = v.in_use;
  r[0x0A] = v.play_state;
  store_le<uint32_t>(r.data() + 0x0C, v.sample_rate);
  // The float's bytes are copied unchanged in host order, which is the guest's layout on a
  // little-endian host.
  std::memcpy(r.data() + 0x1C, &v.pitch, 4);
  for (size_t i = 0; i < 4; ++i) {
    // The four wave buffers start at 0x78 and lie 0x38 bytes apart, so they end at 0x158, before
    // the flush count at 0x171.
    uint8_t* w = r.data() + 0x78 + 0x38 * i;
    const auto& b = v.wave_buffers[i];
    store_le<uint64_t>(w, b.address);
    store_le<uint32_t>(w + 0x10, b.start);
    store_le<uint32_t>(w + 0x14, b.end);
    w[0x18] = b.loop;
    w[0x1A] = b.sent;
  }
  r[0x171] = v.flush_count;
  return r;
}

// What lay_out turns into guest bytes. Pools and voices are written as records, while effects and
// sinks are only counts: they enlarge the section sizes, and their bytes stay whatever memory
// held.
struct UpdateInput {
  // The expected output carries this word back unchanged as its first word.
  uint32_t revision = 0x52455638;
  std::array<uint32_t, 9> sizes{};  // the header words +0x04 .. +0x24
  std::vector<uint32_t> pool_states;
  std::vector<VoiceInput> voices;
  uint32_t effects = 0, sinks = 0;
};

// GoogleTest builds a new fixture for each test, so playback, update count and log start fresh.
// Within one test they carry over from update to update, which the multi-frame tests rely on.
class AudioUpdate : public ::testing::Test {
 protected:
  AudioUpdate() : interp_(std::move(*lift::Interpreter::create(kAudioMemory))) { own_host(interp_); }

  // There is no range check here, so tests must stay inside kAudioMemory when they write through
  // it. Addresses meant to be out of range go only into descriptors or out_desc_.
  uint8_t* at(uint64_t address) { return interp_.machine.memory.data() + address; }

  // Lays the input out at kInput with skipped sections of 16 and 8 bytes and
  // the descriptors pointing at it and at an output buffer of `output_size`.
  void lay_out(UpdateInput in, uint64_t output_size, uint64_t input_size = 0x20000) {
    // Words 0, 3, 5 and 8 size sections the tests leave unfilled. Their non-zero sizes shift what
    // follows, so an update that ignored word 0 or word 3 would read the pools or voices from the
    // wrong place. Word 7 stays as the caller left it, 0 by default.
    in.sizes[0] = 16;
    in.sizes[1] = static_cast<uint32_t>(32 * in.pool_states.size());
    in.sizes[2] = static_cast<uint32_t>(kVoiceInputBytes * in.voices.size());
    in.sizes[3] = 8;
    in.sizes[4] = in.effects * 192;
    in.sizes[5] = 24;
    in.sizes[6] = in.sinks * 320;
    in.sizes[8] = 40;
    lay_out_raw(in, output_size, input_size);
  }
  // Writes the sizes exactly as given but advances by the real record sizes, so sizes[0] and
  // sizes[3] alone decide where pools and voices land. The section of word 3 lies between pools
  // and voices, although its word comes after the voices' word. Of the 64 header bytes only the
  // first 40 are written.
  void lay_out_raw(const UpdateInput& in, uint64_t output_size, uint64_t input_size) {
    store_le<uint32_t>(at(kInput), in.revision);
    for (size_t k = 0; k < 9; ++k) store_le<uint32_t>(at(kInput + 4 + 4 * k), in.sizes[k]);
    uint64_t cursor = kInput + 64 + in.sizes[0];
    for (uint32_t state : in.pool_states) {
      // The filler makes a state read from any offset but +16 come out as a wrong value instead of
      // a plausible zero.
      std::fill_n(at(cursor), 32, 0x77);
      store_le<uint32_t>(at(cursor + 16), state);
      cursor += 32;
    }
    cursor += in.sizes[3];
    for (const auto& v : in.voices) {
      const auto bytes = voice_record(v);
      std::copy(bytes.begin(), bytes.end(), at(cursor));
      cursor += kVoiceInputBytes;
    }
    describe(kOutput, output_size, kInput, input_size);
    // A non-zero fill means the zeros in the expected output must really have been written, and
    // bytes past the output's end can be seen to be untouched. It covers 0x1000 bytes whatever
    // size the descriptor gives.
    std::fill_n(at(kOutput), 0x1000, 0xEE);
  }
  // Each descriptor is a 64-bit address followed by a 64-bit size. Nothing is checked, so the
  // refusal cases can also describe ranges outside guest memory.
  void describe(uint64_t output, uint64_t output_size, uint64_t input, uint64_t input_size) {
    store_le<uint64_t>(at(kOutDesc), output);
    store_le<uint64_t>(at(kOutDesc + 8), output_size);
    store_le<uint64_t>(at(kInDesc), input);
    store_le<uint64_t>(at(kInDesc + 8), input_size);
  }

  // Makes one call at system tick `now` and returns the refusal's text, or an empty string on
  // success, so that comparing with "" prints the reason when an update fails unexpectedly. x2
  // holds a filler value, not one of the descriptors.
  std::string update(uint64_t now) {
    interp_.cpu.x[0] = kHandle;
    interp_.cpu.x[1] = out_desc_;
    interp_.cpu.x[2] = 0xBAD;
    interp_.cpu.x[3] = kInDesc;
    auto done = update_audio_renderer(interp_, now);
    return done ? "" : done.error().text();
  }
  std::vector<uint8_t> output(uint64_t bytes) { return {at(kOutput), at(kOutput) + bytes}; }

  lift::Interpreter interp_;
  // A member rather than the constant so that a refusal case can move the descriptor. It has to be
  // set back to kOutDesc before the next case.
  uint64_t out_desc_ = kOutDesc;
};

// The expected output: the header, pool and voice results, zero effect and
// sink results, the two zero sections and the update count.
std::vector<uint8_t> expected_output(uint32_t revision, std::vector<uint32_t> pools,
                                     std::vector<std::pair<uint64_t, uint32_t>> voices, uint32_t effects, uint32_t sinks,
                                     uint64_t count) {
  const uint32_t p = static_cast<uint32_t>(pools.size()), v = static_cast<uint32_t>(voices.size());
  // The fixed 208 bytes are the 176-byte section of word 0x04 and the two 16-byte ones of words
  // 0x20 and 0x28. With 2 pools, 3 voices and 1 sink the total is 64 + 32 + 48 + 32 + 208 = 384.
  const uint32_t total = 64 + 16 * p + 16 * v + 144 * effects + 32 * sinks + 208;
  std::vector<uint8_t> out(total);
  const std::pair<uint32_t, uint32_t> header[] = {{0x00, revision},   {0x04, 176},         {0x08, 16 * p},
                                                  {0x0C, 16 * v},     {0x14, 144 * effects}, {0x1C, 32 * sinks},
                                                  {0x20, 16},         {0x28, 16},          {0x3C, total}};
  // Header words not listed are expected to be 0, as is everything else the loops below don't set.
  for (auto [offset, value] : header) store_le<uint32_t>(out.data() + offset, value);
  for (uint32_t i = 0; i < p; ++i) store_le<uint32_t>(out.data() + 64 + 16 * i, pools[i]);
  for (uint32_t i = 0; i < v; ++i) {
    // A voice result is 16 bytes: samples played as 64 bits, buffers consumed as 32 bits, then 4
    // zero bytes.
    store_le<uint64_t>(out.data() + 64 + 16 * p + 16 * i, voices[i].first);
    store_le<uint32_t>(out.data() + 64 + 16 * p + 16 * i + 8, voices[i].second);
  }
  // The update count opens the last 16 bytes of the output.
  store_le<uint64_t>(out.data() + total - 16, count);
  return out;
}

// Three voice entries but a single playback at work: the second is not in use and answers zeros,
// and the third reports the first's numbers because playback is looked up by id. The 480-sample
// buffer lasts two frames of 240, so the third update reports it consumed.
TEST_F(AudioUpdate, OutputWordByWordOverThreeFrames) {
  UpdateInput in;
  in.pool_states = {2, 4};
  in.voices = {voice(48000, 1, {buffer(0, 480), kNone, kNone, kNone}), voice(48000, 1, {}), voice(8000, 1, {})};
  in.voices[1].id = 2;
  in.voices[1].in_use = false;
  in.voices[2].id = 1;  // shares the first voice's playback, holding still
  in.voices[2].play_state = 2;
  in.sinks = 1;
  // 400 bytes leave room behind the 384 written, so the byte just past the output can be checked
  // inside the guest's own buffer.
  lay_out(in, 400);

  struct Frame {
    uint64_t now;
    uint64_t played;
    uint32_t consumed;
  } frames[] = {{kTick0, 0, 0}, {kTick0 + kFiveMs, 240, 0}, {kTick0 + 2 * kFiveMs, 480, 1}};
  for (uint64_t k = 0; k < 3; ++k) {
    ASSERT_EQ(update(frames[k].now), "") << k;
    const auto want = expected_output(in.revision, {3, 5},
                                      {{frames[k].played, frames[k].consumed}, {0, 0}, {frames[k].played, frames[k].consumed}},
                                      0, 1, k + 1);
    ASSERT_EQ(want.size(), 384u);
    EXPECT_EQ(output(384), want) << "update " << k + 1;
    EXPECT_EQ(*at(kOutput + 384), 0xEE) << "past the output";
  }
  // One line after three updates: only the first one logs.
  EXPECT_EQ(host(interp_).host_log,
            std::vector<std::string>{"audio: first update: 2 memory pools, 3 voices, 0 effects, 1 sinks; 384 bytes out of 400"});
}

// Only states 2 and 4 change, to 3 and 5; the others come back as they were, including values
// outside that range.
TEST_F(AudioUpdate, PoolStatesAnswered) {
  UpdateInput in;
  in.pool_states = {0, 1, 2, 3, 4, 5, 0xFFFFFFFF};
  lay_out(in, 0x1000);
  ASSERT_EQ(update(kTick0), "");
  const uint32_t want[] = {0, 1, 3, 3, 5, 5, 0xFFFFFFFF};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(load_le<uint32_t>(at(kOutput + 64 + 16 * i)), want[i]) << i;
}

// The steps build on each other, so their order matters. A quarter second at 48,000 Hz is 12,000
// samples. The step back plays nothing but still becomes the new reference, so the frame after it
// adds 240 and gives 12,240. The loop keeps the buffer from ever running out.
TEST_F(AudioUpdate, TimeBetweenUpdatesIsCappedAndNeverNegative) {
  UpdateInput in;
  in.voices = {voice(48000, 1, {buffer(0, 100000, true), kNone, kNone, kNone})};
  lay_out(in, 0x1000);
  const uint64_t played_at = kOutput + 64;
  const struct {
    uint64_t now;
    uint64_t played;
  } steps[] = {
      {kTick0, 0},                           // the first update plays nothing
      {kTick0 + kTicksPerSecond, 12000},     // a second later: a quarter second at most
      {kTick0 + 10, 12000},                  // the clock seen going back: nothing
      {kTick0 + 10 + kFiveMs, 12240},        // measured from the previous update
  };
  for (const auto& s : steps) {
    ASSERT_EQ(update(s.now), "");
    EXPECT_EQ(load_le<uint64_t>(at(played_at)), s.played) << s.now;
  }
}

// Ticks far into a run (past where a 64-bit nanosecond product would have
// saturated) still give a five-millisecond frame its 240 samples.
TEST_F(AudioUpdate, FramesLateInARunAreStillFiveMilliseconds) {
  UpdateInput in;
  in.voices = {voice(48000, 1, {buffer(0, 100000, true), kNone, kNone, kNone})};
  lay_out(in, 0x1000);
  const uint64_t played_at = kOutput + 64;
  ASSERT_EQ(update(kTick0), "");
  constexpr uint64_t kMinute = 60 * kTicksPerSecond;
  // At 19.2 MHz, ticks times 10^9 pass 2^64 after about 961 seconds, so 15 and 17 minutes lie on
  // either side of that point, and 30 days far beyond it. The times must rise, because a step back
  // would play nothing.
  for (const uint64_t later : {15 * kMinute, 17 * kMinute, 30 * 24 * 60 * kMinute}) {
    // This update absorbs the long gap, capped at a quarter second, so that the next one measures
    // a single frame.
    ASSERT_EQ(update(kTick0 + later), "");
    const uint64_t before = load_le<uint64_t>(at(played_at));
    ASSERT_EQ(update(kTick0 + later + kFiveMs), "");
    EXPECT_EQ(load_le<uint64_t>(at(played_at)) - before, 240u) << later;
  }
}

// Every refusal leaves the output and the playback untouched: the next good
// update is still the renderer's first.
TEST_F(AudioUpdate, RefusalsChangeNothing) {
  UpdateInput good;
  good.pool_states = {2, 4};
  good.voices = {voice(48000, 1, {buffer(0, 480), kNone, kNone, kNone}), voice(48000, 1, {}), voice(48000, 1, {})};
  good.sinks = 1;
  // 64 + 16 + 2 x 32 + 8 + 3 x 392 + 24 + 320 + 40 bytes of input; 384 bytes of output.
  constexpr uint64_t kGoodInputBytes = 1712;
  // Offset of the first voice record from the start of the input: the header, the 16-byte section,
  // two pools and the 8-byte section, 152 bytes in all.
  constexpr uint64_t kVoicesAt = 64 + 16 + 64 + 8;
  // Replaces one header size in an otherwise good input. The layout has to come first, since it
  // rewrites all the size words. `word` is an index into UpdateInput::sizes.
  auto sized = [&](size_t word, uint32_t value) {
    lay_out(good, 400);
    store_le<uint32_t>(at(kInput + 4 + 4 * word), value);
  };
  struct Refusal {
    const char* what;
    std::function<void()> arrange;
    std::string text;
  } refusals[] = {
      {"voice section", [&] { sized(2, 400); },
       "audio update: voice section of 400 bytes is not a whole number of 0x188-byte entries"},
      {"memory pools before voices",
       [&] {
         sized(1, 33);
         // The voice size is wrong too, so the expected text shows that the pools are checked
         // first.
         store_le<uint32_t>(at(kInput + 12), 400);
       },
       "audio update: memory pool section of 33 bytes is not a whole number of 0x20-byte entries"},
      {"effect section", [&] { sized(4, 100); },
       "audio update: effect section of 100 bytes is not a whole number of 0xc0-byte entries"},
      {"sink section", [&] { sized(6, 1); },
       "audio update: sink section of 1 bytes is not a whole number of 0x140-byte entries"},
      {"sections one byte past the input",
       [&] {
         lay_out(good, 400);
         describe(kOutput, 400, kInput, kGoodInputBytes - 1);
       },
       "audio update: sections run past the 1711-byte input"},
      {"skipped sizes count too", [&] { sized(5, 0x20000); }, "audio update: sections run past the 131072-byte input"},
      {"output one byte short", [&] { lay_out(good, 383); },
       "audio update: 384 bytes of output do not fit the 383-byte buffer"},
      {"output past guest memory",
       [&] {
         lay_out(good, 400);
         // The last of the 384 bytes would fall one past the end of memory. The refusal counts the
         // bytes to be written, not the 400 the descriptor offers.
         describe(kAudioMemory - 383, 400, kInput, 0x20000);
       },
       "host write of 384 bytes at 0xffe81 is outside guest memory"},
      // 22,369,621 effects ask for about 3.2 GB of output: refused before any host buffer is made.
      {"gigabytes of effects",
       [&] {
         lay_out(good, 400);
         // 192 x 22,369,621 is 2^32 - 64, which still fits the 32-bit size word. The output would
         // take 144 x 22,369,621 + 384 = 3,221,225,808 bytes. Both descriptor sizes are the
         // maximum, so the size checks pass and the guest memory check is the one that refuses.
         store_le<uint32_t>(at(kInput + 0x14), 192 * 22369621u);
         describe(kOutput, kAudioMax, kInput, kAudioMax);
       },
       "host write of 3221225808 bytes at 0x40000 is outside guest memory"},
      {"the second voice record past guest memory",
       [&] {
         lay_out(good, 400);
         // Places the input so that the first voice record fits and only 100 bytes of the second
         // do. The second starts at 0xFFF9C, the address in the refusal. The first voice must not
         // be left advanced by the failed update.
         const uint64_t input = kAudioMemory - kVoicesAt - kVoiceInputBytes - 100;
         std::copy(at(kInput), at(kInput) + kVoicesAt + kVoiceInputBytes + 100, at(input));
         describe(kOutput, 400, input, kAudioMax);
       },
       "host read of 392 bytes at 0xfff9c is outside guest memory"},
      {"output descriptor past guest memory",
       [&] {
         lay_out(good, 400);
         // The descriptor's address word still fits in the last 12 bytes of memory, but its size
         // word at 0xFFFFC runs over the end.
         out_desc_ = kAudioMemory - 12;
       },
       "host read of 8 bytes at 0xffffc is outside guest memory"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // Each case starts from cleared memory and the normal descriptor, so nothing an earlier case
    // arranged can reach it.
    interp_.machine.memory.clear();
    out_desc_ = kOutDesc;
    r.arrange();
    // Taken after the case is arranged, so that any difference comes from the update alone. It
    // covers all of guest memory, not just the output buffer.
    const std::vector<uint8_t> before(at(0), at(kAudioMemory));
    EXPECT_EQ(update(kTick0), r.text);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), at(0))) << "guest memory changed";
  }
  // The first-update line must not have been used up by a refused call.
  EXPECT_TRUE(host(interp_).host_log.empty());
  interp_.machine.memory.clear();
  out_desc_ = kOutDesc;
  lay_out(good, 400);
  ASSERT_EQ(update(kTick0), "");
  // The count of 1 shows that none of the refused calls was counted.
  EXPECT_EQ(output(384), expected_output(good.revision, {3, 5}, {{0, 0}, {0, 0}, {0, 0}}, 0, 1, 1));
}

// An input whose size reaches past 2^64 still holds its sections: the check
// adds sizes rather than comparing wrapped end addresses.
TEST_F(AudioUpdate, InputSizeReachingPastTheAddressSpace) {
  UpdateInput in;
  in.voices = {voice(48000, 1, {buffer(0, 480), kNone, kNone, kNone})};
  // The size is 2^64 - 17, so adding it to kInput wraps round to 0xFEF, below the input's own
  // start. The sections need only 64 + 16 + 8 + 392 + 24 + 40 = 544 bytes.
  lay_out(in, 400, kAudioMax - 0x10);
  ASSERT_EQ(update(kTick0), "");
  EXPECT_EQ(output(64 + 16 + 208), expected_output(in.revision, {}, {{0, 0}}, 0, 0, 1));
}

}  // namespace
}  // namespace qv::boot
