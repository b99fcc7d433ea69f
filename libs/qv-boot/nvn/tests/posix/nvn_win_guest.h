/*
 * Supplies the module text and the fixture that window tests share: a test calls run() with an
 * entry's name, and gets the host log, the graphics lines and the stop back as separate parts of
 * an Outcome. Inside the module an entry sets up the pool, then textures, then tex_list, then a
 * window, since each step uses the one before. Acquiring picks an index, and presenting hands that
 * index to the queue. Results leave the guest through qv_ functions, so a derived fixture has to
 * add those its entries call beyond the ones served here.
 */
#pragma once
// The guest side of the NVN window tests: a freestanding C++ module that
// writes its textures with nvnTextureWriteTexels, builds windows over them
// and acquires and presents through procs fetched by name. The host side
// (the tests) adds the qv_* reporting functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/nvn/win.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_suite.h"

namespace qv::boot::testing {

// Inline, so every file including the header shares one definition. Texture i owns the 0x4000
// bytes at i * 0x4000 in storage; its 64 * 36 * 4 = 0x2400 bytes of pixels fit, and a larger
// kWidth or kHeight needs kTextureBytes checked again. make_window leaves the builder's default in
// place for an interval or native window of 0. The object named never must stay uninitialized, as
// the error cases depend on it. presents(n) makes n + 2 presents before it reports frames and one
// more after, so n = 297 puts the failing present at number 300.
inline constexpr std::string_view kWindowGuestSource = R"(
typedef unsigned long u64;
typedef unsigned int u32;
extern "C" void qv_report(u64 value);
extern "C" void qv_report_bytes(const void* bytes, u64 length);
extern "C" void qv_report_frames();
extern "C" void qv_present_then_count(void* queue, void* window, int index);
extern "C" void qv_check_screen(const void* rgba, u64 width, u64 height);
extern "C" void qv_close_window();
extern "C" void qv_report_window_open();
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
typedef void (*Call5)(void*, u64, u64, u64, u64);
typedef u64 (*Get0)(void*);
typedef int (*Init)(void*, void*);
struct Region { int x, y, z, width, height, depth; };

enum { kWidth = 64, kHeight = 36, kTextureBytes = 0x4000 };
static unsigned char storage[kTextureBytes * 5] __attribute__((aligned(4096)));
static unsigned char pictures[3][kWidth * kHeight * 4];
static char pool[64], pool_builder[64], tex_builder[64], textures[5][64];
static char win_builder[64], window[64], window2[64], never[64], sync[64], queue[64];
static void* tex_list[16];

static void make_pool() {
  proc<Call1>("nvnMemoryPoolBuilderSetDefaults")(pool_builder);
  proc<void (*)(void*, void*, u64)>("nvnMemoryPoolBuilderSetStorage")(pool_builder, storage, sizeof storage);
  proc<Init>("nvnMemoryPoolInitialize")(pool, pool_builder);
}

static void* texture(int i, u32 format) {
  proc<Call1>("nvnTextureBuilderSetDefaults")(tex_builder);
  proc<Call2>("nvnTextureBuilderSetTarget")(tex_builder, 1);
  proc<Call2>("nvnTextureBuilderSetFormat")(tex_builder, format);
  proc<Call3>("nvnTextureBuilderSetSize2D")(tex_builder, kWidth, kHeight);
  proc<void (*)(void*, void*, u64)>("nvnTextureBuilderSetStorage")(tex_builder, pool, (u64)i * kTextureBytes);
  if (!proc<Init>("nvnTextureInitialize")(textures[i], tex_builder)) qv_report(0xBAD);
  return textures[i];
}

// RGBA pictures, every pixel unlike its neighbours, written into textures 0 to count - 1.
static void write_pictures(int count) {
  static const Region whole = {0, 0, 0, kWidth, kHeight, 1};
  for (int i = 0; i < count; ++i) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        unsigned char* p = pictures[i] + (y * kWidth + x) * 4;
        p[0] = (unsigned char)(x * 4 + i * 80);
        p[1] = (unsigned char)(y * 7 + i * 30);
        p[2] = (unsigned char)(x * y + i);
        p[3] = 0xFF;
      }
    proc<void (*)(void*, void*, const Region*, const void*)>("nvnTextureWriteTexels")(textures[i], 0, &whole, pictures[i]);
  }
}

static int make_window(void* object, int count, u64 interval = 0, u64 native = 0) {
  proc<Call1>("nvnWindowBuilderSetDefaults")(win_builder);
  proc<void (*)(void*, int, void* const*)>("nvnWindowBuilderSetTextures")(win_builder, count, tex_list);
  if (interval) proc<Call2>("nvnWindowBuilderSetPresentInterval")(win_builder, interval);
  if (native) proc<Call2>("nvnWindowBuilderSetNativeWindow")(win_builder, native);
  return proc<Init>("nvnWindowInitialize")(object, win_builder);
}

typedef int (*Acquire)(void*, void*, int*);
static int acquire(void* w) {
  int index = -1;
  proc<Acquire>("nvnWindowAcquireTexture")(w, sync, &index);
  return index;
}
static void present(void* w, int index) { proc<void (*)(void*, void*, int)>("nvnQueuePresentTexture")(queue, w, index); }

extern "C" {

void acquisitions(u64) {
  make_pool();
  for (int i = 0; i < 3; ++i) tex_list[i] = texture(i, 37);
  qv_report(make_window(window, 3));
  for (int k = 0; k < 4; ++k) qv_report(acquire(window));
  qv_report(proc<u64 (*)(void*, u64)>("nvnSyncWait")(sync, 0));  // already signalled: 0
  proc<Call2>("nvnWindowSetNumActiveTextures")(window, 2);
  for (int k = 0; k < 3; ++k) qv_report(acquire(window));
  proc<Call2>("nvnWindowSetNumActiveTextures")(window, 0);
  qv_report(proc<Get0>("nvnWindowGetNumActiveTextures")(window));
  proc<Call2>("nvnWindowSetNumActiveTextures")(window, 0x100000000ul + 99);
  qv_report(proc<Get0>("nvnWindowGetNumActiveTextures")(window));
  qv_report(proc<Get0>("nvnWindowGetNumTextures")(window));

  int crop[4] = {7, 7, 7, 7};
  proc<void (*)(void*, int*)>("nvnWindowGetCrop")(window, crop);
  qv_report_bytes(crop, sizeof crop);
  proc<void (*)(void*, int, int, int, int)>("nvnWindowSetCrop")(window, -1, 2, 3000, 4);
  proc<void (*)(void*, int*)>("nvnWindowGetCrop")(window, crop);
  qv_report_bytes(crop, sizeof crop);

  qv_report(proc<Get0>("nvnWindowGetPresentInterval")(window));
  qv_report(proc<Get0>("nvnWindowGetNativeWindow")(window));
  qv_report(proc<Get0>("nvnWindowGetAcquireTimeout")(window));
  proc<Call2>("nvnWindowSetAcquireTimeout")(window, 1000000);
  qv_report(proc<Get0>("nvnWindowGetAcquireTimeout")(window));
  proc<Call2>("nvnWindowSetPresentInterval")(window, 0x500000002ul);
  qv_report(proc<Get0>("nvnWindowGetPresentInterval")(window));

  // Initializing again resets the cursor; the builder's interval and handle are kept.
  qv_report(make_window(window, 2, 0x700000003ul, 0xABCD));
  qv_report(acquire(window));
  qv_report(proc<Get0>("nvnWindowGetPresentInterval")(window));
  qv_report(proc<Get0>("nvnWindowGetNativeWindow")(window));
  proc<Call1>("nvnWindowFinalize")(window);
  proc<Call1>("nvnWindowFinalize")(never);  // no record: no error
  proc<Get0>("nvnWindowGetNumTextures")(window);
}

void acquire_unknown(u64) { acquire(never); }
void crop_outside(u64) {
  make_pool();
  tex_list[0] = texture(0, 37);
  make_window(window, 1);
  proc<void (*)(void*, u64)>("nvnWindowGetCrop")(window, ~0ul - 3);
}

// count: the texture count given; 1000: the builder's defaults after its
// textures; 2000: a texture that was never initialized.
void initialize(u64 count) {
  make_pool();
  tex_list[0] = texture(0, 37);
  for (int i = 1; i < 16; ++i) tex_list[i] = tex_list[0];
  if (count == 1000) {
    proc<void (*)(void*, int, void* const*)>("nvnWindowBuilderSetTextures")(win_builder, 2, tex_list);
    proc<Call1>("nvnWindowBuilderSetDefaults")(win_builder);
    qv_report(proc<Init>("nvnWindowInitialize")(window, win_builder));
    return;
  }
  if (count == 2000) {
    tex_list[0] = never;
    count = 1;
  }
  qv_report(make_window(window, (int)count));
}

void presents(u64 n) {
  make_pool();
  for (int i = 0; i < 3; ++i) tex_list[i] = texture(i, 37);
  write_pictures(3);
  make_window(window, 3);
  make_window(window2, 2);
  for (u64 k = 0; k < n; ++k) present(window, acquire(window));
  present(window, 3);  // beyond the textures: counted, nothing shown
  present(window2, 1);
  qv_report_frames();
  qv_present_then_count(queue, never, 0);
}

// Texture 3 holds a format the window cannot show.
void unshowable(u64) {
  make_pool();
  tex_list[0] = texture(3, 1);
  tex_list[1] = texture(0, 37);
  make_window(window, 2);
  for (int k = 0; k < 4; ++k) present(window, k % 2);
  qv_report_frames();
}

void show(u64) {
  make_pool();
  for (int i = 0; i < 3; ++i) tex_list[i] = texture(i, 37);
  write_pictures(3);
  make_window(window, 3);
  for (int k = 0; k < 4; ++k) {
    const int index = acquire(window);
    qv_report(index);
    present(window, index);
    qv_check_screen(pictures[index], kWidth, kHeight);
  }
  qv_close_window();
  present(window, acquire(window));
  present(window, acquire(window));
  qv_report_window_open();
  qv_report_frames();
}

void show_then_fail(u64) {
  make_pool();
  tex_list[0] = texture(0, 37);
  tex_list[1] = texture(3, 1);
  write_pictures(1);
  make_window(window, 2);
  present(window, 0);
  qv_check_screen(pictures[0], kWidth, kHeight);
  present(window, 1);
  qv_report_window_open();  // kept open after the failure
  present(window, 0);
  qv_close_window();
  present(window, 0);       // pumped: the close is seen
  qv_report_window_open();
  qv_report_frames();
}

}
)";

// A run of the window module through the real registry, with the qv_* functions added.
class WindowGuest : public GuestSuite<WindowGuest> {
 public:
  // The module text has templates and default arguments, which rules out building it as C. The
  // string is a copy, so the source does not depend on the view.
  static GuestSource guest_source() { return {"nvn-win-guest", std::string(kWindowGuestSource), {.cxx = true}}; }

 protected:
  // A derived fixture must call this before adding its own handlers, as NvnWinGuest does for
  // qv_present_then_count. The source also declares qv_check_screen, qv_close_window and
  // qv_report_window_open, which the show entries call and which are not served here.
  void SetUp() override {
    GuestSuite::SetUp();
    serve_reports(registry_);
    serve("qv_report_frames", report_frames, "logs presented_frame_count");
  }

  // Takes the count from the host's side at the moment of the call, so where the guest places
  // qv_report_frames decides which presents are included. In unshowable it follows four presents
  // and logs "frames 4".
  static void report_frames(HleResult& r, lift::Interpreter& interp) {
    host(interp).host_log.push_back(fmt::format("frames {}", presented_frame_count(interp)));
    r = HleResult::Ok{0};
  }

  // Splitting the log lets a test match guest reports exactly while checking graphics lines by
  // prefix or suffix, since those contain object addresses. The order within each list is the
  // order of logging, but how the two interleaved is lost.
  struct Outcome {
    std::vector<std::string> log;  // the host log without the "gfx:" lines
    std::vector<std::string> gfx;  // the families' own lines, proc lookups and pools left out
    // Either the word "returned" or the full stop text. Tests look for a fragment of the latter,
    // because it can hold addresses that belong to the module.
    std::string stop;
  };

  // x0 becomes the entry's u64 argument: a texture count for initialize, a number of presents for
  // presents. Without a title no game window is attempted, so unshowable logs just its window and
  // first present; with one it also logs why the frames cannot be shown.
  Outcome run(std::string_view entry, uint64_t x0 = 0, std::optional<std::string> title = std::nullopt) {
    RunOptions o = options_for(entry);
    o.initial_x0 = x0;
    // Moved because title is a by-value parameter that is not used again.
    o.window_title = std::move(title);
    // Named through the base because this run hides it; the options would not match this
    // function's parameters.
    const RunReport report = GuestSuite::run(o);
    Outcome out;
    // Proc lookups are dropped because their number follows from how the guest is written: the
    // static get inside proc exists once per function type, so each new signature fetches the
    // loader's result again. Keeping them would upset tests that check the exact size of gfx. For
    // example, "gfx: memory pool ..." is discarded, "gfx: window ..." goes to gfx and "report 0x1"
    // to log.
    for (const auto& line : report.host_log)
      if (!line.starts_with("gfx: nvnBootstrapLoader") && !line.starts_with("gfx: memory pool"))
        (line.starts_with("gfx: ") ? out.gfx : out.log).push_back(line);
    // A normal return is reduced to one fixed word, so a test can compare it exactly and a failed
    // comparison prints the real reason for the stop.
    out.stop = entry_returned(report) ? "returned" : stop_reason_text(report.stop);
    return out;
  }
};

}  // namespace qv::boot::testing
