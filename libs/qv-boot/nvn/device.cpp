// NVN devices, queues and the upscaler network. A device or queue exists on
// the host only while the process-wide Vulkan device can be had; its work runs
// synchronously elsewhere, so a queue here is only a record.
//
// Sections: device builder flags and initialisation; device properties;
// timestamps and debug ids; queues; the upscaler network; the registrar.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-gfx/device.h"

namespace qv::boot {

// ---- Device builder flags and initialisation ------------------------------------------------

namespace {

// The value is stored under the builder's guest address from x0. A builder that is reused after
// SetFlags therefore goes back to 0 instead of carrying its old flags into the next device.
Result<uint64_t> device_builder_set_defaults(lift::Interpreter& interp) {
  set_nvn_property(interp, arg_u64(interp, 0), "flags", 0);
  return 0;
}

// The new word replaces the old one and is not merged with it. Only the low 32 bits of x1 are
// kept.
Result<uint64_t> device_builder_set_flags(lift::Interpreter& interp) {
  set_nvn_property(interp, arg_u64(interp, 0), "flags", arg_u32(interp, 1));
  return 0;
}

// Registered for both nvnDeviceBuilderGetFlags and nvnDeviceGetFlags: flags are looked up by
// object address alone, so one handler serves either kind of object. An object with no flags
// recorded answers 0.
Result<uint64_t> device_get_flags(lift::Interpreter& interp) {
  return nvn_object_flags(interp, arg_u64(interp, 0)).value_or(0);
}

// True only when the host Vulkan device exists; without it the game is told
// the device failed, and the log says why.
Result<uint64_t> device_initialize(lift::Interpreter& interp) {
  const uint64_t device = arg_u64(interp, 0);
  // x1 is the builder here, not the device. A builder whose flags were never set counts as 0 and
  // does not fail the call.
  const uint64_t flags = nvn_object_flags(interp, arg_u64(interp, 1)).value_or(0);
  auto host = gfx::vulkan_device();
  // A missing host device is an answer to the game, not an error of the run: the handler returns 0
  // as its value, and leaves before any property of the device is written.
  if (!host) {
    boot::host(interp).host_log.push_back(fmt::format("gfx: NVN device could not be created: {}", host.error().text()));
    return 0;
  }
  const gfx::VulkanDevice& d = **host;
  boot::host(interp).host_log.push_back(fmt::format("gfx: NVN device {:#x} on {} (Vulkan {}.{}.{}, {}), flags {:#x}", device,
                                             d.device_name, d.api_major, d.api_minor, d.api_patch, d.driver_name,
                                             flags));
  // Written only once the host device is known to exist, so a failed attempt does not mark the
  // object live. The flags are copied to the device's own address, which lets nvnDeviceGetFlags
  // answer from the device without the builder.
  set_nvn_property(interp, device, "live", 1);
  set_nvn_property(interp, device, "flags", flags);
  return 1;
}

}  // namespace

// ---- Device properties ---------------------------------------------------------------------

namespace {

// One row of the table below: the number the game passes in w1 and the 32-bit word it gets back.
// Rows are found by searching on the property, so they need no order, but the first of two equal
// properties would win.
struct DeviceInteger {
  uint32_t property;
  uint32_t value;
};

// Only these properties have values the host has established; asking for any
// other ends the run rather than letting it go on with a guess.
constexpr std::array<DeviceInteger, 35> kDeviceIntegers{{
    {0, 55},      {1, 0},        {2, 18},      {3, 0x10000},  {4, 256},    {5, 8},      {6, 16},
    {7, 4},       {8, 16},       {9, 32},      {10, 16},      {11, 4},     {12, 4},     {13, 4},
    {14, 16},     {15, 32},      {16, 32},     {17, 256},     {18, 256},   {19, 4},     {20, 8},
    {21, 0x10000}, {22, 4096},   {23, 1},      {24, 1},       {25, 4096},  {26, 0x20000}, {27, 16},
    {42, 0},      {70, 0x100000}, {82, 0x10000}, {85, 0x40000}, {90, 0},    {92, 0x4000}, {133, 0},
}};

// The answer goes through the pointer in x2 and not through x0, which is 0 on success. Property 2
// writes 18 to that address; property 28 has no row, so the call fails before anything is recorded
// or written.
Result<uint64_t> device_get_integer(lift::Interpreter& interp) {
  const uint32_t property = arg_u32(interp, 1);
  const auto value = nvn_device_integer(property);
  if (!value)
    return fail("nvnDeviceGetInteger asked for device property {}, whose value the host has not established", property);
  // The answer is noted before the guest write, so it stays on record even when x2 is a bad
  // address and the write ends the call. Asking again for the same property overwrites its one
  // entry.
  with_family_state<NvnRecords>(interp, [&](NvnRecords& records) { records.answered[property] = *value; });
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 2), *value));
  return 0;
}

}  // namespace

// An absent row has to stay distinct from a row whose value is 0, such as properties 1, 42, 90 and
// 133. That is why the result is an optional and callers must not fold it to 0.
std::optional<uint32_t> nvn_device_integer(uint32_t property) {
  const auto row = std::ranges::find(kDeviceIntegers, property, &DeviceInteger::property);
  if (row == kDeviceIntegers.end()) return std::nullopt;
  return row->value;
}

// ---- Timestamps and debug ids ---------------------------------------------------------------

uint64_t nvn_timestamp_ns() { return ticks_to_ns(system_tick()); }

namespace {

// The device argument is not read. The result is in nanoseconds, the same unit report_timestamp
// returns.
Result<uint64_t> current_timestamp(lift::Interpreter&) { return nvn_timestamp_ns(); }

// The game's 16-byte counter report holds its timestamp at +8, already in nanoseconds.
Result<uint64_t> report_timestamp(lift::Interpreter& interp) {
  // x0 holds the device, so the report pointer is the second argument.
  const uint64_t report = arg_u64(interp, 1);
  // A report within 8 bytes of 2^64 would wrap its +8 to a low address and
  // read bytes that are not its own.
  if (report + 8 < report) return fail("host read of 16 bytes at {:#x} is outside guest memory", report);
  // A report at 0x1000 is read from 0x1008 to 0x100F. If those bytes cannot be read, the failure
  // is passed on rather than turned into a timestamp of 0.
  return read_guest_u64(interp.machine.memory, report + 8);
}

// The counter sits under object address 0, not under the device in x0, so all devices draw from
// one sequence. It is raised before it is returned, which makes the first id 1.
Result<uint64_t> generate_debug_domain_id(lift::Interpreter& interp) {
  return with_family_state<NvnRecords>(interp, [](NvnRecords& records) {
    return ++records.properties[0]["debug_domain"];
  });
}

// ---- Queues -------------------------------------------------------------------------------------

Result<uint64_t> queue_memory_size(lift::Interpreter& interp) {
  const uint64_t builder = arg_u64(interp, 0);
  // These sizes come from the builder setters, which nvn_record_setter keeps by name. The default
  // applies only when a setter was not called; a recorded 0 stays 0.
  const uint64_t command = nvn_recorded_value(interp, builder, "nvnQueueBuilderSetCommandMemorySize").value_or(0x10000);
  const uint64_t compute = nvn_recorded_value(interp, builder, "nvnQueueBuilderSetComputeMemorySize").value_or(0x40000);
  const uint64_t control = nvn_recorded_value(interp, builder, "nvnQueueBuilderSetControlMemorySize").value_or(0x4000);
  uint64_t total = command + compute + control;  // wraps, as the guest's own sum would
  // Rounds up to a 4 KiB page. The test keeps an aligned total as it is: the defaults add up to
  // 0x54000 and stay there, while 0x54001 becomes 0x55000. Without it, each aligned total would
  // grow by a whole page.
  if (total & 0xFFF) total = (total + 0x1000) & ~uint64_t{0xFFF};
  return total;
}

// Success depends on the host Vulkan device, not on the "live" mark of any guest device. Without a
// host device it returns 0 before touching the queue's state, and adds no log line of its own.
Result<uint64_t> queue_initialize(lift::Interpreter& interp) {
  if (!gfx::vulkan_device()) return 0;
  const uint64_t queue = arg_u64(interp, 0);
  adopt_builder_state(interp, queue, arg_u64(interp, 1), "queue");
  boot::host(interp).host_log.push_back(fmt::format("gfx: NVN queue {:#x} created", queue));
  return 1;
}

// ---- The upscaler network ---------------------------------------------------------------------

constexpr std::string_view kOutputResolution = "nvnDlssNetworkBuilderSetOutputResolution";

// Unlike the device and queue, this does not ask for the Vulkan device and reports success in
// every case.
Result<uint64_t> network_initialize(lift::Interpreter& interp) {
  const uint64_t network = arg_u64(interp, 0), builder = arg_u64(interp, 1);
  adopt_builder_state(interp, network, builder, "dlss");
  // Read from the builder after its state was adopted, so adopt_builder_state has to leave the
  // builder's own records in place. The value serves only the log line, where 0 means no output
  // resolution was set.
  const uint64_t width = nvn_recorded_value(interp, builder, kOutputResolution).value_or(0);
  boot::host(interp).host_log.push_back(fmt::format("gfx: upscaler {:#x} for output width {}", network, width));
  return 1;
}

// SetOutputResolution must have been called on this builder first, since there is no default size
// to halve. For 1920 by 1080, x1, x3 and x5 receive 960, and x2, x4 and x6 receive 540.
Result<uint64_t> optimal_settings(lift::Interpreter& interp) {
  const auto resolution = nvn_recorded_call(interp, arg_u64(interp, 0), kOutputResolution);
  if (!resolution) return fail("nvnDlssNetworkBuilderGetOptimalSettings before SetOutputResolution");
  // Each recorded argument is cut to 32 bits before it is halved. The division drops the odd half,
  // so 1081 gives 540, and the lower bound of 1 keeps a dimension of 0 or 1 from giving an empty
  // size.
  const uint32_t halves[2] = {std::max<uint32_t>(static_cast<uint32_t>((*resolution)[0]) / 2, 1),
                              std::max<uint32_t>(static_cast<uint32_t>((*resolution)[1]) / 2, 1)};
  // x1, x3, x5 receive widths, x2, x4, x6 heights; a null output is not wanted.
  for (unsigned reg = 1; reg <= 6; ++reg) {
    const uint64_t out = arg_u64(interp, reg);
    // Odd registers pick index 0, the width, and even ones index 1, the height. A failed write
    // ends the loop, with the outputs before it already written.
    if (out) QV_TRY(write_guest_u32(interp.machine.memory, out, halves[(reg - 1) % 2]));
  }
  return 1;
}

// ---- The registrar ------------------------------------------------------------------------------

constexpr std::string_view kNoEffect = "a hint or debug setting with no effect on host results";

// Rows 13 to 30: members of "nvn:nvnDevice" served by hle_return_zero.
constexpr std::array<std::string_view, 18> kNoEffectMembers{
    "RegisterFastClearColor",         "RegisterFastClearColorIndex",
    "RegisterFastClearColori",        "RegisterFastClearColoriIndex",
    "RegisterFastClearColorui",       "RegisterFastClearColoruiIndex",
    "RegisterFastClearDepth",         "RegisterFastClearDepthIndex",
    "RegisterFastClearStencil",       "RegisterFastClearStencilIndex",
    "SetIntermediateShaderCache",     "InstallDebugCallback",
    "SetAutomaticCheckpointsEnable",  "SetAutomaticCheckpointsMask",
    "SetAutomaticCheckpointsSamplingInterval", "SetAutomaticCheckpointsByDebugGroup",
    "SetCheckpointCallStacksEnable",  "SetCheckpointMaxCallStacksDepth",
};

// Each kind yields a Set and a Get prefix, 16 entries in all. Device is absent because its builder
// procs have their own rows in kHead.
constexpr std::array<std::string_view, 8> kBuilderKinds{"Buffer", "Event",   "MemoryPool", "Program",
                                                        "Queue",  "Sampler", "Window",     "DlssNetwork"};
// Each kind gives one full name, for instance "nvn:nvnBufferSetDebugLabel", which the builder
// prefixes do not cover.
constexpr std::array<std::string_view, 12> kLabelledKinds{"Buffer",      "CommandBuffer", "Device",  "MemoryPool",
                                                          "Program",     "Queue",         "SamplerPool", "Sampler",
                                                          "Sync",        "TexturePool",   "Texture", "Window"};

}  // namespace

// The numbers beside the calls give each entry's place in registration order, 68 in all. A new
// entry shifts those after it.
void register_nvn_device(HleRegistry& registry) {
  // The array length is part of the type: an extra row fails to compile, but a length larger than
  // the list silently leaves empty rows at the end. Change both together.
  static constexpr std::array<HleTableRow, 11> kHead{{
      {"nvnDeviceBuilderSetDefaults", hle_handler<device_builder_set_defaults>, "builder state kept on the host"},
      {"nvnDeviceBuilderSetFlags", hle_handler<device_builder_set_flags>, "builder state kept on the host"},
      {"nvnDeviceBuilderGetFlags", hle_handler<device_get_flags>, "builder state kept on the host"},
      {"nvnDeviceInitialize", hle_handler<device_initialize>, "true only when the host Vulkan device exists"},
      {"nvnDeviceGetFlags", hle_handler<device_get_flags>, "flags the device was created with"},
      {"nvnDeviceGetInteger", hle_handler<device_get_integer>, "answers only properties the host has established"},
      {"nvnDlssNetworkBuilderGetOptimalSettings", hle_handler<optimal_settings>,
       "half the output resolution for the host upscaler"},
      {"nvnDlssNetworkBuilderGetStorageSize", hle_return_page_size,
       "one page; the host upscaler keeps its state on the host"},
      {"nvnDlssNetworkInitialize", hle_handler<network_initialize>, "a host upscaler"},
      {"nvnDlssNetworkResize", hle_return_one, "the host upscaler takes any size"},
      {"nvnDlssNetworkFinalize", hle_return_zero, "nothing to release"},
  }};
  static constexpr std::array<HleTableRow, 10> kMiddle{{
      {"nvnDeviceGetCurrentTimestampInNanoseconds", hle_handler<current_timestamp>, "the host clock"},
      {"nvnDeviceGetTimestampInNanoseconds", hle_handler<report_timestamp>, "the report's own timestamp"},
      {"nvnDeviceGenerateDebugDomainId", hle_handler<generate_debug_domain_id>, "a fresh id per call"},
      {"nvnDeviceIsExternalDebuggerAttached", hle_return_zero, "no debugger is attached"},
      {"nvnQueueBuilderGetQueueMemorySize", hle_handler<queue_memory_size>,
       "sum of the queue's memory areas, page aligned"},
      {"nvnQueueInitialize", hle_handler<queue_initialize>, "a host queue on the Vulkan device"},
      {"nvnDeviceSetDepthMode", nvn_record_setter, "pure state setter recorded on the host"},
      {"nvnDeviceSetWindowOriginMode", nvn_record_setter, "pure state setter recorded on the host"},
      {"nvnDeviceGetDepthMode", hle_handler<nvn_recorded_getter>, "returns what the matching setter recorded"},
      {"nvnDeviceGetWindowOriginMode", hle_handler<nvn_recorded_getter>, "returns what the matching setter recorded"},
  }};

  // The tables hold bare proc names, whereas the direct registry calls below spell out the "nvn:"
  // part themselves.
  register_nvn_rows(registry, kHead);  // 1 to 11
  registry_add_prefix(registry, "nvn:nvnDlssParametersSet", nvn_record_setter,
                      "upscaler parameters recorded on the host");  // 12
  // The formatted name is a temporary that dies with the statement, so the registry must not keep
  // a mere view of it.
  for (auto member : kNoEffectMembers)
    registry_add(registry, fmt::format("nvn:nvnDevice{}", member), hle_return_zero, kNoEffect);  // 13 to 30
  register_nvn_rows(registry, kMiddle);  // 31 to 40
  // Two exact names also match these prefixes: nvnQueueBuilderGetQueueMemorySize and
  // nvnDlssNetworkBuilderGetOptimalSettings. Their tables are registered before this loop; keep
  // that order when moving entries.
  for (auto kind : kBuilderKinds) {                                                              // 41 to 56
    registry_add_prefix(registry, fmt::format("nvn:nvn{}BuilderSet", kind), nvn_record_setter,
                        "builder state recorded on the host");
    registry_add_prefix(registry, fmt::format("nvn:nvn{}BuilderGet", kind), hle_handler<nvn_recorded_getter>,
                        "returns what the matching builder setter recorded");
  }
  for (auto kind : kLabelledKinds)  // 57 to 68
    registry_add(registry, fmt::format("nvn:nvn{}SetDebugLabel", kind), hle_handler<nvn_set_debug_label>,
                 "debug labels kept for diagnostics");
}

}  // namespace qv::boot
