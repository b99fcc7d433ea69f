// Samplers, programs, events and the packed state objects under real guest
// code: a freestanding C++ module fetches the procs by name and calls them
// through pointers, so the compiler places every argument (floats in s
// registers). Each state object is also read through a C bit-field struct,
// so clang's own layout checks the bit table.

#include <gtest/gtest.h>

#include <algorithm>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_suite.h"

namespace qv::boot {
namespace {

// Exercises object handlers whose results can be seen from two sides: through the matching getter
// and through memory the guest reads itself. Each test runs one or more guest entries by name and
// compares the report lines in order. For the packed states, the guest wraps a bit-field struct in
// Guarded, fills it with a known byte and puts 0xEE behind it. A setter call then shows which bits
// changed, which were left alone and whether anything was written past the structure. Entries that
// end in a refused call are checked by the stop text, since the guest does not continue after it.
constexpr std::string_view kNvnObjectsSource = R"(
typedef unsigned long u64;
typedef unsigned int u32;
extern "C" void qv_report(u64 value);
extern "C" void qv_report_bytes(const void* bytes, u64 length);
extern "C" void* nvnBootstrapLoader(const char* name);

typedef void* (*GetProcAddress)(void* device, const char* name);
template <typename Fn> static Fn proc(const char* name) {
  static GetProcAddress get;
  if (!get) get = (GetProcAddress)nvnBootstrapLoader("nvnDeviceGetProcAddress");
  return (Fn)get(0, name);
}
static u64 bits_of(float f) { return *(u32*)&f; }

typedef void (*Set0)(void*);
typedef void (*Set1)(void*, u64);
typedef void (*Set2)(void*, u64, u64);
typedef void (*Set4)(void*, u64, u64, u64, u64);
typedef void (*Set5)(void*, u64, u64, u64, u64, u64);
typedef u64 (*Get0)(void*);
typedef u64 (*Get1)(void*, u64);
typedef int (*Init2)(void*, void*);
static char builder[256], builder2[256], sampler[256], sampler2[256], pool[256], event[256], program[256];
static char storage[0x1000] __attribute__((aligned(4096)));

struct PolygonBits { u32 cull_face : 2, front_face : 1, polygon_mode : 2, offset_enables : 3, rest : 24; };
struct ColorBits { u32 blend_enable : 8, logic_op : 4, alpha_test : 4, rest : 16; };
struct ChannelMaskBits { u32 t0 : 4, t1 : 4, t2 : 4, t3 : 4, t4 : 4, t5 : 4, t6 : 4, t7 : 4; };
struct DepthStencilBits {
  u64 test : 1, write : 1, func : 4, stencil_test : 1, front_func : 4, back_func : 4;
  u64 front_fail : 4, front_zfail : 4, front_zpass : 4, back_fail : 4, back_zfail : 4, back_zpass : 4, rest : 25;
};
struct BlendBits {
  u64 target : 3, src : 5, dst : 5, src_alpha : 5, dst_alpha : 5, equation : 3, equation_alpha : 3;
  u64 advanced_mode : 7, overlap : 2, premultiplied_src : 1, normalized_dst : 1, rest : 24;
};
struct MultisampleBits {
  u64 enable : 1, samples : 5, a2c : 1, a2c_dither : 1, raster_samples : 5, modulation : 2, truncation : 1;
  u64 to_color : 1, to_color_output : 3, locations : 1, locations_grid : 1, rest : 42;
};
struct VertexAttribBits { u32 format_a : 10, format_b : 14, stream : 5, rest : 3; };
struct VertexStreamBits { u64 stride : 32, divisor : 32; };

template <typename T> struct Guarded {  // the structure and one byte after it
  union { T bits; unsigned char bytes[sizeof(T)]; };
  unsigned char after;
};
template <typename T> static void fill(Guarded<T>& g, unsigned char b) {
  for (unsigned i = 0; i < sizeof(T); ++i) g.bytes[i] = b;
  g.after = 0xEE;
}
template <typename T> static void report_all(Guarded<T>& g) { qv_report_bytes(g.bytes, sizeof(T) + 1); }

extern "C" {

// ---- samplers ----

void sampler_getters(u64) {
  proc<void (*)(void*, float, float)>("nvnSamplerBuilderSetLodClamp")(builder, 2.0f, 8.0f);
  qv_report(proc<Init2>("nvnSamplerInitialize")(sampler, builder));
  u32 out[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  proc<void (*)(void*, u32*, u32*)>("nvnSamplerGetLodClamp")(sampler, &out[0], &out[1]);
  qv_report(out[0]);
  qv_report(out[1]);
  qv_report(bits_of(proc<float (*)(void*)>("nvnSamplerGetMaxAnisotropy")(sampler)));
  qv_report(bits_of(proc<float (*)(void*)>("nvnSamplerGetLodBias")(sampler)));
  proc<void (*)(void*, u32*, u32*, u32*)>("nvnSamplerGetWrapMode")(sampler, &out[0], &out[1], &out[2]);
  qv_report_bytes(out, sizeof out);
  u32 filter[2] = {7, 7};
  proc<Set2>("nvnSamplerBuilderSetMinMagFilter")(builder, 3, 4);
  proc<Init2>("nvnSamplerInitialize")(sampler, builder);
  proc<void (*)(void*, u32*, u32*)>("nvnSamplerGetMinMagFilter")(sampler, &filter[0], 0);
  qv_report_bytes(filter, sizeof filter);
  proc<Set1>("nvnSamplerBuilderSetReductionFilter")(builder, 2);
  proc<Init2>("nvnSamplerInitialize")(sampler, builder);
  qv_report(proc<Get0>("nvnSamplerGetReductionFilter")(sampler));
}

void sampler_compare(u64 zero) {
  typedef int (*Compare)(void*, void*);
  static const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  proc<Set2>("nvnSamplerBuilderSetWrapMode")(builder, 1, 2);
  proc<Set2>("nvnSamplerBuilderSetWrapMode")(builder2, 1, 2);
  proc<Init2>("nvnSamplerInitialize")(sampler, builder);
  proc<Init2>("nvnSamplerInitialize")(sampler2, builder);
  qv_report(proc<Compare>("nvnSamplerCompare")(sampler, sampler2));
  proc<void (*)(void*, const float*)>("nvnSamplerBuilderSetBorderColor")(builder2, colour);
  proc<Init2>("nvnSamplerInitialize")(sampler2, builder2);
  qv_report(proc<Compare>("nvnSamplerCompare")(sampler, sampler2));
  float got[4] = {9, 9, 9, 9};
  proc<void (*)(void*, float*)>("nvnSamplerGetBorderColor")(sampler2, got);
  qv_report_bytes(got, sizeof got);
  qv_report_bytes((const void*)zero, 16);
  proc<void (*)(void*, float*)>("nvnSamplerGetBorderColor")(sampler2, 0);  // skipped, not written at 0
  qv_report_bytes((const void*)zero, 16);
  proc<void (*)(void*, float*)>("nvnSamplerGetBorderColor")(sampler, got);  // never set: zeros
  qv_report_bytes(got, sizeof got);
}

void sampler_unknown(u64) { proc<Get0>("nvnSamplerGetAnisotropyBias")(sampler); }

// ---- programs ----

void program_stages(u64 count) {
  static u64 stages[10][3];
  for (u64 i = 0; i < 10; ++i) { stages[i][0] = 0x1000 + i; stages[i][1] = 0x2000 + i; }
  typedef int (*SetShaders)(void*, int, const void*);
  qv_report(proc<Init2>("nvnProgramInitialize")(program, 0));
  qv_report(proc<SetShaders>("nvnProgramSetShaders")(program, 2, stages));
  qv_report(proc<SetShaders>("nvnProgramSetShadersExt")(program, 9, stages));
  qv_report(proc<SetShaders>(count >= 100 ? "nvnProgramSetShadersExt" : "nvnProgramSetShaders")(
      program, (int)(count % 100), stages));
}

// ---- events ----

void events(u64) {
  proc<void (*)(void*, void*, u64)>("nvnMemoryPoolBuilderSetStorage")(builder, storage, sizeof storage);
  proc<Init2>("nvnMemoryPoolInitialize")(pool, builder);
  proc<void (*)(void*, void*, u64)>("nvnEventBuilderSetStorage")(builder2, pool, 0x40);
  qv_report(proc<Init2>("nvnEventInitialize")(event, builder2));
  *(volatile u32*)(storage + 0x40) = 0xFFFFFFFF;
  typedef void (*Signal)(void*, int, u32);
  proc<Signal>("nvnEventSignal")(event, 1, 2);
  qv_report(proc<Get0>("nvnEventGetValue")(event));
  proc<Signal>("nvnEventSignal")(event, 0, 5);
  qv_report(*(volatile u32*)(storage + 0x40));
  proc<Signal>("nvnEventSignal")(event, 2, 6);
  qv_report(proc<Get0>("nvnEventGetValue")(event));
  proc<Set0>("nvnEventFinalize")(event);
  proc<Get0>("nvnEventGetValue")(event);
}

void event_without_storage(u64) {
  proc<void (*)(void*, void*, u64)>("nvnMemoryPoolBuilderSetStorage")(builder, 0, 0x1000);
  proc<Init2>("nvnMemoryPoolInitialize")(pool, builder);
  proc<void (*)(void*, void*, u64)>("nvnEventBuilderSetStorage")(builder2, pool, 0);
  proc<Init2>("nvnEventInitialize")(event, builder2);
}

// ---- state objects ----

void colour_defaults(u64) {
  Guarded<ColorBits> s;
  fill(s, 0x5A);
  proc<Set0>("nvnColorStateSetDefaults")(&s);
  report_all(s);
  qv_report(proc<Get0>("nvnColorStateGetLogicOp")(&s));
  qv_report(proc<Get0>("nvnColorStateGetAlphaTest")(&s));
  u64 any = 0;
  for (u64 i = 0; i < 8; ++i) any |= proc<Get1>("nvnColorStateGetBlendEnable")(&s, i);
  qv_report(any);
  qv_report(s.bits.logic_op);
  qv_report(s.bits.alpha_test);
}

void cull_face(u64) {
  Guarded<PolygonBits> s;
  fill(s, 0xFF);
  proc<Set1>("nvnPolygonStateSetCullFace")(&s, 0);
  report_all(s);
  fill(s, 0);
  proc<Set1>("nvnPolygonStateSetCullFace")(&s, 7);
  proc<Set1>("nvnPolygonStateSetPolygonMode")(&s, 2);
  qv_report(proc<Get0>("nvnPolygonStateGetCullFace")(&s));
  qv_report(s.bits.cull_face);
  qv_report(s.bits.polygon_mode);
  qv_report(s.bits.front_face | s.bits.offset_enables | s.bits.rest);
}

void blend_enable_wraps(u64) {
  Guarded<ColorBits> s;
  fill(s, 0);
  proc<Set2>("nvnColorStateSetBlendEnable")(&s, 9, 1);
  qv_report(s.bits.blend_enable);
  qv_report(proc<Get1>("nvnColorStateGetBlendEnable")(&s, 1));
  qv_report(proc<Get1>("nvnColorStateGetBlendEnable")(&s, 0));
}

void stencil_faces(u64) {
  Guarded<DepthStencilBits> s;
  fill(s, 0);
  proc<Set2>("nvnDepthStencilStateSetStencilFunc")(&s, 3, 5);
  qv_report(s.bits.front_func);
  qv_report(s.bits.back_func);
  proc<Set2>("nvnDepthStencilStateSetStencilFunc")(&s, 2, 9);
  proc<Set2>("nvnDepthStencilStateSetStencilFunc")(&s, 0, 15);  // no face: nothing changes
  typedef u64 (*GetFace)(void*, u64);
  qv_report(proc<GetFace>("nvnDepthStencilStateGetStencilFunc")(&s, 2));
  qv_report(proc<GetFace>("nvnDepthStencilStateGetStencilFunc")(&s, 3));
  qv_report(proc<GetFace>("nvnDepthStencilStateGetStencilFunc")(&s, 0));
  proc<Set4>("nvnDepthStencilStateSetStencilOp")(&s, 2, 3, 4, 6);
  qv_report(s.bits.back_fail * 100 + s.bits.back_zfail * 10 + s.bits.back_zpass);
  u32 ops[3] = {7, 7, 7};
  proc<void (*)(void*, u64, u32*, u32*, u32*)>("nvnDepthStencilStateGetStencilOp")(&s, 2, &ops[0], &ops[1], &ops[2]);
  qv_report_bytes(ops, sizeof ops);
  report_all(s);
}

void depth_stencil_defaults(u64) {
  Guarded<DepthStencilBits> s;
  fill(s, 0xFF);
  proc<Set0>("nvnDepthStencilStateSetDefaults")(&s);
  report_all(s);
  qv_report(s.bits.write * 1000 + s.bits.func * 100 + s.bits.front_func * 10 + s.bits.back_func);
  qv_report(s.bits.front_fail + s.bits.front_zfail + s.bits.front_zpass + s.bits.back_fail + s.bits.back_zfail +
            s.bits.back_zpass);
}

void channel_mask(u64) {
  Guarded<ChannelMaskBits> s;
  fill(s, 0);
  proc<Set0>("nvnChannelMaskStateSetDefaults")(&s);
  proc<Set5>("nvnChannelMaskStateSetChannelMask")(&s, 2, 1, 0, 1, 0);
  qv_report(s.bits.t2);
  qv_report(s.bits.t1);
  u32 out[4] = {7, 7, 7, 7};
  proc<void (*)(void*, u64, u32*, u32*, u32*, u32*)>("nvnChannelMaskStateGetChannelMask")(&s, 2, &out[0], 0, &out[2], 0);
  qv_report_bytes(out, sizeof out);
}

void blend_functions(u64) {
  Guarded<BlendBits> s;
  fill(s, 0);
  proc<Set0>("nvnBlendStateSetDefaults")(&s);
  qv_report(s.bits.src * 1000 + s.bits.dst * 100 + s.bits.src_alpha * 10 + s.bits.dst_alpha);
  proc<Set4>("nvnBlendStateSetBlendFunc")(&s, 3, 4, 5, 6);
  proc<Set2>("nvnBlendStateSetBlendEquation")(&s, 5, 4);
  proc<Set1>("nvnBlendStateSetAdvancedMode")(&s, 0x55);
  proc<Set1>("nvnBlendStateSetAdvancedNormalizedDst")(&s, 1);
  u32 out[4] = {0, 0, 0, 0};
  proc<void (*)(void*, u32*, u32*, u32*, u32*)>("nvnBlendStateGetBlendFunc")(&s, &out[0], &out[1], &out[2], &out[3]);
  qv_report_bytes(out, sizeof out);
  qv_report(s.bits.src * 1000 + s.bits.dst * 100 + s.bits.src_alpha * 10 + s.bits.dst_alpha);
  qv_report(s.bits.equation * 10 + s.bits.equation_alpha);
  qv_report(s.bits.advanced_mode);
  qv_report(s.bits.normalized_dst);
  qv_report(proc<Get0>("nvnBlendStateGetAdvancedMode")(&s));
  report_all(s);
}

void multisample(u64) {
  Guarded<MultisampleBits> s;
  fill(s, 0);
  proc<Set0>("nvnMultisampleStateSetDefaults")(&s);
  qv_report(s.bits.enable * 10 + s.bits.a2c_dither);
  proc<Set1>("nvnMultisampleStateSetSamples")(&s, 8);
  proc<Set1>("nvnMultisampleStateSetCoverageToColorOutput")(&s, 5);
  proc<Set1>("nvnMultisampleStateSetSampleLocationsGridEnable")(&s, 1);
  qv_report(s.bits.samples);
  qv_report(s.bits.to_color_output);
  qv_report(s.bits.locations_grid);
  qv_report(proc<Get0>("nvnMultisampleStateGetSamples")(&s));
}

void vertex_state(u64) {
  Guarded<VertexAttribBits> a;
  fill(a, 0);
  proc<Set2>("nvnVertexAttribStateSetFormat")(&a, 0x3FF, 0x2AAA);
  proc<Set1>("nvnVertexAttribStateSetStreamIndex")(&a, 17);
  qv_report(a.bits.format_a);
  qv_report(a.bits.format_b);
  qv_report(a.bits.stream);
  report_all(a);
  Guarded<VertexStreamBits> v;
  fill(v, 0);
  proc<Set1>("nvnVertexStreamStateSetStride")(&v, 0xFFFFFFF0);
  proc<Set1>("nvnVertexStreamStateSetDivisor")(&v, 0x812345678);
  qv_report(proc<Get0>("nvnVertexStreamStateGetStride")(&v));
  qv_report(proc<Get0>("nvnVertexStreamStateGetDivisor")(&v));
  qv_report(v.bits.stride);
  qv_report(v.bits.divisor);
}

void blend_colour(u64) {
  Guarded<BlendBits> s;
  proc<Set1>("nvnBlendStateSetBlendColor")(&s, 0);
}

}
)";

using testing::hex;

using Lines = std::vector<std::string>;

class NvnObjectsGuest : public testing::GuestSuite<NvnObjectsGuest> {
 public:
  static testing::GuestSource guest_source() { return {"nvn-objects-guest", std::string(kNvnObjectsSource), {.cxx = true}}; }

 protected:
  // The report functions have to be in the registry before a run, as the guest module imports
  // them.
  void SetUp() override {
    GuestSuite::SetUp();
    testing::serve_reports(registry_);
  }

  struct Outcome {
    Lines log;  // the host log without the families' own "gfx:" lines
    Lines gfx;
    std::string stop;
  };

  // The argument reaches the entry in x0, where it selects a stage count or passes an address;
  // entries with an unnamed parameter ignore it. The step budget ends a guest that does not finish
  // by itself.
  Outcome run(std::string_view entry, uint64_t x0 = 0) {
    RunOptions o = options_for(entry);
    o.initial_x0 = x0;
    o.step_budget = 10'000'000;
    const RunReport report = GuestSuite::run(o);
    Outcome out;
    // Loader lines are dropped because their number depends on how many function types an entry
    // uses with proc(), each of which fetches the getter once. What remains in gfx is what the
    // handlers themselves logged.
    for (const auto& line : report.host_log)
      if (!line.starts_with("gfx: nvnBootstrapLoader")) (line.starts_with("gfx: ") ? out.gfx : out.log).push_back(line);
    // The general stop text is kept here and not a handler's bare message, so the tests search it
    // for a fragment instead of comparing it whole.
    out.stop = testing::entry_returned(report) ? "returned" : stop_reason_text(report.stop);
    return out;
  }
};

TEST_F(NvnObjectsGuest, SamplersAnswerFromTheirBuildersFloatsIncluded) {
  // Float results are reported as raw bits so that they compare exactly. Before the wrap mode
  // query the guest's array still holds the two clamp values and ffffffff, so twelve zero bytes
  // prove that all three outputs were written. For the filter, the second pointer is null, and its
  // slot keeps the 7 it started with. The guest initializes the sampler again after each builder
  // change and before reading the new value.
  const auto got = run("sampler_getters");
  EXPECT_EQ(got.stop, "returned");
  EXPECT_EQ(got.log, Lines({"report 0x1", "report 0x40000000", "report 0x41000000",  // LodClamp 2.0, 8.0
                            "report 0x3f800000",                                     // MaxAnisotropy 1.0 by default
                            "report 0x0",                                            // LodBias 0.0
                            "bytes 000000000000000000000000",                       // WrapMode never set
                            "bytes 0300000007000000",                                // only the first output
                            "report 0x2"}));

  // Two samplers from the same builder compare equal. The second builder has the same wrap mode
  // plus a border colour, so that colour alone makes the next comparison 0.
  const auto compared = run("sampler_compare", 0);
  EXPECT_EQ(compared.stop, "returned");
  ASSERT_EQ(compared.log.size(), 6u);
  EXPECT_EQ(compared.log[3], compared.log[4]) << "a null border colour output wrote at guest address 0";
  // The bytes at guest address 0 are not predicted; the entry dumps them before and after the
  // null-output call, and only their equality matters. The last dump overwrites an array that held
  // the other sampler's colour, so its zeros were written by the getter.
  EXPECT_EQ(compared.log, Lines({"report 0x1", "report 0x0", "bytes 0000803e0000003f0000403f0000803f", compared.log[3],
                                 compared.log[3], "bytes 00000000000000000000000000000000"}));

  // A getter that the host does not model can still be fetched by name. The stop comes when it is
  // called, and the text names it.
  const auto unknown = run("sampler_unknown");
  EXPECT_NE(unknown.stop.find("nvnSamplerGetAnisotropyBias is not modelled"), std::string::npos) << unknown.stop;
}

TEST_F(NvnObjectsGuest, ProgramsTakeSixOrNineStagesAndLogTheFirstOnce) {
  // The entry makes four reporting calls: initialize, SetShaders with 2 stages, SetShadersExt with
  // 9, and a last one chosen by the argument. With 6 the last is a plain SetShaders at its limit.
  const auto ok = run("program_stages", 6);
  EXPECT_EQ(ok.stop, "returned");
  EXPECT_EQ(ok.log, Lines({"report 0x1", "report 0x1", "report 0x1", "report 0x1"}));
  // Three calls set shaders, but only the first is logged, which is why the line speaks of 2
  // stages and not 9 or 6.
  ASSERT_EQ(ok.gfx.size(), 1u);
  EXPECT_TRUE(ok.gfx[0].starts_with("gfx: first shader program 0x") && ok.gfx[0].ends_with(" set with 2 stage(s)"))
      << ok.gfx[0];

  // One stage more than the plain call accepts; it stops the run instead of returning 0 to the
  // guest.
  const auto seven = run("program_stages", 7);
  EXPECT_NE(seven.stop.find("nvnProgramSetShaders with 7 stages"), std::string::npos) << seven.stop;
  // From 100 upwards the guest switches to SetShadersExt and passes the remainder by 100, so 109
  // means nine stages and 110 means ten. Nine is accepted and ten stops the run. The guest's table
  // has ten rows, so the refusal concerns the count and not unreadable memory.
  EXPECT_EQ(run("program_stages", 109).stop, "returned");
  const auto ten = run("program_stages", 110);
  EXPECT_NE(ten.stop.find("nvnProgramSetShadersExt with 10 stages"), std::string::npos) << ten.stop;
}

TEST_F(NvnObjectsGuest, EventsAddOrWriteTheirWordInPoolMemory) {
  // The event's word lies at offset 0x40 of the pool's storage, an ordinary guest array, so the
  // guest can set it directly and see what a signal did to it.
  const auto got = run("events");
  // Signal mode 1 adds to the word and wraps at 32 bits. Modes 0 and 2 replace it, giving 5 and
  // then 6. The 5 is read straight from storage and the others through nvnEventGetValue, so both
  // routes have to agree.
  EXPECT_EQ(got.log, Lines({"report 0x1", "report 0x1", "report 0x5", "report 0x6"}));  // 0xFFFFFFFF + 2 = 1
  // The entry's last step finalizes the event and reads it again. Finalizing takes its state away,
  // so the getter treats it like an event that never existed.
  EXPECT_NE(got.stop.find("nvnEventGetValue on event 0x"), std::string::npos) << got.stop;
  EXPECT_NE(got.stop.find(", which was never initialized"), std::string::npos) << got.stop;

  // This pool was built with a null storage pointer and a size of 0x1000. An event needs a word
  // the guest can read, so the stop comes at nvnEventInitialize and not at the first signal.
  const auto bare = run("event_without_storage");
  EXPECT_NE(bare.stop.find("nvnEventInitialize on pool 0x"), std::string::npos) << bare.stop;
  EXPECT_NE(bare.stop.find(", which has no CPU storage"), std::string::npos) << bare.stop;
}

// Many cases also report the structure's raw bytes. There the digits are in memory order, lowest
// byte first, and end with the guard byte ee. Some entries pack several small fields into one
// decimal number before reporting it, while the report prints hex: 0x15a is 346, the three
// back-face stencil operations 3, 4 and 6.
TEST_F(NvnObjectsGuest, StateObjectsPackTheirMembersAsTheBitFieldsLayThemOut) {
  struct Case {
    std::string_view entry;
    // The exact report lines in the order the guest makes them; an extra or absent report fails
    // the case as much as a wrong value.
    Lines log;
  };
  // Values too wide for their field are cut to its width: cull face 7 is stored as 3 in two bits,
  // and divisor 0x812345678 as 0x12345678 without disturbing the stride beside it. Blend target 9
  // wraps to bit 1, giving 0x2. Stencil face 3 sets both sides, 2 the back and 0 neither, while
  // the getter answers with the front function for both 3 and 0. Null outputs of the channel mask
  // getter leave the guest's 7 in place.
  const Case cases[] = {
      // 00 83 00 00 and the fifth byte untouched.
      {"colour_defaults", {"bytes 00830000ee", "report 0x3", "report 0x8", "report 0x0", "report 0x3", "report 0x8"}},
      {"cull_face", {"bytes fcffffffee", "report 0x3", "report 0x3", "report 0x2", "report 0x0"}},
      {"blend_enable_wraps", {"report 0x2", "report 0x1", "report 0x0"}},
      {"stencil_faces",
       {"report 0x5", "report 0x5", "report 0x9", "report 0x5", "report 0x5", "report 0x15a",
        "bytes 030000000400000006000000", "bytes 804a001832000000ee"}},
      {"depth_stencil_defaults", {"bytes 0ac4888808000000ee", "report 0x508", "report 0x6"}},
      {"channel_mask", {"report 0x5", "report 0xf", "bytes 01000000070000000100000007000000"}},
      {"blend_functions",
       {"report 0x849", "bytes 03000000040000000500000006000000", "report 0xd80", "report 0x36", "report 0x55",
        "report 0x1", "report 0x55", "bytes 18a498b28a000000ee"}},
      {"multisample", {"report 0xb", "report 0x8", "report 0x5", "report 0x1", "report 0x8"}},
      {"vertex_state",
       {"report 0x3ff", "report 0x2aaa", "report 0x11", "bytes ffabaa11ee", "report 0xfffffff0", "report 0x12345678",
        "report 0xfffffff0", "report 0x12345678"}},
  };
  // The defaults cases start from a structure filled with 0x5a or 0xff, so zeros in the unused
  // high bits show that the whole structure was rewritten. The cull face case starts from 0xff
  // too, but a single setter must keep its neighbours: clearing two bits turns the first byte into
  // fc and leaves the other three at ff.
  for (const auto& c : cases) {
    const auto got = run(c.entry);
    EXPECT_EQ(got.stop, "returned") << c.entry;
    // As a worked example, blend_functions ends in 18a498b28a000000. The source factor 3 sits at
    // bit 3 and gives 0x18; the destination factor 4 at bit 8 and the alpha source factor 5 at bit
    // 13 give 0xa4. Advanced mode 0x55 starts at bit 29 and crosses a byte border: its low three
    // bits complete 0xb2, and the rest joins the normalized flag at bit 39 to make 0x8a.
    EXPECT_EQ(got.log, c.log) << c.entry;
  }
  // The setter is refused by name on the call itself, so the guest's structure does not need to be
  // filled first.
  const auto unknown = run("blend_colour");
  EXPECT_NE(unknown.stop.find("nvnBlendStateSetBlendColor is not modelled"), std::string::npos) << unknown.stop;
}

}  // namespace
}  // namespace qv::boot
