// NVN textures, pools, handles and command replay under real guest code: a
// freestanding C++ module builds memory pools, textures, views and command
// buffers through procs fetched by name, submits them, and reports the guest
// bytes that result; failures are compared with the stop's text exactly.

#include <gtest/gtest.h>

#include <algorithm>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/nvn/tex.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_suite.h"

namespace qv::boot {
namespace {

// Guest code and host checks meet in the log: each test runs an entry of the module by name, and
// the handlers behind the qv_ functions append lines that the test compares, along with the text
// the run stopped with. Entries that touch memory call make_pool first, because texture() places
// its storage at an offset in a pool and gpu() asks pool for its address. Commands go into the
// shared cmd between begin() and end(); the handle end() gives outlives the next begin(), which
// nesting relies on to build nine. Storage is reported after submit(), when the commands have been
// replayed.
constexpr std::string_view kNvnTexSource = R"(
typedef unsigned long u64;
typedef unsigned int u32;
extern "C" void qv_report(u64 value);
extern "C" void qv_report_bytes(const void* bytes, u64 length);
extern "C" void qv_window_picture(const void* texture);
extern "C" void* nvnBootstrapLoader(const char* name);

typedef void* (*GetProcAddress)(void* device, const char* name);
template <typename Fn> static Fn proc(const char* name) {
  static GetProcAddress get;
  if (!get) get = (GetProcAddress)nvnBootstrapLoader("nvnDeviceGetProcAddress");
  return (Fn)get(0, name);
}

typedef void (*Call1)(void*);
typedef void (*Call2)(void*, u64);
typedef void (*Call3)(void*, u64, u64);
typedef int (*Init)(void*, void*);
struct Region { int x, y, z, width, height, depth; };

static unsigned char storage[0x20000] __attribute__((aligned(4096)));
static char pool[64], bare_pool[64], pool_builder[64], builder[64], cmd[64], queue[64], device[64];
static char textures[8][64], views[4][64];

static void make_pool(void* object, void* memory, u64 size) {
  proc<Call1>("nvnMemoryPoolBuilderSetDefaults")(pool_builder);
  proc<void (*)(void*, void*, u64)>("nvnMemoryPoolBuilderSetStorage")(pool_builder, memory, size);
  proc<Init>("nvnMemoryPoolInitialize")(object, pool_builder);
}
static u64 gpu(u64 offset) { return proc<u64 (*)(void*)>("nvnMemoryPoolGetBufferAddress")(pool) + offset; }

static void* texture(int i, u32 format, u32 width, u32 height, u32 levels, u64 offset, void* in = pool) {
  proc<Call1>("nvnTextureBuilderSetDefaults")(builder);
  proc<Call2>("nvnTextureBuilderSetTarget")(builder, 1);
  proc<Call2>("nvnTextureBuilderSetFormat")(builder, format);
  proc<Call3>("nvnTextureBuilderSetSize2D")(builder, width, height);
  proc<Call2>("nvnTextureBuilderSetLevels")(builder, levels);
  proc<void (*)(void*, void*, u64)>("nvnTextureBuilderSetStorage")(builder, in, offset);
  if (!proc<Init>("nvnTextureInitialize")(textures[i], builder)) qv_report(0xBAD);
  return textures[i];
}
typedef void (*Texels)(void*, void*, const Region*, void*);
static void write_texels(void* t, void* view, const Region* r, const void* data) {
  proc<Texels>("nvnTextureWriteTexels")(t, view, r, (void*)data);
}
static void read_texels(void* t, const Region* r, void* data) { proc<Texels>("nvnTextureReadTexels")(t, 0, r, data); }

static void begin() {
  proc<Init>("nvnCommandBufferInitialize")(cmd, device);
  proc<Call1>("nvnCommandBufferBeginRecording")(cmd);
}
static u64 end() { return proc<u64 (*)(void*)>("nvnCommandBufferEndRecording")(cmd); }
static void submit(u64 handle) { proc<void (*)(void*, int, const u64*)>("nvnQueueSubmitCommands")(queue, 1, &handle); }

static const Region pixel = {0, 0, 0, 1, 1, 1};
static const Region quad = {0, 0, 0, 4, 4, 1};
typedef void (*ClearTexture)(void*, void*, void*, const Region*, const void*, int);
typedef void (*CopyTexture)(void*, void*, void*, const Region*, void*, void*, const Region*, int);

extern "C" {

void buffers(u64) {
  make_pool(pool, storage, sizeof storage);
  for (int i = 0; i < 8; ++i) storage[0x100 + i] = "abcdefgh"[i];
  begin();
  proc<void (*)(void*, u64, u64, u32)>("nvnCommandBufferClearBuffer")(cmd, gpu(0), 6, 0x11223344);
  proc<void (*)(void*, u64, u64, u64, int)>("nvnCommandBufferCopyBufferToBuffer")(cmd, gpu(0x100), gpu(0x102), 6, 0);
  proc<void (*)(void*, int, int, int)>("nvnCommandBufferDrawArrays")(cmd, 4, 0, 3);
  submit(end());
  qv_report_bytes(storage, 8);
  qv_report_bytes(storage + 0x100, 8);
}

void clears(u64) {
  make_pool(pool, storage, sizeof storage);
  static const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f}, red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
  static const u32 bright[4] = {300, 7, 0, 255};
  const u32 formats[4] = {37, 156, 61, 37};
  for (int i = 0; i < 4; ++i) texture(i, formats[i], 4, 4, 1, 0x1000 * i);
  begin();
  proc<ClearTexture>("nvnCommandBufferClearTexture")(cmd, textures[0], 0, &pixel, orange, 0xF);
  proc<ClearTexture>("nvnCommandBufferClearTexture")(cmd, textures[1], 0, &pixel, orange, 0xF);
  proc<ClearTexture>("nvnCommandBufferClearTexture")(cmd, textures[2], 0, &pixel, red, 0xF);
  proc<ClearTexture>("nvnCommandBufferClearTextureui")(cmd, textures[3], 0, &pixel, bright, 0xF);
  submit(end());
  for (int i = 0; i < 4; ++i) qv_report_bytes(storage + 0x1000 * i, 4);
}

void copy_37_to_61(u64) {
  make_pool(pool, storage, sizeof storage);
  u32 words[16], back[16];
  for (int i = 0; i < 16; ++i) words[i] = 0x9E3779B9u * (i + 1);
  void* from = texture(0, 37, 4, 4, 1, 0x4000);
  void* into = texture(1, 61, 4, 4, 1, 0x5000);
  write_texels(from, 0, &quad, words);
  begin();
  proc<CopyTexture>("nvnCommandBufferCopyTextureToTexture")(cmd, into, 0, &quad, from, 0, &quad, 0);
  submit(end());
  read_texels(into, &quad, back);
  qv_report_bytes(words, sizeof words);
  qv_report_bytes(back, sizeof back);
}

void pictures(u64) {
  make_pool(pool, storage, sizeof storage);
  static const unsigned char two[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  static const u32 ten_bit = 0xC00003FF;
  static const Region row = {0, 0, 0, 2, 1, 1};
  void* wide = texture(0, 37, 2, 1, 1, 0);
  void* deep = texture(1, 61, 1, 1, 1, 0x1000);
  write_texels(wide, 0, &row, two);
  write_texels(deep, 0, &pixel, &ten_bit);
  qv_window_picture(wide);
  qv_window_picture(deep);
}

// Handle arrays are read when the handle is replayed, so they are filled after recording.
static u64 calls[16];
void nesting(u64 self) {
  typedef void (*CallCommands)(void*, int, const u64*);
  if (self) {
    begin();
    proc<CallCommands>("nvnCommandBufferCallCommands")(cmd, 1, &calls[0]);
    calls[0] = end();
    submit(calls[0]);
    return;
  }
  u64 chain[9];
  for (int i = 0; i < 9; ++i) {
    begin();
    if (i < 8) proc<CallCommands>("nvnCommandBufferCopyCommands")(cmd, 1, &calls[i]);
    else proc<void (*)(void*, int, int, int)>("nvnCommandBufferDrawArrays")(cmd, 4, 0, 3);
    chain[i] = end();
  }
  for (int i = 0; i < 8; ++i) calls[i] = chain[i + 1];
  submit(chain[0]);
  qv_report(9);
}

void handles(u64) {
  typedef u64 (*Handle)(void*, int, int);
  qv_report(proc<Handle>("nvnDeviceGetTextureHandle")(device, 5, 3));
  qv_report(proc<Handle>("nvnDeviceGetTextureHandle")(device, 5, 0x1000));
  qv_report(proc<u64 (*)(void*, int)>("nvnDeviceGetSeparateSamplerHandle")(device, 0x123456));
}

void failure(u64 which) {
  make_pool(pool, storage, sizeof storage);
  make_pool(bare_pool, 0, 0x10000);
  static u32 data[64];
  switch (which) {
    case 0: {  // a view on a level the texture lacks
      void* t = texture(0, 37, 8, 8, 2, 0);
      proc<Call3>("nvnTextureViewSetLevels")(views[0], 3, 1);
      write_texels(t, views[0], &quad, data);
      break;
    }
    case 1: {
      void* from = texture(0, 37, 4, 4, 1, 0);
      void* into = texture(1, 41, 4, 4, 1, 0x1000);
      begin();
      proc<CopyTexture>("nvnCommandBufferCopyTextureToTexture")(cmd, into, 0, &quad, from, 0, &quad, 0);
      submit(end());
      break;
    }
    case 2: {  // the texture's address first, for the text
      void* t = texture(0, 37, 4, 4, 1, 0, bare_pool);
      qv_report((u64)t);
      write_texels(t, 0, &quad, data);
      break;
    }
    case 3: {
      static const float white[4] = {1, 1, 1, 1};
      void* t = texture(0, 37, 4, 4, 1, 0);
      proc<Call3>("nvnTextureViewSetLevels")(views[1], 4, 1);
      begin();
      proc<ClearTexture>("nvnCommandBufferClearTexture")(cmd, t, views[1], &pixel, white, 0xF);
      submit(end());
      break;
    }
    case 4: texture(0, 150, 4, 4, 1, 0); break;
    case 5: texture(0, 37, 4, 4, 40, 0); break;
    case 6: {
      begin();
      const u64 handle = end();
      proc<void (*)(void*, u64)>("nvnDeviceFinalizeCommandHandle")(device, handle);
      submit(handle);
      break;
    }
  }
  qv_report(0xD0E);
}

}
)";

using testing::hex;

// What the present handler shows for a texture.
void window_picture(HleResult& r, lift::Interpreter& interp) {
  // x0 carries the guest's first argument, here the texture pointer handed to qv_window_picture.
  const auto picture = swap_texture_pixels(interp, interp.cpu.x[0]);
  // A picture that cannot be made becomes a log line instead of a stop, so the comparison in the
  // test shows the reason. Pixels are logged as hex, in the byte order the picture holds them.
  host(interp).host_log.push_back(picture ? fmt::format("picture {}x{} {}", picture->width, picture->height,
                                                       hex(picture->pixels.data(), picture->pixels.size()))
                                         : "picture failed: " + picture.error().text());
  r = HleResult::Ok{0};
}

class NvnTexGuest : public testing::GuestSuite<NvnTexGuest> {
 public:
  // The source uses templates, default arguments and extern "C" blocks, so it has to be built as
  // C++.
  static testing::GuestSource guest_source() { return {"nvn-tex-guest", std::string(kNvnTexSource), {.cxx = true}}; }

 protected:
  // An extern qv_ function added to the guest source needs a handler served here too. The base's
  // SetUp runs first, before anything is added to registry_.
  void SetUp() override {
    GuestSuite::SetUp();
    testing::serve_reports(registry_);
    serve("qv_window_picture", window_picture, "logs the window's picture of a texture");
  }

  struct Outcome {
    std::vector<std::string> log;  // without the families' "gfx:" lines
    // Read this together with returned: run() fills it from the stop's text even when no handler
    // stopped the run.
    std::string fault;             // the text a handler stopped the run with
    bool returned = false;
  };

  // The entry must be one of the module's extern "C" functions; x0 arrives as its u64 argument,
  // such as the case number in failure or the self flag in nesting.
  Outcome run(std::string_view entry, uint64_t x0 = 0) {
    RunOptions o = options_for(entry);
    o.initial_x0 = x0;
    o.step_budget = 20'000'000;
    // The qualification is needed: this run hides the base's, and a plain run(o) would not accept
    // RunOptions.
    const RunReport report = GuestSuite::run(o);
    Outcome out;
    out.log = testing::log_without(report, {"gfx: "});
    out.returned = testing::entry_returned(report);
    // A host fault contributes its bare message, which lets FailureTexts compare whole strings.
    // Other endings fall back to the general stop text.
    if (const auto* fault = testing::host_fault(report)) out.fault = fault->message;
    else out.fault = testing::stop_text(report);
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(NvnTexGuest, BufferEffectsClearsAndCopies) {
  // The clear covers 6 bytes with 0x11223344, little-endian: 44 33 22 11, then 44 33 from a
  // pattern cut short, and the last two bytes reported stay zero. The copy moves "abcdef" two
  // bytes up over itself, giving "ababcdef"; a forward byte-by-byte copy would give "abababab".
  const auto buffers = run("buffers");
  EXPECT_TRUE(buffers.returned) << buffers.fault;
  // The overlapping copy reads its source whole before writing.
  EXPECT_EQ(buffers.log, Lines({"bytes 443322114433" "0000", "bytes 6162616263646566"}));

  const auto clears = run("clears");
  EXPECT_TRUE(clears.returned) << clears.fault;
  // Each line is the first texel of one texture. In format 37, 0.5 becomes 0x80, and format 156
  // stores the same orange with red and blue exchanged. Format 61 packs red into the low ten bits
  // and alpha into the top two: 0x3FF with 3 << 30 is 0xC00003FF, or ff 03 00 c0 in memory. The
  // integer clear limits 300 to 255 instead of wrapping it to 0x2c.
  EXPECT_EQ(clears.log, Lines({"bytes ff8000ff", "bytes 0080ffff", "bytes ff0300c0", "bytes ff0700ff"}));

  // Both formats use four bytes a texel, so the copy must carry the words over unchanged.
  // Converting the colours would alter them, as format 61 keeps only two bits of alpha.
  const auto copy = run("copy_37_to_61");
  EXPECT_TRUE(copy.returned) << copy.fault;
  ASSERT_EQ(copy.log.size(), 2u);
  EXPECT_EQ(copy.log[0], copy.log[1]);  // bit for bit
  // Guards against two equal but empty or zeroed dumps: the first word is 0x9E3779B9 * 1, stored
  // as b9 79 37 9e. Fourteen characters are "bytes " and those eight digits.
  EXPECT_EQ(copy.log[0].substr(0, 14), "bytes b979379e");
}

TEST_F(NvnTexGuest, WindowPicturesHandlesAndNesting) {
  const auto pictures = run("pictures");
  EXPECT_TRUE(pictures.returned) << pictures.fault;
  // Pictures come out blue first whatever the texture's format. The texel 10 20 30 40 turns into
  // 30 20 10 40, with alpha left in place. The ten-bit word 0xC00003FF is full red with full
  // alpha, so it is narrowed to 00 00 ff ff.
  EXPECT_EQ(pictures.log, Lines({"picture 2x1 3020104070605080", "picture 1x1 0000ffff"}));

  // The sampler id sits above 20 bits of texture id: 3 << 20 | 5 is 0x300005. A sampler id of
  // 0x1000 has no bits left in the handle, so only the 5 remains. The separate sampler handle
  // keeps the low 20 bits of 0x123456.
  EXPECT_EQ(run("handles").log, Lines({"report 0x300005", "report 0x5", "report 0x23456"}));

  // The handle calls itself: calls[0] is recorded by address and receives the handle only after
  // end(), so replay finds the very handle it is replaying. Without a depth limit this would not
  // end.
  const auto self = run("nesting", 1);
  EXPECT_EQ(self.fault, "command handles nest deeper than 8");
  // Nine handles, each but the last calling the next, put the draw eight calls below the submitted
  // one, which is exactly the depth still allowed. The guest reports 9 after submit() comes back,
  // so that line shows the whole chain was replayed.
  const auto chain = run("nesting", 0);
  EXPECT_TRUE(chain.returned) << chain.fault;
  EXPECT_EQ(chain.log, Lines{"report 0x9"});
}

TEST_F(NvnTexGuest, FailureTexts) {
  // The empty log matters as much as the text: had the call under test returned, the guest would
  // have gone on to report 0xD0E, or 0xBAD for a texture that failed to initialize.
  const auto texture_at = [&](uint64_t which) {
    const auto out = run("failure", which);
    EXPECT_FALSE(out.returned) << which;
    EXPECT_TRUE(out.log.empty()) << which;
    return out.fault;
  };
  EXPECT_EQ(texture_at(0), "texel transfer on level 3 of a 2-level texture");
  // Formats are printed in hex: 37 is 0x25 and 41 is 0x29.
  EXPECT_EQ(texture_at(1), "a 0x25 texture cannot be copied block for block into a 0x29 one");
  // Kept out of texture_at because this case logs one line before it stops. The pool was built
  // over a null pointer, and substr(7) drops "report " to leave the address as the fault prints
  // it.
  const auto no_storage = run("failure", 2);  // reports the texture's address first
  ASSERT_EQ(no_storage.log.size(), 1u);
  EXPECT_EQ(no_storage.fault, fmt::format("texture {} has no CPU-visible storage", no_storage.log[0].substr(7)));
  // The view asks for level 4 at recording time, but the guest never submits anything else, so the
  // text comes from the clear itself and names a clear, not a texel transfer as in case 0.
  EXPECT_EQ(texture_at(3), "clear on level 4 of a 1-level texture");
  EXPECT_EQ(texture_at(4), "nvnTextureInitialize: texture format 0x96 is not established");
  EXPECT_EQ(texture_at(5), "nvnTextureInitialize: texture of 40 levels is not established");
  // The handle was valid when recorded; finalizing it before the submit is what makes the lookup
  // fail.
  EXPECT_EQ(texture_at(6), "submitted command handle 0x7e0000000100 does not exist");
}

}  // namespace
}  // namespace qv::boot
