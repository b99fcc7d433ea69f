// The NVN, vi and nv families under real guest code: one freestanding C++
// module (clang++-14, so the vi and nv imports carry the compiler's own
// mangling) fetches NVN procs by name and calls them through pointers, so the
// compiler places every argument. Each case runs one entry and compares what
// the guest reported, or the stop text, exactly.

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/qv-boot/nvn/tests/nvn_device_properties.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/nvn/cmd.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_suite.h"

namespace qv::boot {
namespace {

// Runs small guest entries against the NVN, vi and nv handlers and compares text. A test names an
// entry; NvnGuest::run() executes it with one argument in x0 and splits the resulting host log
// into "gfx:" lines and guest reports. In the guest, proc() fetches each function through
// nvnDeviceGetProcAddress and keeps that getter in a static, one per function type, so the loader
// is asked again for each new type. Values come back through qv_report and qv_report_bytes, and
// recorded command lists through qv_dump_list. A handler that refuses a call ends the run, so
// reports made before it remain and later ones do not appear.
constexpr std::string_view kNvnSource = R"(
typedef unsigned long u64;
typedef unsigned int u32;
extern "C" void qv_report(u64 value);
extern "C" void qv_report_bytes(const void* bytes, u64 length);
extern "C" void qv_dump_list(u64 handle);
extern "C" void* nvnBootstrapLoader(const char* name);

namespace nn::vi {
struct Display;
struct Layer;
struct BufferMaxResolution { u32 width, height; };
enum HdrOutputFormat : int {};
int Initialize();
int OpenDefaultDisplay(Display** out);
int CreateLayer(Layer** out, Display* display);
int GetNativeWindow(void** out, Layer* layer);
int QueryDisplayBufferMaxResolution(BufferMaxResolution* out, const Display* display);
int QueryDisplayHdrStatus(bool* hdr, HdrOutputFormat* format, unsigned short* value, const Display* display);
int QueryDisplayHdrPaperWhite(unsigned short* out, const Display* display);
}
namespace nv {
void SetGraphicsAllocator(void* (*alloc)(u64, u64, void*), void (*free)(void*, void*),
                          void* (*realloc)(void*, u64, void*), void* user);
void InitializeGraphics(void* memory, u64 size);
}

typedef void* (*GetProcAddress)(void* device, const char* name);
template <typename Fn> static Fn proc(const char* name) {
  static GetProcAddress get;
  if (!get) get = (GetProcAddress)nvnBootstrapLoader("nvnDeviceGetProcAddress");
  return (Fn)get(0, name);
}

typedef void (*SetU64)(void* object, u64 value);
typedef u64 (*GetU64)(void* object);
typedef int (*Init2)(void* object, void* builder);
static char builder[256], other[256], device[256], queue[256];

extern "C" {

void names_twice(u64) {
  void* a = nvnBootstrapLoader("nvnDeviceInitialize");
  void* b = nvnBootstrapLoader("nvnDeviceInitialize");
  qv_report(a == b);
  qv_report(proc<void*>("nvnDeviceInitialize") == a);
  qv_report(proc<void*>("") == 0);
}

void getter_after_set_flags(u64) {
  proc<SetU64>("nvnMemoryPoolBuilderSetFlags")(builder, 5);
  qv_report(proc<GetU64>("nvnMemoryPoolBuilderGetFlags")(builder));
  qv_report(proc<GetU64>("nvnMemoryPoolBuilderGetFlags")(other));
}

void getter_after_defaults(u64) {
  proc<SetU64>("nvnMemoryPoolBuilderSetFlags")(builder, 5);
  proc<void (*)(void*)>("nvnMemoryPoolBuilderSetDefaults")(builder);
  qv_report(proc<GetU64>("nvnMemoryPoolBuilderGetFlags")(builder));
}

void queue_memory(u64) {
  GetU64 size = proc<GetU64>("nvnQueueBuilderGetQueueMemorySize");
  qv_report(size(builder));
  proc<SetU64>("nvnQueueBuilderSetCommandMemorySize")(builder, 0x10001);
  qv_report(size(builder));
}

void device_integer(u64 property) {
  int value = -1;
  proc<void (*)(void*, int, int*)>("nvnDeviceGetInteger")(device, (int)property, &value);
  qv_report((u32)value);
}

void optimal_settings(u64) {
  proc<void (*)(void*, int, int)>("nvnDlssNetworkBuilderSetOutputResolution")(builder, 1, 3841);
  int out[6] = {-1, -1, -1, -1, -1, -1};
  qv_report(proc<int (*)(void*, int*, int*, int*, int*, int*, int*)>("nvnDlssNetworkBuilderGetOptimalSettings")(
      builder, &out[0], &out[1], 0, &out[3], &out[4], &out[5]));
  qv_report_bytes(out, sizeof out);
}

void storage_less_pools(u64) {
  static char pools[3][256], builders[3][256];
  const u64 sizes[3] = {1, 0x10000, 0x20};
  typedef void (*SetStorage)(void*, void*, u64);
  for (int i = 0; i < 3; ++i) {
    proc<SetStorage>("nvnMemoryPoolBuilderSetStorage")(builders[i], 0, sizes[i]);
    proc<Init2>("nvnMemoryPoolInitialize")(pools[i], builders[i]);
    qv_report(proc<GetU64>("nvnMemoryPoolGetBufferAddress")(pools[i]));
  }
}

void storage_at(u64 start) {
  proc<void (*)(void*, u64, u64)>("nvnMemoryPoolBuilderSetStorage")(builder, start, 0x1000);
  qv_report(proc<Init2>("nvnMemoryPoolInitialize")(queue, builder));
  qv_report(proc<GetU64>("nvnMemoryPoolMap")(queue) == start);
}

void sync_wait(u64) {
  static char sync[64];
  typedef int (*Wait)(void*, u64);
  proc<int (*)(void*, void*)>("nvnSyncInitialize")(sync, device);
  qv_report(proc<Wait>("nvnSyncWait")(sync, ~0ul));
  proc<void (*)(void*, void*, int, int)>("nvnQueueFenceSync")(queue, sync, 0, 0);
  qv_report(proc<Wait>("nvnSyncWait")(sync, ~0ul));
  proc<int (*)(void*, void*)>("nvnSyncInitialize")(sync, device);
  qv_report(proc<Wait>("nvnSyncWait")(sync, 0));
}

static char cmd[256];
static void begin() {
  proc<int (*)(void*, void*)>("nvnCommandBufferInitialize")(cmd, device);
  proc<void (*)(void*)>("nvnCommandBufferBeginRecording")(cmd);
}
static u64 end() { return proc<u64 (*)(void*)>("nvnCommandBufferEndRecording")(cmd); }

void handles(u64) {
  begin();
  qv_report(end());
  proc<void (*)(void*)>("nvnCommandBufferBeginRecording")(cmd);
  qv_report(end());
}

struct Viewport { float x, y, w, h; };
static const Viewport viewports[2] = {{0, 0, 1280, 720}, {1.5f, 2.5f, 640, 360}};
static const unsigned char uniforms[5] = {1, 2, 3, 4, 5};
static const float blend[4] = {0.25f, 0.5f, 0.75f, 1.0f};

void captures(u64) {
  begin();
  proc<void (*)(void*, int, int, const Viewport*)>("nvnCommandBufferSetViewports")(cmd, 0, 2, viewports);
  proc<void (*)(void*, u64, u64, u64, u64, const void*)>("nvnCommandBufferUpdateUniformBuffer")(cmd, 0, 0, 0, 5,
                                                                                               uniforms);
  proc<void (*)(void*, const float*)>("nvnCommandBufferSetBlendColor")(cmd, blend);
  proc<void (*)(void*, int, int, const Viewport*)>("nvnCommandBufferSetScissors")(cmd, 0, 0, viewports);
  proc<void (*)(void*, int, int, const Viewport*)>("nvnCommandBufferBindVertexBuffers")(cmd, 0, 2, 0);
  proc<void (*)(void*, const char*)>("nvnCommandBufferSetDebugLabel")(other, "exact");
  proc<void (*)(void*, int, int, int)>("nvnCommandBufferDrawArrays")(cmd, 4, 0, 3);
  u64 handle = end();
  qv_report_bytes(viewports, sizeof viewports);
  qv_report_bytes(uniforms, sizeof uniforms);
  qv_report_bytes(blend, sizeof blend);
  qv_dump_list(handle);
}

void capture_before_state(u64 bad) {
  qv_report((u64)other);
  proc<void (*)(void*, u64)>("nvnCommandBufferSetBlendColor")(other, bad);
}

void vi_and_nv(u64 region) {
  nn::vi::Initialize();
  nn::vi::Display* display;
  nn::vi::Layer* layer;
  void* window;
  nn::vi::OpenDefaultDisplay(&display);
  nn::vi::CreateLayer(&layer, display);
  nn::vi::GetNativeWindow(&window, layer);
  nn::vi::BufferMaxResolution size;
  nn::vi::QueryDisplayBufferMaxResolution(&size, display);
  bool hdr = true;
  nn::vi::HdrOutputFormat format = (nn::vi::HdrOutputFormat)7;
  unsigned short white = 0;
  nn::vi::QueryDisplayHdrStatus(&hdr, &format, 0, display);
  nn::vi::QueryDisplayHdrPaperWhite(&white, display);
  nv::SetGraphicsAllocator(0, 0, 0, (void*)0x1234);
  nv::InitializeGraphics((void*)region, 0x2800);
  qv_report((u64)display);
  qv_report((u64)layer);
  qv_report((u64)window);
  qv_report_bytes(&size, sizeof size);
  qv_report(hdr);
  qv_report(format);
  qv_report(white);
}

}
)";

using testing::hex;

// Each command of the list: its proc and captures, as the replay will see them.
void dump_list(HleResult& r, lift::Interpreter& interp) {
  // The guest passes the list handle in x0. The lambda returns the list by value, so the loop
  // below works on a copy after with() has returned.
  const auto list = interp.hooks.extensions->with<NvnCommandLists>(
      [&](NvnCommandLists& lists) { return lists.lists.at(interp.cpu.x[0]); });
  for (const auto& command : list) {
    // Each capture adds one bracketed hex group. An empty capture still prints as "[]", while a
    // command without captures prints its bare name, so the tests can tell the two apart.
    std::string line = nvn_member_name(interp, command.slot);
    for (const auto& capture : command.captures) line += " [" + hex(capture.data(), capture.size()) + "]";
    host(interp).host_log.push_back(line);
  }
  r = HleResult::Ok{0};
}

class NvnGuest : public testing::GuestSuite<NvnGuest> {
 public:
  static testing::GuestSource guest_source() { return {"nvn-guest", std::string(kNvnSource), {.cxx = true}}; }

 protected:
  // The guest module imports the report functions and qv_dump_list, so both are added to the
  // registry before a test starts a run.
  void SetUp() override {
    GuestSuite::SetUp();
    testing::serve_reports(registry_);
    serve("qv_dump_list", dump_list, "logs a command list");
  }

  struct Outcome {
    std::vector<std::string> log;  // the host log without the families' own "gfx:" lines
    std::vector<std::string> gfx;  // the "gfx:" lines
    std::string stop;     // "returned", a handler's own text exactly, or the stop's reason
    std::string stop_in;  // the handler's name when one stopped the run
    // Lets a test work out addresses that end exactly at, or one byte past, the end of guest
    // memory.
    uint64_t memory_bytes = 0;
  };

  // Starts the entry with x0 as its argument. The step budget bounds a guest that would otherwise
  // loop without end, which then shows up as a stop other than "returned".
  Outcome run(std::string_view entry, uint64_t x0 = 0, LauncherSettings settings = {}) {
    RunOptions o = options_for(entry);
    o.initial_x0 = x0;
    o.step_budget = 10'000'000;
    o.settings = std::move(settings);
    const RunReport report = GuestSuite::run(o);
    Outcome out;
    for (const auto& line : report.host_log) (line.starts_with("gfx: ") ? out.gfx : out.log).push_back(line);
    // A handler's own message is taken unchanged so tests can compare it in full. Other endings
    // become "returned" or the general stop text, and stop_in stays empty for them.
    if (const auto* fault = testing::host_fault(report)) {
      out.stop = fault->message;
      out.stop_in = fault->import;
    } else {
      out.stop = testing::entry_returned(report) ? "returned" : stop_reason_text(report.stop);
    }
    out.memory_bytes = report.memory_bytes;
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(NvnGuest, ProcsByNameAndRecordedState) {
  // The guest compares the two loader results with each other and with the pointer from
  // nvnDeviceGetProcAddress. That proc() call uses a single function type, so its getter is
  // fetched once and adds one loader line after the two explicit ones.
  const auto names = run("names_twice");
  EXPECT_EQ(names.log, Lines({"report 0x1", "report 0x1", "report 0x1"}));
  // nvnDeviceGetProcAddress is fetched through the loader too; only the loader logs.
  EXPECT_EQ(names.gfx, Lines({"gfx: nvnBootstrapLoader(\"nvnDeviceInitialize\")",
                              "gfx: nvnBootstrapLoader(\"nvnDeviceInitialize\")",
                              "gfx: nvnBootstrapLoader(\"nvnDeviceGetProcAddress\")"}));
  EXPECT_EQ(names.stop, "returned");

  const std::string never =
      "nvnMemoryPoolBuilderGetFlags read state the game never set with nvnMemoryPoolBuilderSetFlags";
  // The first getter reads the 5 set on its builder. The second asks a builder that was never
  // given flags, which stops the run, so a single report is left.
  const auto flags = run("getter_after_set_flags");
  EXPECT_EQ(flags.log, Lines{"report 0x5"});
  EXPECT_EQ(flags.stop, never);
  EXPECT_EQ(flags.stop_in, "nvn:nvnMemoryPoolBuilderGetFlags");
  // SetDefaults discards the 5 recorded just before it, so the getter stops as if the flags had
  // never been set, and nothing is reported.
  const auto defaults = run("getter_after_defaults");
  EXPECT_TRUE(defaults.log.empty());
  EXPECT_EQ(defaults.stop, never);

  // The first size is read before any command memory size is set. Setting 0x10001, which is not a
  // multiple of 0x1000, gives an answer exactly 0x1000 larger.
  EXPECT_EQ(run("queue_memory").log, Lines({"report 0x54000", "report 0x55000"}));
  // The requested output is 1 by 3841. Halving 3841 and rounding down gives 1920 (0x780), while
  // the width comes back as 1 and not 0. The third output pointer is null, so its slot keeps the
  // initial ffffffff.
  EXPECT_EQ(run("optimal_settings").log,
            Lines({"report 0x1", "bytes 0100000080070000ffffffff800700000100000080070000"}));
  // Pools without CPU storage get consecutive addresses in steps of 0x10000. A size of 1 takes a
  // whole step, and a size of exactly 0x10000 takes one step, not two.
  EXPECT_EQ(run("storage_less_pools").log,
            Lines({"report 0x8000000000", "report 0x8000010000", "report 0x8000020000"}));
  // An unsignalled sync answers 2 even with the largest timeout, so the wait does not block.
  // nvnQueueFenceSync changes the answer to 0, and initializing the same sync again brings back 2.
  EXPECT_EQ(run("sync_wait").log, Lines({"report 0x2", "report 0x0", "report 0x2"}));
}

TEST_F(NvnGuest, DeviceIntegersZeroTo140) {
  const auto expected = testing::expected_device_properties();
  // Each property gets its own run because a property without an established value stops the
  // guest. The guest's variable starts at -1, so an untouched output would be reported as
  // 0xffffffff.
  for (uint32_t property = 0; property <= 140; ++property) {
    const auto out = run("device_integer", property);
    if (const auto value = expected.find(property); value != expected.end()) {
      EXPECT_EQ(out.log, Lines{fmt::format("report {:#x}", value->second)}) << property;
    } else {
      EXPECT_TRUE(out.log.empty()) << property;
      EXPECT_EQ(out.stop, fmt::format("nvnDeviceGetInteger asked for device property {}, whose value the host has "
                                      "not established",
                                      property));
    }
  }
}

TEST_F(NvnGuest, PoolStorageUpToTheEndOfGuestMemory) {
  // This run is made only to learn how large guest memory is.
  const uint64_t memory = run("names_twice").memory_bytes;
  // The storage is 0x1000 bytes long, so starting at memory - 0x1000 it ends exactly at the limit
  // and is accepted. The second report confirms that mapping the pool returns the start address it
  // was given.
  EXPECT_EQ(run("storage_at", memory - 0x1000).log, Lines({"report 0x1", "report 0x1"}));
  // One byte further on, the range ends one byte past the limit. Initialization stops before the
  // guest can report its result, hence the empty log.
  const auto past = run("storage_at", memory - 0xFFF);
  EXPECT_TRUE(past.log.empty());
  EXPECT_EQ(past.stop, fmt::format("nvnMemoryPoolInitialize storage {:#x}+0x1000 is outside guest memory", memory - 0xFFF));
}

TEST_F(NvnGuest, CommandHandlesAndCaptures) {
  // Both handles come from the same command buffer, recorded twice. Each finished recording gets a
  // new handle, 0x100 above the previous one.
  EXPECT_EQ(run("handles").log, Lines({"report 0x7e0000000100", "report 0x7e0000000200"}));

  // Nine lines are three byte dumps from the guest followed by six commands. The debug label is
  // set on a buffer that is not recording; it neither stops the run nor appears in the list.
  const auto out = run("captures");
  ASSERT_EQ(out.log.size(), 9u) << fmt::format("{}", fmt::join(out.log, "\n"));
  // Dropping the six characters of "bytes " leaves the hex digits. The expected captures are thus
  // built from the guest's own view of its arrays and not from values typed in again here.
  const std::string viewports = out.log[0].substr(6), uniforms = out.log[1].substr(6), blend = out.log[2].substr(6);
  const Lines expected = {
      "nvnCommandBufferSetViewports [" + viewports + "]",
      "nvnCommandBufferUpdateUniformBuffer [" + uniforms + "]",
      "nvnCommandBufferSetBlendColor [" + blend + "]",
      "nvnCommandBufferSetScissors []",       // count 0
      "nvnCommandBufferBindVertexBuffers []",  // null array
      "nvnCommandBufferDrawArrays",
  };
  // The guest dumps its arrays before calling qv_dump_list, so the command lines start at index 3
  // and follow in recording order.
  EXPECT_EQ(Lines(out.log.begin() + 3, out.log.end()), expected);
  // Two viewports of four floats are 32 bytes, which makes 64 hex digits. This proves that both
  // array elements were captured, and not just the first.
  EXPECT_EQ(viewports.size(), 64u);

  // The capture is read before the recording state is looked at.
  const uint64_t memory = out.memory_bytes;
  // The blend colour is 16 bytes, so at memory - 15 its last byte lies outside. The buffer is not
  // recording either, and the memory message shows which check comes first.
  const auto bad = run("capture_before_state", memory - 15);
  EXPECT_EQ(bad.stop, fmt::format("host read of 16 bytes at {:#x} is outside guest memory", memory - 15));
  // At memory - 16 the read just fits, so the same call now gets as far as the recording check.
  // The guest reported the buffer's address first; dropping "report " leaves it in the form the
  // message uses.
  const auto idle = run("capture_before_state", memory - 16);
  ASSERT_EQ(idle.log.size(), 1u);
  EXPECT_EQ(idle.stop, fmt::format("nvnCommandBufferSetBlendColor on command buffer {}, which is not recording",
                                   idle.log[0].substr(7)));
}

TEST_F(NvnGuest, ViAndNvStartUp) {
  struct Size {
    // An empty optional means that the setting is left out of the map altogether, which differs
    // from a setting whose text cannot be parsed.
    std::optional<std::string_view> setting;
    uint32_t width, height;
  };
  // A lower-case x or the multiplication sign separates the numbers, and spaces around them are
  // ignored, including the ideographic space U+3000. A capital X, an absent number or one too
  // large for 32 bits gives 1920x1080 as a whole: "99999999999x1" does not keep its height of 1.
  // "0x0" parses and is passed on as zeros.
  const Size sizes[] = {
      {"2560x1440", 2560, 1440},    {" 1600 x 900 ", 1600, 900},
      {"1920\u00D71080", 1920, 1080}, {"\u30001280\u3000x\u3000720\u3000", 1280, 720},
      {"1280X720", 1920, 1080},     {"1280x", 1920, 1080},
      {"x720", 1920, 1080},         {"99999999999x1", 1920, 1080},
      {"0x0", 0, 0},                {std::nullopt, 1920, 1080},
  };
  for (const auto& [setting, width, height] : sizes) {
    LauncherSettings settings;
    if (setting) settings.emplace("resolution", std::string(*setting));
    const auto out = run("vi_and_nv", 0x5000, settings);
    EXPECT_EQ(out.stop, "returned");
    // The guest reports the struct as raw little-endian bytes, so the expected text is made from
    // two words in memory. For 2560x1440 that is 000a0000a0050000.
    const uint32_t words[2] = {width, height};
    // After the three handles and the size come the HDR answers. The guest starts with hdr true,
    // format 7 and white 0, so 0, 0 and 0xcb show that all three outputs were written. The null
    // value pointer in the status query is accepted.
    const Lines expected = {"report 0xd1500000001", "report 0x1a700000001", "report 0x3b000000001",
                            fmt::format("bytes {}", hex(reinterpret_cast<const uint8_t*>(words), 8)), "report 0x0",
                            "report 0x0", "report 0xcb"};
    EXPECT_EQ(out.log, expected) << setting.value_or("(absent)");
    // The guest passes 0x2800 bytes, which is 10240 or 10 KiB.
    EXPECT_EQ(out.gfx, Lines({"gfx: nn::vi layer created", "gfx: nv::InitializeGraphics with 10 KiB of driver memory"}));
  }
}

}  // namespace
}  // namespace qv::boot
