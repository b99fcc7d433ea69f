// The audio renderer under real guest code: the module's stand-in for nnSdk's
// RequestUpdateAudioRenderer (an export that the module itself imports, as
// the game imports nnSdk's) builds an update and calls entry 8 of the
// renderer's service table; the output of two updates, one frame apart, is
// checked word by word. The run also opens two renderers and checks their
// objects, lists the output device, checks the frame clock that Start arms
// and Stop disarms, and ends on a start after close. Two
// small runs stop in the update without the sdk's export and in an
// unserved service table entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/loader/module_image.h"
#include "tests/support/guest/crt_guest.h"

namespace qv::boot {
namespace {

// Compiles C text into guest modules, runs them, and judges the host by what the guest recorded
// and how the run stopped. This prefix precedes both module bodies and binds short names to the
// mangled nn functions. REC adds one hex value to the run's host log, so the first test's expected
// list has to follow the order of the REC calls. The audio and timer handlers write to that same
// log, and the first test sorts their lines out by prefix. The second test looks only at the final
// HostFault.
constexpr std::string_view kAudioDeclarations = R"(
typedef unsigned long u64;
typedef unsigned int u32;
extern void host_record_hex(u64);
#define REC(v) host_record_hex((u64)(v))

#define OpenRenderer _ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm
#define WorkBufferSize _ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE
#define StartRenderer _ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE
#define StopRenderer _ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE
#define CloseRenderer _ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE
#define RequestUpdate _ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE
#define ListDeviceNames _ZN2nn5audio25ListAudioOutputDeviceNameEPNS0_15AudioDeviceNameEi
#define ActiveDeviceName _ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE
#define AcquireNotification _ZN2nn5audio36AcquireAudioOutputDeviceNotificationEPNS_2os11SystemEventE
#define WaitSystemEvent _ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE
#define TryWaitSystemEvent _ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE
#define GetSystemTick _ZN2nn2os13GetSystemTickEv

struct Desc { u64 address, size; };
struct Config { struct Desc out, in; };
typedef long (*ServiceEntry)(u64 self, struct Desc* out, long unused, struct Desc* in);

extern int OpenRenderer(u64* handle, void* event, const void* parameter, void* work, u64 work_size);
extern u64 WorkBufferSize(const void* parameter);
extern int StartRenderer(u64 handle);
extern void StopRenderer(u64 handle);
extern void CloseRenderer(u64 handle);
extern int ListDeviceNames(void* names, int capacity);
extern int ActiveDeviceName(void* name);
extern int AcquireNotification(void* event);
extern void WaitSystemEvent(void* event);
extern int TryWaitSystemEvent(void* event);
extern u64 GetSystemTick(void);
)";

// The input is a 64-byte header, 16 bytes, three 32-byte pools at 80, an 8-byte section, then
// 392-byte voices from 184, so voice 1 starts at 576. Moving a section means changing both the
// enum and the sizes array. Voice 0 queues 100 + 200 + 300 = 600 frames. The wait on event1 before
// each update puts the two updates one 5 ms period apart. That period is 96000 ticks, and the
// first firing is an absolute tick, so start_and_check brackets it with a tick read before and
// after the start.
constexpr std::string_view kUpdateModule = R"(
/* The stand-in for nnSdk's function: noinline, and called from nnMain through its import. */
__attribute__((noinline)) long RequestUpdate(u64 handle, struct Config* config) {
  ServiceEntry* table = *(ServiceEntry**)handle;
  return table[8](handle, &config->out, 0, &config->in);
}

static unsigned char input[4096] __attribute__((aligned(16)));
static u32 output[256];
static struct Config config;
static short samples[64];
static u64 event1[4], event2[4], notify[4];
static unsigned char names[2][256] __attribute__((aligned(16)));

static void put32(u64 at, u32 v) { *(volatile u32*)(input + at) = v; }
static void put8(u64 at, unsigned char v) { *(volatile unsigned char*)(input + at) = v; }

enum { kPoolsAt = 64 + 16, kVoicesAt = kPoolsAt + 3 * 32 + 8 };
static u64 voice_at(int i) { return kVoicesAt + 392 * (u64)i; }
static void voice(int i, u32 id, int in_use, int play_state, u32 rate, u32 pitch_bits) {
  put32(voice_at(i), id);
  put8(voice_at(i) + 9, (unsigned char)in_use);
  put8(voice_at(i) + 10, (unsigned char)play_state);
  put32(voice_at(i) + 12, rate);
  put32(voice_at(i) + 0x1c, pitch_bits);
}
static void buffer(int i, int slot, u32 start, u32 end, int loop) {
  u64 at = voice_at(i) + 0x78 + 0x38 * (u64)slot;
  *(volatile u64*)(input + at) = (u64)samples;
  put32(at + 0x10, start);
  put32(at + 0x14, end);
  put8(at + 0x18, (unsigned char)loop);
}

static void build_input(void) {
  const u32 sizes[9] = {16, 3 * 32, 7 * 392, 8, 192, 24, 320, 0x1234, 40};
  put32(0, 0x52455638);
  for (int k = 0; k < 9; ++k) put32(4 + 4 * k, sizes[k]);
  const u32 states[3] = {2, 4, 1};
  for (int i = 0; i < 3; ++i) put32(kPoolsAt + 32 * i + 16, states[i]);
  const u32 one = 0x3f800000, billion = 0x4e6e6b28, inf = 0x7f800000;
  voice(0, 10, 1, 0, 48000, billion);  /* fast enough to play its three buffers in any frame */
  buffer(0, 0, 0, 100, 0);
  buffer(0, 1, 50, 250, 0);
  buffer(0, 2, 0, 300, 0);
  voice(1, 11, 1, 1, 48000, one);      /* stopped: its buffers are released */
  buffer(1, 0, 0, 10, 0);
  buffer(1, 1, 0, 10, 0);
  voice(2, 12, 1, 0, 0, inf);          /* 0 x infinite pitch */
  buffer(2, 0, 0, 100, 0);
  voice(3, 13, 1, 0, 48000, inf);      /* an infinite count on a looping buffer */
  buffer(3, 0, 0, 100, 1);
  voice(4, 14, 0, 0, 48000, one);      /* not in use */
  buffer(4, 0, 0, 100, 0);
  voice(5, 10, 1, 0, 48000, one);      /* shares voice 0's playback */
  voice(6, 16, 1, 2, 48000, one);      /* holds still */
  buffer(6, 0, 0, 100, 0);
  config.in.address = (u64)input;
  config.in.size = sizeof input;
  config.out.address = (u64)output;
  config.out.size = sizeof output;
}

/* Start arms the event's timer: armed word 1, period 5 ms, first firing 5 ms after the start. */
static void start_and_check(u64 handle, u64* event) {
  u64 before = GetSystemTick();
  REC(StartRenderer(handle));
  u64 after = GetSystemTick();
  REC(((u32*)event)[3] == 1 && event[3] == 96000 && event[2] >= before + 96000 && event[2] <= after + 96000);
}

static void update(u64 handle) {
  for (int i = 0; i < 256; ++i) ((volatile u32*)output)[i] = 0xaaaaaaaa;
  REC(RequestUpdate(handle, &config));
  for (int i = 0; i < 608 / 4 + 1; ++i) REC(output[i]);
}

__attribute__((section(".text.qv_entry"))) long nnMain(void) {
  u64 h1 = 0, h2 = 0;
  OpenRenderer(&h1, event1, 0, 0, 0);
  OpenRenderer(&h2, event2, 0, 0, 0);
  REC(h1);
  REC(h2);
  REC((u64)event1);
  u64* o1 = (u64*)h1;
  u64* o2 = (u64*)h2;
  u64 update_slot = o1[2 + 8], unserved_slot = o1[2];
  REC(o1[0] - h1);
  REC(update_slot != unserved_slot && update_slot != 0 && unserved_slot != 0);
  int unserved = 0;
  for (int i = 0; i < 64; ++i) unserved += o1[2 + i] == unserved_slot;
  REC(unserved);
  REC(h2 != h1 && o2[0] == h2 + 16 && o2[2 + 8] == update_slot && o2[2] == unserved_slot && o2[65] == unserved_slot);
  REC(WorkBufferSize(0));

  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 256; ++i) ((volatile unsigned char*)names[r])[i] = 0x55;
  REC(ListDeviceNames(names, 0));
  REC(ListDeviceNames(names, -1));
  REC(names[0][0]);
  REC(ListDeviceNames(names, 4));
  REC(((u64*)names[0])[0]);
  REC(((u64*)names[0])[1]);
  unsigned rest = 0;
  for (int i = 16; i < 256; ++i) rest |= names[0][i];
  REC(rest);
  REC(names[1][0]);
  for (int i = 0; i < 256; ++i) ((volatile unsigned char*)names[1])[i] = 0x55;
  REC(ActiveDeviceName(names[1]));
  REC(((u64*)names[1])[0] == ((u64*)names[0])[0] && ((u64*)names[1])[1] == ((u64*)names[0])[1] && names[1][255] == 0);
  REC(AcquireNotification(notify));
  REC(TryWaitSystemEvent(notify));

  build_input();
  REC(TryWaitSystemEvent(event1));  /* not started: the timer is not armed */
  start_and_check(h1, event1);
  WaitSystemEvent(event1);
  update(h1);
  WaitSystemEvent(event1);
  put8(voice_at(1) + 8, 1);     /* voice 11 is new again */
  put8(voice_at(6) + 0x171, 1); /* voice 16 flushes one buffer */
  update(h1);

  StopRenderer(h1);
  REC(((u32*)event1)[3]);
  start_and_check(h1, event1);  /* re-armed from this start */
  CloseRenderer(h1);
  WaitSystemEvent(event1);      /* a closed renderer's event keeps firing */
  REC(TryWaitSystemEvent(event2));
  StartRenderer(h1);
  return 0;
}
)";

// One source gives two modules. Without CALL_ENTRY_0 the extern RequestUpdate has no body here, so
// the call goes out to the host's handler. With it, entry 0 of the service table is called
// directly. Adding 1 to the result leaves work after the call, so the compiler has to emit a call
// that returns here and not a plain jump.
constexpr std::string_view kStopModule = R"(
extern long RequestUpdate(u64 handle, struct Config* config);
static u64 event[4];
__attribute__((section(".text.qv_entry"))) long nnMain(void) {
  u64 h = 0;
  OpenRenderer(&h, event, 0, 0, 0);
#ifdef CALL_ENTRY_0
  return 1 + (*(ServiceEntry**)h)[0](h, 0, 0, 0);  /* a call, not a tail call */
#else
  return RequestUpdate(h, 0);
#endif
}
)";

// Has to spell the same name as the RequestUpdate macro in the guest text, because C++ code cannot
// see a macro that exists only inside a string.
constexpr const char* kRequestUpdateSymbol =
    "_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE";

// Formats words as the guest's hex records appear in the log: no 0x and no leading zeros, so 0x10
// becomes "10" and 0 becomes "0".
std::vector<std::string> hex_words(const std::vector<uint32_t>& words) {
  std::vector<std::string> out;
  for (uint32_t w : words) out.push_back(fmt::format("{:x}", w));
  return out;
}

// One update's output words for the module's input: 3 pools, 7 voices, 1 effect, 1 sink.
std::vector<uint32_t> update_words(const std::vector<std::pair<uint64_t, uint32_t>>& voices, uint64_t count) {
  // 152 words, all zero to begin with. A word not assigned below is therefore expected to be zero
  // in the guest's output, which covers the gaps in the header and the unused bytes of each
  // section.
  std::vector<uint32_t> w(608 / 4);
  w[0x00 / 4] = 0x52455638;
  // The section sizes in the header add up with the header itself to the total at 0x3C: 64 + 176 +
  // 48 + 112 + 144 + 32 + 16 + 16 = 608. The 48 is 3 pools of 16 bytes and the 112 is 7 voices of
  // 16 bytes, so changing the module's counts changes these sizes and the total.
  w[0x04 / 4] = 176;
  w[0x08 / 4] = 48;
  w[0x0C / 4] = 112;
  w[0x14 / 4] = 144;
  w[0x1C / 4] = 32;
  w[0x20 / 4] = 16;
  w[0x28 / 4] = 16;
  w[0x3C / 4] = 608;
  // Answers to the states 2, 4 and 1 that build_input writes: 2 becomes 3, 4 becomes 5, and 1
  // stays as it is.
  const uint32_t pools[] = {3, 5, 1};
  for (size_t i = 0; i < 3; ++i) w[(64 + 16 * i) / 4] = pools[i];
  for (size_t i = 0; i < voices.size(); ++i) {
    // Voice records follow the header and the pools, so voice 0 is at byte 112 and voice 6 at 208,
    // ending at 224. The division turns the byte offset into a word index.
    const size_t at = (64 + 48 + 16 * i) / 4;
    w[at] = static_cast<uint32_t>(voices[i].first);
    // The played count is 64 bits wide, stored low word first. UINT64_MAX thus shows up as two
    // words of ffffffff.
    w[at + 1] = static_cast<uint32_t>(voices[i].first >> 32);
    w[at + 2] = voices[i].second;
  }
  // The last 16 bytes, from offset 592, begin with the number of updates so far: 1 after the first
  // call and 2 after the second.
  w[(608 - 16) / 4] = static_cast<uint32_t>(count);
  w.push_back(0xaaaaaaaa);  // the word after the output is not written
  return w;
}

TEST(AudioGuest, StandInUpdateThroughServiceEntry8) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  const std::string source = fmt::format("{}{}", kAudioDeclarations, kUpdateModule);
  // The stand-in is reached through an import, as the game reaches nnSdk's.
  auto image = testing::load_guest_module("audio-update", source);
  ASSERT_TRUE(image) << image.error().text();
  // If the compiler or linker had bound the call straight to the local function, the run could
  // still pass without going through an import. This check rules that out before the run.
  EXPECT_TRUE(std::ranges::any_of(image->link.imports, [](const auto& i) { return i.name == kRequestUpdateSymbol; }));

  auto run = testing::run_crt_guest("audio-update", source, {});
  ASSERT_TRUE(run) << run.error().text();
  std::vector<std::string> records, handler_lines;
  // Both kinds of line keep their relative order after the split, which the two list comparisons
  // below rely on.
  for (const auto& line : run->report.host_log)
    (line.starts_with("audio:") || line.starts_with("os:") ? handler_lines : records).push_back(line);
  // A guest that stops early may leave fewer records, and the next lines index the first three.
  ASSERT_GE(records.size(), 3u);
  // Addresses are known only from the run, so the handles are parsed from hex here and used again
  // in the expected handler lines and the final fault.
  const uint64_t h1 = std::stoull(records[0], nullptr, 16), h2 = std::stoull(records[1], nullptr, 16);
  const std::string event1 = records[2];

  // The first three entries are copied from the run; the module's own checks relate them to each
  // other. "10" is the table's offset of 16 bytes from the handle, "3f" is 63 of the 64 slots
  // sharing one unserved address, since only entry 8 differs, and "10000" is the work buffer size
  // of 65536 bytes.
  std::vector<std::string> want = {records[0], records[1], event1, "10", "1", "3f", "1", "10000",
                                   // device names: capacities 0 and -1 write nothing, 4 writes one record
                                   "0", "0", "55", "1", "4f76546f69647541", "7475707475", "0", "55", "0", "1",
                                   // the never-signalled notification; the unstarted renderer's event; Start arms it
                                   "0", "0", "0", "0", "1"};
  // Update 1 plays nothing (dt 0) but stops voice 11; update 2 plays a frame.
  const auto first = hex_words(update_words({{0, 0}, {0, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1));
  // Voices 0 and 5 share id 10, so both report 600 frames and three finished buffers. Voice 1,
  // marked new again, releases its two buffers a second time. Voice 2 multiplies zero by infinity
  // and must stay at 0. Voice 3 loops at infinite speed, so its count is the largest 64-bit value
  // while no buffer finishes. Voice 6 is held still and gives up the one buffer it was told to
  // flush.
  const auto second =
      hex_words(update_words({{600, 3}, {0, 2}, {0, 0}, {UINT64_MAX, 0}, {0, 0}, {600, 3}, {0, 1}}, 2));
  // Each update adds 154 records: the result, the 152 output words and the untouched word behind
  // them.
  for (const auto* words : {&first, &second}) {
    want.push_back("0");  // the service entry's result
    want.insert(want.end(), words->begin(), words->end());
  }
  // Stop cleared the armed word; a second start re-arms; the unstarted renderer's event never fired.
  want.insert(want.end(), {"0", "0", "1", "0"});
  EXPECT_EQ(records, want);

  constexpr std::string_view kOpened =
      "audio: renderer {:#x} opened; its event fires every 5 ms, voices play forward in time but are not mixed to the "
      "speakers yet";
  // The list is exact, so it also shows what is not logged: the second update adds no line, and
  // the second renderer, never started, arms no timer. The 1024 is the size of the module's output
  // array, 256 words of 4 bytes.
  EXPECT_EQ(handler_lines,
            (std::vector<std::string>{
                fmt::format(fmt::runtime(kOpened), h1), fmt::format(fmt::runtime(kOpened), h2),
                fmt::format("os: timer 0x{} armed, first 5000000 ns, period 5000000 ns", event1),
                "audio: first update: 3 memory pools, 7 voices, 1 effects, 1 sinks; 608 bytes out of 1024",
                fmt::format("os: timer 0x{} armed, first 5000000 ns, period 5000000 ns", event1)}));
  // The module's last call starts a renderer it has already closed, so a run that returned
  // normally would be a failure. get_if gives null for any other kind of stop, and the assertion
  // then prints the stop that did happen.
  const auto* fault = std::get_if<stops::HostFault>(&run->report.stop);
  ASSERT_TRUE(fault) << run->stop;
  // The handle is printed in decimal here, unlike the hex form in the opening lines.
  EXPECT_EQ(fault->message, fmt::format("StartAudioRenderer on handle {}, which is not open", h1));
}

// Builds the same text twice, once for each arm of its #ifdef, because either arm ends the run and
// one module could not show both stops.
TEST(AudioGuest, UpdateWithoutTheSdkAndAnUnservedEntryStop) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  const std::string source = fmt::format("{}{}", kAudioDeclarations, kStopModule);
  auto no_sdk = testing::run_crt_guest("audio-no-sdk", source, {});
  ASSERT_TRUE(no_sdk) << no_sdk.error().text();
  const auto* fault = std::get_if<stops::HostFault>(&no_sdk->report.stop);
  ASSERT_TRUE(fault) << no_sdk->stop;
  EXPECT_EQ(fault->message, "RequestUpdateAudioRenderer needs the sdk module, which is not loaded");

  // The same options go to the build and to the run, so the bytes inspected below match the code
  // that was executed.
  const testing::GuestModuleOptions entry0{.cflags = {"-DCALL_ENTRY_0"}};
  auto module = testing::build_guest_module("audio-entry-0", source, entry0);
  ASSERT_TRUE(module) << module.error().text();
  auto unserved = testing::run_crt_guest("audio-entry-0", source, entry0);
  ASSERT_TRUE(unserved) << unserved.error().text();
  fault = std::get_if<stops::HostFault>(&unserved->report.stop);
  ASSERT_TRUE(fault) << unserved->stop;
  // The named address is the module's own call instruction, a BLR.
  const std::string prefix = "the audio renderer service was called at 0x";
  const std::string suffix = " through a vtable slot the host does not serve";
  // Checked before the address is cut out, since substr and stoull need the prefix to be there.
  ASSERT_TRUE(fault->message.starts_with(prefix) && fault->message.ends_with(suffix)) << fault->message;
  // The prefix ends in 0x, so parsing starts at the first digit and stops at the space before
  // "through".
  const uint64_t at = std::stoull(fault->message.substr(prefix.size()), nullptr, 16);
  // The address is used as an offset into the module's text, and a full 4-byte instruction has to
  // fit there before it is copied.
  ASSERT_LE(at + 4, module->text.size());
  uint32_t word = 0;
  std::memcpy(&word, module->text.data() + at, 4);
  // The mask clears bits 5 to 9, which hold the register number, so a BLR through any register
  // matches: BLR X8 is 0xD63F0100 and becomes 0xD63F0000. A BR, as in a tail call, would give
  // 0xD61F0000 and fail.
  EXPECT_EQ(word & 0xFFFFFC1Fu, 0xD63F0000u) << fmt::format("{:#x} at {:#x}", word, at);
}

}  // namespace
}  // namespace qv::boot
