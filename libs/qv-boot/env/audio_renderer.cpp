// The audio renderer's life cycle and the output device queries; the update
// itself is in audio_update.cpp.

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "qv-boot/env/audio_update.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/wait.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// Shared by the row in kAudioRows and by request_update, which looks up "export." plus this name,
// so both must keep the same spelling.
constexpr std::string_view kRequestUpdateSymbol =
    "_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE";

// Timer clear mode 1: a successful wait clears the signal, as the game's system event expects.
constexpr uint32_t kEventClearMode = 1;

// The record starts zero-filled and the 13 characters of the name go in front, so the 243 bytes
// after them stay zero and end the string for the guest.
std::array<uint8_t, kAudioDeviceNameBytes> device_name_record() {
  std::array<uint8_t, kAudioDeviceNameBytes> record{};
  constexpr std::string_view kName = "AudioTvOutput";
  std::memcpy(record.data(), kName.data(), kName.size());
  return record;
}

// Builds the guest object that stands for the renderer. Its arena address serves as the handle, as
// the key in AudioRenderers and as the base of the service table. Only x0 (where the handle goes)
// and x1 (the event) are read; the parameter and work buffer arguments are ignored.
Result<uint64_t> open_renderer(Interpreter& interp) {
  const uint64_t handle_out = arg_u64(interp, 0), event = arg_u64(interp, 1);
  const uint64_t object = QV_TRY(interp.machine.arena.alloc(kRendererObjectBytes, 16));
  const uint64_t update = QV_TRY(interp.hooks.host_functions.host_function_for(kRendererUpdateName));
  const uint64_t unimplemented = QV_TRY(interp.hooks.host_functions.host_function_for(kRendererUnimplementedName));

  auto& memory = interp.machine.memory;
  // The object's first word points at its own table 16 bytes on, so a call through entry 8 loads
  // its target from object + 16 + 64. The table's 64 entries of 8 bytes end at byte 528, which is
  // exactly kRendererObjectBytes.
  QV_TRY(write_guest_u64(memory, object, object + 16));
  std::array<uint64_t, kRendererServiceEntries> table;
  // Fill first, then replace the one served entry; the other 63 slots then lead to
  // unimplemented_service, which names the calling address, instead of to address zero.
  table.fill(unimplemented);
  table[kRendererUpdateEntry] = update;
  QV_TRY(write_guest_bytes(memory, object + 16, std::bit_cast<std::array<uint8_t, sizeof table>>(table)));

  with_family_state<AudioRenderers>(interp, [&](AudioRenderers& state) { state.events.insert_or_assign(object, event); });
  // Unarmed: the event fires only once the renderer starts.
  QV_TRY(init_timer_event(interp, event, kEventClearMode));
  host(interp).host_log.push_back(fmt::format(
      "audio: renderer {:#x} opened; its event fires every 5 ms, voices play forward in time but are not mixed to the "
      "speakers yet",
      object));
  // Written last, after the other steps that can fail, so the guest gets no handle for a
  // half-built renderer.
  QV_TRY(write_guest_u64(memory, handle_out, object));
  return 0;
}

Result<uint64_t> work_buffer_size(Interpreter&) { return 0x10000; }

// Passes the 5 ms frame length for both time arguments of the timer. A handle missing from
// AudioRenderers is an error here, whereas stop_renderer and close_renderer accept it quietly.
Result<uint64_t> start_renderer(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  const auto event = find_renderer_event(interp, handle);
  if (!event) return fail("StartAudioRenderer on handle {}, which is not open", handle);
  QV_TRY(arm_timer_event(interp, *event, kAudioFrameNs, kAudioFrameNs));
  return 0;
}

Result<uint64_t> stop_renderer(Interpreter& interp) {
  // The timer's armed word, as StopTimerEvent clears it.
  if (const auto event = find_renderer_event(interp, arg_u64(interp, 0)))
    QV_TRY(write_guest_u32(interp.machine.memory, *event + 12, 0));
  return 0;
}

// Erasing an unknown handle does nothing. Once the entry is gone, start_renderer fails for this
// handle and stop_renderer has no effect, since both find the event through the same map.
Result<uint64_t> close_renderer(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  with_family_state<AudioRenderers>(interp, [&](AudioRenderers& state) { state.events.erase(handle); });
  return 0;
}

// nnSdk's own function builds the update and calls entry 8 of the service table.
Result<HleResult> request_update(Interpreter& interp) {
  // The address comes from the host's value table, not from a constant, and Jump carries on in the
  // module's function rather than returning a result to the caller.
  const auto found = host(interp).values.find(fmt::format("export.{}", kRequestUpdateSymbol));
  if (found == host(interp).values.end())
    return fail("RequestUpdateAudioRenderer needs the sdk module, which is not loaded");
  return HleResult::Jump{found->second};
}

// x30 holds the return address, and AArch64 instructions are 4 bytes long, so subtracting 4 gives
// the call itself: a return address of 0x1004 is reported as 0x1000.
Result<uint64_t> unimplemented_service(Interpreter& interp) {
  return fail("the audio renderer service was called at {:#x} through a vtable slot the host does not serve",
              interp.cpu.x[30] - 4);
}

// Prepares the event so the guest can wait on it, but does not arm it.
Result<uint64_t> acquire_device_notification(Interpreter& interp) {
  QV_TRY(init_timer_event(interp, arg_u64(interp, 0), kEventClearMode));
  return 0;
}

// The capacity in x1 is signed: zero or less writes nothing and returns 0. Any larger capacity
// gets one whole 256-byte record and the count 1.
Result<uint64_t> list_device_names(Interpreter& interp) {
  if (arg_i32(interp, 1) <= 0) return 0;
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), device_name_record()));
  return 1;
}

Result<uint64_t> active_device_name(Interpreter& interp) {
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), device_name_record()));
  return 0;
}

constexpr HleTableRow kAudioRows[] = {
    {"_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm",
     hle_handler<open_renderer>, "a renderer whose event fires every 5 ms; no mixing to the speakers yet"},
    {"_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE", hle_handler<work_buffer_size>,
     "64 KiB; the host renderer does not use the service's work buffer"},
    {"_ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE", hle_handler<start_renderer>,
     "starts the 5 ms frame clock"},
    {"_ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE", hle_handler<stop_renderer>, "stops the frame clock"},
    {"_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE", hle_handler<close_renderer>, "forgets the renderer"},
    {kRequestUpdateSymbol, hle_handler<request_update>, "nnSdk's own update, served by the host renderer"},
    {kRendererUpdateName, hle_handler<request_update_audio_renderer>,
     "voices play forward in time; wave buffers are released as they finish"},
    {kRendererUnimplementedName, hle_handler<unimplemented_service>, "any other renderer service call stops the run"},
    {"_ZN2nn5audio29ExecuteAudioRendererRenderingENS0_19AudioRendererHandleE", hle_return_zero,
     "accepted; nothing is mixed yet"},
    {"_ZN2nn5audio36AcquireAudioOutputDeviceNotificationEPNS_2os11SystemEventE",
     hle_handler<acquire_device_notification>, "never signalled: the output device does not change"},
    {"_ZN2nn5audio25ListAudioOutputDeviceNameEPNS0_15AudioDeviceNameEi", hle_handler<list_device_names>,
     "one output device"},
    {"_ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE", hle_handler<active_device_name>,
     "the one output device"},
    {"_ZN2nn5audio26SetAudioDeviceOutputVolumeEPKNS0_15AudioDeviceNameEf", hle_return_zero, "accepted"},
    {"_ZN2nn5audio40SetDeviceOutputVolumeAutoTuneModeEnabledEb", hle_return_zero, "accepted"},
};

}  // namespace

// Copies the address out, so callers hold no reference into the family state. The lambda needs its
// explicit return type because its two returns, nullopt and a uint64_t, have different types.
std::optional<uint64_t> find_renderer_event(Interpreter& interp, uint64_t handle) {
  return with_family_state<AudioRenderers>(interp, [&](AudioRenderers& state) -> std::optional<uint64_t> {
    const auto found = state.events.find(handle);
    if (found == state.events.end()) return std::nullopt;
    return found->second;
  });
}

void register_audio(HleRegistry& registry) { registry_add_rows(registry, kAudioRows); }

}  // namespace qv::boot
